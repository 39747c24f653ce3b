// The library against the in-process test server: planning as seen on the wire, messages,
// callbacks, part files, and the checks that keep wrong bytes out of the part files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <thread>
#include <tuple>

#include "NginxServer.h"
#include "Recorder.h"
#include "RefusingPort.h"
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
  // The server hangs up on every GET: each range is asked for once per try, and each segment
  // ends with one transfer error after its last try; no success message.
  auto ranges = get_ranges(server);
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  EXPECT_EQ(ranges, sorted({"bytes=0-1342177280", "bytes=1342177281-2684354560",
                            "bytes=2684354561-4026531840", "bytes=4026531841-5368709123"}));
  EXPECT_EQ(rec.codes(), std::vector<std::int32_t>(4, QN_ERR_TRANSFER));
  EXPECT_NE(rec.messages.back(), normal_messages().back());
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

// No length and no ranges: the whole body over one connection into part 0, read to the server's
// end of it, with a size of -1 in the progress until then.
TEST(Messages, UnknownSizeComesOverOneConnectionIntoPartZero) {
  TestServer server;
  Reply reply;
  reply.send_length = false;
  reply.honour_range = false;
  reply.misbehave_on_head = true;
  const std::string body = random_bytes(70000, 9);
  server.serve("/f", body, reply);
  TempDir out;
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), out.path() / "f", 3), 1);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  EXPECT_EQ(rec.messages.back(), normal_messages().back());
  bool why = false;
  for (const auto &m : rec.messages)
    why = why || m.find("over one connection") != std::string::npos;
  EXPECT_TRUE(why);
  EXPECT_TRUE(read_file(part_path(out.path() / "f", 0)) == body);
  EXPECT_EQ(read_file(part_path(out.path() / "f", 1)), "");
  EXPECT_EQ(read_file(part_path(out.path() / "f", 2)), "");
  ASSERT_FALSE(rec.progress.empty());
  for (const auto &p : rec.progress) {
    EXPECT_TRUE(p.file_size == -1 || p.file_size == 70000.0) << p.file_size;
    EXPECT_EQ(p.index == 0 || p.segment_received == 0, true);
  }
  EXPECT_EQ(rec.progress.back().received_all, 70000.0);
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
    // A report while the probe runs keeps the caller's loop turning: nothing known yet.
    if (p.file_size == -1) {
      EXPECT_EQ(p.received_all, 0.0);
      continue;
    }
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
  // The download goes on while the callback looks: no byte comes before it has.
  Reply late;
  late.stall = std::chrono::milliseconds(300);
  server.serve("/f", random_bytes(9000, 6), late);
  TempDir out;
  // A path far beyond 260 bytes, with a 200-character file name.
  auto dir = out.path();
  for (int i = 0; i < 4; ++i)
    dir /= std::string(100, 'd');
  std::filesystem::create_directories(dir);
  const auto dest = dir / std::string(200, 'f');
  ASSERT_GT(dest.string().size(), 600u);
  write_file(part_path(dest, 3), "a file beyond the part files of this download");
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
  EXPECT_EQ(sizes_at_start, (std::vector<std::uintmax_t>{0, 0, 0, 45}));
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(join_parts(dest, 3), random_bytes(9000, 6));
  EXPECT_EQ(read_file(part_path(dest, 3)), "a file beyond the part files of this download");
}

// Whatever holds a part file's name, the call refuses before it creates anything, and leaves it.
TEST(PartFiles, ATakenNameIsRefusedAndLeftUntouched) {
  TestServer server;
  server.serve("/f", random_bytes(9000, 7));
  TempDir out;
  const auto dest = out.path() / "f";
  write_file(part_path(dest, 1), "the user's own file");
  std::filesystem::create_directory(part_path(dest, 2));
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), dest, 4), -1);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, QN_ERR_PART_EXISTS);
  EXPECT_NE(rec.errors[0].text.find(part_path(dest, 1).string()), std::string::npos)
      << rec.errors[0].text;
  EXPECT_EQ(read_file(part_path(dest, 1)), "the user's own file");
  EXPECT_TRUE(std::filesystem::is_directory(part_path(dest, 2)));
  EXPECT_FALSE(std::filesystem::exists(part_path(dest, 0)));
  EXPECT_FALSE(std::filesystem::exists(part_path(dest, 3)));
  EXPECT_TRUE(get_ranges(server).empty());
  EXPECT_EQ(rec.messages.size(), 1u);
}

