// Several downloads in one session against the test server: each ends as it would alone, the
// host's budget holds across them (counted at the server), connections serve the next
// download, and one rate limit holds for all of them together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "SteppedClock.h"
#include "TempDir.h"
#include "TestServer.h"
#include "internal.h"
#include "qnengine.h"
#include "qnlibcurl.h"

using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

// What one download of a session reported; all of it on the session's thread.
class Log : public qn::Events {
 public:
  std::vector<std::string> messages;
  std::vector<std::int32_t> codes;
  std::int64_t received = 0;
  std::atomic<bool> finished{false};
  std::optional<qn::Outcome> outcome;
  std::function<void(std::int64_t)> on_bytes;  // the download's bytes so far
  std::function<void()> on_end;

  void on_message(const std::string &text) override { messages.push_back(text); }
  void on_error(const std::string &text, std::int32_t code, std::int32_t) override {
    messages.push_back("error: " + text);
    codes.push_back(code);
  }
  void on_progress(std::int64_t, std::int64_t all, const qn::SegmentProgress &) override {
    received = all;
    if (on_bytes)
      on_bytes(all);
  }
  void on_finished(qn::Outcome o) override {
    outcome = o;
    finished = true;
    if (on_end)
      on_end();
  }
  bool said(const std::string &start) const {
    for (const auto &m : messages)
      if (m.rfind(start, 0) == 0)
        return true;
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto &m : messages)
      out += "  " + m + "\n";
    return out;
  }
};

class Sessions : public testing::Test {
 protected:
  void TearDown() override { qn::set_clock(nullptr); }

  qn::Options options(const std::string &path, const std::string &name, int connections,
                      qn::ProbeKind probe = qn::ProbeKind::FirstRequest) {
    qn::Options o;
    o.url = server_.url(path);
    o.connections = connections;
    o.storage = qn::StorageKind::SingleFile;
    o.path = (dir_.path() / name).string();
    o.probe = probe;
    return o;
  }

  TempDir dir_;
  TestServer server_;
};

std::uint64_t bytes_sent(const std::vector<ReceivedRequest> &requests, const std::string &path) {
  std::uint64_t sum = 0;
  for (const auto &r : requests)
    if (r.path == path)
      sum += r.body_bytes;
  return sum;
}

TEST_F(Sessions, EachDownloadEndsAsItWouldAlone) {
  const std::string whole = random_bytes(600000, 1), resumed = random_bytes(256 << 10, 2),
                    slow = random_bytes(1 << 20, 3);
  Reply paced;
  paced.etag = "\"r1\"";
  paced.pace = 128 << 10;
  server_.serve("/whole", whole);
  server_.serve("/resumed", resumed, paced);
  server_.serve("/slow", slow, paced);

  // A first run of /resumed, stopped after some bytes, keeps its state.
  qn::Options again = options("/resumed", "resumed", 4, qn::ProbeKind::Head);
  again.state_path = again.path + ".state";
  {
    Log first;
    qn::Download d(again, first);
    first.on_bytes = [&](std::int64_t n) {
      if (n >= 32 << 10)
        d.stop();
    };
    ASSERT_EQ(d.run(), qn::Outcome::Stopped) << first.dump();
  }
  server_.clear_requests();

  qn::Options continued = again;
  continued.probe =
      qn::ProbeKind::FirstRequest;  // a state to continue needs the probe all the same
  qn::Options stopped = options("/slow", "slow", 2, qn::ProbeKind::Head);
  stopped.state_path = stopped.path + ".state";
  Log ok_log, missing_log, slow_log, resumed_log;
  qn::Download ok(options("/whole", "whole", 4), ok_log);
  qn::Download missing(options("/missing", "missing", 4), missing_log);
  qn::Download slow_download(stopped, slow_log);
  qn::Download resumed_download(continued, resumed_log);
  slow_log.on_bytes = [&](std::int64_t n) {
    if (n >= 64 << 10)
      slow_download.stop();
  };

  qn::Session session;
  for (qn::Download *d : {&ok, &missing, &slow_download, &resumed_download})
    session.add(*d);
  session.run();

  EXPECT_EQ(ok.outcome(), qn::Outcome::Completed) << ok_log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "whole") == whole);
  EXPECT_EQ(missing.outcome(), qn::Outcome::NotStarted) << missing_log.dump();
  EXPECT_EQ(missing_log.codes, std::vector<std::int32_t>{QN_ERR_PROBE_STATUS});
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  EXPECT_EQ(slow_download.outcome(), qn::Outcome::Stopped) << slow_log.dump();
  EXPECT_TRUE(std::filesystem::exists(stopped.state_path)) << "a stopped download keeps its state";
  EXPECT_EQ(resumed_download.outcome(), qn::Outcome::Completed) << resumed_log.dump();
  EXPECT_TRUE(resumed_log.said("Continuing: ")) << resumed_log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "resumed") == resumed);
  EXPECT_LT(bytes_sent(server_.requests(), "/resumed"), resumed.size() - (16 << 10))
      << "the bytes of the first run were fetched again";
  for (const Log *log : {&ok_log, &missing_log, &slow_log, &resumed_log})
    EXPECT_TRUE(log->finished);
}

