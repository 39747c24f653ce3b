// Lists of downloads: several in one run, each ending as it would alone; a stopped run continued
// by the same command without fetching again what was complete; bad lines; shared names; the
// rows on a terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

const std::string kSmall = random_bytes(70'001, 21);
const std::string kLarge = random_bytes(1'000'003, 22);

std::uint64_t bytes_sent(const TestServer &server, const std::string &path) {
  std::uint64_t sum = 0;
  for (const auto &r : server.requests())
    if (r.method == "GET" && r.path == path)
      sum += r.body_bytes;
  return sum;
}

int requests_for(const TestServer &server, const std::string &path) {
  int n = 0;
  for (const auto &r : server.requests())
    n += r.path == path ? 1 : 0;
  return n;
}

Reply with_validators(std::size_t pace) {
  Reply r;
  r.pace = pace;
  r.etag = "\"v1\"";
  r.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  return r;
}

Reply not_found() {
  Reply r;
  r.status = 404;
  return r;
}

}  // namespace

// One saved, one failing, one stopped by Ctrl-C half-way: the second run of the same command
// knows the saved file as its own, fails the same way, and fetches only the rest of the third.
TEST(TesselGetList, EachDownloadEndsAsAloneAndTheSameCommandContinuesTheList) {
  TestServer server;
  server.serve("/a.bin", kSmall, with_validators(0));
  server.serve("/missing.bin", "no", not_found());
  server.serve("/slow.bin", kLarge, with_validators(40'000));
  TempDir cwd;
  write_file(cwd.path() / "urls.txt", server.url("/a.bin") + "\n" + server.url("/missing.bin") +
                                          "\n" + server.url("/slow.bin") + "\n");
  const std::vector<std::string> command{"-n", "3",  "-j",  "3",  "--tries",
                                         "1",  "-d", "out", "-i", "urls.txt"};

  StartedProgram program(cwd.path(), command);
  ASSERT_TRUE(program.wait_for_error_text("saved 'out/a.bin' (68.4 KiB) in "));
  for (int i = 0; i < 2000 && bytes_sent(server, "/slow.bin") < 200'000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(program.pid(), SIGINT);
  const ProgramRun stopped = program.finish();
  EXPECT_EQ(stopped.status, 128 + SIGINT);
  EXPECT_TRUE(contains(stopped.err, "404")) << stopped.err;
  EXPECT_TRUE(contains(stopped.err,
                       "tessel-get: what arrived is kept in "
                       "'out/slow.bin.tessel': the same command continues"))
      << stopped.err;
  EXPECT_TRUE(starts_with(
      stopped.err_lines().back(),
      "tessel-get: 1 of 3 downloads saved; failed: " + server.url("/missing.bin") + " ("))
      << stopped.err;
  EXPECT_TRUE(contains(stopped.err_lines().back(), server.url("/slow.bin") + " (stopped)"))
      << stopped.err;
  ASSERT_EQ(file_names(cwd.path() / "out"),
            (std::set<std::string>{"a.bin", "slow.bin.tessel", "slow.bin.tessel-state"}));
  const std::uint64_t first_run = bytes_sent(server, "/slow.bin");
  ASSERT_LT(first_run, kLarge.size());

  server.clear_requests();
  server.serve("/slow.bin", kLarge, with_validators(0));
  const ProgramRun again = run_tessel_get(cwd.path(), command);
  EXPECT_EQ(again.status, 8) << again.err;
  EXPECT_TRUE(contains(again.err, "tessel-get: a.bin: already complete, not fetched again\n"))
      << again.err;
  EXPECT_EQ(requests_for(server, "/a.bin"), 0);
  EXPECT_TRUE(starts_with(again.err_lines().back(),
                          "tessel-get: 2 of 3 downloads saved (1 already complete); failed: " +
                              server.url("/missing.bin") + " ("))
      << again.err;
  EXPECT_EQ(file_names(cwd.path() / "out"), (std::set<std::string>{"a.bin", "slow.bin"}));
  EXPECT_TRUE(read_file(cwd.path() / "out/a.bin") == kSmall);
  EXPECT_TRUE(read_file(cwd.path() / "out/slow.bin") == kLarge);
  // Only what had not arrived, give or take what was on its way at the stop.
  EXPECT_LE(first_run + bytes_sent(server, "/slow.bin"), kLarge.size() + 3 * 64 * 1024);

  // --no-continue fetches again, and keeps the complete file beside the new one.
  server.clear_requests();
  const ProgramRun fresh =
      run_tessel_get(cwd.path(), {"-q", "--no-continue", "-d", "out", server.url("/a.bin")});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(bytes_sent(server, "/a.bin"), kSmall.size());
  EXPECT_TRUE(read_file(cwd.path() / "out/a.bin.1") == kSmall);
}

// A file changed since it was saved is not the download's any more: the next run fetches it as
// if new, and keeps the changed one.
TEST(TesselGetList, AFileChangedSinceItsDownloadIsFetchedAgain) {
  TestServer server;
  server.serve("/a.bin", kSmall);
  TempDir cwd;
  ASSERT_EQ(run_tessel_get(cwd.path(), {"-q", server.url("/a.bin")}).status, 0);
  write_file(cwd.path() / "a.bin", "edited");
  server.clear_requests();
  const ProgramRun r = run_tessel_get(cwd.path(), {server.url("/a.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bytes_sent(server, "/a.bin"), kSmall.size());
  EXPECT_EQ(read_file(cwd.path() / "a.bin"), "edited");
  EXPECT_TRUE(read_file(cwd.path() / "a.bin.1") == kSmall);

  // With --overwrite the download belongs at its name: one saved beside it does not count.
  server.clear_requests();
  const ProgramRun o = run_tessel_get(cwd.path(), {"-q", "--overwrite", server.url("/a.bin")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(bytes_sent(server, "/a.bin"), kSmall.size());
  EXPECT_TRUE(read_file(cwd.path() / "a.bin") == kSmall);
  // ...and once it is there, it is complete.
  server.clear_requests();
  const ProgramRun done = run_tessel_get(cwd.path(), {"--overwrite", server.url("/a.bin")});
  EXPECT_EQ(done.err, "tessel-get: a.bin: already complete, not fetched again\n");
  EXPECT_EQ(requests_for(server, "/a.bin"), 0);
}

TEST(TesselGetList, BadLinesAreRefusedWithTheirLineNumbersAndTheOthersGoOn) {
  TestServer server;
  server.serve("/a.bin", kSmall);
  server.serve("/b.bin", kLarge);
  TempDir cwd;
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/a.bin";
  write_file(cwd.path() / "urls.txt", "# two bad lines\nnot a url at all\n" + server.url("/a.bin") +
                                          "\n" + ftp + "\n" + server.url("/b.bin") + "\n");
  const ProgramRun r = run_tessel_get(cwd.path(), {"-d", "out", "-i", "urls.txt"});
  EXPECT_EQ(r.status, 2) << r.err;
  const auto lines = r.err_lines();
  ASSERT_EQ(lines.size(), 5u) << r.err;
  // Refused before any download starts.
  EXPECT_EQ(lines[0],
            "tessel-get: urls.txt:2: 'not a url at all' cannot be downloaded: its host "
            "'not a url at all' is not a host name");
  EXPECT_EQ(lines[1], "tessel-get: urls.txt:4: '" + ftp +
                          "' cannot be downloaded: it is not an http:// or https:// URL");
  EXPECT_EQ(lines[4],
            "tessel-get: 2 of 4 downloads saved; failed: not a url at all (its host "
            "'not a url at all' is not a host name), " +
                ftp + " (it is not an http:// or https:// URL)");
  EXPECT_TRUE(read_file(cwd.path() / "out/a.bin") == kSmall);
  EXPECT_TRUE(read_file(cwd.path() / "out/b.bin") == kLarge);
  for (const auto &req : server.requests())
    EXPECT_TRUE(req.path == "/a.bin" || req.path == "/b.bin") << req.path;

  // A list that cannot be read is refused as a whole, before any request.
  server.clear_requests();
  fs::create_directory(cwd.path() / "folder");
  for (const std::string list : {"folder", "absent.txt"}) {
    SCOPED_TRACE(list);
    const ProgramRun bad = run_tessel_get(cwd.path(), {"-i", list, server.url("/a.bin")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(starts_with(bad.err, "tessel-get: cannot read the URL list '" + list + "': "))
        << bad.err;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Two entries that would write the same file, at the same time: each has a name and a work
// file of its own, in the list's order; the next run knows all three.
TEST(TesselGetList, EntriesOfTheSameNameGetTheirOwnFiles) {
  TestServer server;
  server.serve("/x/f.bin", kSmall, with_validators(200'000));
  server.serve("/y/f.bin", kLarge, with_validators(2'000'000));
  TempDir cwd;
  const std::vector<std::string> command{"-j",
                                         "3",
                                         "-d",
                                         "out",
                                         server.url("/x/f.bin"),
                                         server.url("/y/f.bin"),
                                         server.url("/x/f.bin")};
  const ProgramRun r = run_tessel_get(cwd.path(), command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_names(cwd.path() / "out"), (std::set<std::string>{"f.bin", "f.bin.1", "f.bin.2"}));
  EXPECT_TRUE(read_file(cwd.path() / "out/f.bin") == kSmall);
  EXPECT_TRUE(read_file(cwd.path() / "out/f.bin.1") == kLarge);
  EXPECT_TRUE(read_file(cwd.path() / "out/f.bin.2") == kSmall);

  server.clear_requests();
  const ProgramRun again = run_tessel_get(cwd.path(), command);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(again.err_lines().back(), "tessel-get: 3 of 3 downloads saved (3 already complete)");
}

// On a terminal: a row per running download and a total row, redrawn by moving the cursor up
// over them, never by clearing the screen; lines stay inside the terminal's width.
TEST(TesselGetList, ATerminalShowsARowPerDownloadRedrawnInPlace) {
  TestServer server;
  server.serve("/one.bin", kLarge, with_validators(700'000));
  server.serve("/two.bin", kLarge, with_validators(700'000));
  TempDir cwd;
  RunSetup terminal;
  terminal.terminal_columns = 72;
  terminal.terminal_rows = 10;
  const ProgramRun r = run_tessel_get(
      cwd.path(), {"-n", "2", "-d", "out", server.url("/one.bin"), server.url("/two.bin")},
      terminal);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "\x1b[1A\r")) << r.err;  // up over the row, to redraw both
  EXPECT_FALSE(contains(r.err, "\x1b[2J"));
  EXPECT_FALSE(contains(r.err, "\x1b[H"));
  EXPECT_TRUE(contains(r.err, "one.bin ")) << r.err;
  EXPECT_TRUE(contains(r.err, "of 2 saved, ")) << r.err;
  // The rows are gone before the summary, the last line.
  EXPECT_TRUE(contains(r.err, "\x1b[Jtessel-get: saved 'out/two.bin' ")) << r.err;
  EXPECT_TRUE(r.err.size() > 40 &&
              r.err.substr(r.err.size() - 36) == "\ntessel-get: 2 of 2 downloads saved\n")
      << r.err;
  // Every drawn line, between the control sequences, fits in 71 columns.
  std::string plain;
  for (std::size_t i = 0; i < r.err.size(); ++i) {
    if (r.err[i] == '\x1b') {
      while (i < r.err.size() && !std::isalpha(static_cast<unsigned char>(r.err[i])))
        ++i;
      plain += '\n';
      continue;
    }
    plain += r.err[i] == '\r' ? '\n' : r.err[i];
  }
  std::size_t start = 0;
  while (start < plain.size()) {
    const std::size_t end = std::min(plain.find('\n', start), plain.size());
    const std::string line = plain.substr(start, end - start);
    if (!starts_with(line, "tessel-get: ")) {
      int cells = 0;
      for (unsigned char c : line)
        cells += (c & 0xC0) != 0x80;
      EXPECT_LT(cells, 72) << line;
    }
    start = end + 1;
  }
}

// Standard output gets the files whole and in the list's order, also when a later one would be
// quicker.
TEST(TesselGetList, StandardOutputGetsTheFilesInTheListsOrder) {
  TestServer server;
  server.serve("/slow.bin", kSmall, with_validators(100'000));
  server.serve("/fast.bin", kLarge);
  TempDir cwd;
  const ProgramRun r = run_tessel_get(
      cwd.path(), {"-q", "-j", "5", "-o", "-", server.url("/slow.bin"), server.url("/fast.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == kSmall + kLarge) << r.out.size();
}

// -j bounds the downloads at once: with one connection each, the server never sees more
// connections than that from us, however long the list.
TEST(TesselGetList, NoMoreDownloadsAtOnceThanAskedFor) {
  TestServer server;
  std::vector<std::string> command{"-n", "1", "-j", "2", "-d", "out"};
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/f" + std::to_string(i) + ".bin";
    server.serve(path, kSmall, with_validators(400'000));
    command.push_back(server.url(path));
  }
  TempDir cwd;
  const ProgramRun r = run_tessel_get(cwd.path(), command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_names(cwd.path() / "out").size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(read_file(cwd.path() / "out" / ("f" + std::to_string(i) + ".bin")) == kSmall);
  EXPECT_GE(server.peak_connections(), 1);
  EXPECT_LE(server.peak_connections(), 2);
}

// Without -j, a download still in its first request holds no place of the default five: a list
// of small files from a server slow to answer runs more of them at once, up to the connections
// one server gets.
TEST(TesselGetList, FirstRequestsRunBesideTheDefaultFive) {
  TestServer server;
  Reply slow = with_validators(400'000);
  slow.stall = std::chrono::milliseconds(300);
  std::vector<std::string> command{"-d", "out"};
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/f" + std::to_string(i) + ".bin";
    server.serve(path, "small " + std::to_string(i), slow);
    command.push_back(server.url(path));
  }
  TempDir cwd;
  const ProgramRun r = run_tessel_get(cwd.path(), command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_names(cwd.path() / "out").size(), 8u);
  EXPECT_EQ(server.requests().size(), 8u);
  EXPECT_GT(server.peak_connections(), 5);
}

// A saved file's entry in the record waits for the record, here held by another tessel-get: the
// next files of the list are fetched meanwhile, none is told as saved before its entry is in,
// and once the record is free every one is, as the same command then knows.
TEST(TesselGetList, TheNextFilesComeWhileTheRecordIsHeld) {
  TestServer server;
  std::vector<std::string> command{"-j", "1", "-d", "out"};
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/r" + std::to_string(i) + ".bin";
    server.serve(path, kSmall, with_validators(0));
    command.push_back(server.url(path));
  }
  TempDir cwd;
  const fs::path state = cwd.path() / "state";
  fs::create_directories(state / "tessel");
  const int held = ::open((state / "tessel" / "completed.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  RunSetup setup;
  setup.env = {"XDG_STATE_HOME=" + state.string()};
  StartedProgram program(cwd.path(), command, setup);
  // At -j 1 the last file is asked for only once the one before it has ended.
  const auto whole = [&] {
    for (int i = 0; i < 3; ++i) {
      const fs::path file = cwd.path() / "out" / ("r" + std::to_string(i) + ".bin");
      if (!fs::exists(file) || read_file(file) != kSmall)
        return false;
    }
    return true;
  };
  bool fetched = false;
  for (int k = 0; k < 1000 && !fetched; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fetched = whole();
  }
  EXPECT_TRUE(fetched) << "the list stopped at the first file's entry in the record";
  EXPECT_FALSE(program.wait_for_error_text("saved '", 200)) << program.error_text();
  ::flock(held, LOCK_UN);
  ::close(held);
  const ProgramRun r = program.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(contains(r.err, "saved 'out/r" + std::to_string(i) + ".bin'")) << r.err;

  server.clear_requests();
  const ProgramRun again = run_tessel_get(cwd.path(), command, setup);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(server.requests().empty());
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(contains(again.err, "r" + std::to_string(i) + ".bin: already complete")) << again.err;
}

// Ctrl-C with downloads running and waiting: those running keep what arrived, none is told as
// failed for having been stopped or not started, and the same command brings every file.
TEST(TesselGetList, CtrlCStopsTheListAndTheSameCommandBringsEveryFile) {
  TestServer server;
  std::vector<std::string> command{"-n", "1", "-j", "2", "-d", "out"};
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/s" + std::to_string(i) + ".bin";
    server.serve(path, kLarge, with_validators(200'000));
    command.push_back(server.url(path));
  }
  TempDir cwd;
  StartedProgram program(cwd.path(), command);
  std::uint64_t sent = 0;
  for (int i = 0; i < 2000 && sent < 150'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = 0;
    for (int k = 0; k < 4; ++k)
      sent += bytes_sent(server, "/s" + std::to_string(k) + ".bin");
  }
  ::kill(program.pid(), SIGINT);
  const ProgramRun stopped = program.finish();
  EXPECT_EQ(stopped.status, 128 + SIGINT);
  EXPECT_FALSE(contains(stopped.err, "did not start")) << stopped.err;
  EXPECT_TRUE(starts_with(stopped.err_lines().back(), "tessel-get: 0 of 4 downloads saved; "))
      << stopped.err;
  EXPECT_TRUE(contains(stopped.err, "what arrived is kept in 'out/s0.bin.tessel'")) << stopped.err;

  server.clear_requests();
  for (int i = 0; i < 4; ++i)
    server.serve("/s" + std::to_string(i) + ".bin", kLarge, with_validators(0));
  const ProgramRun again = run_tessel_get(cwd.path(), command);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(file_names(cwd.path() / "out"),
            (std::set<std::string>{"s0.bin", "s1.bin", "s2.bin", "s3.bin"}));
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(read_file(cwd.path() / "out" / ("s" + std::to_string(i) + ".bin")) == kLarge);
  EXPECT_LE(sent + bytes_sent(server, "/s0.bin") + bytes_sent(server, "/s1.bin") +
                bytes_sent(server, "/s2.bin") + bytes_sent(server, "/s3.bin"),
            4 * kLarge.size() + 4 * 64 * 1024);
}