TEST(PartFiles, OneThatCannotBeCreatedStopsTheCallBeforeAnyIsMade) {
  TestServer server;
  server.serve("/f", random_bytes(9000, 7));
  TempDir out;
  const auto dest = out.path() / "missing" / "f";
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), dest, 4), -1);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, QN_ERR_PART_CREATE);
  EXPECT_NE(rec.errors[0].text.find(part_path(dest, 0).string()), std::string::npos)
      << rec.errors[0].text;
  EXPECT_NE(rec.errors[0].text.find("No such file or directory"), std::string::npos)
      << rec.errors[0].text;
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  EXPECT_TRUE(get_ranges(server).empty());
  EXPECT_EQ(rec.messages.size(), 1u);
}

// A file size limit stands in for a full disk: the writes fail with the system's reason, and
// the first failure stops the whole download.
TEST(PartFiles, AFailedWriteStopsTheDownloadAndNamesThePartFile) {
  TestServer server;
  const std::string body = random_bytes(600000, 8);
  server.serve("/f", body);
  TempDir out;
  const auto dest = out.path() / "f";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Recorder rec;
  const auto result = rec.run(server.url("/f"), dest, 2);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, QN_ERR_PART_WRITE);
  EXPECT_NE(rec.errors[0].text.find(dest.string()), std::string::npos) << rec.errors[0].text;
  EXPECT_NE(rec.errors[0].text.find("File too large"), std::string::npos) << rec.errors[0].text;
  const std::string part0 = read_file(part_path(dest, 0));
  const std::string part1 = read_file(part_path(dest, 1));
  EXPECT_TRUE(part0 == body.substr(0, part0.size()));
  EXPECT_TRUE(part1 == body.substr(300001, part1.size()));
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

