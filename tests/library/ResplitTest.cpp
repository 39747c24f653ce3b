// Free connections taking over from busy ones: the choice of piece and point on its own, and
// downloads end to end on the test server with one range paced slowly or gone silent. The
// server's record shows what each request asked for and how much of it left the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Files.h"
#include "Recorder.h"
#include "SteppedClock.h"
#include "TempDir.h"
#include "TestServer.h"
#include "download/plan.h"
#include "internal.h"
#include "qnengine.h"

using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// ---------------------------------------------------------------------------------------------
// The choice

struct Running {
  std::int64_t next, end;
  double speed;
};

struct ChoiceCase {
  const char *name;
  std::vector<Running> running;
  double taker_speed;
  std::optional<std::size_t> piece;  // none: nothing to take over
  std::int64_t at = 0;
  double request_seconds = qn::default_request_seconds;
  std::int64_t min_piece = MiB;  // 0: measured from the taker's speed
};

void PrintTo(const ChoiceCase &c, std::ostream *os) {
  *os << c.name;
}

class Choice : public testing::TestWithParam<ChoiceCase> {};

// Pieces laid one after another, 100 MiB apart, each with its own holder.
TEST_P(Choice, TakesTheFarPartOfThePieceThatEndsLast) {
  const ChoiceCase &c = GetParam();
  // At least one piece, held or not.
  const auto pieces = static_cast<std::int32_t>(std::max<std::size_t>(c.running.size(), 1));
  qn::Plan plan;
  plan.make_classic(pieces * 100 * MiB, pieces);
  std::vector<qn::Holder> holders;
  for (std::size_t i = 0; i < c.running.size(); ++i) {
    qn::Piece &p = plan.pieces()[i];
    p.next = p.first + c.running[i].next;
    p.end = p.first + c.running[i].end;
    holders.push_back({i, c.running[i].speed});
  }
  const auto choice =
      qn::choose_takeover(plan, holders, c.taker_speed, c.min_piece, c.request_seconds);
  if (!c.piece) {
    EXPECT_EQ(choice.has_value(), false);
    return;
  }
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->piece, *c.piece);
  EXPECT_EQ(choice->at, plan.pieces()[*c.piece].first + c.at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    testing::Values(
        // 30 MiB at 2 MiB/s (15 s) ends after 40 MiB at 16 MiB/s (2.5 s). A taker at 16 MiB/s
        // and the holder end together when the holder keeps 2/18 of the 30 MiB.
        ChoiceCase{"SlowestToFinishNotLargest",
                   {{0, 40 * MiB, 16 * MiB}, {2 * MiB, 32 * MiB, 2 * MiB}},
                   16 * MiB,
                   1,
                   2 * MiB + 30 * MiB / 9},
        // The taker's speed not known: the median of the holders', 4 MiB/s. The piece at
        // 2 MiB/s ends last and keeps a third (8 MiB / 3, rounded).
        ChoiceCase{"UnknownTakerIsTheMedian",
                   {{0, 8 * MiB, 2 * MiB}, {0, 20 * MiB, 8 * MiB}, {0, 4 * MiB, 4 * MiB}},
                   0,
                   0,
                   2796203},
        // A holder without a speed yet counts as the median (1 MiB/s), so its 10 MiB end last.
        ChoiceCase{"UnknownHolderIsTheMedian",
                   {{0, 10 * MiB, 0}, {0, 9 * MiB, 1 * MiB}, {0, 3 * MiB, 1 * MiB}},
                   1 * MiB,
                   0,
                   5 * MiB},
        // The slow piece that ends last has no room for a minimum piece beside what its holder
        // keeps: the next one is cut.
        ChoiceCase{"TooSmallToCutIsPassedOver",
                   {{0, 1 * MiB, 10 * KiB}, {0, 6 * MiB, 1 * MiB}},
                   1 * MiB,
                   1,
                   3 * MiB},
        // A running holder keeps what it fetches while the taker's request starts (half a
        // second when not measured: 512 KiB at 1 MiB/s), not a whole minimum piece ...
        ChoiceCase{"HolderKeepsWhatItFetchesMeanwhile",
                   {{1 * MiB, 11 * MiB, 1 * MiB}},
                   100 * MiB,
                   0,
                   1 * MiB + 512 * KiB},
        // ... and never less than the least kept, however slow.
        ChoiceCase{"ASlowHolderKeepsTheLeastKept",
                   {{1 * MiB, 11 * MiB, 1 * KiB}},
                   100 * MiB,
                   0,
                   1 * MiB + qn::least_kept},
        // 40 MiB at 128 MiB/s end in a third of a second: no cut, whatever the taker ...
        ChoiceCase{"EndsTooSoonToBeWorthACut",
                   {{0, 40 * MiB, 128 * MiB}, {0, 30 * MiB, 128 * MiB}},
                   128 * MiB,
                   std::nullopt},
        // ... unless a new request is measured to cost far less than that.
        ChoiceCase{"AQuickRequestIsWorthACutNearTheEnd",
                   {{0, 40 * MiB, 128 * MiB}, {0, 30 * MiB, 128 * MiB}},
                   128 * MiB,
                   0,
                   20 * MiB,
                   0.05},
        ChoiceCase{"NothingLeftWorthCutting",
                   {{0, 1 * MiB + 256 * KiB, 1 * MiB}, {5 * MiB, 6 * MiB, 1 * MiB}},
                   1 * MiB,
                   std::nullopt},
        ChoiceCase{"NoHolders", {}, 1 * MiB, std::nullopt},
        // Unset, the least piece is what the taker fetches in two requests' time. On a lossy
        // path, where each connection gets some 180 KB/s, a megabyte is six seconds: the last
        // megabyte of a range is still shared, where a fixed 1 MiB left it to one connection.
        ChoiceCase{"ASlowTakerSharesTheLastMebibyte",
                   {{0, 1 * MiB, 180000}},
                   180000,
                   0,
                   512 * KiB,
                   qn::default_request_seconds,
                   0},
        ChoiceCase{"AFixedLeastPieceLeavesItWhole",
                   {{0, 1 * MiB, 180000}},
                   180000,
                   std::nullopt},
        // A fast one gets 1 MiB at least, as before: at 64 MiB/s the half of 1.5 MiB is not
        // worth the cut, though it takes longer than the request.
        ChoiceCase{"AFastTakerStillNeedsAMebibyte",
                   {{0, 1 * MiB + 512 * KiB, 64 * MiB}},
                   64 * MiB,
                   std::nullopt,
                   0,
                   0.01,
                   0}),
    [](const testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });

