// The split of a download that starts with its first request, as the server sees it: the first
// answer's first bytes decide how many connections the rest gets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "TestServer.h"
#include "qnengine.h"

using namespace tessel::test;

namespace {

struct Errors : qn::Events {
  std::vector<std::string> texts;
  std::function<void(std::int64_t)> on_bytes;  // every byte count of the download
  void on_error(const std::string &text, std::int32_t, std::int32_t) override {
    texts.push_back(text);
  }
  void on_progress(std::int64_t, std::int64_t received, const qn::SegmentProgress &) override {
    if (on_bytes)
      on_bytes(received);
  }
};

std::string describe(const std::vector<ReceivedRequest> &requests) {
  std::string out;
  for (const ReceivedRequest &r : requests)
    out += "  " + r.path + " " + r.range + " -> " + std::to_string(r.body_bytes) + " bytes\n";
  return out;
}

class Split : public testing::Test {
 protected:
  struct Run {
    qn::Outcome outcome;
    double seconds;
    std::vector<ReceivedRequest> gets;  // of every path
    std::string saved;
    std::string errors;
  };

  qn::Options options(const std::string &path, int connections) {
    qn::Options o;
    o.url = server_.url(path);
    o.connections = connections;
    o.storage = qn::StorageKind::SingleFile;
    o.probe = qn::ProbeKind::FirstRequest;
    o.path = (dir_.path() / ("out" + std::to_string(++runs_))).string();
    return o;
  }

  Run run(const std::string &path, int connections, std::vector<std::string> mirrors = {}) {
    qn::Options o = options(path, connections);
    for (const std::string &m : mirrors)
      o.mirrors.push_back({server_.url(m), 1, {}});
    return run(o);
  }

  // stop_at: bytes after which the download is stopped; 0: never.
  Run run(const qn::Options &o, std::int64_t stop_at = 0) {
    server_.clear_requests();
    Errors errors;
    qn::Download download(o, errors);
    if (stop_at > 0)
      errors.on_bytes = [&](std::int64_t n) {
        if (n >= stop_at)
          download.stop();
      };
    const auto start = std::chrono::steady_clock::now();
    Run r{download.run(), 0, {}, {}, {}};
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const ReceivedRequest &req : server_.requests())
      if (req.method == "GET")
        r.gets.push_back(req);
    r.saved = read_file(o.path);
    for (const std::string &e : errors.texts)
      r.errors += e + "\n";
    return r;
  }

  TempDir dir_;
  TestServer server_;
  int runs_ = 0;
};

// A server that gives each connection 1 MiB/s: the first answer shows that the rest takes long
// on it, and every connection asked for joins. One connection takes about 2 s.
TEST_F(Split, AFileThatTakesLongOnOneConnectionGetsEveryConnectionAskedFor) {
  const std::string body = random_bytes(2 << 20, 221);
  Reply paced;
  paced.pace = 1 << 20;
  server_.serve("/f", body, paced);

  // Also where the server answers the range of the whole file with 200.
  Reply whole_as_200 = paced;
  whole_as_200.whole_range_as_200 = true;
  server_.serve("/200", body, whole_as_200);

  const Run one = run("/f", 1);
  ASSERT_EQ(one.outcome, qn::Outcome::Completed) << one.errors;
  EXPECT_EQ(one.gets.size(), 1u);
  for (const char *path : {"/f", "/200"}) {
    SCOPED_TRACE(path);
    const Run four = run(path, 4);
    ASSERT_EQ(four.outcome, qn::Outcome::Completed) << four.errors;
    EXPECT_TRUE(four.saved == body) << "the saved bytes differ";
    EXPECT_EQ(four.gets.size(), 4u) << describe(four.gets);
    EXPECT_EQ(four.gets.front().range, "bytes=0-");
    // About a quarter; half leaves room for a loaded machine.
    EXPECT_LT(four.seconds, one.seconds / 2) << one.seconds << " s with one connection";
  }
}

// Whole before its first answer could say anything: one request, with no probe round trip.
TEST_F(Split, AFastSmallFileStaysOneRequest) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{64} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string body = random_bytes(size, 222);
    server_.serve("/small", body);
    const Run r = run("/small", 8);
    ASSERT_EQ(r.outcome, qn::Outcome::Completed) << r.errors;
    EXPECT_TRUE(r.saved == body);
    ASSERT_EQ(r.gets.size(), 1u) << describe(r.gets);
    EXPECT_EQ(r.gets.front().range, "bytes=0-");
  }
}

// A split the first answer decided is what a stopped download's state holds: the same command
// goes on from every byte it kept.
TEST_F(Split, AStoppedSplitDownloadContinuesFromWhatItKept) {
  const std::string body = random_bytes(2 << 20, 224);
  Reply paced;
  paced.pace = 1 << 20;
  paced.etag = "\"s1\"";
  server_.serve("/f", body, paced);
  qn::Options o = options("/f", 4);
  o.state_path = o.path + ".state";
  const Run stopped = run(o, 1 << 20);
  ASSERT_EQ(stopped.outcome, qn::Outcome::Stopped) << stopped.errors;
  ASSERT_EQ(stopped.gets.size(), 4u) << describe(stopped.gets);
  std::uint64_t kept = 0;
  for (const ReceivedRequest &r : stopped.gets)
    kept += r.body_bytes;
  const Run continued = run(o);
  ASSERT_EQ(continued.outcome, qn::Outcome::Completed) << continued.errors;
  EXPECT_TRUE(continued.saved == body);
  std::uint64_t again = 0;
  for (const ReceivedRequest &r : continued.gets)
    again += r.body_bytes;
  // What the server sent in both runs: the file, and no more than what was on its way at the
  // stop.
  EXPECT_LT(again, body.size() - (1u << 20) + (256u << 10)) << describe(continued.gets);
  EXPECT_GE(kept + again, body.size());
}

// A mirror serves a small file too once the first answer shows the file needs more connections.
TEST_F(Split, ASmallFileThatTakesLongUsesItsMirrors) {
  const std::string body = random_bytes(1 << 20, 223);
  Reply paced;
  paced.pace = 512 << 10;
  server_.serve("/main", body, paced);
  server_.serve("/mirror", body, paced);
  const Run r = run("/main", 4, {"/mirror"});
  ASSERT_EQ(r.outcome, qn::Outcome::Completed) << r.errors;
  EXPECT_TRUE(r.saved == body);
  std::size_t from_mirror = 0;
  for (const ReceivedRequest &req : r.gets)
    from_mirror += req.path == "/mirror" ? 1 : 0;
  EXPECT_GE(from_mirror, 1u) << describe(r.gets);
}

}  // namespace
