// The engine's helpers on their own (retry waits, failure kinds, names, redaction, re-split
// points), and the engine's waits and stops end to end on the test server, with its clock set
// by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "Files.h"
#include "Recorder.h"
#include "SteppedClock.h"
#include "TempDir.h"
#include "TestServer.h"
#include "download/plan.h"
#include "http/probe.h"
#include "http/retry.h"
#include "internal.h"
#include "qnengine.h"
#include "qnlibcurl.h"
#include "session/rate.h"

using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

struct WaitCase {
  int next_try;
  double jitter;
  std::int64_t expected_ms;
};

TEST(RetryWaits, BackOffDoublesFromHalfASecondWithJitterAndACap) {
  const qn::RetryPolicy policy;  // 500 ms doubling, capped at 30 s
  const WaitCase cases[] = {
      {2, 0.0, 250},     {2, 0.999, 499},    {3, 0.0, 500},   {3, 0.5, 750},
      {4, 0.0, 1000},    {5, 0.999, 3998},   {8, 0.0, 15000}, {9, 0.0, 15000},
      {9, 0.999, 29985}, {40, 0.999, 29985}, {2, -1.0, 250},  {2, 7.0, 500},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qn::backoff(policy, c.next_try, c.jitter).count(), c.expected_ms)
        << "try " << c.next_try << " jitter " << c.jitter;
}

// The whole download's limit: the debt of a large read is paid before the next, and a pause
// buys no burst beyond a moment's worth (16 KiB at least).
TEST(RateBudget, HoldsTheAverageAndBanksNoBurst) {
  const qn::Clock_time t0{};
  qn::RateBudget none(0, t0);
  none.take(1 << 30);
  EXPECT_TRUE(none.allows(t0));

  qn::RateBudget rate(1000, t0);
  EXPECT_TRUE(rate.allows(t0));
  rate.take(20000);
  EXPECT_FALSE(rate.allows(t0));
  EXPECT_EQ(rate.wait(t0), 20000ms);
  EXPECT_FALSE(rate.allows(t0 + 19990ms));
  EXPECT_EQ(rate.wait(t0 + 19990ms), 10ms);
  EXPECT_TRUE(rate.allows(t0 + 20000ms));

  // A long silence fills the bucket to its brim only.
  const auto later = t0 + 1000s;
  EXPECT_TRUE(rate.allows(later));
  rate.take(16 * 1024 + 1);
  EXPECT_FALSE(rate.allows(later));
  EXPECT_EQ(rate.wait(later), 1ms);
}

TEST(RetryWaits, TheServersRetryAfterWinsUpToItsCap) {
  qn::RetryPolicy policy;
  EXPECT_EQ(qn::retry_after_wait(policy, 0), std::nullopt);
  EXPECT_EQ(qn::retry_after_wait(policy, 3), 3000ms);
  EXPECT_EQ(qn::retry_after_wait(policy, 3600), 60000ms);
  EXPECT_EQ(qn::retry_after_wait(policy, 99999999999999999), 60000ms) << "no overflow";
  EXPECT_EQ(qn::retry_after_wait(policy, INT64_MAX), 60000ms);
  policy.max_retry_after = 1500ms;
  EXPECT_EQ(qn::retry_after_wait(policy, 1), 1000ms);
  EXPECT_EQ(qn::retry_after_wait(policy, 2), 1500ms);
  policy.max_retry_after = 60000ms;
  EXPECT_EQ(qn::retry_wait(policy, 5, 0.0, 1), 1000ms) << "shorter than the back-off, still taken";
  EXPECT_EQ(qn::retry_wait(policy, 3, 0.0, 0), 500ms);
  // A connection that broke after bringing bytes is tried again at once; a server's wait still
  // holds.
  EXPECT_EQ(qn::retry_wait(policy, 3, 0.0, 0, true), 0ms);
  EXPECT_EQ(qn::retry_wait(policy, 3, 0.0, 2, true), 2000ms);
  EXPECT_EQ(qn::retry_text(policy, 0ms, 2), "retrying at once (try 2 of 5)");
  EXPECT_EQ(qn::retry_text(policy, 1500ms, 3), "retrying in 1.5 s (try 3 of 5)");
  EXPECT_EQ(qn::try_text(policy, 2), "(try 2 of 5)");
  policy.tries = 0;
  EXPECT_EQ(qn::try_text(policy, 7), "(try 7)");
}

