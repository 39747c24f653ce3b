// The library against the in-process test server: planning as seen on the wire, messages,
// callbacks, part files, and the checks that keep wrong bytes out of the part files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <thread>

#include "Recorder.h"
#include "TempDir.h"
#include "TestServer.h"

using namespace tessel::test;

namespace {

std::vector<std::string> get_ranges(const TestServer &server) {
  std::vector<std::string> out;
  for (const auto &r : server.requests())
    if (r.method == "GET")
      out.push_back(r.range);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::int32_t> sorted_codes(const Recorder &rec) {
  auto codes = rec.codes();
  std::sort(codes.begin(), codes.end());
  return codes;
}

struct RangeCase {
  std::size_t size;
  int n;
  std::vector<std::string> ranges;
  std::vector<std::size_t> bytes;
};

class Ranges : public testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, AskedOnTheWireAndWrittenPerSegment) {
  const RangeCase &c = GetParam();
  TestServer server;
  const std::string body = random_bytes(c.size, 5);
  server.serve("/f", body);
  TempDir out;
  Recorder rec;
  ASSERT_EQ(rec.run(server.url("/f"), out.path() / "f", c.n), 1);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  std::vector<std::string> expected;
  for (const auto &r : c.ranges)
    expected.push_back("bytes=" + r);
  EXPECT_EQ(get_ranges(server), sorted(expected));
  for (int i = 0; i < c.n; ++i)
    EXPECT_EQ(std::filesystem::file_size(part_path(out.path() / "f", i)), c.bytes[i])
        << "segment " << i;
  EXPECT_TRUE(join_parts(out.path() / "f", c.n) == body);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, Ranges,
    testing::Values(RangeCase{1000, 3, {"0-333", "334-666", "667-1000"}, {334, 333, 333}},
                    RangeCase{
                        1000, 4, {"0-250", "251-500", "501-750", "751-1000"}, {251, 250, 250, 249}},
                    RangeCase{10, 4, {"0-2", "3-4", "5-6", "7-10"}, {3, 2, 2, 3}},
                    RangeCase{5000, 1, {"0-5000"}, {5000}},
                    RangeCase{1000, 2, {"0-500", "501-1000"}, {501, 499}},
                    // Fewer bytes than segments: the segments without bytes are not fetched.
                    RangeCase{3, 5, {"0-0", "1-3"}, {1, 0, 0, 0, 2}},
                    RangeCase{4, 4, {"0-1", "2-2", "3-3"}, {2, 1, 1, 0}},
                    // An empty file: empty part files and no GET at all.
                    RangeCase{0, 3, {}, {0, 0, 0}}));

TEST(Ranges, FileOverFourGigabytesIsPlannedIn64Bits) {
  TestServer server;
  Reply reply;
  reply.declared_length = (5ull << 30) + 3;  // 5368709123
  server.serve("/huge", "", reply);
  TempDir out;
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/huge"), out.path() / "huge", 4), 1);
  EXPECT_EQ(get_ranges(server),
            sorted({"bytes=0-1342177280", "bytes=1342177281-2684354560",
                    "bytes=2684354561-4026531840", "bytes=4026531841-5368709123"}));
  // The server hangs up on every GET: four transfer errors, no success message.
  EXPECT_EQ(rec.codes(), std::vector<std::int32_t>(4, QN_ERR_TRANSFER));
  EXPECT_EQ(rec.messages.size(), 3u);
}

TEST(Messages, NormalDownloadReportsExactlyTheFourInOrderAndIgnoresReservedSlots) {
  TestServer server;
  server.serve("/f", random_bytes(3000, 1));
  TempDir out;
  Recorder rec;
  HttpFileRequest r = rec.request(server.url("/f"), out.path() / "f", 3);
  r.progressProc = nullptr;
  r.errorProc = nullptr;
  for (auto &slot : r.reserved1)
    slot = -1;
  for (auto &slot : r.reserved2)
    slot = 0x7fffffff;
  EXPECT_EQ(curl_qnGetHttpFile(&r), 1);
  EXPECT_EQ(rec.messages, normal_messages());
  EXPECT_EQ(join_parts(out.path() / "f", 3), random_bytes(3000, 1));
}

TEST(Messages, WithoutCallbacksTheDownloadRunsSilently) {
  TestServer server;
  server.serve("/f", random_bytes(3000, 2));
  Reply unknown;
  unknown.send_length = false;
  unknown.misbehave_on_head = true;
  server.serve("/unknown", "abc", unknown);
  TempDir out;
  HttpFileRequest r{};
  const std::string url = server.url("/f"), unknown_url = server.url("/unknown");
  const std::string dest = (out.path() / "f").string();
  r.url = url.c_str();
  r.destPath = dest.c_str();
  r.segmentCount = 2;
  EXPECT_EQ(curl_qnGetHttpFile(&r), 1);
  EXPECT_EQ(join_parts(out.path() / "f", 2), random_bytes(3000, 2));
  r.url = unknown_url.c_str();
  EXPECT_EQ(curl_qnGetHttpFile(&r), -1);
}

TEST(Messages, UnknownSizeStopsAfterMessageOneWithoutPartFiles) {
  TestServer server;
  Reply reply;
  reply.send_length = false;
  reply.misbehave_on_head = true;
  server.serve("/f", "some bytes", reply);
  TempDir out;
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), out.path() / "f", 3), -1);
  EXPECT_EQ(rec.messages, std::vector<std::string>{normal_messages()[0]});
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].text, " ER_RMTFZ. Remote file size is unknown!");
  EXPECT_EQ(rec.errors[0].code, QN_ERR_SIZE_UNKNOWN);
  EXPECT_EQ(count_parts(out.path() / "f"), 0);
}