TEST(Choice, ABodyOfUnknownLengthIsNeverCut) {
  qn::Plan plan;
  plan.make_unknown_size(2);
  EXPECT_FALSE(qn::choose_takeover(plan, {{0, 1.0}}, 1.0, 1).has_value());
}

// ---------------------------------------------------------------------------------------------
// End to end

struct Log : qn::Events {
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  std::map<int, std::vector<std::int64_t>> received;  // per segment, as reported
  std::map<int, std::int64_t> totals;
  std::function<void()> idle;

  void on_message(const std::string &text) override { messages.push_back(text); }
  void on_error(const std::string &text, std::int32_t, std::int32_t) override {
    errors.push_back(text);
  }
  void on_progress(std::int64_t, std::int64_t, const qn::SegmentProgress &s) override {
    received[s.index].push_back(s.received);
    totals[s.index] = s.total;
  }
  void on_idle() override {
    if (idle)
      idle();
  }
  std::string dump() const {
    std::string out;
    for (const auto &m : messages)
      out += "  message: " + m + "\n";
    for (const auto &e : errors)
      out += "  error: " + e + "\n";
    return out;
  }
};

// What one ranged reply delivered: [first, first + body bytes), and how it was asked.
struct Delivered {
  std::int64_t first, last_asked, bytes;
};

std::vector<Delivered> delivered(const std::vector<ReceivedRequest> &requests) {
  static const std::regex form(R"(bytes=([0-9]+)-([0-9]+))");
  std::vector<Delivered> out;
  for (const auto &r : requests) {
    std::smatch m;
    if (r.method != "GET" || r.status != 206 || !std::regex_match(r.range, m, form))
      continue;
    out.push_back({std::stoll(m[1]), std::stoll(m[2]), static_cast<std::int64_t>(r.body_bytes)});
  }
  return out;
}

std::string describe(const std::vector<Delivered> &replies) {
  std::string out;
  for (const auto &d : replies)
    out += "  " + std::to_string(d.first) + "-" + std::to_string(d.last_asked) + ": " +
           std::to_string(d.bytes) + " bytes\n";
  return out;
}

// Bytes that left the server more than once, and whether every byte of [0, size) left it.
struct Coverage {
  std::int64_t repeated = 0;
  bool complete = false;
};

Coverage coverage(std::vector<Delivered> replies, std::int64_t size) {
  std::sort(replies.begin(), replies.end(),
            [](const Delivered &a, const Delivered &b) { return a.first < b.first; });
  Coverage c;
  std::int64_t covered = 0;  // [0, covered) left the server at least once
  for (const auto &d : replies) {
    const std::int64_t end = std::min(d.first + d.bytes, size);
    if (d.first > covered)
      return c;
    c.repeated += std::min(end, covered) - d.first;
    covered = std::max(covered, end);
  }
  c.complete = covered >= size;
  return c;
}