TEST(FailureKinds, OnlyTheStatusesAndErrorsThatSayLaterAreRetried) {
  for (long status : {408L, 429L, 500L, 502L, 503L, 504L})
    EXPECT_TRUE(qn::transient_status(status)) << status;
  for (long status : {200L, 206L, 400L, 401L, 403L, 404L, 410L, 416L, 501L, 505L})
    EXPECT_FALSE(qn::transient_status(status)) << status;
  for (CURLcode code : {CURLE_COULDNT_CONNECT, CURLE_OPERATION_TIMEDOUT, CURLE_RECV_ERROR,
                        CURLE_SEND_ERROR, CURLE_PARTIAL_FILE, CURLE_GOT_NOTHING})
    EXPECT_TRUE(qn::transient_curl_error(code)) << code;
  for (CURLcode code :
       {CURLE_COULDNT_RESOLVE_HOST, CURLE_UNSUPPORTED_PROTOCOL, CURLE_TOO_MANY_REDIRECTS,
        CURLE_PEER_FAILED_VERIFICATION, CURLE_WRITE_ERROR, CURLE_URL_MALFORMAT})
    EXPECT_FALSE(qn::transient_curl_error(code)) << code;
}

TEST(Texts, DispositionNamesPreferTheEncodedForm) {
  const std::pair<const char *, const char *> cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"attachment; filename=\"a;b \\\"c\\\".txt\"", "a;b \"c\".txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''na%C3%AFve%20file.txt",
       "na\xC3\xAFve file.txt"},
      {"attachment; FILENAME*=utf-8'en'x%2Fy", "x/y"},
      // Other charsets come as UTF-8; one that cannot be read gives way to the plain name.
      {"attachment; filename*=ISO-8859-1''caf%E9.txt", "caf\xC3\xA9.txt"},
      {"attachment; filename*=windows-1252''%80uro.txt", "\xE2\x82\xACuro.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=no-such-charset''caf%E9.txt", "plain.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8//TRANSLIT''caf%E9.txt", "plain.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''caf%E9.txt", "plain.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''%ED%A0%80.txt", "plain.txt"},
      // RFC 2047 encoded words in filename, as browsers read them: Q and B in any case, any
      // charset iconv knows (a stateful one too), a language after the charset, the white space
      // between two words dropped and the text around them kept.
      {"attachment; filename=\"=?utf-8?Q?=E8=8A=B8=E8=A1=93_3=2Epng?=\"",
       "\xE8\x8A\xB8\xE8\xA1\x93 3.png"},
      {"attachment; filename=\"=?EUC-JP?Q?=B7=DD=BD=D1.png?=\"", "\xE8\x8A\xB8\xE8\xA1\x93.png"},
      {"attachment; filename=\"=?ISO-8859-1?Q?caf=E9.txt?=\"", "caf\xC3\xA9.txt"},
      {"attachment; filename==?UTF-8?B?csOpc3Vtw6kucGRm?=", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"attachment; filename=\"=?koi8-r?b?8NLJ18XULnR4dA==?=\"",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt"},
      {"attachment; filename=\"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhCLnR4dA==?=\"",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"},
      {"attachment; filename=\"=?utf-8?q?na=C3=AFve?= \t =?utf-8?B?IGZpbGUudHh0?=\"",
       "na\xC3\xAFve file.txt"},
      {"attachment; filename=\"report =?utf-8*en?Q?=E2=82=AC?= 2024.pdf\"",
       "report \xE2\x82\xAC 2024.pdf"},
      {"attachment; filename=\"=?utf-8?Q?a=3Db.txt?=\"", "a=b.txt"},
      {"attachment; filename=\"=?utf-8?Q?x.txt?=\"; filename*=UTF-8''y.txt", "y.txt"},
      // A "=?" that begins no word is text of the name.
      {"attachment; filename=\"a=?b.txt\"", "a=?b.txt"},
      {"attachment; filename=\"=?utf-8?X?a.txt?=\"", "=?utf-8?X?a.txt?="},
      {"attachment; filename=\"=?=?utf-8?Q?a.txt?= =?utf-8?Q?b\"", "=?a.txt =?utf-8?Q?b"},
      // A word that cannot be read names nothing: the URL's name is taken instead.
      {"attachment; filename=\"=?utf-8?Q?caf=E9.txt?=\"", ""},       // not UTF-8
      {"attachment; filename=\"=?no-such-charset?Q?a.txt?=\"", ""},  // unknown charset
      {"attachment; filename=\"=?utf-8//TRANSLIT?Q?a.txt?=\"", ""},  // no charset name
      {"attachment; filename=\"=?utf-8?B?cmVz*dW1l?=\"", ""},        // not base64
      {"attachment; filename=\"=?utf-8?Q?a=G1.txt?=\"", ""},         // not an escape
      {"attachment; filename=\"=?utf-8?Q?a.txt?= =?utf-8?B?!?=\"", ""},
      {"inline", ""},
      {"attachment; size=12", ""},
      {"", ""},
  };
  for (const auto &[value, name] : cases)
    EXPECT_EQ(qn::disposition_file_name(value), name) << value;
}