TEST(Progress, ReceivedAllIsTheSumOfEachSegmentsLatestFigure) {
  TestServer server;
  const std::string body = random_bytes(300000, 3);
  Reply slow;
  slow.bytes_per_second = 1000000;
  server.serve("/f", body, slow);
  TempDir out;
  Recorder rec;
  ASSERT_EQ(rec.run(server.url("/f"), out.path() / "f", 3), 1);
  ASSERT_TRUE(rec.errors.empty());
  std::vector<double> latest(3, 0.0);
  const std::vector<double> segment_bytes = {100001, 100000, 99999};
  for (const auto &p : rec.progress) {
    ASSERT_GE(p.index, 0);
    ASSERT_LT(p.index, 3);
    latest[p.index] = p.segment_received;
    EXPECT_EQ(p.received_all, latest[0] + latest[1] + latest[2]);
    EXPECT_TRUE(p.segment_total == 0 || p.segment_total == segment_bytes[p.index]);
    EXPECT_EQ(p.file_size, 300000.0);
    EXPECT_GE(p.speed, 0.0);
    EXPECT_GE(p.time, 0.0);
  }
  EXPECT_EQ(latest, segment_bytes);
  const auto &last = rec.progress.back();
  EXPECT_GT(last.time, 0.05);
  EXPECT_GT(last.speed, 0.0);
}

TEST(Progress, SecondDownloadStartsFromItsOwnRequestAndZeroedFigures) {
  TestServer server;
  server.serve("/big", random_bytes(200000, 4));
  server.serve("/small", random_bytes(5000, 5));
  TempDir out;
  Recorder first, second;
  ASSERT_EQ(first.run(server.url("/big"), out.path() / "big", 5), 1);
  ASSERT_EQ(second.run(server.url("/small"), out.path() / "small", 2), 1);
  EXPECT_TRUE(second.errors.empty());
  EXPECT_EQ(second.messages, normal_messages());
  ASSERT_FALSE(second.progress.empty());
  for (const auto &p : second.progress) {
    EXPECT_LT(p.index, 2);
    EXPECT_LE(p.received_all, 5000.0);
    EXPECT_EQ(p.file_size, 5000.0);
  }
  EXPECT_EQ(join_parts(out.path() / "small", 2), random_bytes(5000, 5));
  EXPECT_EQ(join_parts(out.path() / "big", 5), random_bytes(200000, 4));
}

