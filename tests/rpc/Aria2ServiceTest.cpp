// aria2's methods over a queue whose rows never run: the windows of tellWaiting, the moves of
// changePosition, and the notifications of each change of state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Aria2Service.h"
#include "StillQueue.h"

namespace tessel::test {
namespace {

class Aria2ServiceTest : public ::testing::Test {
 protected:
  Aria2ServiceTest()
      : service_(queue_, "", "1", [this](const std::string &t) { told_.push_back(t); }) {
    for (const char *name : {"a", "b", "c", "d", "e"})
      gids_.push_back(result("aria2.addUri", "[\"http://h/" + std::string(name) +
                                                 "\"],{\"pause\":\"true\",\"out\":\"" + name +
                                                 "\"}")
                          .as_string()
                          .c_str());
    told_.clear();
  }

  json::value answer(const std::string &method, const std::string &params) {
    const Reply reply =
        service_.handle_text(R"({"id":1,"method":")" + method + R"(","params":[)" + params + "]}");
    return json::parse(reply.body);
  }
  json::value result(const std::string &method, const std::string &params) {
    const json::value v = answer(method, params);
    EXPECT_TRUE(v.as_object().contains("result")) << json::serialize(v);
    return v.as_object().contains("result") ? v.at("result") : json::value();
  }
  // The waiting rows' names, in the order an answer gives them.
  std::string names(const json::value &rows) {
    std::string out;
    for (const json::value &r : rows.as_array()) {
      const std::string path(r.at("files").at(0).at("path").as_string());
      out += path.substr(path.rfind('/') + 1);
    }
    return out;
  }
  std::string name_of(std::size_t row) const { return std::string(1, "abcde"[row]); }

  StillQueue queue_;
  std::vector<std::string> told_;
  rpc::Aria2Service service_;
  std::vector<std::string> gids_;
};

TEST_F(Aria2ServiceTest, TellWaitingCountsFromEitherEnd) {
  const struct {
    const char *params;
    const char *rows;
  } cases[] = {
      {"0,2", "ab"}, {"3,10", "de"}, {"-1,2", "ed"}, {"-2,10", "dcba"},
      {"10,1", ""},  {"0,0", ""},    {"-9,3", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(names(result("aria2.tellWaiting", c.params)), c.rows) << c.params;
}

TEST_F(Aria2ServiceTest, ChangePositionMovesAmongTheWaitingRowsAndSaysWhere) {
  const struct {
    std::size_t row;
    const char *pos;
    const char *how;
    std::int64_t at;
    const char *order;
  } cases[] = {
      {4, "0", "POS_SET", 0, "eabcd"},    {0, "2", "POS_CUR", 3, "ebcad"},  // a was at 1
      {2, "-1", "POS_END", 3, "ebacd"},                                     // the last but one
      {3, "100", "POS_CUR", 4, "ebacd"},                                    // past the end: last
      {1, "-100", "POS_SET", 0, "beacd"},
  };
  for (const auto &c : cases) {
    const json::value moved =
        result("aria2.changePosition", "\"" + gids_[c.row] + "\"," + c.pos + ",\"" + c.how + "\"");
    EXPECT_EQ(moved, json::value(c.at)) << name_of(c.row) << " " << c.how;
    EXPECT_EQ(names(result("aria2.tellWaiting", "0,10")), c.order)
        << name_of(c.row) << " " << c.how;
  }
  EXPECT_NE(json::serialize(answer("aria2.changePosition", "\"" + gids_[0] + "\",0,\"POS_UP\""))
                .find("Illegal argument"),
            std::string::npos);
}

TEST_F(Aria2ServiceTest, EachChangeOfStateIsToldOnce) {
  const std::uint64_t a = queue_.queue().items()[0].id, b = queue_.queue().items()[1].id;
  auto gid = [&](std::uint64_t id) { return service_.gid(id); };
  result("aria2.unpause", "\"" + gid(a) + "\"");  // queued: nothing to tell
  queue_.rows().set_state(a, QueueState::Downloading);
  service_.row_changed(a);
  service_.row_changed(a);  // unchanged: told once
  result("aria2.pause", "\"" + gid(a) + "\"");
  queue_.rows().set_state(b, QueueState::Failed, "refused");
  service_.row_changed(b);
  result("aria2.unpause", "\"" + gid(a) + "\"");
  queue_.rows().set_state(a, QueueState::Complete);
  service_.row_changed(a);
  result("aria2.remove", "\"" + gids_[2] + "\"");
  const std::vector<std::string> expected = {
      rpc::notification("aria2.onDownloadStart", gid(a)),
      rpc::notification("aria2.onDownloadPause", gid(a)),
      rpc::notification("aria2.onDownloadError", gid(b)),
      rpc::notification("aria2.onDownloadComplete", gid(a)),
      rpc::notification("aria2.onDownloadStop", gids_[2]),
  };
  EXPECT_EQ(told_, expected);
  // The removed row stays a result until purged; an ended one cannot be removed again.
  EXPECT_EQ(result("aria2.tellStatus", "\"" + gids_[2] + "\",[\"status\"]").at("status"),
            "removed");
  EXPECT_NE(json::serialize(answer("aria2.remove", "\"" + gid(a) + "\"")).find("not found"),
            std::string::npos);
  result("aria2.purgeDownloadResult", "");
  EXPECT_EQ(result("aria2.tellStopped", "0,10").as_array().size(), 0u);
}

}  // namespace
}  // namespace tessel::test