TEST(Texts, ContentRangeSizes) {
  const std::pair<const char *, std::int64_t> cases[] = {
      {"bytes 0-0/1234", 1234},
      {"bytes */1048576", 1048576},
      {"bytes 0-0/007", 7},
      {"bytes 0-0/9223372036854775807", INT64_MAX},
      {"bytes 0-0/9223372036854775808", -1},  // past 2^63: no size, not the largest one
      {"bytes 0-0/000055555555555555555555555", -1},
      {"bytes 0-99/*", -1},
      {"bytes 0-0/-5", -1},
      {"bytes 0-0/", -1},
      {"", -1},
  };
  for (const auto &[value, size] : cases)
    EXPECT_EQ(qn::content_range_total(value), size) << value;
}

TEST(Texts, PasswordsInUrlsAreHidden) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://user:secret@host/f", "http://user:***@host/f"},
      {"https://u:p%40ss@127.0.0.1:8080/a?b=c@d", "https://u:***@127.0.0.1:8080/a?b=c@d"},
      {"http://user@host/f", "http://user@host/f"},
      {"http://host/path:with@signs", "http://host/path:with@signs"},
      {"http://host/f", "http://host/f"},
      {"not a url", "not a url"},
      // libcurl takes a URL without a scheme as http://, its password too.
      {"alice:pw@127.0.0.1/f", "alice:***@127.0.0.1/f"},
      {"host:8080/f@x", "host:8080/f@x"},
      {"http:/u:p@h/f", "http:/u:***@h/f"},
      {"u:p@h/x?next=http://other/", "u:***@h/x?next=http://other/"},
  };
  for (const auto &[url, shown] : cases)
    EXPECT_EQ(qn::redact_url(url), shown) << url;
}

TEST(Texts, SizesAndWaitsReadAsTheMessagesShowThem) {
  EXPECT_EQ(qn::size_text(512), "512 bytes");
  EXPECT_EQ(qn::size_text(12800), "12.5 KiB");
  EXPECT_EQ(qn::size_text(13107200), "12.5 MiB");
  EXPECT_EQ(qn::seconds_text(2000ms), "2 s");
  EXPECT_EQ(qn::seconds_text(750ms), "0.8 s");
  EXPECT_EQ(qn::default_user_agent().rfind("tessel/1.1.0 libcurl/", 0), 0u);
}

TEST(SplitPoint, BothSidesFinishTogetherAndKeepTheirMinimum) {
  qn::Plan plan;
  plan.make_classic(10000, 1);
  plan.pieces()[0].next = 2000;  // 8000 left
  EXPECT_EQ(plan.split_point(0, 100, 100, 1000), 6000) << "equal speeds: the half";
  EXPECT_EQ(plan.split_point(0, 0, 0, 1000), 6000) << "unknown speeds count as equal";
  EXPECT_EQ(plan.split_point(0, 300, 100, 1000), 8000) << "the holder keeps three quarters";
  EXPECT_EQ(plan.split_point(0, 1, 1000000, 1000), 3000) << "the holder keeps its minimum";
  EXPECT_EQ(plan.split_point(0, 1000000, 1, 1000), 9000) << "the taker gets its minimum";
  EXPECT_EQ(plan.split_point(0, 100, 100, 4001), std::nullopt) << "no room for two minimums";

  const std::size_t far = plan.split(0, 6000);
  ASSERT_EQ(plan.pieces().size(), 2u);
  const qn::Piece &near_piece = plan.pieces()[0];
  const qn::Piece &far_piece = plan.pieces()[far];
  EXPECT_EQ(near_piece.end, 6000);
  EXPECT_EQ(near_piece.ask_last, 5999);
  EXPECT_EQ(far_piece.first, 6000);
  EXPECT_EQ(far_piece.next, 6000);
  EXPECT_EQ(far_piece.end, 10000);
  EXPECT_EQ(far_piece.segment, 0) << "the far part still counts for the same segment";
  EXPECT_EQ(plan.segment_received(0), 2000);
  EXPECT_EQ(plan.segment_total(0), 10000);

  qn::Plan open;
  open.make_unknown_size(3);
  EXPECT_EQ(open.split_point(0, 1, 1, 1), std::nullopt) << "a body of unknown length stays whole";
}