TEST(PartFiles, ExistEmptyBeforeTheFirstByteAndLongNamesWork) {
  TestServer server;
  server.serve("/f", random_bytes(9000, 6));
  TempDir out;
  // A path far beyond 260 bytes, with a 200-character file name.
  auto dir = out.path();
  for (int i = 0; i < 4; ++i)
    dir /= std::string(100, 'd');
  std::filesystem::create_directories(dir);
  const auto dest = dir / std::string(200, 'f');
  ASSERT_GT(dest.string().size(), 600u);
  write_file(part_path(dest, 1), "stale bytes of an earlier download");
  Recorder rec;
  std::vector<std::uintmax_t> sizes_at_start;
  rec.on_message = [&](const std::string &text) {
    if (text == "3. Begin download ...")
      for (int i = 0; i < 4; ++i)
        sizes_at_start.push_back(std::filesystem::exists(part_path(dest, i))
                                     ? std::filesystem::file_size(part_path(dest, i))
                                     : static_cast<std::uintmax_t>(-1));
  };
  ASSERT_EQ(rec.run(server.url("/f"), dest, 3), 1);
  EXPECT_EQ(sizes_at_start,
            (std::vector<std::uintmax_t>{0, 0, 0, static_cast<std::uintmax_t>(-1)}));
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(join_parts(dest, 3), random_bytes(9000, 6));
}

TEST(PartFiles, OneThatCannotBeCreatedStopsTheCallAndRemovesTheOthers) {
  TestServer server;
  server.serve("/f", random_bytes(9000, 7));
  TempDir out;
  const auto dest = out.path() / "f";
  std::filesystem::create_directory(part_path(dest, 2));
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), dest, 4), -1);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, QN_ERR_PART_CREATE);
  EXPECT_NE(rec.errors[0].text.find(part_path(dest, 2).string()), std::string::npos)
      << rec.errors[0].text;
  EXPECT_NE(rec.errors[0].text.find("Is a directory"), std::string::npos) << rec.errors[0].text;
  EXPECT_FALSE(std::filesystem::exists(part_path(dest, 0)));
  EXPECT_FALSE(std::filesystem::exists(part_path(dest, 1)));
  EXPECT_FALSE(std::filesystem::exists(part_path(dest, 3)));
  EXPECT_TRUE(get_ranges(server).empty());
  EXPECT_EQ(rec.messages.size(), 1u);
}

TEST(PartFiles, AFullDiskFailsThatSegmentWithItsPath) {
  TestServer server;
  const std::string body = random_bytes(600000, 8);
  server.serve("/f", body);
  TempDir out;
  const auto dest = out.path() / "f";
  std::filesystem::create_symlink("/dev/full", part_path(dest, 1));
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), dest, 2), 1);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, QN_ERR_PART_WRITE);
  EXPECT_NE(rec.errors[0].text.find(part_path(dest, 1).string()), std::string::npos)
      << rec.errors[0].text;
  EXPECT_NE(rec.errors[0].text.find("No space left on device"), std::string::npos)
      << rec.errors[0].text;
  EXPECT_EQ(read_file(part_path(dest, 0)), body.substr(0, 300001));
  EXPECT_NE(rec.messages.back(), normal_messages().back());
}

