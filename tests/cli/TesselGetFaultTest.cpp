// tessel-get, run as a child process, against a server that resets every range once: the file
// ends byte-exact, and nothing else in the folder is touched.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace tessel::test;

extern char **environ;

namespace {

// Runs tessel-get in cwd with its outputs in files there; returns its exit status.
int run_tessel_get(const fs::path &cwd, std::vector<std::string> args, const fs::path &err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char *> argv{const_cast<char *>(TESSEL_GET)};
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, TESSEL_GET, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0)
    return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Seen {
  std::string bytes;
  fs::file_time_type modified;
};

std::map<std::string, Seen> snapshot(const fs::path &folder) {
  std::map<std::string, Seen> out;
  for (const auto &entry : fs::directory_iterator(folder))
    out[entry.path().filename().string()] = {read_file(entry.path()),
                                             fs::last_write_time(entry.path())};
  return out;
}

}  // namespace

TEST(TesselGetFaults, ResetRangesEndByteExactAndLeaveTheFolderAlone) {
  TestServer server;
  const std::string body = random_bytes(3'000'007, 31);
  Reply reply;
  reply.etag = "\"v1\"";
  reply.reset = true;
  reply.close_at_fraction = 0.3;
  reply.close_at_fraction_max = 0.7;
  reply.fail_first = 4;
  server.serve("/data.bin", body, reply);

  TempDir work, logs;
  // The user's files: one of a part file's name that this download does not use, and another.
  write_file(work.path() / "data.bin9", "not a part of this download");
  write_file(work.path() / "notes.txt", "mine");
  const auto before = snapshot(work.path());

  const int status = run_tessel_get(work.path(), {"-q", "-n", "4", server.url("/data.bin")},
                                    logs.path() / "err");
  EXPECT_EQ(status, 0) << read_file(logs.path() / "err");
  ASSERT_TRUE(fs::exists(work.path() / "data.bin"));
  EXPECT_TRUE(read_file(work.path() / "data.bin") == body) << "the saved bytes differ";
  int faults = 0;
  for (const ReceivedRequest &r : server.requests())
    faults += r.faulty;
  EXPECT_EQ(faults, 4);

  auto after = snapshot(work.path());
  after.erase("data.bin");
  ASSERT_EQ(after.size(), before.size()) << "files were left or removed beside the download";
  for (const auto &[name, seen] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after[name].bytes, seen.bytes) << name;
    EXPECT_EQ(after[name].modified, seen.modified) << name;
  }
}