// A clock that moves only when the test says so.
class SetClock : public qn::Clock {
 public:
  qn::Clock_time now() override { return qn::Clock_time(std::chrono::nanoseconds(ns_.load())); }
  void set(qn::Clock_time t) { ns_ = t.time_since_epoch().count(); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(1h).count()};
};

class EngineRun : public testing::Test {
 protected:
  void TearDown() override {
    qn::set_clock(nullptr);
    qn::set_stall_limits(qn::default_stall_limits());
  }

  qn::Options options(const std::string &url, int connections) {
    qn::Options o;
    o.url = url;
    o.connections = connections;
    o.path = (dir_.path() / "f").string();
    return o;
  }
  std::string saved(int n) {
    std::string all;
    for (int i = 0; i < n; ++i)
      all += read_file(part_path(dir_.path() / "f", i));
    return all;
  }
  TempDir dir_;
};

// The server asks for two minutes, the cap is one: the retry is announced for 60 s and nothing
// is sent until the clock gets there, however often the loop turns.
TEST_F(EngineRun, ARetryWaitsForTheCappedRetryAfterOnTheClock) {
  SetClock clock;
  qn::set_clock(&clock);
  // The clock leaps a minute: transfers still running then must not count as silent.
  qn::set_stall_limits({30000, 3600000});
  TestServer server;
  const std::string body = random_bytes(300000, 51);
  Reply reply;
  // One connection: a 503 beside others that run could be a limit on connections instead.
  reply.status = 503;
  reply.retry_after = "120";
  reply.fail_first = 1;
  server.serve("/f", body, reply);

  struct Log : qn::Events {
    SetClock &clock;
    TestServer &server;
    std::optional<qn::Clock_time> due;
    std::vector<std::string> messages;
    int frozen_ticks = 0;
    std::size_t requests_while_frozen = 0;
    std::size_t requests_at_message = 0;
    Log(SetClock &c, TestServer &s) : clock(c), server(s) {}
    void on_message(const std::string &text) override {
      messages.push_back(text);
      if (!due && text.find("retrying in") != std::string::npos) {
        due = clock.now() + 60s;
        requests_at_message = server.requests().size();
      }
    }
    void on_idle() override {
      if (!due)
        return;
      if (frozen_ticks < 40) {
        // Just short of the end of the wait.
        clock.set(*due - 1ms);
        ++frozen_ticks;
        requests_while_frozen = server.requests().size();
        return;
      }
      clock.set(*due);
    }
  } log(clock, server);

  qn::Download download(options(server.url("/f"), 1), log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed);
  EXPECT_TRUE(saved(1) == body);
  ASSERT_TRUE(log.due.has_value());
  bool announced = false;
  for (const auto &m : log.messages)
    announced = announced || m == "Segment 0: HTTP status 503; retrying in 60 s (try 2 of 5)";
  EXPECT_TRUE(announced) << testing::PrintToString(log.messages);
  EXPECT_EQ(log.frozen_ticks, 40);
  EXPECT_EQ(log.requests_while_frozen, log.requests_at_message) << "a retry went out early";
}

// A server that refused a third connection and later takes more is given more: after half a
// minute without a refusal the engine tries one connection higher. Pieces are never cut here,
// so a third connection can only be one of the waiting segments started on the widened limit.
TEST_F(EngineRun, ALearnedConnectionLimitIsTriedHigherAfterAWhile) {
  SteppedClock clock;
  qn::set_clock(&clock);
  qn::set_stall_limits({30000, 3600000});  // the leap must not look like silence
  TestServer server;
  const std::string body = random_bytes(2 << 20, 53);
  Reply paced;
  paced.pace = 1 << 20;  // half a second for each 512 KiB segment: two wait while two run
  server.serve("/f", body, paced);
  server.limit_connections(ConnectionLimit{2, 503, ""});

  struct Log : qn::Events {
    SteppedClock &clock;
    TestServer &server;
    int limit_messages = 0;
    Log(SteppedClock &c, TestServer &s) : clock(c), server(s) {}
    void on_message(const std::string &text) override {
      if (text.find("no more than 2 connections") == std::string::npos)
        return;
      if (++limit_messages == 1) {
        server.limit_connections(ConnectionLimit{});
        server.reset_peak_connections();
        clock.advance(31s);
      }
    }
  } log(clock, server);

  qn::Options o = options(server.url("/f"), 4);
  o.min_split = 64 << 20;
  qn::Download download(std::move(o), log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed);
  EXPECT_TRUE(saved(4) == body);
  EXPECT_EQ(log.limit_messages, 1);
  EXPECT_GE(server.peak_connections(), 3);
}