class Resplit : public testing::Test {
 protected:
  void TearDown() override {
    qn::set_clock(nullptr);
    qn::set_stall_limits(qn::default_stall_limits());
  }

  qn::Options options(int connections) {
    qn::Options o;
    o.url = server_.url("/f");
    o.connections = connections;
    o.path = (dir_.path() / "f").string();
    o.min_split = 256 * KiB;
    return o;
  }
  std::string saved(int n) { return join_parts(dir_.path() / "f", n); }

  // Every segment's figures went only up and ended at its whole range; the ranges add up to
  // the file.
  void expect_progress_adds_up(const Log &log, std::int64_t size) {
    std::int64_t totals = 0;
    for (const auto &[segment, figures] : log.received) {
      EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end()))
          << "segment " << segment << " went backwards: " << testing::PrintToString(figures);
      EXPECT_EQ(figures.back(), log.totals.at(segment)) << "segment " << segment;
      totals += log.totals.at(segment);
    }
    EXPECT_EQ(totals, size);
  }

  TempDir dir_;
  TestServer server_;
};

// Three segments of 2 MiB; the middle one's connection gets 100 KB/s, the others 4 MB/s. Alone
// it would take 20 s; the others take over its far part, in turns, until what is left of it is
// too small to cut.
TEST_F(Resplit, FastConnectionsTakeOverASlowRange) {
  const std::int64_t size = 6 * MiB;
  const std::string body = random_bytes(size, 61);
  Reply reply;
  reply.pace = 4000000;
  reply.pace_from[size / 3 + 1] = 100000;
  server_.serve("/f", body, reply);

  Log log;
  qn::Download download(options(3), log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(log.errors.empty()) << log.dump();
  EXPECT_TRUE(saved(3) == body) << "the saved bytes differ";
  expect_progress_adds_up(log, size);

  const auto replies = delivered(server_.requests());
  // The slow connection keeps its first slices and a minimum piece; everything else of its
  // range came over others.
  std::int64_t slow_bytes = 0, taken_over = 0;
  for (const auto &d : replies) {
    if (d.first == size / 3 + 1)
      slow_bytes = d.bytes;
    else if (d.first > size / 3 + 1 && d.first <= 2 * size / 3)
      ++taken_over;
  }
  EXPECT_GE(taken_over, 1) << describe(replies);
  EXPECT_LT(slow_bytes, 1 * MiB) << describe(replies);
  const Coverage c = coverage(replies, size);
  EXPECT_TRUE(c.complete) << describe(replies);
  // A connection cut short at its new end may have sent a few slices (80 KB each) past it.
  EXPECT_LE(c.repeated, 512 * KiB) << describe(replies);
}

// Two segments of 1 MiB, the second's connection held to 100 KB/s. Once the first is done,
// some 900 KB of the second are left: less than a fixed least piece of 1 MiB would cut, ten
// seconds on the slow connection. The least piece measured from the free connection's speed
// (1 MB/s) is a tenth of that, and the free connection takes most of the rest.
TEST_F(Resplit, ByDefaultTheLastMebibyteOfASlowRangeIsShared) {
  const std::int64_t size = 2 * MiB;
  const std::string body = random_bytes(size, 64);
  const std::int64_t slow_first = size / 2 + 1;
  Reply reply;
  reply.pace = 1000000;
  reply.pace_from[static_cast<std::uint64_t>(slow_first)] = 100000;
  server_.serve("/f", body, reply);

  Log log;
  qn::Options o = options(2);
  o.min_split = qn::Options{}.min_split;
  qn::Download download(std::move(o), log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(log.errors.empty()) << log.dump();
  EXPECT_TRUE(saved(2) == body) << "the saved bytes differ";
  expect_progress_adds_up(log, size);

  const auto replies = delivered(server_.requests());
  std::int64_t slow_bytes = 0, taken = 0;
  for (const auto &d : replies) {
    if (d.first == slow_first)
      slow_bytes = d.bytes;
    else if (d.first > slow_first)
      taken += d.bytes;
  }
  EXPECT_LT(slow_bytes, 512 * KiB) << describe(replies);
  EXPECT_GE(taken, 512 * KiB) << describe(replies);
  const Coverage c = coverage(replies, size);
  EXPECT_TRUE(c.complete) << describe(replies);
}

// One range goes silent for 30 s; once the other two are done the test moves the clock 2.5 s
// on, and later 3 s more, past the 5 s stall limit. A transfer that had delivered hands its
// remainder over at the first step, without a retry; one that never delivered is left to the
// stall limit, so that a server answering nobody is not asked again and again for free.
struct SilentCase {
  const char *name;
  std::optional<std::size_t> stall_after;  // none: silent before the headers
  bool handed_over;
};

void PrintTo(const SilentCase &c, std::ostream *os) {
  *os << c.name;
}

class Silent : public Resplit, public testing::WithParamInterface<SilentCase> {};

TEST_P(Silent, HandsOverOnlyWhatItStarted) {
  const SilentCase &c = GetParam();
  SteppedClock clock;
  qn::set_clock(&clock);
  const std::int64_t size = 3 * MiB;
  const std::string body = random_bytes(size, 62);
  const std::uint64_t slow_first = size / 3 + 1;
  Reply reply;
  reply.stall = 30s;
  reply.stall_after = c.stall_after;
  reply.only_from = slow_first;
  reply.fail_first = 1;
  server_.serve("/f", body, reply);

  Log log;
  // No piece cut by speed: only the silence hands this range over, so what the segment
  // received is what its one transfer received.
  qn::Options o = options(3);
  o.min_split = 512 * KiB;
  qn::Download download(std::move(o), log);
  int step = 0, turns = 0;
  log.idle = [&] {
    const auto segments = download.segments();
    if (segments.size() != 3 || !segments[0].done || !segments[2].done)
      return;
    // The clock moves only once what the server sent before going silent is all in.
    if (step == 0 && c.stall_after &&
        segments[1].received < static_cast<std::int64_t>(*c.stall_after))
      return;
    ++turns;
    if (step == 0) {
      clock.advance(2500ms);
      step = 1;
      turns = 0;
    } else if (step == 1 && turns == 10) {
      clock.advance(3000ms);
      step = 2;
    }
  };
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(saved(3) == body);
  EXPECT_TRUE(log.errors.empty()) << log.dump();
  expect_progress_adds_up(log, size);

  bool took_over = false, retried = false;
  for (const auto &m : log.messages) {
    took_over = took_over || m.find("another connection takes over") != std::string::npos;
    retried = retried || m.find("retrying in") != std::string::npos;
  }
  EXPECT_EQ(took_over, c.handed_over) << log.dump();
  EXPECT_EQ(retried, !c.handed_over) << log.dump();
  if (c.handed_over) {
    EXPECT_EQ(step, 1) << "the hand-over waited for the stall limit" << log.dump();
    // The rest of the range asked from the first byte that had not arrived.
    const std::string rest = "bytes=" + std::to_string(slow_first + *c.stall_after) + "-";
    bool asked = false;
    for (const auto &r : server_.requests())
      asked = asked || r.range.rfind(rest, 0) == 0;
    std::string ranges;
    for (const auto &r : server_.requests())
      ranges += " " + r.range;
    EXPECT_TRUE(asked) << rest << "; asked:" << ranges << "\n" << log.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Silent,
                         testing::Values(SilentCase{"AfterSomeBytes", 300000, true},
                                         SilentCase{"BeforeAnyByte", std::nullopt, false}),
                         [](const testing::TestParamInfo<SilentCase> &info) {
                           return std::string(info.param.name);
                         });

// A server that takes two connections of the three asked for: the third segment waits its turn,
// and then the two accepted connections share it instead of one of them fetching it alone.
// Connections cut at a new end close just before the next one opens, which the server may not have
// seen yet: that refusal must not lower the limit further.
TEST_F(Resplit, TwoAcceptedConnectionsShareTheLastSegments) {
  const std::int64_t size = 6 * MiB;
  const std::string body = random_bytes(size, 63);
  Reply reply;
  reply.pace = 4000000;
  server_.serve("/f", body, reply);
  server_.limit_connections({2, 503, ""});

  Log log;
  ASSERT_EQ(qn::Download(options(3), log).run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(saved(3) == body);
  EXPECT_TRUE(log.errors.empty()) << log.dump();
  expect_progress_adds_up(log, size);
  std::vector<std::string> limits;
  for (const auto &m : log.messages)
    if (m.find("takes no more than") != std::string::npos)
      limits.push_back(m);
  ASSERT_EQ(limits.size(), 1u) << log.dump();
  EXPECT_NE(limits[0].find("no more than 2 connections"), std::string::npos) << limits[0];

  // Some piece of the last segment started inside it: taken over.
  const auto replies = delivered(server_.requests());
  std::int64_t inside_last = 0;
  for (const auto &d : replies)
    if (d.first > 2 * size / 3 + 1)
      ++inside_last;
  EXPECT_GE(inside_last, 1) << describe(replies);
  const Coverage c = coverage(replies, size);
  EXPECT_TRUE(c.complete) << describe(replies);
  EXPECT_LE(c.repeated, 512 * KiB) << describe(replies);
}

}  // namespace