struct RefusalCase {
  const char *name;
  std::string url;  // empty: a null URL
  bool null_dest;
  int segments;
  std::int32_t code;
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, ComeBeforeAnyMessageAndTouchNothing) {
  const RefusalCase &c = GetParam();
  TestServer server;
  server.serve("/f", "0123456789");
  TempDir out;
  Recorder rec;
  const std::string url = c.url == "server" ? server.url("/f") : c.url;
  HttpFileRequest r = rec.request(url, out.path() / "f", c.segments);
  if (c.url.empty())
    r.url = nullptr;
  if (c.null_dest)
    r.destPath = nullptr;
  EXPECT_EQ(curl_qnGetHttpFile(&r), -1);
  EXPECT_EQ(rec.codes(), std::vector<std::int32_t>{c.code});
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Request, Refusals,
    testing::Values(RefusalCase{"NullUrl", "", false, 2, QN_ERR_BAD_REQUEST},
                    RefusalCase{"NullDestination", "server", true, 2, QN_ERR_BAD_REQUEST},
                    RefusalCase{"ZeroSegments", "server", false, 0, QN_ERR_SEGMENT_COUNT},
                    RefusalCase{"NegativeSegments", "server", false, -3, QN_ERR_SEGMENT_COUNT},
                    RefusalCase{"ThirtyOneSegments", "server", false, 31, QN_ERR_SEGMENT_COUNT},
                    RefusalCase{"FtpUrl", "ftp://127.0.0.1/f", false, 2, QN_ERR_PROTOCOL},
                    RefusalCase{"FileUrl", "file:///etc/hostname", false, 2, QN_ERR_PROTOCOL}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Refusals, NullRequestGivesMinusOne) {
  EXPECT_EQ(curl_qnGetHttpFile(nullptr), -1);
}

TEST(Busy, SecondCallFromACallbackOrAnotherThreadIsRefusedAndTheFirstGoesOn) {
  TestServer server;
  const std::string body = random_bytes(200000, 9);
  server.serve("/f", body);
  TempDir out;
  Recorder outer, inner, other_thread;
  std::int32_t inner_result = 0, thread_result = 0;
  std::atomic<bool> transferring{false}, thread_called{false};
  outer.on_message = [&](const std::string &text) {
    if (text == normal_messages()[0])
      inner_result = inner.run(server.url("/f"), out.path() / "inner", 2);
  };
  // The first progress report holds the download until the other thread has made its call.
  outer.on_progress = [&] {
    if (transferring.exchange(true))
      return;
    // No time limit: on a loaded machine the thread may take long to run, and a call it made
    // after this download would not be refused.
    while (!thread_called)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread thread([&] {
    while (!transferring)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread_result = other_thread.run(server.url("/f"), out.path() / "thread", 2);
    thread_called = true;
  });
  EXPECT_EQ(outer.run(server.url("/f"), out.path() / "outer", 4), 1);
  thread.join();
  EXPECT_EQ(inner_result, -1);
  EXPECT_EQ(inner.codes(), std::vector<std::int32_t>{QN_ERR_BUSY});
  EXPECT_EQ(thread_result, -1);
  EXPECT_EQ(other_thread.codes(), std::vector<std::int32_t>{QN_ERR_BUSY});
  EXPECT_TRUE(other_thread.messages.empty());
  EXPECT_TRUE(outer.errors.empty());
  EXPECT_EQ(outer.messages, normal_messages());
  EXPECT_TRUE(join_parts(out.path() / "outer", 4) == body);
  EXPECT_EQ(count_parts(out.path() / "inner"), 0);
  EXPECT_EQ(count_parts(out.path() / "thread"), 0);
}

TEST(Port, NonZeroPortReplacesTheUrlsOwn) {
  TestServer server;
  server.serve("/f", random_bytes(4000, 10));
  TempDir out;
  Recorder rec;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/f";
  HttpFileRequest r = rec.request(url, out.path() / "f", 2);
  r.port = server.port();
  EXPECT_EQ(curl_qnGetHttpFile(&r), 1);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(join_parts(out.path() / "f", 2), random_bytes(4000, 10));
}

struct ProbeCase {
  const char *name;
  Reply reply;
  std::int32_t code;
  const char *text_part;
};

Reply redirect_to(const std::string &location) {
  Reply r;
  r.status = 302;
  r.location = location;
  r.misbehave_on_head = true;
  return r;
}

Reply error_status(int status) {
  Reply r;
  r.status = status;
  r.misbehave_on_head = true;
  return r;
}

class ProbeFailures : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeFailures, EndTheCallBeforeAnyPartFile) {
  const ProbeCase &c = GetParam();
  TestServer server;
  server.serve("/f", "<html>an error page with a length</html>", c.reply);
  // A chain of eleven redirects, one more than the library follows.
  for (int i = 0; i < 11; ++i)
    server.serve("/loop" + std::to_string(i), "", redirect_to("/loop" + std::to_string(i + 1)));
  server.serve("/loop11", "end");
  TempDir out;
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), out.path() / "f", 3), -1);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, c.code);
  EXPECT_NE(rec.errors[0].text.find(server.url("/f")), std::string::npos) << rec.errors[0].text;
  EXPECT_NE(rec.errors[0].text.find(c.text_part), std::string::npos) << rec.errors[0].text;
  EXPECT_EQ(rec.messages.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  EXPECT_TRUE(get_ranges(server).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeFailures,
    testing::Values(
        ProbeCase{"NotFound", error_status(404), QN_ERR_PROBE_STATUS, "HTTP status 404"},
        ProbeCase{"ServerError", error_status(500), QN_ERR_PROBE_STATUS, "HTTP status 500"},
        ProbeCase{"RedirectToFtp", redirect_to("ftp://127.0.0.1/f"), QN_ERR_PROTOCOL, "ftp"},
        ProbeCase{"TooManyRedirects", redirect_to("/loop0"), QN_ERR_PROBE_FAILED, "redirect"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProbeFailures, RefusedConnectionIsReportedWithItsReason) {
  TempDir out;
  Recorder rec;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/f";
  EXPECT_EQ(rec.run(url, out.path() / "f", 3), -1);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, QN_ERR_PROBE_FAILED);
  EXPECT_NE(rec.errors[0].text.find(url), std::string::npos) << rec.errors[0].text;
  EXPECT_NE(rec.errors[0].text.find("onnect"), std::string::npos) << rec.errors[0].text;
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

// Ten redirects, as many as the library follows.
TEST(Redirects, EverySegmentFetchesTheProbesFinalUrl) {
  TestServer server;
  const std::string body = random_bytes(7000, 11);
  for (int i = 0; i < 9; ++i)
    server.serve("/hop" + std::to_string(i), "", redirect_to("/hop" + std::to_string(i + 1)));
  server.serve("/hop9", "", redirect_to("/final"));
  server.serve("/final", body);
  TempDir out;
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/hop0"), out.path() / "f", 3), 1);
  EXPECT_TRUE(rec.errors.empty());
  int gets = 0;
  for (const auto &r : server.requests())
    if (r.method == "GET") {
      ++gets;
      EXPECT_EQ(r.path, "/final");
    }
  EXPECT_EQ(gets, 3);
  EXPECT_EQ(join_parts(out.path() / "f", 3), body);
}

// A reply that goes wrong for the GETs, and which segments must report which error. The part
// file of a failed segment may hold a correct prefix of its range, never a wrong byte.
struct SegmentCase {
  const char *name;
  Reply reply;
  std::vector<std::int32_t> codes;  // per segment, 0 for a segment that must succeed
  const char *text_part;
};

Reply with(void (*set)(Reply &)) {
  Reply r;
  set(r);
  return r;
}

class SegmentChecks : public testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentChecks, ReportTheSegmentAndKeepWrongBytesOut) {
  const SegmentCase &c = GetParam();
  const int n = static_cast<int>(c.codes.size());
  TestServer server;
  const std::string body = random_bytes(1000, 12);
  server.serve("/f", body, c.reply);
  TempDir out;
  const auto dest = out.path() / "f";
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), dest, n), 1);
  std::vector<std::int32_t> expected;
  for (auto code : c.codes)
    if (code != 0)
      expected.push_back(code);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_codes(rec), expected);
  for (const auto &e : rec.errors)
    EXPECT_NE(e.text.find(c.text_part), std::string::npos) << e.text;
  for (int i = 0; i < n; ++i) {
    if (c.codes[i] == 0)
      continue;
    bool named = false;
    for (const auto &e : rec.errors)
      named = named || e.text.find("Segment " + std::to_string(i) + " of " + server.url("/f")) !=
                           std::string::npos;
    EXPECT_TRUE(named) << "no error names segment " << i;
  }
  EXPECT_EQ(rec.messages.size(), 3u) << "no success message after an error";
  // Segment i covers 1000/n-sized ranges as planned; what a part file holds must start its range.
  std::size_t offset = 0;
  const std::size_t q = 1000 / n, r = 1000 % n;
  for (int i = 0; i < n; ++i) {
    const std::size_t bytes = n == 1 ? 1000 : i == 0 ? q + 1 : i == n - 1 ? q + r - 1 : q;
    const std::string part = read_file(part_path(dest, i));
    const bool header_refused = c.codes[i] == QN_ERR_RANGES_UNSUPPORTED ||
                                c.codes[i] == QN_ERR_CONTENT_RANGE ||
                                c.codes[i] == QN_ERR_HTTP_STATUS;
    if (c.codes[i] == 0)
      EXPECT_TRUE(part == body.substr(offset, bytes)) << "segment " << i;
    else if (header_refused)
      EXPECT_EQ(part.size(), 0u) << "segment " << i << " wrote a refused body";
    else
      EXPECT_TRUE(part.size() <= bytes && part == body.substr(offset, part.size()))
          << "segment " << i;
    offset += bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, SegmentChecks,
    testing::Values(SegmentCase{"RangeIgnored",
                                with([](Reply &r) { r.honour_range = false; }),
                                {QN_ERR_RANGES_UNSUPPORTED, QN_ERR_RANGES_UNSUPPORTED,
                                 QN_ERR_RANGES_UNSUPPORTED},
                                "does not support byte ranges"},
                    SegmentCase{"WrongContentRange",
                                with([](Reply &r) { r.content_range = "bytes 0-99/1000"; }),
                                {QN_ERR_CONTENT_RANGE, QN_ERR_CONTENT_RANGE},
                                "bytes 0-99/1000"},
                    SegmentCase{"WrongTotal",
                                with([](Reply &r) {
                                  r.content_range = "bytes 334-666/2000";
                                  r.only_from = 334;
                                }),
                                {0, QN_ERR_CONTENT_RANGE, 0},
                                "bytes 334-666/1000"},
                    SegmentCase{"NotFoundPage",
                                with([](Reply &r) { r.status = 404; }),
                                {QN_ERR_HTTP_STATUS, QN_ERR_HTTP_STATUS},
                                "HTTP status 404"},
                    SegmentCase{"OneSegmentNotFound",
                                with([](Reply &r) {
                                  r.status = 503;
                                  r.only_from = 334;
                                }),
                                {0, QN_ERR_HTTP_STATUS, 0},
                                "HTTP status 503"},
                    SegmentCase{"CutShortWithoutLength",
                                with([](Reply &r) {
                                  r.send_length = false;
                                  r.close_after = 100;
                                }),
                                {QN_ERR_LENGTH, QN_ERR_LENGTH},
                                "received 100 bytes"},
                    SegmentCase{"CutShortWithLength",
                                with([](Reply &r) {
                                  r.close_after = 100;
                                  r.only_from = 0;
                                }),
                                {QN_ERR_TRANSFER, 0},
                                "failed"},
                    SegmentCase{"ConnectionClosedAtOnce",
                                with([](Reply &r) {
                                  r.close_after = 0;
                                  r.only_from = 667;
                                }),
                                {0, 0, QN_ERR_TRANSFER},
                                "failed"},
                    SegmentCase{"LongerThanItsRange",
                                with([](Reply &r) {
                                  r.overlong = 200;
                                  r.send_length = false;
                                }),
                                {QN_ERR_LENGTH, 0},
                                "sent more than"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SegmentChecks, WholeFileAnswerIsAcceptedForASingleSegment) {
  TestServer server;
  const std::string body = random_bytes(1000, 13);
  Reply reply;
  reply.honour_range = false;
  server.serve("/f", body, reply);
  TempDir out;
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), out.path() / "f", 1), 1);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.messages, normal_messages());
  EXPECT_EQ(read_file(part_path(out.path() / "f", 0)), body);
}

}  // namespace
