// Downloads end to end against a test server that misbehaves on purpose: every fault ends with
// the file byte for byte, or with its one clear error. The server's record shows what was asked
// (ranges, If-Range, Accept-Encoding), and retry waits pass on a clock the test moves, so that
// the waits asked for are checked without waiting them.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Files.h"
#include "Recorder.h"
#include "SteppedClock.h"
#include "RefusingPort.h"
#include "TempDir.h"
#include "TestServer.h"
#include "internal.h"
#include "qnengine.h"
#include "qnlibcurl.h"

using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

const std::string kEtag = "\"v1\"";
const std::string kDate = "Mon, 21 Dec 2026 10:00:00 GMT";

struct Error {
  std::string text;
  std::int32_t code;
  std::int32_t segment;
};

// A wait the engine announced ("retrying in 2 s"), and the server's request count at the moment
// the test moved the clock past its end.
struct Wait {
  std::chrono::milliseconds length;
  qn::Clock_time due;
  std::optional<std::size_t> requests_before_end;
};

class EventLog : public qn::Events {
 public:
  EventLog(SteppedClock &clock, TestServer *server) : clock_(clock), server_(server) {}

  std::vector<std::string> messages;
  std::vector<Error> errors;
  std::map<int, std::vector<std::int64_t>> received;  // per segment, as reported
  std::map<int, std::int64_t> totals;
  std::vector<Wait> waits;

  void on_message(const std::string &text) override {
    messages.push_back(text);
    static const std::regex retrying(R"(retrying (in ([0-9]+(\.[0-9]+)?) s|at once))");
    std::smatch m;
    if (std::regex_search(text, m, retrying)) {
      const auto length = std::chrono::milliseconds(
          m[2].matched ? std::lround(std::stod(m[2]) * 1000) : 0);
      waits.push_back({length, clock_.now() + length, std::nullopt});
    }
  }
  void on_error(const std::string &text, std::int32_t code, std::int32_t segment) override {
    errors.push_back({text, code, segment});
  }
  void on_progress(std::int64_t, std::int64_t, const qn::SegmentProgress &s) override {
    received[s.index].push_back(s.received);
    totals[s.index] = s.total;
  }
  // Jumps over the next announced wait, so that no retry waits in real time. A little past its
  // end: the text rounds the wait.
  void on_idle() override {
    const auto now = clock_.now();
    Wait *next = nullptr;
    for (Wait &w : waits)
      if (!w.requests_before_end && (!next || w.due < next->due))
        next = &w;
    if (!next)
      return;
    const auto target = next->due + 250ms;
    const std::size_t before = server_ ? server_->requests().size() : 0;
    for (Wait &w : waits)
      if (!w.requests_before_end && w.due <= target)
        w.requests_before_end = before;
    if (target > now)
      clock_.advance(target - now);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> all = messages;
    for (const Error &e : errors)
      all.push_back(e.text);
    return all;
  }
  std::string dump() const {
    std::string out;
    for (const auto &m : messages)
      out += "  message: " + m + "\n";
    for (const auto &e : errors)
      out += "  error " + std::to_string(e.code) + " (segment " + std::to_string(e.segment) +
             "): " + e.text + "\n";
    return out;
  }

 private:
  SteppedClock &clock_;
  TestServer *server_;
};

struct Range {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;  // none: to the end
  bool operator==(const Range &) const = default;
};

std::optional<Range> parse_range(const std::string &header) {
  static const std::regex form(R"(bytes=([0-9]+)-([0-9]*))");
  std::smatch m;
  if (!std::regex_match(header, m, form))
    return std::nullopt;
  Range r;
  r.first = std::stoull(m[1]);
  if (m[2].length() > 0)
    r.last = std::stoull(m[2]);
  return r;
}

bool is_probe_get(const ReceivedRequest &r) { return r.method == "GET" && r.range == "bytes=0-0"; }

std::string describe(const std::vector<ReceivedRequest> &requests) {
  std::string out;
  for (const auto &r : requests)
    out += "  " + r.method + " " + (r.range.empty() ? "-" : r.range) + " -> " +
           std::to_string(r.status) + ", " + std::to_string(r.body_bytes) + " bytes" +
           (r.faulty ? " (fault)" : "") + "\n";
  return out;
}

// How a request that got a fault must be asked again.
enum class Again {
  no_check,
  same_request,  // the same request again (a status fault, a refused HEAD)
  from_next,     // the rest of its range, from the first byte it did not deliver
  from_at_most,  // the rest, from no later than that (a reset may drop bytes in flight)
};

// Request i asks again for what an earlier faulty request did not deliver: the same method and
// the same end of range.
bool asks_again(const std::vector<ReceivedRequest> &requests, std::size_t i) {
  const auto range = parse_range(requests[i].range);
  for (std::size_t j = 0; j < i; ++j) {
    const ReceivedRequest &earlier = requests[j];
    if (!earlier.faulty || earlier.method != requests[i].method)
      continue;
    const auto earlier_range = parse_range(earlier.range);
    if (range && earlier_range ? range->last == earlier_range->last
                               : earlier.range == requests[i].range)
      return true;
  }
  return false;
}

