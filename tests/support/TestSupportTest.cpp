/*
 * Checks the test helpers themselves: file and temporary-directory functions, a port that refuses,
 * an nginx process and, above all, the replies of TestServer. A server test registers a Reply
 * under a path, sends requests through fetch, which drives libcurl over a real socket, and
 * compares what arrived with the body it served; several also read back the server's own record.
 * fetch blocks until its transfer ends, so requests reach a server in source order, and
 * order-dependent knobs such as fail_first and change_after step predictably. Servers are local to
 * a test or to one of its cases, so no route, counter or record carries over.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "NginxServer.h"
#include "RefusingPort.h"
#include "TempDir.h"
#include "TestServer.h"

using namespace tessel::test;

namespace {

// What one transfer left behind. Body and headers keep whatever arrived before a failure, so a cut
// reply can be compared byte for byte; status stays 0 when no status line came.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves as both the body and the header callback, with out pointing at the string to fill.
// libcurl may call it many times per transfer, and returning anything but the full byte count
// would abort the transfer with a write error.
size_t append(char *data, size_t size, size_t count, void *out) {
  static_cast<std::string *>(out)->append(data, size * count);
  return size * count;
}

struct Options {
  // In libcurl's form, without the unit: "751-1000" goes out as "bytes=751-1000". The pointer is
  // not owned, so the text must live until fetch returns.
  const char *range = nullptr;
  bool head = false;
  std::vector<std::string> headers;
  // Limits the whole transfer, not just the connect. It is a long because libcurl reads this
  // option as one from its variadic arguments.
  long timeout_ms = 10000;
};

// Uses a new easy handle for each call, so each fetch opens a connection of its own and closes it
// at cleanup. Redirects are not followed, which lets a test see the 302 itself. HTTP error
// statuses still give CURLE_OK; only the transfer's own failures show in code.
Fetched fetch(const std::string &url, const Options &o) {
  Fetched f;
  CURL *h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  if (o.range)
    curl_easy_setopt(h, CURLOPT_RANGE, o.range);
  if (o.head)
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // libcurl keeps a pointer to this list instead of copying it, so it has to outlive the transfer
  // and is freed last. With no extra headers it stays null, which libcurl accepts.
  curl_slist *list = nullptr;
  for (const std::string &header : o.headers)
    list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  return f;
}

Fetched fetch(const std::string &url, const char *range = nullptr, bool head = false) {
  Options o;
  o.range = range;
  o.head = head;
  return fetch(url, o);
}

// The appended line end stops a shorter value from matching: "Content-Length: 300" is not found in
// "Content-Length: 3000". The comparison is case-sensitive, so the line must be spelled as the
// server sends it.
bool has_header(const Fetched &f, const std::string &line) {
  return f.headers.find(line + "\r\n") != std::string::npos;
}

}  // namespace

TEST(Files, RandomBytesAreReproducibleAndRoundTrip) {
  EXPECT_EQ(random_bytes(1001, 7), random_bytes(1001, 7));
  EXPECT_NE(random_bytes(1001, 7), random_bytes(1001, 8));
  TempDir dir;
  const std::string bytes = random_bytes(70000, 1);
  write_file(dir.path() / "f", bytes);
  EXPECT_EQ(read_file(dir.path() / "f"), bytes);
  EXPECT_THROW(read_file(dir.path() / "missing"), std::runtime_error);
}

TEST(TempDir, RemovedWithItsContents) {
  // Copied out of the inner scope because the check needs the path after the TempDir that owned it
  // has been destroyed.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    write_file(kept / "x", "abc");
    ASSERT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestServer, HonoursRangesAndRecordsRequests) {
  TestServer server;
  const std::string body = random_bytes(1000, 3);
  Reply tagged;
  tagged.etag = "\"v1\"";
  server.serve("/f", body, tagged);
  const Fetched head = fetch(server.url("/f"), nullptr, true);
  EXPECT_NE(head.headers.find("Content-Length: 1000"), std::string::npos);
  Options ranged;
  // The last byte of a 1000-byte body is 999, so this end lies one past it. The server must clamp
  // it: 1000 - 751 = 249 bytes, announced as 751-999/1000. The matching If-Range keeps the reply a
  // 206.
  ranged.range = "751-1000";
  ranged.headers = {"X-Probe: a", "X-Probe: b", "If-Range: \"v1\""};
  const Fetched part = fetch(server.url("/f"), ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, body.substr(751));
  EXPECT_NE(part.headers.find("Content-Range: bytes 751-999/1000"), std::string::npos);
  EXPECT_EQ(fetch(server.url("/nothing")).status, 404);
  const auto requests = server.requests();
  // The HEAD, the ranged GET and the GET of an unknown path, in that order: a 404 is recorded like
  // any other request.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].range, "bytes=751-1000");
  EXPECT_EQ(requests[1].if_range, "\"v1\"");
  // Checks two rules at once: lookup ignores the case of the name, and the two X-Probe lines are
  // joined in the order they were sent.
  EXPECT_EQ(requests[1].header("x-PROBE"), "a, b");
  EXPECT_EQ(requests[1].headers.at("range"), "bytes=751-1000");
  EXPECT_EQ(requests[1].head.rfind("GET /f HTTP/1.1\r\n", 0), 0u) << requests[1].head;
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(requests[1].body_bytes, 249u);
  // The HEAD announced 1000 bytes but sent none, and the record counts bytes sent, not bytes
  // announced.
  EXPECT_EQ(requests[0].body_bytes, 0u);
  EXPECT_EQ(requests[2].status, 404);
  EXPECT_EQ(requests[2].path, "/nothing");
}

TEST(TestServer, MisbehavesAsAsked) {
  TestServer server;
  const std::string body = random_bytes(5000, 4);
  Reply ignore;
  ignore.honour_range = false;
  server.serve("/ignore", body, ignore);
  Reply no_length;
  no_length.send_length = false;
  server.serve("/nolength", body, no_length);
  Reply cut;
  cut.close_after = 100;
  server.serve("/cut", body, cut);
  Reply wrong;
  wrong.content_range = "bytes 0-9/5000";
  server.serve("/wrong", body, wrong);
  Reply error;
  error.status = 404;
  error.misbehave_on_head = true;
  server.serve("/error", "gone", error);
  Reply redirect;
  redirect.status = 302;
  redirect.location = "/ignore";
  redirect.misbehave_on_head = true;
  server.serve("/redirect", "", redirect);
  Reply huge;
  // 5 * 2^30 = 5368709120, which does not fit in 32 bits, so the length must survive as a 64-bit
  // value; the ull suffix keeps the shift itself from overflowing an int. The served body is
  // empty, since only the length is declared.
  huge.declared_length = 5ull << 30;
  server.serve("/huge", "", huge);

  Fetched f = fetch(server.url("/ignore"), "10-19");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, body);
  // With no length given, the close of the connection marks the end of the body, so libcurl
  // reports success. In the /cut case below the headers promise 5000 bytes and only 100 come, so
  // the same close is a partial file.
  f = fetch(server.url("/nolength"));
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.headers.find("Content-Length"), std::string::npos);
  EXPECT_EQ(f.body, body);
  f = fetch(server.url("/cut"));
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(f.body, body.substr(0, 100));
  // Only the header lies: the bytes sent are still the 100 that were asked for.
  f = fetch(server.url("/wrong"), "100-199");
  EXPECT_NE(f.headers.find("Content-Range: bytes 0-9/5000"), std::string::npos);
  EXPECT_EQ(f.body, body.substr(100, 100));
  // No error_body is set, so the body given to serve() goes out with the error status.
  f = fetch(server.url("/error"));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "gone");
  f = fetch(server.url("/redirect"));
  EXPECT_EQ(f.status, 302);
  EXPECT_NE(f.headers.find("Location: /ignore"), std::string::npos);
  f = fetch(server.url("/huge"), nullptr, true);
  EXPECT_NE(f.headers.find("Content-Length: 5368709120"), std::string::npos);
  // A declared length has no bytes behind it, so the server closes the connection on a GET instead
  // of answering.
  EXPECT_NE(fetch(server.url("/huge"), "0-9").code, CURLE_OK);
}

TEST(TestServer, StallsAndThrottles) {
  TestServer server;
  const std::string body = random_bytes(20000, 5);
  Reply stall;
  stall.stall = std::chrono::milliseconds(300);
  stall.stall_after = 1000;
  server.serve("/stall", body, stall);
  Reply slow;
  slow.bytes_per_second = 40000;
  server.serve("/slow", body, slow);
  // The stall adds 300 ms, and 20000 bytes at 40000 per second take about 500 ms, so one lower
  // bound of 250 ms fits both paths with room to spare. There is no upper bound, so a busy machine
  // cannot fail the test.
  for (const char *path : {"/stall", "/slow"}) {
    const auto start = std::chrono::steady_clock::now();
    const Fetched f = fetch(server.url(path));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.body, body) << path;
    EXPECT_GE(took, std::chrono::milliseconds(250)) << path;
  }
}

// A server that fails the first request and then recovers: the first reply is cut, refused or
// stalled as asked, the second is whole, and the record tells them apart.
struct PassingFault {
  // Also becomes the suffix of the test's name, so it must be unique in the suite and made of
  // letters, digits or underscores.
  const char *name;
  Reply reply;
  long timeout_ms;
  // The outcome the client must see for the first request. The status must match the server's
  // record too, where 0 likewise means that no status line was sent.
  CURLcode code;
  long status;
  std::size_t bytes;  // of the range's body before the fault
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PassingFault. Without it a failure would print the parameter as raw bytes.
void PrintTo(const PassingFault &c, std::ostream *os) {
  *os << c.name;
}

// Takes the reply by value and limits its fault to the first request it applies to, so the second
// request of the test gets a normal answer.
Reply failing_once(Reply r) {
  r.fail_first = 1;
  return r;
}

class PassingFaults : public testing::TestWithParam<PassingFault> {};

TEST_P(PassingFaults, HitTheFirstRequestOnly) {
  const PassingFault &c = GetParam();
  TestServer server;
  const std::string body = random_bytes(10000, 11);
  server.serve("/f", body, c.reply);
  Options o;
  // 4000 bytes starting at 2000. The byte counts in the parameter list are measured from the start
  // of this range, not of the body: a close at fraction 0.25 comes after 0.25 * 4000 = 1000 bytes.
  o.range = "2000-5999";
  o.timeout_ms = c.timeout_ms;
  const Fetched bad = fetch(server.url("/f"), o);
  EXPECT_EQ(bad.code, c.code) << curl_easy_strerror(bad.code);
  EXPECT_EQ(bad.status, c.status);
  // A 206 must hold the true start of the range up to the cut. Other cases carry an error body or
  // nothing, so only the size is compared: "busy" gives 4.
  if (c.status == 206)
    EXPECT_EQ(bad.body, body.substr(2000, c.bytes));
  else
    EXPECT_EQ(bad.body.size(), c.bytes);
  // Undoes the one-second limit of the stall cases for the healthy request. The first connection
  // may still be stalling on the server by then, but each connection has its own thread, so it
  // does not block this one.
  o.timeout_ms = 10000;
  const Fetched good = fetch(server.url("/f"), o);
  EXPECT_EQ(good.code, CURLE_OK);
  EXPECT_EQ(good.status, 206);
  EXPECT_EQ(good.body, body.substr(2000, 4000));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].faulty);
  EXPECT_EQ(requests[0].status, c.status);
  EXPECT_EQ(requests[0].body_bytes, c.bytes);
  EXPECT_FALSE(requests[1].faulty);
  EXPECT_EQ(requests[1].body_bytes, 4000u);
}

INSTANTIATE_TEST_SUITE_P(TestServer, PassingFaults,
                         testing::Values(PassingFault{"ResetAtAnOffset", failing_once([] {
                                                        // After the 1000 bytes the connection ends with a
                                                        // TCP reset, which libcurl reports as a receive
                                                        // error. The clean close at a fraction also stops
                                                        // after 1000 bytes but shows up as a partial file.
                                                        Reply r;
                                                        r.close_after = 1000;
                                                        r.reset = true;
                                                        return r;
                                                      }()),
                                                      10000, CURLE_RECV_ERROR, 206, 1000},
                                         PassingFault{"ResetBeforeTheHeaders", failing_once([] {
                                                        Reply r;
                                                        // With no cut to attach to, the reset happens as
                                                        // soon as the request has arrived, so the client
                                                        // sees neither status nor bytes.
                                                        r.reset = true;
                                                        return r;
                                                      }()),
                                                      10000, CURLE_RECV_ERROR, 0, 0},
                                         PassingFault{"ClosedCleanlyAtAFraction", failing_once([] {
                                                        Reply r;
                                                        r.close_at_fraction = 0.25;
                                                        return r;
                                                      }()),
                                                      10000, CURLE_PARTIAL_FILE, 206, 1000},
                                         PassingFault{"UnavailableWithRetryAfter", failing_once([] {
                                                        Reply r;
                                                        r.status = 503;
                                                        r.retry_after = "1";
                                                        r.error_body = "busy";
                                                        return r;
                                                      }()),
                                                      10000, CURLE_OK, 503, 4},
                                         PassingFault{"StalledAfterSomeBytes", failing_once([] {
                                                        Reply r;
                                                        // Far longer than the client's 1000 ms limit, so the
                                                        // client is sure to give up first. The test need not
                                                        // sit out the 30 seconds, because a server pause
                                                        // ends when the server stops.
                                                        r.stall = std::chrono::seconds(30);
                                                        r.stall_after = 1000;
                                                        return r;
                                                      }()),
                                                      1000, CURLE_OPERATION_TIMEDOUT, 206, 1000},
                                         PassingFault{"StalledBeforeTheHeaders", failing_once([] {
                                                        Reply r;
                                                        r.stall = std::chrono::seconds(30);
                                                        return r;
                                                      }()),
                                                      1000, CURLE_OPERATION_TIMEDOUT, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TestServer, StatusFaultsCarryRetryAfterAndRandomCutsStayInTheirBand) {
  TestServer server;
  const std::string body = random_bytes(10000, 12);
  Reply busy;
  busy.status = 503;
  busy.retry_after = "7";
  busy.error_body = "busy";
  server.serve("/busy", body, busy);
  const Fetched f = fetch(server.url("/busy"), "0-99");
  EXPECT_EQ(f.status, 503);
  EXPECT_TRUE(has_header(f, "Retry-After: 7")) << f.headers;
  // The request had a Range, but an error reply must not claim to be a part of the file.
  EXPECT_EQ(f.headers.find("Content-Range"), std::string::npos);

  Reply band;
  band.close_at_fraction = 0.3;
  band.close_at_fraction_max = 0.7;
  server.serve("/band", body, band);
  std::set<std::size_t> sizes;
  // Each cut falls between 0.3 and 0.7 of the 10000-byte range, hence 3000 to 7000 bytes. Ten
  // tries make it very unlikely that an even pick gives the same size throughout, which is what
  // the set detects.
  for (int i = 0; i < 10; ++i) {
    const Fetched cut = fetch(server.url("/band"), "0-9999");
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_GE(cut.body.size(), 3000u);
    EXPECT_LE(cut.body.size(), 7000u);
    EXPECT_EQ(cut.body, body.substr(0, cut.body.size()));
    sizes.insert(cut.body.size());
  }
  EXPECT_GT(sizes.size(), 1u) << "every cut at the same byte";
}

// only_from aims the fault at one range start; requests elsewhere neither get it nor use up
// fail_first.
TEST(TestServer, FaultsAimedAtOneRangeStartCountOnlyThose) {
  TestServer server;
  const std::string body = random_bytes(10000, 13);
  Reply r;
  r.close_after = 10;
  r.only_from = 5000;
  r.fail_first = 2;
  server.serve("/f", body, r);
  // None of these three is aimed at: a HEAD, a range from 0 and a GET without a range. If they
  // used up fail_first, its two faults would be gone and the first fetch from 5000 would succeed.
  EXPECT_EQ(fetch(server.url("/f"), nullptr, true).code, CURLE_OK);
  EXPECT_EQ(fetch(server.url("/f"), "0-4999").body, body.substr(0, 5000));
  EXPECT_EQ(fetch(server.url("/f")).body, body);
  EXPECT_EQ(fetch(server.url("/f"), "5000-").code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(fetch(server.url("/f"), "0-4999").code, CURLE_OK);
  EXPECT_EQ(fetch(server.url("/f"), "5000-").code, CURLE_PARTIAL_FILE);
  // The third request from 5000 finds both faults spent and gets the whole range.
  EXPECT_EQ(fetch(server.url("/f"), "5000-").body, body.substr(5000));
}

TEST(TestServer, HeadRefusedOrWithoutLengthWhileGetWorks) {
  TestServer server;
  const std::string body = random_bytes(3000, 14);
  for (const int status : {403, 405, 501}) {
    SCOPED_TRACE(status);
    Reply r;
    r.head_status = status;
    // Serving the same path again must replace its earlier reply, so each pass, and the one after
    // the loop, sees only its own knobs.
    server.serve("/f", body, r);
    EXPECT_EQ(fetch(server.url("/f"), nullptr, true).status, status);
    // One byte is enough to learn the full size from the part after the slash, which is how a
    // client can manage when HEAD is refused.
    const Fetched get = fetch(server.url("/f"), "0-0");
    EXPECT_EQ(get.status, 206);
    EXPECT_TRUE(has_header(get, "Content-Range: bytes 0-0/3000")) << get.headers;
  }
  Reply r;
  r.head_without_length = true;
  server.serve("/f", body, r);
  const Fetched head = fetch(server.url("/f"), nullptr, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.find("Content-Length"), std::string::npos) << head.headers;
  EXPECT_TRUE(has_header(fetch(server.url("/f")), "Content-Length: 3000"));
}

TEST(TestServer, SendsValidatorsAndHonoursIfRange) {
  TestServer server;
  const std::string body = random_bytes(3000, 15);
  const std::string date = "Tue, 22 Dec 2026 05:00:00 GMT";
  Reply strong;
  strong.etag = "\"v1\"";
  strong.last_modified = date;
  server.serve("/strong", body, strong);
  Reply weak;
  weak.etag = "W/\"v1\"";
  server.serve("/weak", body, weak);
  Reply ignoring = strong;
  ignoring.ignore_if_range = true;
  server.serve("/ignoring", body, ignoring);

  const Fetched head = fetch(server.url("/strong"), nullptr, true);
  EXPECT_TRUE(has_header(head, "ETag: \"v1\"")) << head.headers;
  EXPECT_TRUE(has_header(head, "Last-Modified: " + date)) << head.headers;

  // Each case asks for the same range: a validator that matches gets 206 and 1000 bytes, any other
  // gets 200 and all 3000. If-Range needs a strong comparison, so a weak tag fails even against
  // the identical weak tag. A date has to be equal, not merely earlier or later.
  const struct {
    const char *path;
    std::string if_range;
    long status;
  } cases[] = {
      {"/strong", "\"v1\"", 206},
      {"/strong", "\"v0\"", 200},
      {"/strong", "W/\"v1\"", 200},
      {"/strong", date, 206},
      {"/strong", "Mon, 21 Dec 2026 05:00:00 GMT", 200},
      {"/weak", "W/\"v1\"", 200},
      {"/weak", "\"v1\"", 200},
      {"/ignoring", "\"v0\"", 206},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " If-Range: " + c.if_range);
    Options o;
    o.range = "1000-1999";
    o.headers = {"If-Range: " + c.if_range};
    const Fetched f = fetch(server.url(c.path), o);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.status == 206 ? body.substr(1000, 1000) : body);
  }
}

TEST(TestServer, ChangesTheFileAfterSomeRequestsOrWhenTold) {
  TestServer server;
  const std::string v1 = random_bytes(3000, 16), v2 = random_bytes(2500, 17),
                    v3 = random_bytes(2000, 18);
  Reply r;
  r.etag = "\"v1\"";
  // The HEAD uses up the one request that still sees v1. The GET after it is answered from v2, so
  // its If-Range for "v1" no longer matches and it gets all 2500 bytes instead of a mix of two
  // versions.
  r.change_after = 1;
  r.next_body = v2;
  r.next_etag = "\"v2\"";
  server.serve("/f", v1, r);
  const Fetched head = fetch(server.url("/f"), nullptr, true);
  EXPECT_TRUE(has_header(head, "Content-Length: 3000"));
  EXPECT_TRUE(has_header(head, "ETag: \"v1\""));
  Options o;
  o.range = "100-199";
  o.headers = {"If-Range: \"v1\""};
  Fetched f = fetch(server.url("/f"), o);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, v2);
  EXPECT_TRUE(has_header(f, "ETag: \"v2\""));

  // The options still carry "v1", so the replaced file is sent whole. Only once the client names
  // "v3" does its range count again.
  server.replace("/f", v3, "\"v3\"");
  f = fetch(server.url("/f"), o);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, v3);
  o.headers = {"If-Range: \"v3\""};
  f = fetch(server.url("/f"), o);
  EXPECT_EQ(f.status, 206);
  EXPECT_EQ(f.body, v3.substr(100, 100));
}

// Bodies without a length: chunked (its terminator lets a kept-alive reply end), gzip forced
// over a Range, and headers a route adds.
TEST(TestServer, ChunkedGzipAndExtraHeaders) {
  TestServer server;
  const std::string body = random_bytes(200000, 19);
  Reply chunked;
  // Makes the server ignore the 0-99 range below, so the reply is the full body with no length.
  chunked.honour_range = false;
  chunked.chunked = true;
  chunked.headers = {{"Content-Disposition", "attachment; filename=\"x.bin\""}};
  server.serve("/chunked", body, chunked);
  // Copies the chunked settings, then stops after 70000 body bytes. The closing chunk never comes,
  // so the client can tell the cut from a normal end even though no length was promised.
  Reply cut = chunked;
  cut.close_after = 70000;
  server.serve("/cut", body, cut);
  Reply gzipped;
  gzipped.encoded_body = gzip(body);
  gzipped.chunked = true;
  server.serve("/gzip", body, gzipped);

  Fetched f = fetch(server.url("/chunked"), "0-99");
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, body);
  EXPECT_TRUE(has_header(f, "Transfer-Encoding: chunked")) << f.headers;
  EXPECT_EQ(f.headers.find("Content-Length"), std::string::npos) << f.headers;
  EXPECT_TRUE(has_header(f, "Content-Disposition: attachment; filename=\"x.bin\""));
  // The route's own headers must come with HEAD as well as GET.
  EXPECT_TRUE(has_header(fetch(server.url("/chunked"), nullptr, true),
                         "Content-Disposition: attachment; filename=\"x.bin\""));

  f = fetch(server.url("/cut"));
  EXPECT_NE(f.code, CURLE_OK);
  EXPECT_EQ(f.body, body.substr(0, 70000));

  f = fetch(server.url("/gzip"), "0-99");
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(has_header(f, "Content-Encoding: gzip")) << f.headers;
  // fetch does not ask libcurl to decode, so it sees the gzip bytes exactly as sent, and all of
  // them despite the range.
  EXPECT_EQ(f.body, gzipped.encoded_body);
  CURL *h = curl_easy_init();
  std::string decoded;
  curl_easy_setopt(h, CURLOPT_URL, server.url("/gzip").c_str());
  // Setting this option turns on decoding inside libcurl, so append receives the original bytes.
  // It is the one setting fetch lacks, which is why this transfer is built by hand.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &decoded);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_EQ(decoded, body);
}

// Two connections held open; the third is turned away as asked, and one freed lets it in.
TEST(TestServer, LimitsConnectionsPerClient) {
  // Each limit allows two connections and sets no counted_after_close, so a slot comes free as
  // soon as the server notices the close. Status 0 means a close without a reply, which libcurl
  // reports as having got nothing.
  const struct {
    ConnectionLimit limit;
    CURLcode code;
    long status;
  } cases[] = {
      {{2, 503, "1"}, CURLE_OK, 503},
      {{2, 429, ""}, CURLE_OK, 429},
      {{2, 0, ""}, CURLE_GOT_NOTHING, 0},
  };
  const std::string body = random_bytes(1000, 20);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit.status);
    TestServer server;
    server.serve("/f", body);
    server.limit_connections(c.limit);
    // Bare sockets that connect and send nothing: they take up both slots without adding a request
    // to the record. They come from the loopback address, as fetch does, so the server counts them
    // as the same client.
    int held[2];
    for (int &fd : held) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(server.port());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    const Fetched refused = fetch(server.url("/f"));
    EXPECT_EQ(refused.code, c.code);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(has_header(refused, "Retry-After: 1"), !c.limit.retry_after.empty());
    ::close(held[0]);
    // The server frees the slot once it has seen the close; until then it may still refuse.
    Fetched f;
    // Up to 200 tries with 10 ms between them, so about two seconds of waiting before the body
    // check fails. The loop ends at the first 200.
    for (int i = 0; i < 200 && f.status != 200; ++i) {
      f = fetch(server.url("/f"));
      if (f.status != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(f.body, body);
    ::close(held[1]);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The held sockets sent no request, so the first entry is the refused fetch. A connection
    // closed without a reply is recorded with status 0.
    EXPECT_EQ(requests.front().status, c.status);
  }
}

// The range starting at 0 is paced; the one at 20000 is not.
TEST(TestServer, PacesTheRangesItIsToldTo) {
  TestServer server;
  const std::string body = random_bytes(40000, 21);
  Reply r;
  // The key is the first byte of a range and the value its rate: 20000 bytes at 40000 per second
  // take about 500 ms. A range starting at 20000 has no entry and runs at full speed.
  r.pace_from = {{0, 40000}};
  server.serve("/f", body, r);
  auto timed = [&](const char *range) {
    const auto start = std::chrono::steady_clock::now();
    const Fetched f = fetch(server.url("/f"), range);
    EXPECT_EQ(f.body.size(), 20000u) << range;
    return std::chrono::steady_clock::now() - start;
  };
  const auto paced = timed("0-19999");
  const auto unpaced = timed("20000-39999");
  EXPECT_GE(paced, std::chrono::milliseconds(400));
  // Compared with the paced time rather than a fixed limit, so a slow machine has more leeway.
  EXPECT_LT(unpaced, paced / 2);
}

TEST(Files, GzipDecodesToTheSameBytes) {
  // Random bytes hardly compress, so the run of one letter is what makes the packed size smaller.
  const std::string bytes = random_bytes(100000, 22) + std::string(100000, 'a');
  const std::string packed = gzip(bytes);
  // The smallest possible frame of a gzip member: a 10-byte header and an 8-byte trailer. The
  // header starts with the two bytes checked next.
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(packed.size(), bytes.size());
}

TEST(RefusingPort, RefusesConnectionsWhileHeld) {
  const RefusingPort refusing;
  EXPECT_EQ(fetch(refusing.url("/f")).code, CURLE_COULDNT_CONNECT);
  // A server started meanwhile gets a port of its own.
  const TestServer server;
  // The held port must not be handed out as an ephemeral port; otherwise this server would answer
  // where a refusal is expected.
  EXPECT_NE(server.port(), refusing.port());
  EXPECT_EQ(fetch(refusing.url("/f")).code, CURLE_COULDNT_CONNECT);
}

TEST(NginxServer, ServesItsRootWithRanges) {
  TempDir root;
  const std::string body = random_bytes(10000, 6);
  write_file(root.path() / "file.bin", body);
  // Kept outside the scope so that the process can be looked up after the destructor has run.
  pid_t pid;
  {
    NginxServer nginx(root.path());
    pid = nginx.pid();
    const Fetched f = fetch(nginx.url("/file.bin"), "5000-5099");
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.body, body.substr(5000, 100));
  }
  // Signal 0 delivers nothing and only tests whether the process exists. An exited child that
  // nobody has waited for still exists, so the destructor must reap nginx as well as stop it.
  EXPECT_NE(::kill(pid, 0), 0) << "nginx still running after the destructor";
}
