// The request options of tessel-get against real servers on loopback: HTTPS with its
// certificate checks, credentials from ~/.netrc, the connect time-out and the rate limit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Files.h"
#include "NginxServer.h"
#include "TempDir.h"
#include "TesselGetRun.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

const std::string kBody = random_bytes(1'000'003, 13);

// A port that accepts no connection in time: a listener that never accepts, whose queue is
// already full, so the kernel drops every further SYN and a client waits out its time-out.
class SilentPort {
 public:
  SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &size) != 0)
      throw std::runtime_error("silent port");
    port_ = ntohs(addr.sin_port);
    // A backlog of 0 still queues one connection; a few more make sure the queue is full.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      [[maybe_unused]] int r = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    // Until a filler's handshake is done the queue may still have room for the client.
    pollfd first{fillers_.front(), POLLOUT, 0};
    if (::poll(&first, 1, 5000) != 1)
      throw std::runtime_error("silent port: the queue did not fill");
  }
  ~SilentPort() {
    for (int fd : fillers_)
      ::close(fd);
    ::close(listener_);
  }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace

// Each HTTPS case: whether the self-signed certificate is trusted, and the status then.
TEST(TesselGetRequests, HttpsChecksTheCertificateUnlessToldOtherwise) {
  TempDir www;
  write_file(www.path() / "file.bin", kBody);
  NginxServer nginx(www.path(), "", true);
  const std::string url = nginx.url("/file.bin");
  ASSERT_TRUE(starts_with(url, "https://")) << url;
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 4},
      {{"--ca-certificate", nginx.certificate().string()}, 0},
      {{"--ca-certificate=" + nginx.certificate().string()}, 0},
      {{"-k"}, 0},
      {{"--insecure"}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no option" : c.args[0]);
    TempDir cwd;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-n", "3", "--tries", "1", url});
    const ProgramRun r = run_tessel_get(cwd.path(), args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
      EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
    } else {
      EXPECT_TRUE(file_names(cwd.path()).empty());
      EXPECT_TRUE(contains(r.err, "certificate")) << r.err;
    }
  }
  // Every connection went over HTTP/1.1 (a segment per connection), none over HTTP/2.
  EXPECT_FALSE(contains(nginx.access_log(), "HTTP/2")) << nginx.access_log();
}

TEST(TesselGetRequests, NetrcGivesTheCredentialsOnlyWhenAsked) {
  TempDir www, conf, home;
  write_file(www.path() / "file.bin", kBody);
  write_file(conf.path() / "users", "alice:{PLAIN}s3cr@t\n");
  NginxServer nginx(www.path(), "auth_basic \"files\"; auth_basic_user_file " +
                                    (conf.path() / "users").string() + ";");
  write_file(home.path() / ".netrc", "machine 127.0.0.1 login alice password s3cr@t\n");
  ::chmod((home.path() / ".netrc").c_str(), 0600);
  RunSetup at_home;
  at_home.env = {"HOME=" + home.path().string()};

  TempDir cwd;
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "3", nginx.url("/file.bin")}, at_home);
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_TRUE(file_names(cwd.path()).empty());
  r = run_tessel_get(cwd.path(), {"--netrc", "-n", "3", nginx.url("/file.bin")}, at_home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
  EXPECT_FALSE(contains(r.err, "s3cr@t")) << r.err;
}

// The time-out reaches the connection: it fails after about the time given, not the default
// half-minute.
TEST(TesselGetRequests, ConnectTimeoutEndsAConnectionThatNeverCompletes) {
  const SilentPort silent;
  TempDir cwd;
  const ProgramRun r = run_tessel_get(
      cwd.path(), {"--connect-timeout", "0.5", "--tries", "1", silent.url("/file.bin")});
  EXPECT_EQ(r.status, 4) << r.err;
  std::smatch m;
  // libcurl words it as "Connection timeout after N ms" or "... after N ms: Timeout was
  // reached", depending on where the time ran out.
  ASSERT_TRUE(std::regex_search(
      r.err, m,
      std::regex("[Tt]imeout.* after ([0-9]+) ms|after ([0-9]+) ms: Timeout was reached")))
      << r.err;
  const int ms = std::stoi(m[1].matched ? m[1].str() : m[2].str());
  EXPECT_GE(ms, 500);
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(file_names(cwd.path()).empty());
}

// The limit holds for the download as a whole, however many connections share it. Only a
// lower bound on the time is checked: a busy machine can make a download slower, never faster.
TEST(TesselGetRequests, LimitRateHoldsForTheWholeDownload) {
  TempDir www;
  write_file(www.path() / "file.bin", kBody);
  NginxServer nginx(www.path());
  for (const char *connections : {"1", "4"}) {
    SCOPED_TRACE(std::string(connections) + " connections");
    TempDir cwd;
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun r = run_tessel_get(
        cwd.path(), {"-q", "-n", connections, "--limit-rate", "320K", nginx.url("/file.bin")});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
    // 976.6 KiB at 320 KiB/s is about 3 s; libcurl lets the first moments run ahead.
    EXPECT_GE(seconds, 2.0);
  }
}
