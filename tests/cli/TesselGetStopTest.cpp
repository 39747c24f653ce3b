// Stopping tessel-get (Ctrl-C, SIGTERM) keeps what arrived for the same command to continue;
// --no-continue starts over.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

const std::string kBody = random_bytes(1'000'003, 11);

// Body bytes the server sent to GETs since its record was last cleared.
std::uint64_t bytes_sent(const TestServer &server) {
  std::uint64_t sum = 0;
  for (const auto &r : server.requests())
    if (r.method == "GET")
      sum += r.body_bytes;
  return sum;
}

// A file that comes slowly enough to be stopped half-way, with the validators that make a
// later run trust what it kept.
Reply slow_file() {
  Reply r;
  r.pace = 40'000;  // per connection: three of them take about 8 s for the whole file
  r.etag = "\"v1\"";
  r.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  return r;
}

// Runs args in cwd until the server has sent `at_least` bytes, then sends sig.
ProgramRun stop_after(TestServer &server, const fs::path &cwd, const std::vector<std::string> &args,
                      std::uint64_t at_least, int sig) {
  StartedProgram program(cwd, args);
  for (int i = 0; i < 2000 && bytes_sent(server) < at_least; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(program.pid(), sig);
  return program.finish();
}

const std::set<std::string> kKept{"file.bin.tessel", "file.bin.tessel-state"};
const std::string kKeptLine =
    "tessel-get: what arrived is kept in 'file.bin.tessel': the same command continues the "
    "download\n";

}  // namespace

// Without a terminal a line every few seconds shows that the download is alive. Ctrl-C then
// keeps what arrived; the same command fetches only the rest, and the file is byte-exact.
TEST(TesselGetStop, CtrlCKeepsWhatArrivedAndTheSameCommandFetchesOnlyTheRest) {
  TestServer server;
  server.serve("/file.bin", kBody, slow_file());
  TempDir cwd;
  const std::vector<std::string> command{"-n", "3", server.url("/file.bin")};

  StartedProgram program(cwd.path(), command);
  ASSERT_TRUE(program.wait_for_error_text("% of 976.6 KiB, "));
  ::kill(program.pid(), SIGINT);
  const ProgramRun stopped = program.finish();
  EXPECT_TRUE(starts_with(stopped.err, "tessel-get: ")) << stopped.err;
  EXPECT_EQ(stopped.status, 128 + SIGINT);
  EXPECT_TRUE(contains(stopped.err, kKeptLine)) << stopped.err;
  EXPECT_FALSE(contains(stopped.err, ", 0 B/s")) << "the report knew no speed: " << stopped.err;
  ASSERT_EQ(file_names(cwd.path()), kKept);
  const std::uint64_t first_run = bytes_sent(server);
  ASSERT_LT(first_run, kBody.size());

  server.clear_requests();
  server.serve("/file.bin", kBody, [] {
    Reply fast = slow_file();
    fast.pace = 0;
    return fast;
  }());
  const ProgramRun resumed = run_tessel_get(cwd.path(), command);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
  // Only what had not arrived: the two runs together sent the file once, give or take the
  // bytes that were on their way when the first stopped.
  const std::uint64_t second_run = bytes_sent(server);
  EXPECT_GT(second_run, 0u);
  EXPECT_LE(first_run + second_run, kBody.size() + 3 * 64 * 1024)
      << first_run << " + " << second_run;
  for (const auto &r : server.requests())
    if (r.method == "GET") {
      EXPECT_FALSE(starts_with(r.range, "bytes=0-")) << "the start had arrived: " << r.range;
    }
}

// SIGTERM keeps the same; --no-continue then fetches the whole file again and leaves no trace of
// the stopped run.
TEST(TesselGetStop, NoContinueStartsOverAfterATerminatedRun) {
  TestServer server;
  server.serve("/file.bin", kBody, slow_file());
  TempDir cwd;
  const ProgramRun stopped =
      stop_after(server, cwd.path(), {"-n", "3", server.url("/file.bin")}, 200'000, SIGTERM);
  EXPECT_EQ(stopped.status, 128 + SIGTERM);
  EXPECT_TRUE(contains(stopped.err, kKeptLine)) << stopped.err;
  ASSERT_EQ(file_names(cwd.path()), kKept);

  server.clear_requests();
  server.serve("/file.bin", kBody);
  const ProgramRun again =
      run_tessel_get(cwd.path(), {"--no-continue", "-n", "3", server.url("/file.bin")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
  EXPECT_EQ(bytes_sent(server), kBody.size());
}