// Each faulty request is followed by a later one that asks again as `again` says.
void expect_asked_again(const std::vector<ReceivedRequest> &requests, Again again) {
  if (again == Again::no_check)
    return;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ReceivedRequest &r = requests[i];
    if (!r.faulty)
      continue;
    const auto range = parse_range(r.range);
    bool found = false;
    if (again == Again::same_request || !range) {
      for (std::size_t j = i + 1; j < requests.size() && !found; ++j)
        found = requests[j].method == r.method && requests[j].range == r.range;
    } else {
      // The rest may come back as one request or, where free connections take over parts of
      // it, as several: the later requests inside the range must cover it from a start that
      // `again` allows to its last byte.
      std::vector<std::pair<std::uint64_t, std::uint64_t>> inside;
      for (std::size_t j = i + 1; j < requests.size(); ++j) {
        const auto next = requests[j].method == r.method ? parse_range(requests[j].range)
                                                         : std::nullopt;
        // A range open to the end of the file is asked again open, as one request.
        if (next && next->first >= range->first &&
            (range->last ? next->last && *next->last <= *range->last : !next->last))
          inside.emplace_back(next->first, next->last.value_or(next->first));
      }
      std::sort(inside.begin(), inside.end());
      const std::uint64_t resume = range->first + r.body_bytes;
      for (const auto &[first, last] : inside) {
        if (again == Again::from_next ? first != resume : first > resume)
          continue;
        std::uint64_t covered = first;  // the first byte not yet asked again
        for (const auto &[f, l] : inside)
          if (f <= covered && l >= covered)
            covered = l + 1;
        if (range->last ? covered > *range->last : true) {
          found = true;
          break;
        }
      }
    }
    EXPECT_TRUE(found) << "request " << i << " (" << r.method << " " << r.range
                       << ") was not asked again as it should be:\n"
                       << describe(requests);
  }
}

// The bytes of the file on disk: part files 0 to n-1 in order.
std::string saved(const std::filesystem::path &prefix, int n) { return join_parts(prefix, n); }

class Faults : public testing::Test {
 protected:
  void SetUp() override { qn::set_clock(&clock_); }
  void TearDown() override {
    qn::set_clock(nullptr);
    qn::set_stall_limits(qn::default_stall_limits());
  }

  qn::Options options(const std::string &url, int connections) {
    qn::Options o;
    o.url = url;
    o.connections = connections;
    o.path = prefix().string();
    return o;
  }
  std::filesystem::path prefix() const { return dir_.path() / "f"; }

  qn::Outcome run(qn::Options o, EventLog &log) {
    qn::Download download(std::move(o), log);
    return download.run();
  }

  SteppedClock clock_;
  TempDir dir_;
  TestServer server_;
};

// ---------------------------------------------------------------------------------------------
// Faults a download comes through: the file ends byte for byte.

struct Survivable {
  const char *name;
  std::function<void(Reply &, const std::string &body)> fault;
  int connections = 4;
  std::size_t size = 4 << 20;
  ConnectionLimit limit{};
  Again again = Again::no_check;
  bool one_connection = false;  // the whole body came over one transfer into part 0
  bool probe_get = false;       // the probe fell back to a GET of the first byte
  // Every announced retry wait lies within these, when max_wait is not negative.
  std::chrono::milliseconds min_wait{0}, max_wait{-1};
  std::string if_range = kEtag;  // what every ranged GET must carry
  // No retry waits for a clock: the segments beyond a connection limit start as connections
  // free, and the test's clock never moves.
  bool no_wait = false;
};

void PrintTo(const Survivable &c, std::ostream *os) { *os << c.name; }

class Survives : public Faults, public testing::WithParamInterface<Survivable> {};

TEST_P(Survives, EndsByteExact) {
  const Survivable &c = GetParam();
  const std::string body = random_bytes(c.size, 91);
  Reply reply;
  reply.etag = kEtag;
  reply.last_modified = kDate;
  c.fault(reply, body);
  server_.serve("/f", body, reply);
  server_.limit_connections(c.limit);

  EventLog log(clock_, &server_);
  const qn::Outcome outcome = run(options(server_.url("/f"), c.connections), log);
  const auto requests = server_.requests();
  ASSERT_EQ(outcome, qn::Outcome::Completed) << log.dump() << describe(requests);
  EXPECT_TRUE(log.errors.empty()) << log.dump();
  EXPECT_EQ(count_parts(prefix()), c.connections);
  EXPECT_TRUE(saved(prefix(), c.connections) == body) << "the saved bytes differ";
  if (c.one_connection) {
    EXPECT_EQ(std::filesystem::file_size(part_path(prefix(), 0)), body.size());
    for (int i = 1; i < c.connections; ++i)
      EXPECT_EQ(std::filesystem::file_size(part_path(prefix(), i)), 0u) << "part " << i;
  }

  for (const auto &[segment, figures] : log.received) {
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end()))
        << "segment " << segment << "'s progress went backwards: "
        << testing::PrintToString(figures);
    if (log.totals[segment] > 0) {
      EXPECT_EQ(figures.back(), log.totals[segment]) << "segment " << segment;
    }
  }

  bool probed_with_get = false;
  for (const ReceivedRequest &r : requests) {
    if (is_probe_get(r)) {
      probed_with_get = true;
      continue;
    }
    if (r.method != "GET" || r.range.empty())
      continue;
    EXPECT_EQ(r.if_range, c.if_range) << r.range;
    EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.range;
  }
  EXPECT_EQ(probed_with_get, c.probe_get) << describe(requests);
  expect_asked_again(requests, c.again);

  if (c.no_wait) {
    EXPECT_TRUE(log.waits.empty()) << log.dump();
  }
  if (c.max_wait >= 0ms) {
    EXPECT_FALSE(log.waits.empty()) << log.dump();
    std::size_t first_end = requests.size();
    for (const Wait &w : log.waits) {
      EXPECT_GE(w.length, c.min_wait);
      EXPECT_LE(w.length, c.max_wait);
      if (w.requests_before_end)
        first_end = std::min(first_end, *w.requests_before_end);
    }
    // Nothing was asked again before the clock passed the end of the first wait.
    for (std::size_t i = 0; i < first_end; ++i)
      EXPECT_FALSE(asks_again(requests, i)) << "request " << i << " came before the wait ended:\n"
                                            << describe(requests);
  }
}