// A download that comes later gets its share of the host while the first still runs: the first
// hands connections back (its pieces are long), and the server never sees more than the budget.
TEST_F(Sessions, TheHostBudgetHoldsAndALaterDownloadGetsItsShare) {
  Reply paced;
  paced.pace = 1 << 20;
  const std::string big = random_bytes(8 << 20, 4), small = random_bytes(512 << 10, 5);
  server_.serve("/big", big, paced);
  server_.serve("/small", small, paced);
  qn::Session session({.max_connections_per_host = 4});

  qn::Options first = options("/big", "big", 4, qn::ProbeKind::Head);
  first.min_split = 256 << 10;  // its 2 MiB pieces are worth a cut
  qn::Options later = options("/small", "small", 2, qn::ProbeKind::Head);
  Log big_log, small_log;
  qn::Download big_download(first, big_log);
  qn::Download small_download(later, small_log);
  bool added = false;
  big_log.on_bytes = [&](std::int64_t n) {
    if (!added && n >= 256 << 10) {
      added = true;
      session.add(small_download);
    }
  };
  small_log.on_end = [&] {
    EXPECT_FALSE(big_log.finished) << "the later download waited for the first to end";
    big_download.stop();
  };
  session.add(big_download);
  session.run();

  EXPECT_EQ(small_download.outcome(), qn::Outcome::Completed) << small_log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "small") == small);
  EXPECT_EQ(big_download.outcome(), qn::Outcome::Stopped) << big_log.dump();
  EXPECT_LE(server_.peak_connections(), 4);
  EXPECT_GE(server_.peak_connections(), 3) << "the budget was not used";
}

// Small files, one request each and no probe, over the connections the earlier ones opened.
TEST_F(Sessions, ConnectionsServeTheNextDownload) {
  constexpr int kFiles = 24;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies.push_back(random_bytes(16 << 10, static_cast<std::uint32_t>(10 + i)));
    server_.serve("/f" + std::to_string(i), bodies.back());
  }
  std::vector<std::unique_ptr<Log>> logs;
  std::vector<std::unique_ptr<qn::Download>> downloads;
  qn::Session session({.max_connections_per_host = 3});
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    logs.push_back(std::make_unique<Log>());
    downloads.push_back(std::make_unique<qn::Download>(options("/" + name, name, 5), *logs.back()));
    session.add(*downloads.back());
  }
  session.run();

  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(downloads[i]->outcome(), qn::Outcome::Completed) << logs[i]->dump();
    EXPECT_TRUE(read_file(dir_.path() / ("f" + std::to_string(i))) == bodies[i]) << i;
  }
  const auto requests = server_.requests();
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(kFiles)) << "one request per file";
  for (const auto &r : requests)
    EXPECT_EQ(r.method, "GET");
  EXPECT_LE(server_.peak_connections(), 3);
  EXPECT_LE(server_.accepted_connections(), 3) << "connections were not reused";
}

