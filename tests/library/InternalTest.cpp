// The range planner on its own, and stalls with limits shortened to a second.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "NginxServer.h"
#include "Recorder.h"
#include "TempDir.h"
#include "TestServer.h"
#include "download/plan.h"
#include "internal.h"
#include "qnengine.h"
#include "session/pool.h"

using namespace tessel::test;

namespace {

TEST(RangePlanner, RangesMeetWithoutGapAndCoverTheFileForAnySize) {
  for (std::int64_t size :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, std::int64_t{29}, std::int64_t{30},
        std::int64_t{31}, std::int64_t{1000}, std::int64_t{2147483647}, std::int64_t{2147483648},
        std::int64_t{4294967296} + 7, std::int64_t{1} << 40}) {
    for (std::int32_t n = 1; n <= MAX_SEGMENTS; ++n) {
      qn::ByteRange ranges[MAX_SEGMENTS];
      qn::compute_ranges(size, n, ranges);
      std::int64_t next = 0, total = 0;
      for (std::int32_t i = 0; i < n; ++i) {
        const std::int64_t bytes = qn::range_bytes(ranges[i], size);
        ASSERT_GE(bytes, 0);
        if (bytes > 0) {
          ASSERT_EQ(ranges[i].first, next) << "size " << size << " n " << n << " segment " << i;
          next = ranges[i].first + bytes;
        }
        total += bytes;
      }
      ASSERT_EQ(total, size) << "size " << size << " n " << n;
      ASSERT_EQ(ranges[n - 1].last, size) << "the last range ends at the size itself";
    }
  }
}

TEST(RangePlanner, LargeSizesKeepTheirHighBits) {
  qn::ByteRange ranges[3];
  qn::compute_ranges(6442450944 + 2, 3, ranges);  // 6 GiB + 2
  EXPECT_EQ(ranges[0].first, 0);
  EXPECT_EQ(ranges[0].last, 2147483648);
  EXPECT_EQ(ranges[1].first, 2147483649);
  EXPECT_EQ(ranges[1].last, 4294967296);
  EXPECT_EQ(ranges[2].first, 4294967297);
  EXPECT_EQ(ranges[2].last, 6442450946);
}

// A server's limit on connections as its refusals teach it: what the server answered at once
// lately, not the connections a refusal was seen with, which count one the server has not seen
// us close (a busy server notices a close late) or one it has not answered yet. Once it has
// answered fewer for a while, the refusal's own count holds.
TEST(HostLimit, ARefusalIsMeasuredByWhatTheServerAnsweredAtOnce) {
  using namespace std::chrono_literals;
  constexpr std::size_t budget = 16;
  qn::Host host;
  const qn::Clock_time t0{};
  bool announce = false, stale = false;
  host.round_served = 3;
  host.served(t0);
  host.round_served = 2;
  host.served(t0 + 100ms);
  EXPECT_TRUE(host.refused(2, budget, t0 + 200ms, announce, stale));
  EXPECT_TRUE(stale);
  EXPECT_TRUE(announce);
  EXPECT_EQ(host.capacity(budget), 3u);
  EXPECT_TRUE(host.refused(5, budget, t0 + 300ms, announce, stale));
  EXPECT_FALSE(stale);
  EXPECT_FALSE(announce) << "told once";
  EXPECT_EQ(host.capacity(budget), 3u);
  host.round_served = 0;
  host.served(t0 + 6s);  // two at most since the three, none now
  EXPECT_TRUE(host.refused(2, budget, t0 + 6s, announce, stale));
  EXPECT_FALSE(stale);
  EXPECT_TRUE(announce);
  EXPECT_EQ(host.capacity(budget), 2u);
  EXPECT_FALSE(host.refused(3, budget, t0 + 6s, announce, stale)) << "beyond the limit: no sign";
}

class Stalls : public testing::Test {
 protected:
  void SetUp() override { qn::set_stall_limits({500, 1000}); }
  void TearDown() override { qn::set_stall_limits(qn::default_stall_limits()); }
};

TEST_F(Stalls, SilentSegmentFailsInsteadOfHanging) {
  TestServer server;
  const std::string body = random_bytes(3000, 31);
  Reply reply;
  // Silent from the first body byte: libcurl averages speed over a few seconds, so bytes sent
  // before the stall would only delay the verdict.
  reply.stall = std::chrono::seconds(30);
  reply.stall_after = 0;
  reply.only_from = 1001;
  server.serve("/f", body, reply);
  TempDir out;
  Recorder rec;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rec.run(server.url("/f"), out.path() / "f", 3), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, QN_ERR_TRANSFER);
  EXPECT_NE(rec.errors[0].text.find("Segment 1 of"), std::string::npos) << rec.errors[0].text;
  EXPECT_EQ(read_file(part_path(out.path() / "f", 0)), body.substr(0, 1001));
  EXPECT_EQ(read_file(part_path(out.path() / "f", 1)), "");
  EXPECT_EQ(read_file(part_path(out.path() / "f", 2)), body.substr(2001));
}

TEST_F(Stalls, SilentProbeEndsTheCall) {
  TestServer server;
  Reply reply;
  reply.stall = std::chrono::seconds(30);
  reply.misbehave_on_head = true;
  server.serve("/f", "0123456789", reply);
  TempDir out;
  Recorder rec;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rec.run(server.url("/f"), out.path() / "f", 3), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(rec.codes(), std::vector<std::int32_t>{QN_ERR_PROBE_FAILED});
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

// A listener whose queue is full drops further SYNs: the connect neither succeeds nor fails.
TEST_F(Stalls, HostThatNeverAcceptsTimesOutTheProbe) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  TempDir out;
  Recorder rec;
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/f";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rec.run(url, out.path() / "f", 2), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(filler);
  ::close(listener);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code, QN_ERR_PROBE_FAILED);
  std::string text = rec.errors[0].text;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(text.find("timeout"), std::string::npos) << rec.errors[0].text;
}

class Https : public testing::Test {
 protected:
  void TearDown() override { qn::set_tls_ca_file({}); }
};

// nginx offers HTTP/2 here. libcurl would take it and carry the segments over one connection.
TEST_F(Https, EverySegmentGetsAConnectionOfItsOwn) {
  TempDir root, out;
  const std::string body = random_bytes(200000, 41);
  write_file(root.path() / "f.bin", body);
  // Each segment takes about a second, so that all of them are in flight together: a segment
  // that ended before the next one started would rightly hand its connection on.
  NginxServer nginx(root.path(), "limit_rate 20k;", true);
  qn::set_tls_ca_file(nginx.certificate().string());
  Recorder rec;
  const auto dest = out.path() / "f.bin";
  ASSERT_EQ(rec.run(nginx.url("/f.bin"), dest, 5), 1);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  EXPECT_TRUE(join_parts(dest, 5) == body);
  std::istringstream log(nginx.access_log());
  std::string connection, protocol, method, range, status;
  std::set<std::string> connections;
  int gets = 0;
  while (log >> connection >> protocol >> method >> range >> status) {
    EXPECT_EQ(protocol, "HTTP/1.1") << method << " " << range;
    if (method == "GET") {
      ++gets;
      connections.insert(connection);
    }
  }
  EXPECT_EQ(gets, 5);
  EXPECT_EQ(connections.size(), 5u);
}

}  // namespace