// The back-off before a second try: half a second with a jitter of up to half of it; the text
// rounds it to a tenth.
constexpr auto kFirstBackoffMin = 200ms;
constexpr auto kFirstBackoffMax = 550ms;
// A connection that broke after bringing bytes is asked again without a wait.
constexpr auto kAtOnce = 0ms;

INSTANTIATE_TEST_SUITE_P(
    Faults, Survives,
    testing::Values(
        Survivable{.name = "ResetOnceMidBodyPerRange",
                   .fault =
                       [](Reply &r, auto &) {
                         r.reset = true;
                         r.close_at_fraction = 0.3;
                         r.close_at_fraction_max = 0.7;
                         r.fail_first = 4;
                       },
                   .again = Again::from_at_most,
                   .max_wait = kAtOnce},
        Survivable{.name = "ClosedCleanlyMidBody",
                   .fault =
                       [](Reply &r, auto &) {
                         r.close_at_fraction = 0.5;
                         r.fail_first = 1;
                       },
                   .again = Again::from_next,
                   .max_wait = kAtOnce},
        Survivable{.name = "ServiceUnavailableWithRetryAfter",
                   .fault =
                       [](Reply &r, auto &) {
                         r.status = 503;
                         r.retry_after = "2";
                         r.error_body = "busy";
                         r.fail_first = 2;
                       },
                   .again = Again::same_request,
                   .min_wait = 2000ms,
                   .max_wait = 2000ms},
        Survivable{.name = "InternalErrorOnce",
                   .fault =
                       [](Reply &r, auto &) {
                         r.status = 500;
                         r.fail_first = 1;
                       },
                   .again = Again::same_request,
                   .min_wait = kFirstBackoffMin,
                   .max_wait = kFirstBackoffMax},
        // A HEAD that says "later" is asked again after the server's wait; the GET probe is
        // for a HEAD that is refused for good.
        Survivable{.name = "HeadAnsweredWith503Twice",
                   .fault =
                       [](Reply &r, auto &) {
                         r.status = 503;
                         r.retry_after = "1";
                         r.misbehave_on_head = true;
                         r.fail_first = 2;
                       },
                   .size = 1 << 20,
                   .min_wait = 1000ms,
                   .max_wait = 1000ms},
        Survivable{.name = "HeadRefusedWith403",
                   .fault = [](Reply &r, auto &) { r.head_status = 403; },
                   .size = 1 << 20,
                   .probe_get = true},
        Survivable{.name = "HeadRefusedWith405",
                   .fault = [](Reply &r, auto &) { r.head_status = 405; },
                   .size = 1 << 20,
                   .probe_get = true},
        Survivable{.name = "HeadRefusedWith501",
                   .fault = [](Reply &r, auto &) { r.head_status = 501; },
                   .size = 1 << 20,
                   .probe_get = true},
        Survivable{.name = "HeadWithoutLength",
                   .fault = [](Reply &r, auto &) { r.head_without_length = true; },
                   .size = 1 << 20,
                   .probe_get = true},
        // apache's HEAD of an empty file: the GET of the first byte gets 416 "bytes */0".
        Survivable{.name = "EmptyFileHeadWithoutLength",
                   .fault = [](Reply &r, auto &) { r.head_without_length = true; },
                   .size = 0,
                   .probe_get = true},
        Survivable{.name = "ChunkedRangedReplies",
                   .fault = [](Reply &r, auto &) { r.chunked = true; },
                   .size = 1 << 20,
                   .probe_get = true},
        // python's http.server: a length, no ranges, and no Accept-Ranges in the HEAD, so
        // that the GET of the first byte settles it before any segment starts.
        Survivable{.name = "NoRanges",
                   .fault = [](Reply &r, auto &) { r.honour_range = false; },
                   .size = 2 << 20,
                   .one_connection = true,
                   .probe_get = true},
        Survivable{.name = "NoRangesChunkedWithoutLength",
                   .fault =
                       [](Reply &r, auto &) {
                         r.honour_range = false;
                         r.chunked = true;
                       },
                   .size = 2 << 20,
                   .one_connection = true,
                   .probe_get = true},
        Survivable{.name = "NoRangesEndedByClose",
                   .fault =
                       [](Reply &r, auto &) {
                         r.honour_range = false;
                         r.send_length = false;
                         r.head_without_length = true;
                       },
                   .size = 2 << 20,
                   .one_connection = true,
                   .probe_get = true},
        // The HEAD declares the compressed length; the file is what the encoding decodes to.
        Survivable{.name = "ForcedGzip",
                   .fault = [](Reply &r, const std::string &body) { r.encoded_body = gzip(body); },
                   .size = 2 << 20,
                   .one_connection = true},
        Survivable{.name = "ForcedGzipChunked",
                   .fault =
                       [](Reply &r, const std::string &body) {
                         r.encoded_body = gzip(body);
                         r.chunked = true;
                       },
                   .size = 2 << 20,
                   .one_connection = true,
                   .probe_get = true},
        // A weak ETag cannot make a range conditional; the date can.
        Survivable{.name = "WeakEtagSendsTheDate",
                   .fault = [](Reply &r, auto &) { r.etag = "W/\"v1\""; },
                   .size = 1 << 20,
                   .if_range = kDate},
        Survivable{.name = "ConnectionsBeyondThreeGet503",
                   .fault = [](Reply &, auto &) {},
                   .connections = 8,
                   .limit = ConnectionLimit{3, 503, ""},
                   .no_wait = true},
        Survivable{.name = "ConnectionsBeyondThreeGet429",
                   .fault = [](Reply &, auto &) {},
                   .connections = 8,
                   .limit = ConnectionLimit{3, 429, "1"}},
        Survivable{.name = "ConnectionsBeyondThreeClosed",
                   .fault = [](Reply &, auto &) {},
                   .connections = 8,
                   .limit = ConnectionLimit{3, 0, ""},
                   .no_wait = true},
        Survivable{.name = "ConnectionsBeyondThreeCountedAfterTheyClose",
                   .fault = [](Reply &, auto &) {},
                   .connections = 8,
                   .size = 16 << 20,
                   .limit = ConnectionLimit{3, 503, "", 1500ms},
                   .no_wait = true}),
    [](const testing::TestParamInfo<Survivable> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The same faults with no probe: the first request's own answer tells the size, ranges and
// validators, and its bytes are kept.

struct FirstCase {
  const char *name;
  std::function<void(Reply &, const std::string &body)> fault;
  std::size_t size = 1 << 20;
  // Requests the server receives in all; 0: not counted (retries, a fallback).
  std::size_t requests = 0;
  // Every byte the server sent was kept: nothing came twice.
  bool sent_once = true;
  // Every announced retry wait lies within these, when max_wait is not negative.
  std::chrono::milliseconds min_wait{0}, max_wait{-1};
};

void PrintTo(const FirstCase &c, std::ostream *os) { *os << c.name; }

class FirstRequest : public Faults, public testing::WithParamInterface<FirstCase> {};

TEST_P(FirstRequest, EndsByteExactWithoutAProbe) {
  const FirstCase &c = GetParam();
  constexpr int kConnections = 4;
  constexpr std::int64_t kPiece = 256 << 10;
  const std::string body = random_bytes(c.size, 81);
  Reply reply;
  reply.etag = kEtag;
  c.fault(reply, body);
  server_.serve("/f", body, reply);

  qn::Options o = options(server_.url("/f"), kConnections);
  o.probe = qn::ProbeKind::FirstRequest;
  o.storage = qn::StorageKind::SingleFile;
  o.min_piece = kPiece;
  EventLog log(clock_, &server_);
  const qn::Outcome outcome = run(o, log);
  const auto requests = server_.requests();
  ASSERT_EQ(outcome, qn::Outcome::Completed) << log.dump() << describe(requests);
  EXPECT_TRUE(log.errors.empty()) << log.dump();
  EXPECT_TRUE(read_file(prefix()) == body) << "the saved bytes differ";
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].range, "bytes=0-" + std::to_string(kPiece));
  std::uint64_t sent = 0;
  for (const ReceivedRequest &r : requests) {
    EXPECT_NE(r.method, "HEAD") << describe(requests);
    sent += r.body_bytes;
  }
  if (c.requests > 0) {
    EXPECT_EQ(requests.size(), c.requests) << describe(requests);
  }
  if (c.sent_once && !reply.chunked && reply.encoded_body.empty()) {
    EXPECT_EQ(sent, body.size()) << "bytes were fetched twice:\n" << describe(requests);
  }
  if (c.max_wait >= 0ms) {
    ASSERT_FALSE(log.waits.empty()) << log.dump();
    for (const Wait &w : log.waits) {
      EXPECT_GE(w.length, c.min_wait);
      EXPECT_LE(w.length, c.max_wait);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirstRequest,
    testing::Values(
        // Four segments of a quarter: the first answer's, which also holds the one byte more
        // that segment 0 has, and three more on connections joining once the size is known.
        FirstCase{.name = "RangesAndLength", .fault = [](Reply &, auto &) {}, .requests = 4},
        FirstCase{.name = "SmallerThanTheFirstPiece",
                  .fault = [](Reply &, auto &) {},
                  .size = 70000,
                  .requests = 1},
        FirstCase{.name = "HeadRefused",
                  .fault = [](Reply &r, auto &) { r.head_status = 405; },
                  .requests = 4},
        FirstCase{.name = "NoRanges",
                  .fault = [](Reply &r, auto &) { r.honour_range = false; },
                  .requests = 1},
        FirstCase{.name = "NoRangesEndedByClose",
                  .fault =
                      [](Reply &r, auto &) {
                        r.honour_range = false;
                        r.send_length = false;
                      },
                  .requests = 1},
        FirstCase{.name = "ChunkedRangedReplies",
                  .fault = [](Reply &r, auto &) { r.chunked = true; },
                  .requests = 4},
        // The encoded answer is dropped at its headers and the file asked for decoded.
        FirstCase{.name = "ForcedGzip",
                  .fault = [](Reply &r, const std::string &body) { r.encoded_body = gzip(body); },
                  .requests = 2},
        FirstCase{.name = "EmptyFile", .fault = [](Reply &, auto &) {}, .size = 0, .requests = 1},
        // Refused without a size: asked again without a range, which says the file is empty.
        FirstCase{.name = "EmptyFileRangeRefusedWithoutASize",
                  .fault = [](Reply &r, auto &) { r.bare_416 = true; },
                  .size = 0,
                  .requests = 2},
        FirstCase{.name = "ServiceUnavailableWithRetryAfter",
                  .fault =
                      [](Reply &r, auto &) {
                        r.status = 503;
                        r.retry_after = "2";
                        r.error_body = "busy";
                        r.fail_first = 1;
                      },
                  .requests = 5,
                  .sent_once = false,  // the refusal's body
                  .min_wait = 2000ms,
                  .max_wait = 2000ms},
        FirstCase{.name = "ResetOnceMidBody",
                  .fault =
                      [](Reply &r, auto &) {
                        r.reset = true;
                        r.close_at_fraction = 0.5;
                        r.fail_first = 2;
                      },
                  .sent_once = false}),
    [](const testing::TestParamInfo<FirstCase> &info) { return std::string(info.param.name); });

// A first request answered with an error ends the download before any file exists.
TEST_F(Faults, AFirstRequestRefusedForGoodLeavesNothing) {
  Reply reply;
  reply.status = 404;
  reply.error_body = "gone";
  server_.serve("/f", "x", reply);
  qn::Options o = options(server_.url("/f"), 4);
  o.probe = qn::ProbeKind::FirstRequest;
  o.storage = qn::StorageKind::SingleFile;
  EventLog log(clock_, &server_);
  EXPECT_EQ(run(o, log), qn::Outcome::NotStarted) << log.dump();
  ASSERT_EQ(log.errors.size(), 1u) << log.dump();
  EXPECT_EQ(log.errors[0].code, QN_ERR_PROBE_STATUS);
  EXPECT_NE(log.errors[0].text.find("HTTP status 404"), std::string::npos) << log.dump();
  EXPECT_TRUE(file_names(dir_.path()).empty());
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A connection that goes silent is given up after the stall limit and its range asked again
// from where it stopped.
TEST_F(Faults, ASilentConnectionIsRetriedFromWhereItStopped) {
  qn::set_stall_limits({5000, 300});
  const std::string body = random_bytes(2 << 20, 92);
  Reply reply;
  reply.etag = kEtag;
  reply.stall = 30s;
  reply.stall_after = 100000;
  reply.fail_first = 1;
  server_.serve("/f", body, reply);
  EventLog log(clock_, &server_);
  ASSERT_EQ(run(options(server_.url("/f"), 4), log), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(log.errors.empty()) << log.dump();
  EXPECT_TRUE(saved(prefix(), 4) == body);
  expect_asked_again(server_.requests(), Again::from_next);
}

// A server that sends a byte every 4 s is never silent for the stall limit, yet would hold the
// download forever: every attempt that brings less than the progress floor is given up as too
// slow, and the download ends once its tries are spent. The server moves the clock 4 s before
// each byte (each header line), so the test takes a moment. The moves make every connection
// look as slow as the drip: with the least piece measured from that speed, the dripping range
// is cut, each piece spends tries of its own, and the segment still fails with one error.
struct Drip {
  const char *name;
  bool in_headers;  // the HEAD's header lines come one by one; otherwise a range's body bytes
  qn::Outcome outcome;
  std::int32_t code;
  bool cut = false;  // the least piece measured (else the whole file: no cut by speed)
};

void PrintTo(const Drip &c, std::ostream *os) {
  *os << c.name;
}

class Drips : public Faults, public testing::WithParamInterface<Drip> {};

TEST_P(Drips, EndOnceTheTriesAreSpent) {
  const Drip &c = GetParam();
  // Moves of the clock between two bytes that the loop sees late are no silence.
  qn::set_stall_limits({5000, 20000});
  constexpr std::size_t kSize = 1 << 20;
  const std::string body = random_bytes(kSize, 98);
  Reply reply;
  reply.etag = kEtag;
  reply.misbehave_on_head = c.in_headers;
  if (!c.in_headers)
    reply.min_from = 1;
  reply.raw = [this, &c, &body](RawConnection &conn) {
    const auto drip = [&](const std::string &bytes) {
      for (char b : bytes) {
        clock_.advance(4s);
        if (!conn.send(std::string(1, b)) || !conn.pause(20ms))
          return false;
      }
      return true;
    };
    if (c.in_headers) {
      // Whole lines: libcurl hands over a header only once its line is complete.
      if (!conn.send("HTTP/1.1 200 OK\r\n"))
        return;
      do
        clock_.advance(4s);
      while (conn.send("X: y\r\n") && conn.pause(20ms));
      return;
    }
    const auto range = parse_range(conn.request().range);
    const std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(kSize - 1), kSize - 1);
    conn.set_status(206);
    if (conn.send("HTTP/1.1 206 Partial Content\r\nETag: " + kEtag + "\r\nContent-Range: bytes " +
                  std::to_string(range->first) + "-" + std::to_string(last) + "/" +
                  std::to_string(kSize) +
                  "\r\nContent-Length: " + std::to_string(last + 1 - range->first) + "\r\n\r\n"))
      drip(body.substr(range->first, last + 1 - range->first));
  };
  server_.serve("/f", body, reply);

  EventLog log(clock_, &server_);
  qn::Options o = options(server_.url("/f"), 2);
  o.retry.tries = 3;
  o.min_split = c.cut ? 0 : static_cast<std::int64_t>(kSize);
  // On the session's thread alone, the loop sees each byte as it comes, and so the clock's moves
  // between two bytes as the silences they stand for; a worker's bytes it sees a little later.
  o.threads = 1;
  EXPECT_EQ(run(o, log), c.outcome) << log.dump() << describe(server_.requests());
  ASSERT_EQ(log.errors.size(), 1u) << log.dump();
  EXPECT_EQ(log.errors[0].code, c.code);
  EXPECT_NE(log.errors[0].text.find("too slow"), std::string::npos) << log.errors[0].text;
  // Each try, and for a range each handover of its silence to another connection, is bounded
  // by the tries.
  int dripped = 0;
  bool asked_short = false;  // a range ending before the file: the near part of a cut piece
  for (const ReceivedRequest &r : server_.requests()) {
    dripped += r.faulty;
    const auto range = r.faulty ? parse_range(r.range) : std::nullopt;
    asked_short = asked_short || (range && range->last && *range->last + 1 < kSize);
  }
  EXPECT_GE(dripped, o.retry.tries) << describe(server_.requests());
  EXPECT_EQ(asked_short, c.cut) << describe(server_.requests());
  if (c.cut)
    return;
  EXPECT_LE(dripped, c.in_headers ? o.retry.tries : 2 * o.retry.tries)
      << describe(server_.requests());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Drips,
    testing::Values(Drip{"BodyBytes", false, qn::Outcome::Failed, QN_ERR_TRANSFER},
                    Drip{"BodyBytesOfPiecesCut", false, qn::Outcome::Failed, QN_ERR_TRANSFER, true},
                    Drip{"HeaderLines", true, qn::Outcome::NotStarted, QN_ERR_PROBE_FAILED}),
    [](const testing::TestParamInfo<Drip> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Faults that end the download: one clear error, and nothing wrong on disk.

struct Fatal {
  const char *name;
  std::function<void(Reply &)> fault;
  std::int32_t code;
  std::string text;  // a part of the error's text
  qn::Outcome outcome = qn::Outcome::Failed;
  // The server paces every good body, so that the other transfers would still be running
  // long after the failure unless it stopped them.
  bool stops_the_others = false;
};

void PrintTo(const Fatal &c, std::ostream *os) { *os << c.name; }

class Ends : public Faults, public testing::WithParamInterface<Fatal> {};

TEST_P(Ends, WithOneClearError) {
  const Fatal &c = GetParam();
  constexpr int kConnections = 4;
  constexpr std::size_t kSize = 8 << 20;
  constexpr std::size_t kPace = 256 << 10;  // a 2 MiB segment would take 8 s
  const std::string body = random_bytes(kSize, 93);
  Reply reply;
  reply.etag = kEtag;
  if (c.stops_the_others)
    reply.pace = kPace;
  c.fault(reply);
  server_.serve("/f", body, reply);

  EventLog log(clock_, &server_);
  const qn::Outcome outcome = run(options(server_.url("/f"), kConnections), log);
  const auto requests = server_.requests();
  EXPECT_EQ(outcome, c.outcome) << log.dump() << describe(requests);
  ASSERT_EQ(log.errors.size(), 1u) << log.dump();
  EXPECT_EQ(log.errors[0].code, c.code) << log.dump();
  EXPECT_NE(log.errors[0].text.find(c.text), std::string::npos) << log.dump();
  if (c.outcome == qn::Outcome::NotStarted) {
    EXPECT_TRUE(file_names(dir_.path()).empty());
  }
  if (c.stops_the_others) {
    for (const ReceivedRequest &r : requests) {
      if (r.method == "GET" && !r.faulty && !is_probe_get(r)) {
        EXPECT_LT(r.body_bytes, kSize / kConnections / 4)
            << r.range << " ran on after the failure:\n"
            << describe(requests);
      }
    }
  }
  // Whatever arrived is bytes of the file, never an error's body.
  for (int i = 0; i < count_parts(prefix()); ++i) {
    const std::string part = read_file(part_path(prefix(), i));
    EXPECT_NE(body.find(part), std::string::npos) << "part " << i << " holds foreign bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Ends,
    testing::Values(
        Fatal{"NotFoundStopsTheOthers",
              [](Reply &r) {
                r.status = 404;
                r.error_body = "gone";
                r.only_from = 0;
              },
              QN_ERR_HTTP_STATUS, "HTTP status 404", qn::Outcome::Failed, true},
        Fatal{"ForbiddenStopsTheOthers",
              [](Reply &r) {
                r.status = 403;
                r.error_body = "no";
                r.only_from = 0;
              },
              QN_ERR_HTTP_STATUS, "HTTP status 403", qn::Outcome::Failed, true},
        Fatal{"WrongContentRangeStopsTheOthers",
              [](Reply &r) {
                r.content_range = "bytes 0-9/100";
                r.only_from = 0;
              },
              QN_ERR_CONTENT_RANGE, "Content-Range", qn::Outcome::Failed, true},
        // Both probes refused: the GET's reason.
        Fatal{"ProbeNotFound",
              [](Reply &r) {
                r.status = 404;
                r.error_body = "gone";
                r.misbehave_on_head = true;
              },
              QN_ERR_PROBE_STATUS, "404", qn::Outcome::NotStarted}),
    [](const testing::TestParamInfo<Fatal> &info) { return std::string(info.param.name); });

// The file is replaced on the server while the segments are fetched: the download stops with
// its own error and no byte of the new version lands beside bytes of the old.
struct Change {
  const char *name;
  std::string etag, next_etag, date, next_date;
  bool ignore_if_range = false;  // the server sends 206 of the new file all the same
  bool first_request = false;    // no probe: the first request's answer gives the validators
};

void PrintTo(const Change &c, std::ostream *os) { *os << c.name; }

class Changed : public Faults, public testing::WithParamInterface<Change> {};

TEST_P(Changed, EndsWithoutMixingVersions) {
  const Change &c = GetParam();
  constexpr int kConnections = 4;
  // The old version's bytes are all below 0x80 and the new one's all above.
  std::string old_body = random_bytes(4 << 20, 94), new_body = random_bytes(4 << 20, 95);
  for (char &b : old_body)
    b = static_cast<char>(static_cast<unsigned char>(b) & 0x7f);
  for (char &b : new_body)
    b = static_cast<char>(static_cast<unsigned char>(b) | 0x80);
  Reply reply;
  reply.etag = c.etag;
  reply.last_modified = c.date;
  reply.ignore_if_range = c.ignore_if_range;
  reply.change_after = 3;  // the probe and two segments see the old file
  reply.next_body = new_body;
  reply.next_etag = c.next_etag;
  reply.next_last_modified = c.next_date;
  reply.pace = 1 << 20;
  server_.serve("/f", old_body, reply);

  qn::Options o = options(server_.url("/f"), kConnections);
  if (c.first_request) {
    o.probe = qn::ProbeKind::FirstRequest;
    o.min_piece = 1 << 20;
  }
  EventLog log(clock_, &server_);
  EXPECT_EQ(run(o, log), qn::Outcome::Failed) << log.dump() << describe(server_.requests());
  ASSERT_EQ(log.errors.size(), 1u) << log.dump();
  EXPECT_EQ(log.errors[0].code, QN_ERR_FILE_CHANGED);
  EXPECT_NE(log.errors[0].text.find("the file changed on the server during the download"),
            std::string::npos)
      << log.errors[0].text;
  for (int i = 0; i < count_parts(prefix()); ++i) {
    const std::string part = read_file(part_path(prefix(), i));
    EXPECT_TRUE(std::none_of(part.begin(), part.end(),
                             [](char b) { return static_cast<unsigned char>(b) & 0x80; }))
        << "part " << i << " holds bytes of the new version";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Changed,
    testing::Values(Change{"StrongEtag", "\"v1\"", "\"v2\"", "", ""},
                    Change{"LastModifiedOnly", "", "", kDate, "Tue, 22 Dec 2026 10:00:00 GMT"},
                    Change{"PartialContentOfTheNewFile", "\"v1\"", "\"v2\"", "", "", true},
                    Change{"StrongEtagWithoutAProbe", "\"v1\"", "\"v2\"", "", "", false, true},
                    Change{"LastModifiedWithoutAProbe", "", "", kDate,
                           "Tue, 22 Dec 2026 10:00:00 GMT", false, true}),
    [](const testing::TestParamInfo<Change> &info) { return std::string(info.param.name); });

// A failure that outlives its tries ends each segment once, after exactly that many requests.
TEST_F(Faults, RetriesRunOutAfterTheTriesAskedFor) {
  Reply reply;
  reply.status = 500;
  reply.error_body = "broken";
  server_.serve("/f", random_bytes(1 << 20, 96), reply);
  EventLog log(clock_, &server_);
  qn::Options o = options(server_.url("/f"), 2);
  o.retry.tries = 3;
  EXPECT_EQ(run(o, log), qn::Outcome::Failed) << log.dump();
  ASSERT_FALSE(log.errors.empty());
  for (const Error &e : log.errors)
    EXPECT_EQ(e.code, QN_ERR_HTTP_STATUS) << e.text;
  std::map<std::string, int> asked;
  for (const ReceivedRequest &r : server_.requests())
    if (r.method == "GET" && !is_probe_get(r))
      ++asked[r.range];
  EXPECT_EQ(asked.size(), 2u) << describe(server_.requests());
  for (const auto &[range, times] : asked)
    EXPECT_EQ(times, 3) << range;
  EXPECT_TRUE(std::any_of(log.messages.begin(), log.messages.end(), [](const std::string &m) {
    return m.find("(try 3 of 3)") != std::string::npos;
  })) << log.dump();
}

TEST_F(Faults, AProbeThatCannotConnectIsRefusedAfterItsTries) {
  RefusingPort refusing;
  EventLog log(clock_, nullptr);
  qn::Options o = options(refusing.url("/f"), 4);
  o.retry.tries = 2;
  EXPECT_EQ(run(o, log), qn::Outcome::NotStarted) << log.dump();
  ASSERT_EQ(log.errors.size(), 1u) << log.dump();
  EXPECT_EQ(log.errors[0].code, QN_ERR_PROBE_FAILED);
  EXPECT_TRUE(file_names(dir_.path()).empty());
}

// A file of a part file's name is the user's: refused before anything is created or asked for,
// with a text that names it, and left as it was.
TEST_F(Faults, AnExistingPartFileIsRefusedAndLeftAlone) {
  server_.serve("/f", random_bytes(1 << 20, 97));
  for (int index : {0, 3}) {
    TempDir dir;
    const std::filesystem::path theirs = dir.path() / ("f" + std::to_string(index));
    write_file(theirs, "precious");
    server_.clear_requests();
    EventLog log(clock_, &server_);
    qn::Options o = options(server_.url("/f"), 4);
    o.path = (dir.path() / "f").string();
    EXPECT_EQ(run(o, log), qn::Outcome::NotStarted) << log.dump();
    ASSERT_EQ(log.errors.size(), 1u) << log.dump();
    EXPECT_EQ(log.errors[0].code, QN_ERR_PART_EXISTS);
    EXPECT_NE(log.errors[0].text.find(theirs.string()), std::string::npos) << log.errors[0].text;
    EXPECT_EQ(read_file(theirs), "precious");
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{theirs.filename().string()});
    for (const ReceivedRequest &r : server_.requests())
      EXPECT_NE(r.method, "GET") << r.range;
  }
}

// ---------------------------------------------------------------------------------------------
// What every request says of the client, and what no text says.

TEST(RedactUrl, HidesOnlyThePassword) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://user:secret@host/f", "http://user:***@host/f"},
      {"https://user:pa%40ss@host:8443/a?b=c", "https://user:***@host:8443/a?b=c"},
      {"http://:secret@host/", "http://:***@host/"},
      {"http://user@host/f", "http://user@host/f"},
      {"http://host/f?mail=a:b@c", "http://host/f?mail=a:b@c"},
      {"http://host/p:q@r", "http://host/p:q@r"},
      {"http://host:8080/f", "http://host:8080/f"},
  };
  for (const auto &[url, shown] : cases)
    EXPECT_EQ(qn::redact_url(url), shown) << url;
}

// What a segment's source is shown as: the host, its port only when it is not the scheme's own,
// and never the user information.
TEST(SourceOfUrl, IsTheHostAndAPortOfItsOwnOnly) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://user:secret@mirror.example/f", "mirror.example"},
      {"http://mirror.example:80/f", "mirror.example"},
      {"https://mirror.example:443/f", "mirror.example"},
      {"https://mirror.example:80/f", "mirror.example:80"},
      {"http://127.0.0.1:8080/f?a=b@c", "127.0.0.1:8080"},
      {"http://ann@[::1]:8443/f", "[::1]:8443"},
      {"not a url", ""},
  };
  for (const auto &[url, shown] : cases)
    EXPECT_EQ(qn::source_of_url(url), shown) << url;
}

TEST_F(Faults, CredentialsInTheUrlAreUsedButNeverShown) {
  server_.serve("/f", random_bytes(1 << 20, 98));
  Reply broken;
  broken.status = 500;
  server_.serve("/broken", "x", broken);
  const std::string authority = "user:secret@127.0.0.1:" + std::to_string(server_.port());
  EventLog good(clock_, &server_), bad(clock_, &server_);
  EXPECT_EQ(run(options("http://" + authority + "/f", 4), good), qn::Outcome::Completed)
      << good.dump();
  qn::Options o = options("http://" + authority + "/broken", 2);
  o.path = (dir_.path() / "b").string();
  o.retry.tries = 2;
  EXPECT_EQ(run(o, bad), qn::Outcome::Failed) << bad.dump();

  bool shown_redacted = false;
  for (const EventLog *log : {&good, &bad})
    for (const std::string &text : log->texts()) {
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      shown_redacted |= text.find("user:***@") != std::string::npos;
    }
  EXPECT_TRUE(shown_redacted) << bad.dump();
  for (const ReceivedRequest &r : server_.requests())
    EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpzZWNyZXQ=") << r.method << " " << r.path;
}

TEST_F(Faults, EveryRequestCarriesTheUserAgent) {
  server_.serve("/f", random_bytes(1 << 20, 99));
  const std::string agent = qn::default_user_agent();
  EXPECT_TRUE(std::regex_match(agent, std::regex(R"(tessel/[0-9]+\.[0-9]+\.[0-9]+ libcurl/\S+)")))
      << agent;
  EXPECT_NE(agent.find(std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version),
            std::string::npos)
      << agent;
  for (const std::string &asked : {std::string(), std::string("checker/2")}) {
    server_.clear_requests();
    TempDir dir;
    EventLog log(clock_, &server_);
    qn::Options o = options(server_.url("/f"), 3);
    o.path = (dir.path() / "f").string();
    o.request.user_agent = asked;
    ASSERT_EQ(run(o, log), qn::Outcome::Completed) << log.dump();
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    for (const ReceivedRequest &r : requests)
      EXPECT_EQ(r.header("User-Agent"), asked.empty() ? agent : asked) << r.method << " " << r.range;
  }
}

// The C export rides the same engine: a resetting server still ends in whole part files and
// the usual last message.
TEST(FaultsThroughTheExport, ResetsEndInWholePartFiles) {
  qn::RetryPolicy quick;
  quick.first_wait = 1ms;
  quick.max_wait = 1ms;
  const qn::RetryPolicy before = qn::c_export_retry_policy();
  qn::set_c_export_retry_policy(quick);
  TestServer server;
  const std::string body = random_bytes(4 << 20, 100);
  Reply reply;
  reply.reset = true;
  reply.close_at_fraction = 0.3;
  reply.close_at_fraction_max = 0.7;
  reply.fail_first = 4;
  server.serve("/f", body, reply);
  TempDir dir;
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), dir.path() / "f", 4), 1);
  qn::set_c_export_retry_policy(before);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  ASSERT_FALSE(rec.messages.empty());
  EXPECT_EQ(rec.messages.back(), "END. Download succesfully finished !");
  EXPECT_TRUE(join_parts(dir.path() / "f", 4) == body);
}

}  // namespace