// A stop from another thread ends the run promptly, in the middle of a slow transfer, and keeps
// what arrived.
TEST_F(EngineRun, StopEndsARunningDownloadAndKeepsWhatArrived) {
  TestServer server;
  const std::string body = random_bytes(4 << 20, 52);
  Reply slow;
  slow.bytes_per_second = 200000;
  server.serve("/f", body, slow);

  struct Log : qn::Events {
    std::atomic<std::int64_t> received{0};
    void on_progress(std::int64_t, std::int64_t all, const qn::SegmentProgress &) override {
      received = all;
    }
  } log;
  qn::Download download(options(server.url("/f"), 2), log);
  std::atomic<std::chrono::steady_clock::time_point> asked{};
  std::thread stopper([&] {
    while (log.received < 100000)
      std::this_thread::sleep_for(5ms);
    asked = std::chrono::steady_clock::now();
    download.stop();
  });
  const qn::Outcome outcome = download.run();
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(outcome, qn::Outcome::Stopped);
  // 100 ms is the promise; the margin is for a loaded machine.
  EXPECT_LT(returned - asked.load(), 1s);
  const std::string part0 = read_file(part_path(dir_.path() / "f", 0));
  const std::string part1 = read_file(part_path(dir_.path() / "f", 1));
  EXPECT_GT(part0.size() + part1.size(), 0u);
  EXPECT_LT(part0.size() + part1.size(), body.size());
  EXPECT_TRUE(part0 == body.substr(0, part0.size()));
  EXPECT_TRUE(part1 == body.substr((2 << 20) + 1, part1.size()));
}

// Through the C export: a stop while the probe waits to retry returns QN_ERR_STOPPED and makes no
// file; a stop asked while nothing runs does not stop the next call.
TEST(StopExport, StopsTheWaitingProbeAndNothingElse) {
  TestServer server;
  Reply later;
  later.status = 503;
  later.retry_after = "30";
  later.misbehave_on_head = true;
  server.serve("/later", "x", later);
  server.serve("/f", random_bytes(5000, 53));
  TempDir out;
  Recorder rec;
  bool asked = false;
  rec.on_message = [&](const std::string &text) {
    if (text.find("retrying in 30 s") != std::string::npos) {
      asked = true;
      curl_qnStopHttpFile();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rec.run(server.url("/later"), out.path() / "later", 2), QN_ERR_STOPPED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));

  curl_qnStopHttpFile();
  Recorder next;
  EXPECT_EQ(next.run(server.url("/f"), out.path() / "f", 2), 1);
  EXPECT_TRUE(next.errors.empty());
  EXPECT_EQ(next.messages.back(), normal_messages().back());
}

// Credentials in the URL reach the server but no text; the default User-Agent goes with every
// request, and ranged requests ask for the bytes as they are.
TEST_F(EngineRun, RequestsCarryTheAgentAndTextsHideThePassword) {
  TestServer server;
  server.serve("/f", random_bytes(20000, 54));
  std::string url = server.url("/missing");
  url.insert(url.find("://") + 3, "alice:s3cret@");
  struct Log : qn::Events {
    std::vector<std::string> texts;
    void on_message(const std::string &t) override { texts.push_back(t); }
    void on_error(const std::string &t, std::int32_t, std::int32_t) override { texts.push_back(t); }
  } log;
  qn::Download missing(options(url, 2), log);
  EXPECT_EQ(missing.run(), qn::Outcome::NotStarted);
  ASSERT_FALSE(log.texts.empty());
  bool shown = false;
  for (const auto &t : log.texts) {
    EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
    shown = shown || t.find("alice:***@") != std::string::npos;
  }
  EXPECT_TRUE(shown);

  qn::Download good(options(server.url("/f"), 2), log);
  ASSERT_EQ(good.run(), qn::Outcome::Completed);
  for (const auto &r : server.requests()) {
    if (r.path != "/f")
      continue;
    EXPECT_EQ(r.header("User-Agent"), qn::default_user_agent());
    if (!r.range.empty()) {
      EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    }
  }
  const auto missing_request = server.requests().front();
  EXPECT_NE(missing_request.header("Authorization"), "") << "the credentials were not sent";
}

}  // namespace
