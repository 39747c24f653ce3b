// tessel-get against real servers other than nginx, each with ways of its own: npm's http-server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Files.h"
#include "NginxServer.h"
#include "TempDir.h"
#include "TesselGetRun.h"

using namespace tessel::test;

namespace {

// npm's http-server on 127.0.0.1 serving root, stopped by its PID when the object goes.
class NodeHttpServer {
 public:
  explicit NodeHttpServer(const std::filesystem::path &root) {
    // Another process may take the port between our look and the server's bind: a new one then.
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
      port_ = free_loopback_port();
      const std::string port = std::to_string(port_), dir = root.string();
      const pid_t pid = ::fork();
      if (pid == 0) {
        const char *argv[] = {NODE_BINARY, HTTP_SERVER_JS, dir.c_str(), "-a", "127.0.0.1",
                              "-p",        port.c_str(),   "-s",        "-c-1", nullptr};
        ::execv(NODE_BINARY, const_cast<char **>(argv));
        ::_exit(127);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      int status = 0;
      while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (loopback_accepts(port_)) {
          pid_ = pid;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  }
  ~NodeHttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// It answers every range of an empty file with 416, no Content-Range and no body: the file is
// asked for again without a range, and saved. A file with bytes comes byte-exact.
TEST(TesselGetServers, NpmHttpServerGivesEveryFileEmptyOrNot) {
  if (!std::filesystem::exists(HTTP_SERVER_JS))
    GTEST_SKIP() << "npm could not install http-server into the build tree";
  TempDir www;
  const std::string bytes = random_bytes(3 << 20, 31);
  write_file(www.path() / "empty.bin", "");
  write_file(www.path() / "full.bin", bytes);
  NodeHttpServer server(www.path());
  ASSERT_TRUE(server.running()) << "http-server did not start";
  for (const char *name : {"empty.bin", "full.bin"}) {
    SCOPED_TRACE(name);
    TempDir cwd;
    const ProgramRun r = run_tessel_get(cwd.path(), {"-q", "-n", "4", server.url(std::string("/") + name)});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(std::filesystem::exists(cwd.path() / name));
    EXPECT_TRUE(read_file(cwd.path() / name) == (name[0] == 'e' ? std::string() : bytes));
  }
}

}  // namespace
