// Calls of the C export at once and in a row share one session: its per-host budget, its kept
// connections; a caller that falls behind gets the latest figures, and the process still forks
// and exits while a call runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "InChild.h"
#include "Recorder.h"
#include "TempDir.h"
#include "TestServer.h"
#include "internal.h"

using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

class SharedCalls : public testing::Test {
 protected:
  void TearDown() override { qn::set_c_export_connections_per_host(0); }

  TestServer server_;
  TempDir dir_;
};

// Each call alone takes at most two connections; together they may take three, not four.
// Reaching three shows that they ran at once, and not more that the budget spans both.
TEST_F(SharedCalls, TheBudgetOfAHostHoldsAcrossCallsOnTwoThreads) {
  qn::set_c_export_connections_per_host(3);
  const std::string body = random_bytes(400000, 31);
  Reply paced;
  paced.pace = 400000;
  server_.serve("/f", body, paced);
  Recorder first, second;
  std::int32_t second_result = 0;
  std::thread thread([&] { second_result = second.run(server_.url("/f"), dir_.path() / "b", 2); });
  EXPECT_EQ(first.run(server_.url("/f"), dir_.path() / "a", 2), 1);
  thread.join();
  EXPECT_EQ(second_result, 1);
  for (auto [recorder, name] : {std::pair{&first, "a"}, {&second, "b"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(recorder->errors.empty()) << recorder->errors.front().text;
    EXPECT_EQ(recorder->messages, normal_messages());
    EXPECT_TRUE(join_parts(dir_.path() / name, 2) == body);
  }
  EXPECT_EQ(server_.peak_connections(), 3);
}

// A queue's downloads one after the other on one thread: the connections of each call serve the
// next, probes and segments alike.
TEST_F(SharedCalls, SuccessiveCallsReuseTheConnectionsOfTheEarlierOnes) {
  constexpr int kFiles = 10;
  for (int i = 0; i < kFiles; ++i) {
    const std::string body = random_bytes(16 << 10, static_cast<std::uint32_t>(40 + i));
    server_.serve("/f" + std::to_string(i), body);
    Recorder rec;
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(rec.run(server_.url("/" + name), dir_.path() / name, 2), 1);
    ASSERT_TRUE(rec.errors.empty()) << rec.errors.front().text;
    ASSERT_TRUE(join_parts(dir_.path() / name, 2) == body) << name;
  }
  EXPECT_EQ(server_.requests().size(), 3u * kFiles) << "a HEAD and two GETs per file";
  EXPECT_LE(server_.accepted_connections(), 2) << "connections were not reused";
}

// A caller held in its first report while its download ends gets each segment's last figures,
// not every report it missed, and then the end.
TEST_F(SharedCalls, ACallerThatFallsBehindGetsTheLatestFiguresOfEachSegment) {
  constexpr int kSegments = 4;
  const std::string body = random_bytes(1 << 20, 32);
  // Slow enough for dozens of reports per segment.
  Reply paced;
  paced.pace = 1 << 20;
  server_.serve("/f", body, paced);
  const std::filesystem::path dest = dir_.path() / "f";
  Recorder rec;
  std::size_t held_at = 0;
  rec.on_progress = [&] {
    if (held_at != 0)
      return;
    held_at = rec.progress.size();
    // The state file goes when the download has completed.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::filesystem::exists(dest.string() + ".tessel-state") &&
         std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(1ms);
  };
  ASSERT_EQ(rec.run(server_.url("/f"), dest, kSegments), 1);
  ASSERT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  ASSERT_TRUE(join_parts(dest, kSegments) == body);
  EXPECT_EQ(rec.messages, normal_messages());
  // After the held one: what the caller had taken already (at most one report per segment),
  // then one per segment with its last figures.
  std::map<std::int32_t, std::vector<ProgressReport>> after;
  for (std::size_t i = held_at; i < rec.progress.size(); ++i)
    after[rec.progress[i].index].push_back(rec.progress[i]);
  EXPECT_EQ(after.size(), static_cast<std::size_t>(kSegments));
  for (const auto &[index, reports] : after) {
    EXPECT_LE(reports.size(), 2u) << "segment " << index;
    EXPECT_EQ(reports.back().segment_received, reports.back().segment_total) << "segment " << index;
  }
  // Every report's file figure is still the sum of each segment's latest as told.
  std::map<std::int32_t, double> told;
  for (const ProgressReport &p : rec.progress) {
    told[p.index] = p.segment_received;
    double sum = 0;
    for (const auto &[index, received] : told)
      sum += received;
    EXPECT_EQ(p.received_all, sum);
  }
  EXPECT_EQ(rec.progress.back().received_all, static_cast<double>(body.size()));
}

// The session's thread is the parent's: a child makes its own at its first call.
TEST_F(SharedCalls, AForkedChildRunsCallsOfItsOwn) {
  const std::string body = random_bytes(100000, 33);
  server_.serve("/f", body);
  Recorder parent;
  ASSERT_EQ(parent.run(server_.url("/f"), dir_.path() / "p", 2), 1);
  const std::string got = in_child([&]() -> std::string {
    Recorder child;
    if (child.run(server_.url("/f"), dir_.path() / "c", 3) != 1 || !child.errors.empty())
      return "the child's call failed";
    return join_parts(dir_.path() / "c", 3) == body ? "ok" : "the child's files differ";
  });
  EXPECT_EQ(got, "ok");
  Recorder again;
  EXPECT_EQ(again.run(server_.url("/f"), dir_.path() / "q", 2), 1);
  EXPECT_TRUE(join_parts(dir_.path() / "q", 2) == body);
}

// exit() from inside a callback, with another call running on a second thread: the session's
// thread is stopped and joined on the way out, and the process ends.
TEST_F(SharedCalls, TheProcessExitsWhileCallsRun) {
  const std::string body = random_bytes(400000, 34);
  Reply paced;
  paced.pace = 100000;
  server_.serve("/f", body, paced);
  const auto started = std::chrono::steady_clock::now();
  const std::string got = in_child([&]() -> std::string {
    std::thread other([&] {
      Recorder rec;
      rec.run(server_.url("/f"), dir_.path() / "other", 2);
    });
    other.detach();
    Recorder rec;
    rec.on_progress = [] { std::exit(0); };
    rec.run(server_.url("/f"), dir_.path() / "f", 2);
    return "the call returned";
  });
  EXPECT_EQ(got, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the exit waited for the downloads";
}

}  // namespace