TEST(Concurrent, CallsFromACallbackAndFromAnotherThreadRunBesideTheFirst) {
  TestServer server;
  const std::string body = random_bytes(200000, 9);
  server.serve("/f", body);
  // The outer download goes on while its caller is in a callback: slow enough to be still
  // running (and holding its part files) when the calls made there ask for them.
  Reply paced;
  paced.pace = 100000;
  server.serve("/slow", body, paced);
  TempDir out;
  Recorder outer, inner, same_files, other_thread;
  std::int32_t inner_result = 0, same_result = 0, thread_result = 0;
  std::atomic<bool> transferring{false}, thread_done{false};
  outer.on_message = [&](const std::string &text) {
    if (text != normal_messages()[2])
      return;
    inner_result = inner.run(server.url("/f"), out.path() / "inner", 2);
    // The outer call's own part files, spelled another way, are not shared.
    same_result = same_files.run(server.url("/slow"), out.path() / "." / "outer", 4);
  };
  // The first progress report holds its caller until the other thread's whole download has
  // ended: that one ran while this caller was in a callback.
  outer.on_progress = [&] {
    if (transferring.exchange(true))
      return;
    while (!thread_done)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread thread([&] {
    while (!transferring)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread_result = other_thread.run(server.url("/f"), out.path() / "thread", 3);
    thread_done = true;
  });
  EXPECT_EQ(outer.run(server.url("/slow"), out.path() / "outer", 4), 1);
  thread.join();
  EXPECT_TRUE(outer.errors.empty());
  EXPECT_EQ(outer.messages, normal_messages());
  EXPECT_TRUE(join_parts(out.path() / "outer", 4) == body);
  for (auto [recorder, result, name, count] :
       {std::tuple{&inner, inner_result, "inner", 2}, {&other_thread, thread_result, "thread", 3}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(recorder->errors.empty());
    EXPECT_EQ(recorder->messages, normal_messages());
    EXPECT_TRUE(join_parts(out.path() / name, count) == body);
  }
  EXPECT_EQ(same_result, -1);
  EXPECT_EQ(same_files.codes(), std::vector<std::int32_t>{QN_ERR_LOCKED});
  EXPECT_TRUE(same_files.messages.empty());
}

TEST(Concurrent, AStopByRequestEndsThatCallAloneAndNoLaterOne) {
  TestServer server;
  const std::string body = random_bytes(300000, 19);
  server.serve("/f", body);
  // Still running when the stop comes: a held callback holds its caller, not the download.
  Reply paced;
  paced.pace = 200000;
  server.serve("/slow", body, paced);
  TempDir out;
  Recorder stopped, going;
  const HttpFileRequest stopped_request = stopped.request(server.url("/slow"), out.path() / "a", 3);
  std::atomic<bool> held{false}, asked{false};
  // The call to stop waits in its first report until the stop has been asked for.
  stopped.on_progress = [&] {
    if (held.exchange(true))
      return;
    while (!asked)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::int32_t stopped_result = 0;
  std::thread thread([&] { stopped_result = curl_qnGetHttpFile(&stopped_request); });
  going.on_progress = [&] {
    if (held && !asked.exchange(true))
      curl_qnStopHttpFileRequest(&stopped_request);
  };
  while (!held)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(going.run(server.url("/f"), out.path() / "b", 2), 1);
  thread.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(stopped_result, QN_ERR_STOPPED);
  EXPECT_TRUE(stopped.errors.empty());
  EXPECT_TRUE(going.errors.empty());
  EXPECT_TRUE(join_parts(out.path() / "b", 2) == body);

  // Nothing runs for it now: the next call of the same request continues to the end.
  curl_qnStopHttpFileRequest(&stopped_request);
  stopped.on_progress = nullptr;
  EXPECT_EQ(curl_qnGetHttpFile(&stopped_request), 1);
  EXPECT_TRUE(stopped.errors.empty());
  EXPECT_TRUE(join_parts(out.path() / "a", 3) == body);
}

// Only a lower bound on the time is checked: a busy machine can make a download slower, never
// faster.
TEST(Concurrent, TheSharedSpeedLimitHoldsForEveryCallTogether) {
  TempDir www, out;
  const std::string body = random_bytes(600 * 1024, 23);
  write_file(www.path() / "f.bin", body);
  NginxServer nginx(www.path());
  curl_qnSetSharedSpeedLimit(400 * 1024);
  Recorder first, second;
  std::int32_t second_result = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread thread([&] { second_result = second.run(nginx.url("/f.bin"), out.path() / "2", 3); });
  const std::int32_t first_result = first.run(nginx.url("/f.bin"), out.path() / "1", 3);
  thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_qnSetSharedSpeedLimit(0);
  EXPECT_EQ(first_result, 1);
  EXPECT_EQ(second_result, 1);
  EXPECT_TRUE(join_parts(out.path() / "1", 3) == body);
  EXPECT_TRUE(join_parts(out.path() / "2", 3) == body);
  // 1200 KiB at 400 KiB/s for both: 3 s; the bucket lets a tenth of a second through at once.
  EXPECT_GE(seconds, 2.5);
}

TEST(Port, NonZeroPortReplacesTheUrlsOwn) {
  TestServer server;
  server.serve("/f", random_bytes(4000, 10));
  TempDir out;
  Recorder rec;
  const RefusingPort refusing;
  const std::string url = refusing.url("/f");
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
  EXPECT_EQ(rec.messages.size(), 1u) << "retry messages only for statuses that say later";
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  // A refused HEAD is followed by a GET of the first byte, which also fails.
  for (const auto &range : get_ranges(server))
    EXPECT_EQ(range, "bytes=0-0");
}

INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeFailures,
    testing::Values(
        ProbeCase{"NotFound", error_status(404), QN_ERR_PROBE_STATUS, "HTTP status 404"},

        ProbeCase{"RedirectToFtp", redirect_to("ftp://127.0.0.1/f"), QN_ERR_PROTOCOL,
                  "redirected to ftp://127.0.0.1/f"},
        ProbeCase{"TooManyRedirects", redirect_to("/loop0"), QN_ERR_PROBE_FAILED, "redirect"}),
    [](const auto &info) { return std::string(info.param.name); });

// The HEAD is retried as the server asks; when it never recovers, the GET of the first byte gets
// its one try before the call ends with the GET's reason.
TEST(ProbeFailures, AServerErrorIsRetriedThenEndsTheCallWithTheGetsStatus) {
  TestServer server;
  server.serve("/f", "<html>busy</html>", error_status(500));
  TempDir out;
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), out.path() / "f", 3), -1);
  EXPECT_EQ(rec.codes(), std::vector<std::int32_t>{QN_ERR_PROBE_STATUS});
  EXPECT_NE(rec.errors[0].text.find("HTTP status 500"), std::string::npos) << rec.errors[0].text;
  std::vector<std::string> retries(rec.messages.begin() + 1, rec.messages.end());
  ASSERT_EQ(retries.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const std::string tail = "(try " + std::to_string(i + 2) + " of 5)";
    EXPECT_EQ(retries[i].rfind("Size probe: HTTP status 500; retrying in ", 0), 0u) << retries[i];
    EXPECT_EQ(retries[i].substr(retries[i].size() - tail.size()), tail) << retries[i];
  }
  EXPECT_EQ(get_ranges(server), std::vector<std::string>{"bytes=0-0"});
  int heads = 0;
  for (const auto &r : server.requests())
    heads += r.method == "HEAD";
  EXPECT_EQ(heads, 5);
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(ProbeFailures, RefusedConnectionIsReportedWithItsReason) {
  TempDir out;
  Recorder rec;
  const RefusingPort refusing;
  const std::string url = refusing.url("/f");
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

// A reply that goes wrong for the GETs, the one error it must end with, and which segments must
// still arrive whole. A failure for good stops every transfer, so the others may hold only part
// of their range; no part file ever holds a wrong byte.
struct SegmentCase {
  const char *name;
  Reply reply;
  int n;
  std::int32_t code;        // 0: the download succeeds
  int segment;              // the segment the error names; -1: any
  std::vector<int> whole;   // segments that must arrive whole
  const char *text_part;
};

Reply with(void (*set)(Reply &)) {
  Reply r;
  set(r);
  return r;
}

class SegmentChecks : public testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentChecks, EndWithOneErrorAndKeepWrongBytesOut) {
  const SegmentCase &c = GetParam();
  TestServer server;
  const std::string body = random_bytes(1000, 12);
  server.serve("/f", body, c.reply);
  TempDir out;
  const auto dest = out.path() / "f";
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), dest, c.n), 1);
  if (c.code == 0) {
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
    EXPECT_EQ(rec.messages.back(), normal_messages().back());
  } else {
    ASSERT_EQ(rec.codes(), std::vector<std::int32_t>{c.code});
    EXPECT_NE(rec.errors[0].text.find(c.text_part), std::string::npos) << rec.errors[0].text;
    const std::string named =
        c.segment < 0 ? " of " : "Segment " + std::to_string(c.segment) + " of ";
    EXPECT_NE(rec.errors[0].text.find(named + server.url("/f")), std::string::npos)
        << rec.errors[0].text;
    EXPECT_EQ(rec.errors[0].text.rfind("Segment ", 0), 0u) << rec.errors[0].text;
    EXPECT_NE(rec.messages.back(), normal_messages().back()) << "no success after an error";
  }
  std::size_t offset = 0;
  const std::size_t q = 1000 / c.n, r = 1000 % c.n;
  for (int i = 0; i < c.n; ++i) {
    const std::size_t bytes = c.n == 1 ? 1000 : i == 0 ? q + 1 : i == c.n - 1 ? q + r - 1 : q;
    // A call that ends before any byte arrived leaves no part files.
    const std::string part =
        std::filesystem::exists(part_path(dest, i)) ? read_file(part_path(dest, i)) : "";
    if (c.code == 0 || std::find(c.whole.begin(), c.whole.end(), i) != c.whole.end())
      EXPECT_TRUE(part == body.substr(offset, bytes)) << "segment " << i;
    else
      EXPECT_TRUE(part.size() <= bytes && part == body.substr(offset, part.size()))
          << "segment " << i;
    offset += bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, SegmentChecks,
    testing::Values(SegmentCase{"WrongContentRange",
                                with([](Reply &r) { r.content_range = "bytes 0-99/1000"; }), 2,
                                QN_ERR_CONTENT_RANGE, -1, {}, "bytes 0-99/1000"},
                    SegmentCase{"WrongTotal",
                                with([](Reply &r) {
                                  r.content_range = "bytes 334-666/2000";
                                  r.only_from = 334;
                                }),
                                3, QN_ERR_CONTENT_RANGE, 1, {}, "bytes 334-666/1000"},
                    SegmentCase{"NotFoundPage", with([](Reply &r) { r.status = 404; }), 2,
                                QN_ERR_HTTP_STATUS, -1, {}, "HTTP status 404"},
                    // "Later" for good: the segment's tries run out, the others finish.
                    SegmentCase{"OneSegmentUnavailable",
                                with([](Reply &r) {
                                  r.status = 503;
                                  r.only_from = 334;
                                }),
                                3, QN_ERR_HTTP_STATUS, 1, {0, 2}, "HTTP status 503"},
                    // Each try brings 100 more bytes: 499 need five tries, 501 would need six.
                    SegmentCase{"CutShortWithoutLength",
                                with([](Reply &r) {
                                  r.send_length = false;
                                  r.close_after = 100;
                                }),
                                2, QN_ERR_LENGTH, 0, {1}, "received 100 bytes"},
                    // Only the first request of the range is cut: the retry from byte 100 heals it.
                    SegmentCase{"CutShortOnce",
                                with([](Reply &r) {
                                  r.close_after = 100;
                                  r.only_from = 0;
                                }),
                                2, 0, 0, {}, ""},
                    SegmentCase{"ConnectionClosedAtOnce",
                                with([](Reply &r) {
                                  r.close_after = 0;
                                  r.only_from = 667;
                                }),
                                3, QN_ERR_TRANSFER, 2, {0, 1}, "failed"},
                    SegmentCase{"LongerThanItsRange",
                                with([](Reply &r) {
                                  r.overlong = 200;
                                  r.send_length = false;
                                }),
                                2, QN_ERR_LENGTH, -1, {}, "sent more than"}),
    [](const auto &info) { return std::string(info.param.name); });

// A server that ignores ranges answers every segment with the whole file: that is no error but
// the one-connection way, the whole body into part 0.
TEST(SegmentChecks, IgnoredRangesFallBackToOneConnection) {
  TestServer server;
  const std::string body = random_bytes(100000, 14);
  Reply reply;
  reply.honour_range = false;
  server.serve("/f", body, reply);
  TempDir out;
  const auto dest = out.path() / "f";
  Recorder rec;
  EXPECT_EQ(rec.run(server.url("/f"), dest, 3), 1);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  EXPECT_EQ(rec.messages.back(), normal_messages().back());
  bool why = false;
  for (const auto &m : rec.messages)
    why = why || m == "The server does not support byte ranges: the file comes over one connection";
  EXPECT_TRUE(why);
  EXPECT_TRUE(read_file(part_path(dest, 0)) == body);
  EXPECT_EQ(read_file(part_path(dest, 1)), "");
  EXPECT_EQ(read_file(part_path(dest, 2)), "");
  EXPECT_EQ(server.requests().back().range, "");
}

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
