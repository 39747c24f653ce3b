// Transfers on worker threads: the bytes of one download written by several threads land
// byte-exact, a stop and a failure there end the download as on the session's thread and leave
// a state that continues exactly, and one rate limit holds over every worker.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "TestServer.h"
#include "internal.h"
#include "qnengine.h"
#include "qnlibcurl.h"
#include "session/rate.h"

using namespace tessel::test;

namespace {

class Log : public qn::Events {
 public:
  std::vector<std::string> messages;
  std::vector<std::int32_t> codes;
  std::int64_t received = 0;
  std::function<void(std::int64_t)> on_bytes;

  void on_message(const std::string &text) override { messages.push_back(text); }
  void on_error(const std::string &text, std::int32_t code, std::int32_t) override {
    messages.push_back("error: " + text);
    codes.push_back(code);
  }
  void on_progress(std::int64_t, std::int64_t all, const qn::SegmentProgress &) override {
    // Progress never goes back, whichever thread moved the bytes.
    EXPECT_GE(all, received);
    received = all;
    if (on_bytes)
      on_bytes(all);
  }
  std::string dump() const {
    std::string out;
    for (const auto &m : messages)
      out += "  " + m + "\n";
    return out;
  }
};

// Bytes each worker thread of this process has written to files (pwrite), by thread id.
std::map<std::string, std::int64_t> worker_writes() {
  std::map<std::string, std::int64_t> out;
  DIR *dir = ::opendir("/proc/self/task");
  if (!dir)
    return out;
  while (const dirent *e = ::readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == "..")
      continue;
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), name);
    if (name != "qn-worker")
      continue;
    std::ifstream io("/proc/self/task/" + tid + "/io");
    for (std::string key; io >> key;) {
      std::int64_t value = 0;
      io >> value;
      if (key == "wchar:")
        out[tid] = value;
    }
  }
  ::closedir(dir);
  return out;
}

class Workers : public testing::Test {
 protected:
  qn::Options options(const std::string &path, int connections) {
    qn::Options o;
    o.url = server_.url(path);
    o.connections = connections;
    o.storage = qn::StorageKind::SingleFile;
    o.path = (dir_.path() / "f").string();
    o.state_path = o.path + ".state";
    o.min_split = 64 << 10;
    return o;
  }

  TempDir dir_;
  TestServer server_;
};

// One thread is the session's alone; more spread the connections, and each worker writes what
// it receives. The workers live as long as the session: their figures are read before it goes.
TEST_F(Workers, ADownloadOverSeveralWorkersIsByteExact) {
  const std::string body = random_bytes(16 << 20, 51);
  server_.serve("/f", body);
  struct Case {
    std::int32_t threads;
    std::size_t writing;  // workers that wrote at least a MiB
  };
  for (const Case c : {Case{1, 0}, Case{4, 2}}) {
    SCOPED_TRACE(c.threads);
    std::filesystem::remove(dir_.path() / "f");
    const auto before = worker_writes();
    Log log;
    qn::Download d(options("/f", 8), log);
    qn::SessionOptions so;
    so.threads = c.threads;
    qn::Session session(so);
    session.add(d);
    session.run();
    ASSERT_EQ(d.outcome(), qn::Outcome::Completed) << log.dump();
    EXPECT_TRUE(read_file(dir_.path() / "f") == body);
    EXPECT_EQ(log.received, static_cast<std::int64_t>(body.size()));
    std::size_t writing = 0;
    for (const auto &[tid, bytes] : worker_writes())
      if (!before.count(tid) && bytes >= (1 << 20))
        ++writing;
    if (c.writing == 0) {
      EXPECT_EQ(writing, 0u) << "a worker ran with one thread";
    } else {
      EXPECT_GE(writing, c.writing) << "the connections did not spread over the workers";
    }
  }
}

