// Runs that meet the same download: two at once, a later one that spells the path otherwise or
// asks for another URL, and a file of the state's name that is the user's.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "Files.h"
#include "TempDir.h"
#include "TesselGetRun.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

const std::string kBody = random_bytes(1'000'003, 21);

std::uint64_t bytes_sent(const TestServer &server) {
  std::uint64_t sum = 0;
  for (const auto &r : server.requests())
    if (r.method == "GET")
      sum += r.body_bytes;
  return sum;
}

// The requests that begin a download: its first GET, from byte 0, or a HEAD.
int first_requests(const TestServer &server) {
  int n = 0;
  for (const auto &r : server.requests())
    n += r.method == "HEAD" || (r.method == "GET" && r.range.rfind("bytes=0-", 0) == 0);
  return n;
}

// About 1.7 s over three connections: long enough for a second run to meet the first.
Reply slow_file() {
  Reply r;
  r.pace = 200'000;
  r.etag = "\"v1\"";
  return r;
}

bool wait_for_bytes(const TestServer &server, std::uint64_t at_least) {
  for (int i = 0; i < 2000; ++i) {
    if (bytes_sent(server) >= at_least)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Stops `args` with Ctrl-C once the server has sent some of the file; what arrived is kept.
void stopped_half_way(TestServer &server, const fs::path &cwd,
                      const std::vector<std::string> &args) {
  StartedProgram program(cwd, args);
  ASSERT_TRUE(wait_for_bytes(server, 300'000));
  ::kill(program.pid(), SIGINT);
  const ProgramRun stopped = program.finish();
  ASSERT_EQ(stopped.status, 128 + SIGINT) << stopped.err;
  ASSERT_TRUE(contains(stopped.err, "the same command continues the download")) << stopped.err;
}

}  // namespace

// Two runs for the same file, started together or the second once the first is under way: one
// saves the file byte-exact, the other says who holds it, exits with status 10 and asks the
// server nothing; nothing is fetched twice and no file of either is left behind.
TEST(TesselGetSameFile, ASecondRunLeavesTheFirstAlone) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "started together" : "the second once the first is under way");
    TestServer server;
    server.serve("/file.bin", kBody, slow_file());
    TempDir cwd;
    const std::vector<std::string> command{"-n", "3", server.url("/file.bin")};

    StartedProgram first(cwd.path(), command);
    if (!together) {
      ASSERT_TRUE(wait_for_bytes(server, 100'000));
    }
    StartedProgram second(cwd.path(), command);
    const pid_t pids[2] = {first.pid(), second.pid()};
    const ProgramRun runs[2] = {first.finish(), second.finish()};

    const int winner = runs[0].status == 0 ? 0 : 1;
    const ProgramRun &saved = runs[winner], &refused = runs[1 - winner];
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(refused.status, 10) << refused.err;
    EXPECT_TRUE(contains(refused.err, "tessel-get: Another process (pid " +
                                          std::to_string(pids[winner]) +
                                          ") is already downloading to file.bin.tessel; it is "
                                          "left alone\n"))
        << refused.err;
    EXPECT_FALSE(contains(refused.err, "kept")) << refused.err;
    EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
    EXPECT_EQ(first_requests(server), 1) << "the refused run asked the server";
    EXPECT_LT(bytes_sent(server), kBody.size() + kBody.size() / 10);
  }
}

// A file of the state's name that this program did not write is the user's: refused like any
// other file in the way, and left as it was.
TEST(TesselGetSameFile, AStateFileThatIsNotOursIsLeftAlone) {
  TestServer server;
  server.serve("/file.bin", kBody);
  TempDir cwd;
  const fs::path notes = cwd.path() / "file.bin.tessel-state";
  write_file(notes, "my notes\n");

  const ProgramRun r = run_tessel_get(cwd.path(), {server.url("/file.bin")});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "tessel-get: The file file.bin.tessel-state already exists and is not part "
                       "of this download"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "kept")) << r.err;
  EXPECT_EQ(read_file(notes), "my notes\n");
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin.tessel-state"});
  EXPECT_TRUE(server.requests().empty());
}

// A stopped download is continued however the next command spells its path, and the summary
// gives this run's bytes and speed, and what was already there.
TEST(TesselGetSameFile, ResumesHoweverThePathIsSpelled) {
  for (const std::string &second : {std::string("./file.bin"), std::string("$PWD")}) {
    SCOPED_TRACE(second);
    TestServer server;
    server.serve("/file.bin", kBody, slow_file());
    TempDir cwd;
    const std::string url = server.url("/file.bin");
    stopped_half_way(server, cwd.path(), {"-n", "3", "-o", "file.bin", url});

    server.clear_requests();
    Reply fast = slow_file();
    fast.pace = 0;
    server.serve("/file.bin", kBody, fast);
    const std::string spelled = second == "$PWD" ? (cwd.path() / "file.bin").string() : second;
    const ProgramRun resumed = run_tessel_get(cwd.path(), {"-n", "3", "-o", spelled, url});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
    EXPECT_LT(bytes_sent(server), kBody.size() - 250'000);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        resumed.err, m,
        std::regex("saved '[^']*file\\.bin' \\(976\\.6 KiB\\): ([0-9.]+) KiB in [0-9.]+ s, "
                   "[0-9.]+ [KM]iB/s \\(([0-9.]+) KiB were already here\\)")))
        << resumed.err;
    const double fetched = std::stod(m[1]), already = std::stod(m[2]);
    EXPECT_GT(already, 250.0);
    EXPECT_NEAR(fetched + already, 976.6, 0.15);
    EXPECT_NEAR(fetched * 1024, static_cast<double>(bytes_sent(server)), 64 * 1024.0);
  }
}

// A state refused for a real difference (another URL) is not the same command's to continue:
// the refusal leaves both files and does not promise that running it again helps.
TEST(TesselGetSameFile, AStateOfAnotherUrlIsNotOffered) {
  TestServer server;
  server.serve("/file.bin", kBody, slow_file());
  server.serve("/other.bin", kBody);
  TempDir cwd;
  stopped_half_way(server, cwd.path(), {"-n", "3", "-o", "file.bin", server.url("/file.bin")});
  const std::string state = read_file(cwd.path() / "file.bin.tessel-state");
  const std::string work = read_file(cwd.path() / "file.bin.tessel");

  const ProgramRun other =
      run_tessel_get(cwd.path(), {"-n", "3", "-o", "file.bin", server.url("/other.bin")});
  EXPECT_EQ(other.status, 3) << other.err;
  EXPECT_TRUE(contains(other.err, "is not used: it is for another URL")) << other.err;
  EXPECT_FALSE(contains(other.err, "continues")) << other.err;
  EXPECT_TRUE(read_file(cwd.path() / "file.bin.tessel-state") == state);
  EXPECT_TRUE(read_file(cwd.path() / "file.bin.tessel") == work);
}