// The session's limit is shared: two downloads together take as long as one of their joint
// size. The clock runs ten times faster than real time, so the limit's waits pass quickly.
TEST_F(Sessions, TheRateLimitHoldsForAllDownloadsTogether) {
  SteppedClock clock;
  qn::set_clock(&clock);
  const std::string a = random_bytes(2 << 20, 6), b = random_bytes(2 << 20, 7);
  server_.serve("/a", a);
  server_.serve("/b", b);
  constexpr std::int64_t kRate = 1 << 20;
  qn::Session session({.limit_rate = kRate});
  Log a_log, b_log;
  qn::Download da(options("/a", "a", 1), a_log), db(options("/b", "b", 1), b_log);
  std::atomic<bool> done{false};
  std::thread fast_clock([&] {
    while (!done) {
      std::this_thread::sleep_for(1ms);
      clock.advance(9ms);
    }
  });
  const qn::Clock_time start = clock.now();
  session.add(da);
  session.add(db);
  session.run();
  const double seconds = std::chrono::duration<double>(clock.now() - start).count();
  done = true;
  fast_clock.join();

  EXPECT_EQ(da.outcome(), qn::Outcome::Completed) << a_log.dump();
  EXPECT_EQ(db.outcome(), qn::Outcome::Completed) << b_log.dump();
  // 4 MiB at 1 MiB/s, less the bucket's tenth of a second and one read per transfer in debt.
  EXPECT_GE(seconds, 3.5) << "the two downloads took more than the limit together";
}

// A session that waits for work: downloads and tasks come from another thread, and shutdown()
// stops what runs, each download keeping its state, and ends run().
TEST_F(Sessions, ShutdownStopsWhatRunsAndEndsTheLoop) {
  Reply paced;
  paced.pace = 64 << 10;
  server_.serve("/slow", random_bytes(1 << 20, 9), paced);
  qn::Session session;
  std::thread loop([&] { session.run(qn::Session::Until::Shutdown); });

  qn::Options o = options("/slow", "slow", 2, qn::ProbeKind::Head);
  o.state_path = o.path + ".state";
  Log log;
  qn::Download d(o, log);
  std::atomic<bool> task_ran{false};
  std::atomic<bool> going{false};
  log.on_bytes = [&](std::int64_t n) {
    if (n > 0)
      going = true;
  };
  session.post([&] { task_ran = true; });
  session.add(d);
  while (!going)
    std::this_thread::sleep_for(5ms);  // until the transfer runs; the outcome is the point
  session.shutdown();
  loop.join();

  EXPECT_TRUE(task_ran);
  EXPECT_TRUE(log.finished);
  EXPECT_EQ(d.outcome(), qn::Outcome::Stopped) << log.dump();
  EXPECT_TRUE(std::filesystem::exists(o.state_path));
}

// Sessions on two threads at once, each with downloads of its own.
TEST_F(Sessions, TwoSessionsRunOnTwoThreads) {
  const std::string body = random_bytes(300000, 8);
  server_.serve("/f", body);
  std::vector<std::unique_ptr<Log>> logs;
  std::vector<std::unique_ptr<qn::Download>> downloads;
  for (int i = 0; i < 4; ++i) {
    qn::Options o = options("/f", "f" + std::to_string(i), 3, qn::ProbeKind::Head);
    logs.push_back(std::make_unique<Log>());
    downloads.push_back(std::make_unique<qn::Download>(o, *logs.back()));
  }
  auto run_two = [&](int from) {
    qn::Session session;
    session.add(*downloads[from]);
    session.add(*downloads[from + 1]);
    session.run();
  };
  std::thread one(run_two, 0), two(run_two, 2);
  one.join();
  two.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(downloads[i]->outcome(), qn::Outcome::Completed) << logs[i]->dump();
    EXPECT_TRUE(read_file(dir_.path() / ("f" + std::to_string(i))) == body) << i;
  }
}

}  // namespace