// A stop, and a segment failing for good, while the transfers run on workers: the download
// ends as it would on one thread, its state holds what reached the disk, and a second run
// fetches only the rest, byte-exact.
TEST_F(Workers, AStopAndAFailureEndCleanlyAndContinueExactly) {
  const std::string body = random_bytes(8 << 20, 52);
  Reply paced;
  paced.etag = "\"w1\"";
  paced.pace = 2 << 20;
  Reply cut = paced;
  cut.close_at_fraction = 0.5;
  server_.serve("/paced", body, paced);
  server_.serve("/cut", body, cut);
  struct Case {
    const char *path;
    qn::Outcome outcome;
  };
  for (const Case c : {Case{"/paced", qn::Outcome::Stopped}, Case{"/cut", qn::Outcome::Failed}}) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove(dir_.path() / "f");
    std::filesystem::remove(dir_.path() / "f.state");
    qn::Options o = options(c.path, 4);
    o.retry.tries = 1;
    qn::SessionOptions so;
    so.threads = 4;
    Log first;
    qn::Download d(o, first);
    first.on_bytes = [&](std::int64_t n) {
      if (c.outcome == qn::Outcome::Stopped && n >= (1 << 20))
        d.stop();
    };
    {
      qn::Session session(so);
      session.add(d);
      session.run();
    }
    ASSERT_EQ(d.outcome(), c.outcome) << first.dump();
    if (c.outcome == qn::Outcome::Failed) {
      EXPECT_FALSE(first.codes.empty()) << first.dump();
    }
    ASSERT_TRUE(std::filesystem::exists(o.state_path)) << first.dump();
    const std::int64_t kept = first.received;
    server_.clear_requests();
    server_.serve(c.path, body, paced);  // the same file, served whole this time

    qn::Options again = options(c.path, 4);
    Log second;
    qn::Download resumed(again, second);
    qn::Session session(so);
    session.add(resumed);
    session.run();
    ASSERT_EQ(resumed.outcome(), qn::Outcome::Completed) << second.dump();
    EXPECT_TRUE(read_file(dir_.path() / "f") == body);
    // What the state holds is what the workers had written: no request asks for any of it again.
    // Ranges are counted as asked, joined where they overlap, since a piece cut while it runs is
    // asked for again from the cut while the server may already have sent past it.
    std::map<std::uint64_t, std::uint64_t> asked;  // first byte -> one past the last
    for (const ReceivedRequest &r : server_.requests()) {
      if (r.method != "GET")
        continue;
      std::uint64_t from = 0, to = body.size();
      if (!r.range.empty()) {
        ASSERT_EQ(r.range.rfind("bytes=", 0), 0u) << r.range;
        const std::string spec = r.range.substr(6);
        const auto dash = spec.find('-');
        from = std::stoull(spec.substr(0, dash));
        if (dash + 1 < spec.size())
          to = std::min<std::uint64_t>(to, std::stoull(spec.substr(dash + 1)) + 1);
      }
      asked[from] = std::max(asked[from], to);
    }
    std::uint64_t covered = 0, end = 0;
    for (const auto &[from, to] : asked) {
      const std::uint64_t start = std::max(from, end);
      if (to > start)
        covered += to - start;
      end = std::max(end, to);
    }
    EXPECT_LE(covered, body.size() - static_cast<std::uint64_t>(kept)) << second.dump();
  }
}

// The process's limit over a download whose eight connections run on four threads: every byte
// is taken from the one budget, and its debt never passes what one read of each thread brings
// (each asks the budget before it takes).
TEST_F(Workers, OneRateLimitHoldsAcrossWorkers) {
  const std::string body = random_bytes(8 << 20, 53);
  server_.serve("/f", body);
  constexpr std::int64_t kRate = 8 << 20;
  qn::set_shared_limit_rate(kRate);
  Log log;
  qn::Download d(options("/f", 8), log);
  qn::SessionOptions so;
  so.threads = 4;
  qn::Session session(so);
  session.add(d);
  session.run();
  const std::int64_t taken = qn::process_rate::budget().taken();
  const double lowest = qn::process_rate::budget().lowest_level();
  qn::set_shared_limit_rate(0);
  ASSERT_EQ(d.outcome(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "f") == body);
  // Every byte that came, those of a read that a cut ended among them.
  EXPECT_GE(taken, static_cast<std::int64_t>(body.size()));
  constexpr double one_read = 128 << 10;  // libcurl's receive buffer, as the engine sets it
  EXPECT_GE(lowest, -so.threads * one_read) << "the budget ran further into debt than a read "
                                               "of each thread";
  EXPECT_LT(lowest, 0) << "no read ever waited for the budget";
}

}  // namespace
