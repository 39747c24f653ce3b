// tessel-get as its users run it: a child process against loopback servers, judged by its exit
// status, its standard error and the files it leaves.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "NginxServer.h"
#include "RefusingPort.h"
#include "TempDir.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

struct ProgramRun {
  int status = -1;
  std::string out, err;

  std::vector<std::string> err_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
};

// Starts tessel-get in cwd with these arguments; its standard input is /dev/null, its outputs
// are pipes (not terminals). With nobodyReadsErrors its standard error is a pipe whose reading
// end is already closed.
pid_t start_tessel_get(const fs::path &cwd, const std::vector<std::string> &args, int out[2],
                       int err[2], bool nobodyReadsErrors = false) {
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (nobodyReadsErrors) {
    ::close(err[0]);
    err[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    std::vector<char *> argv{const_cast<char *>(TESSEL_GET)};
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TESSEL_GET, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return pid;
}

// Collects the outputs of a started tessel-get until it ends.
ProgramRun finish_tessel_get(pid_t pid, int out[2], int err[2]) {
  ProgramRun r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ProgramRun run_tessel_get(const fs::path &cwd, const std::vector<std::string> &args) {
  int out[2], err[2];
  pid_t pid = start_tessel_get(cwd, args, out, err);
  return finish_tessel_get(pid, out, err);
}

// Not a multiple of any segment count, so that the last segment's rest is exercised.
const std::string kBody = random_bytes(1'000'003, 7);

}  // namespace

TEST(TesselGet, DownloadsByteExactUnderTheUrlsFileName) {
  TempDir www;
  write_file(www.path() / "file.bin", kBody);
  NginxServer nginx(www.path());
  TestServer server;
  server.serve("/dir/file.bin", kBody);

  const struct {
    std::string url;
    int connections;
  } cases[] = {
      {server.url("/dir/file.bin"), 1},
      {server.url("/dir/file.bin"), 30},
      {nginx.url("/file.bin"), 1},
      {nginx.url("/file.bin"), 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url + " with " + std::to_string(c.connections));
    TempDir cwd;
    ProgramRun r = run_tessel_get(cwd.path(), {"-n", std::to_string(c.connections), c.url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
    EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
    // Not a terminal: no progress line, only the summary.
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_EQ(r.err_lines()[0].rfind("tessel-get: saved 'file.bin' (976.6 KiB) in ", 0), 0u);
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
  }
  // One HEAD, then one ranged GET per connection, each range asked for once.
  std::set<std::string> ranges;
  int heads = 0;
  for (const auto &req : server.requests()) {
    if (req.method == "HEAD")
      ++heads;
    if (req.method == "GET") {
      EXPECT_TRUE(ranges.insert(req.range).second) << req.range;
    }
  }
  EXPECT_EQ(heads, 2);
  EXPECT_EQ(ranges.size(), 31u);
}

// A download slow enough for the join to copy ahead while the transfers still write: the joined
// file is exact all the same.
TEST(TesselGet, CopyingAheadDuringTheDownloadGivesTheExactFile) {
  const std::string body = random_bytes((6 << 20) + 5, 11);
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 2 << 20;
  server.serve("/file.bin", body, slow);
  TempDir cwd;
  int out[2], err[2];
  pid_t pid = start_tessel_get(cwd.path(), {"-n", "3", server.url("/file.bin")}, out, err);
  // The temporary file holds copied bytes while the part files are still short of the file.
  bool seen_ahead = false;
  for (int i = 0; i < 2000 && !seen_ahead && !fs::exists(cwd.path() / "file.bin"); ++i) {
    std::error_code ec;
    std::uintmax_t temporary = 0, parts = 0;
    int part_files = 0;
    for (const auto &e : fs::directory_iterator(cwd.path(), ec)) {
      const std::string name = e.path().filename();
      const std::uintmax_t size = e.file_size(ec);
      if (ec)
        continue;
      if (name.rfind(".file.bin.tessel-", 0) == 0) {
        temporary = size;
      } else if (name.rfind("file.bin", 0) == 0) {
        parts += size;
        ++part_files;
      }
    }
    // All three still there: the join at the end has not begun (it moves part 0 away first).
    seen_ahead = temporary >= (1u << 20) && part_files == 3 && parts < body.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProgramRun r = finish_tessel_get(pid, out, err);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(seen_ahead);
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == body);
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
}

TEST(TesselGet, QuietReplacesAnExistingOutputAndSaysNothing) {
  TestServer server;
  server.serve("/f", kBody);
  TempDir cwd;
  write_file(cwd.path() / "out.bin", "an older file");
  ProgramRun r = run_tessel_get(cwd.path(),
                                {"-q", "--output=out.bin", "--connections", "4", server.url("/f")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(read_file(cwd.path() / "out.bin") == kBody);
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"out.bin"});
}

TEST(TesselGet, RefusesAWrongCommandLineBeforeAnyRequest) {
  TestServer server;
  server.serve("/f", kBody);
  const std::string url = server.url("/f");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-n", "0", url}, "the number of connections must be a whole number from 1 to 30, not '0'"},
      {{"-n", "31", url},
       "the number of connections must be a whole number from 1 to 30, not '31'"},
      {{"--connections=five", url},
       "the number of connections must be a whole number from 1 to 30, not 'five'"},
      {{"-o", "", url}, "the output file name is empty"},
      {{server.url("/dir/")},
       "the URL '" + server.url("/dir/") +
           "' ends in \"/\" and names no file: say where to save it with -o FILE"},
      {{}, "no URL given"},
      {{url, url}, "one URL at a time, not 2"},
      {{"--speed", url}, "unknown option '--speed'"},
      {{"-x", url}, "unknown option '-x'"},
      {{"--quiet=1", url}, "option '--quiet' takes no value"},
      {{"--version=2"}, "option '--version' takes no value"},
      {{url, "-n"}, "option '-n' needs a value"},
  };
  for (const auto &c : cases) {
    TempDir cwd;
    ProgramRun r = run_tessel_get(cwd.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tessel-get: " + c.message + " (see tessel-get --help)\n");
    EXPECT_TRUE(file_names(cwd.path()).empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

// Each failure: its status, one line, no part file left, and an existing file as it was.
TEST(TesselGet, FailedDownloadsExitNonZeroWithOneLineAndLeaveNoParts) {
  TestServer server;
  server.serve("/wrong-range", kBody, [] {
    Reply r;
    r.content_range = "bytes 0-99/100";
    return r;
  }());
  server.serve("/gone", "not here", [] {
    Reply r;
    r.status = 404;
    return r;
  }());
  const RefusingPort refusing;
  const struct {
    std::string url;
    int status;
  } cases[] = {
      {server.url("/missing"), 8},
      {server.url("/gone"), 8},
      {server.url("/wrong-range"), 8},
      {refusing.url("/f"), 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    TempDir cwd;
    write_file(cwd.path() / "keep.bin", "an older file");
    ProgramRun r = run_tessel_get(cwd.path(), {"-o", "keep.bin", c.url});
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_EQ(r.err_lines()[0].rfind("tessel-get: ", 0), 0u) << r.err;
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"keep.bin"});
    EXPECT_EQ(read_file(cwd.path() / "keep.bin"), "an older file");
  }
}

// `tessel-get URL 2>&1 | head -c 0`: the error line meets a closed pipe, and the part files
// must still go.
TEST(TesselGet, FailureWithNoOneReadingItsErrorsStillRemovesTheParts) {
  TestServer server;
  Reply wrong;
  wrong.content_range = "bytes 0-99/100";
  server.serve("/wrong-range", kBody, wrong);
  TempDir cwd;
  int out[2], err[2];
  pid_t pid = start_tessel_get(cwd.path(), {"-n", "3", server.url("/wrong-range")}, out, err, true);
  ProgramRun r = finish_tessel_get(pid, out, err);
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(file_names(cwd.path()).empty());
}

TEST(TesselGet, OutputThatCannotBeCreatedFailsBeforeAnyRequest) {
  TestServer server;
  server.serve("/f", kBody);
  TempDir cwd;
  ProgramRun r = run_tessel_get(cwd.path(), {"-o", "no-such-folder/f", server.url("/f")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "tessel-get: Cannot create file \"" +
                       (cwd.path() / "no-such-folder/f").string() +
                       "\". No such file or directory\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(file_names(cwd.path()).empty());
}

TEST(TesselGet, InterruptedDownloadRemovesItsParts) {
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 20'000;
  server.serve("/slow.bin", kBody, slow);
  TempDir cwd;
  int out[2], err[2];
  pid_t pid = start_tessel_get(cwd.path(), {"-n", "3", server.url("/slow.bin")}, out, err);
  // Wait until the transfers have begun and written something.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::exists(cwd.path() / "slow.bin2") && fs::file_size(cwd.path() / "slow.bin2") > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(cwd.path() / "slow.bin2")) {
    ::kill(pid, SIGKILL);
    FAIL() << "no part file appeared; tessel-get said: " << finish_tessel_get(pid, out, err).err;
  }
  ::kill(pid, SIGINT);
  ProgramRun r = finish_tessel_get(pid, out, err);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(file_names(cwd.path()).empty());
}

TEST(TesselGet, HelpAndVersion) {
  TempDir cwd;
  ProgramRun help = run_tessel_get(cwd.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: tessel-get [options] URL\n", 0), 0u);
  for (const char *option :
       {"-n, --connections N", "-o, --output FILE", "-q, --quiet", "-h, --help", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(run_tessel_get(cwd.path(), {"-h", "--bogus"}).out, help.out);

  ProgramRun version = run_tessel_get(cwd.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("tessel-get ", 0), 0u);
}
