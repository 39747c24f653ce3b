// The trust rules of a download's sources and how connections are spread over them, with the
// time set by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "download/source.h"

namespace {

using namespace std::chrono_literals;
using qn::HashAlgorithm;
using qn::SourceRecord;

const qn::Clock_time kStart{};

qn::Digest digest(unsigned char fill) {
  return {HashAlgorithm::Sha256, std::vector<unsigned char>(32, fill)};
}

TEST(SourceRecord, ProvesItServesTheSameFile) {
  const qn::SourceIdentity known{1000, {digest(1)}};
  struct Case {
    const char *what;
    qn::SourceIdentity own;
    bool trusted;
    const char *reason;
  };
  const std::vector<Case> cases = {
      {"same size and digest", {1000, {digest(1)}}, true, ""},
      {"same size, no digest", {1000, {}}, true, ""},
      {"another algorithm only",
       {1000, {{HashAlgorithm::Md5, std::vector<unsigned char>(16)}}},
       true,
       ""},
      {"another size", {999, {digest(1)}}, false, "it serves another file (size 999, not 1000)"},
      {"no size", {-1, {digest(1)}}, false, "does not say the size"},
      {"another digest", {1000, {digest(2)}}, false, "sha-256 digest is another file's"},
  };
  for (const Case &c : cases) {
    SourceRecord source("http://m.example/f");
    EXPECT_EQ(source.state(), SourceRecord::State::Unproven);
    EXPECT_EQ(source.prove(known, c.own), c.trusted) << c.what;
    EXPECT_EQ(source.usable(), c.trusted) << c.what;
    EXPECT_NE(source.drop_reason().find(c.reason), std::string::npos)
        << c.what << ": " << source.drop_reason();
  }
  // Nothing known yet (the first source): whatever it says is taken.
  SourceRecord first("http://a.example/f");
  EXPECT_TRUE(first.prove({}, {-1, {}}));
  EXPECT_EQ(first.state(), SourceRecord::State::Trusted);
}

TEST(SourceRecord, DroppedAfterTheSecondBadPiece) {
  SourceRecord source("http://m.example/f");
  EXPECT_TRUE(source.record_bad_piece(7));
  EXPECT_TRUE(source.sent_bad(7));
  EXPECT_FALSE(source.sent_bad(8));
  EXPECT_TRUE(source.record_bad_piece(7));  // the same piece again is still one bad piece
  EXPECT_EQ(source.bad_pieces(), 1);
  EXPECT_FALSE(source.record_bad_piece(3));
  EXPECT_EQ(source.state(), SourceRecord::State::Dropped);
  EXPECT_EQ(source.drop_reason(), "2 of its pieces failed their hash");
  // A dropped source cannot be proven again.
  EXPECT_FALSE(source.prove({}, {}));
}

TEST(SourceRecord, FailuresInARowDropItUnlessItIsTheLastOrBytesCameBetween) {
  SourceRecord source("http://m.example/f");
  EXPECT_TRUE(source.record_failure("timed out", false));
  EXPECT_TRUE(source.record_failure("timed out", false));
  source.add_bytes(100, kStart);  // it answered after all
  EXPECT_EQ(source.failures_in_a_row(), 0);
  EXPECT_TRUE(source.record_failure("503", false));
  EXPECT_TRUE(source.record_failure("503", false));
  EXPECT_FALSE(source.record_failure("503", false));
  EXPECT_EQ(source.failures(), 5);
  EXPECT_EQ(source.drop_reason(), "3 attempts failed in a row, the last: 503");

  SourceRecord last("http://a.example/f");
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(last.record_failure("refused", false, /*keep_last=*/true));

  SourceRecord gone("http://g.example/f");
  EXPECT_FALSE(gone.record_failure("404 Not Found", true, true));
  EXPECT_EQ(gone.drop_reason(), "404 Not Found");
}

TEST(SourceRecord, SpeedFollowsWindowsAndSlowsWhenSilent) {
  SourceRecord source("http://m.example/f");
  source.connection_opened();
  source.connection_opened();
  source.add_bytes(0, kStart);
  EXPECT_FALSE(source.measured());
  source.add_bytes(2000, kStart + 500ms);
  source.add_bytes(2000, kStart + 900ms);
  source.update(kStart + 1s);
  ASSERT_TRUE(source.measured());
  EXPECT_DOUBLE_EQ(source.speed(), 4000);
  EXPECT_DOUBLE_EQ(source.speed_per_connection(), 2000);
  // Two silent windows: the speed falls by the smoothing each time, but not to nothing at once.
  source.update(kStart + 3s);
  EXPECT_NEAR(source.speed(), 4000 * 0.6 * 0.6, 1e-6);
  // Hours of silence end the same way as a long one, without a window for each second.
  source.update(kStart + 10h);
  EXPECT_LT(source.speed(), 1);
  EXPECT_EQ(source.bytes(), 4000);
  source.connection_closed();
  source.connection_closed();
  source.connection_closed();
  EXPECT_EQ(source.connections(), 0);
}

// The first speed, by which the connections are spread at the start, comes once the source has
// been asked for a few of its answer waits (a round trip, about), within the bounds; before its
// first answer, after a whole window.
TEST(SourceRecord, TheFirstSpeedComesAfterAFewAnswerWaits) {
  struct Case {
    const char *what;
    double answer_wait;  // seconds; negative: no answer yet
    std::chrono::milliseconds measured_after;
  } cases[] = {
      {"on loopback: the least first window", 0.001, 250ms},
      {"a 50 ms round trip", 0.05, 400ms},
      {"a slow answer: a whole window", 0.5, 1000ms},
      {"no answer yet", -1, 1000ms},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SourceRecord source("http://m.example/f");
    source.connection_opened();
    source.add_bytes(0, kStart);
    if (c.answer_wait >= 0)
      source.answered(c.answer_wait);
    source.add_bytes(1000, kStart + 100ms);
    source.update(kStart + c.measured_after - 1ms);
    EXPECT_FALSE(source.measured());
    source.update(kStart + c.measured_after);
    ASSERT_TRUE(source.measured());
    EXPECT_NEAR(source.speed(), 1000 / std::chrono::duration<double>(c.measured_after).count(),
                1e-6);
    // Windows after the first are whole ones again.
    source.add_bytes(2000, kStart + c.measured_after + 500ms);
    source.update(kStart + c.measured_after + 999ms);
    EXPECT_NEAR(source.speed(), 1000 / std::chrono::duration<double>(c.measured_after).count(),
                1e-6);
  }
}

// Sources measured at the given bytes per second over one connection each.
qn::SourceSet measured(const std::vector<double> &speeds) {
  qn::SourceSet set;
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    SourceRecord source("http://m" + std::to_string(i) + ".example/f");
    source.connection_opened();
    source.add_bytes(static_cast<std::int64_t>(speeds[i]), kStart);
    source.update(kStart + 1s);
    set.add(std::move(source));
  }
  return set;
}

TEST(SourceSet, SharesFollowSpeedWithinTheCap) {
  struct Case {
    std::vector<double> speeds;
    std::int32_t connections, cap;
    std::vector<std::int32_t> shares;
  };
  const std::vector<Case> cases = {
      {{4e6, 4e6, 0.5e6}, 8, 16, {4, 4, 0}},
      {{4e6, 4e6, 0.5e6}, 17, 16, {8, 8, 1}},
      {{4e6, 4e6, 0.5e6}, 16, 4, {4, 4, 4}},  // the cap passes the rest to the slow one
      {{4e6, 4e6, 0.5e6}, 20, 4, {4, 4, 4}},  // and what no source may take stays unused
      {{3e6, 1e6}, 4, 16, {3, 1}},
      {{1e6, 1e6}, 3, 16, {2, 1}},  // ties go to the first
      {{1e6}, 0, 16, {0}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(measured(c.speeds).shares(c.connections, c.cap), c.shares)
        << c.connections << " connections, cap " << c.cap;
}

TEST(SourceSet, NewSourcesGetOneConnectionToBeMeasuredAndDroppedOnesNone) {
  qn::SourceSet set = measured({4e6, 1e6});
  EXPECT_EQ(set.add(SourceRecord("http://m0.example/f")), 0u);  // named twice: one source
  set.add(SourceRecord("http://new.example/f"));
  set.add(SourceRecord("http://dropped.example/f"));
  set[3].drop("another file");
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(set.usable_count(), 3u);
  EXPECT_EQ(set.shares(6, 16), (std::vector<std::int32_t>{4, 1, 1, 0}));
  EXPECT_EQ(set.shares(1, 16), (std::vector<std::int32_t>{0, 0, 1, 0}));
}

TEST(SourceSet, ABadPieceIsRefetchedFromTheFastestOtherSource) {
  qn::SourceSet set = measured({1e6, 4e6, 2e6});
  set.add(SourceRecord("http://new.example/f"));
  EXPECT_EQ(set.pick_for_piece(5, 9), 1u);
  EXPECT_EQ(set.pick_for_piece(5, 1), 2u);  // the one that sent it bad is not asked
  set[2].record_bad_piece(5);
  EXPECT_EQ(set.pick_for_piece(5, 1), 0u);  // nor one that sent this piece bad before
  set[0].drop("gone");
  EXPECT_EQ(set.pick_for_piece(5, 1), 3u);  // an unmeasured one when no measured one is left
  set[3].drop("gone");
  EXPECT_EQ(set.pick_for_piece(5, 1), set.size());
}

}  // namespace
