// tessel-get as its users run it: a child process against loopback servers, judged by its exit
// status, its standard error and the files it leaves.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Files.h"
#include "InChild.h"
#include "Metalinks.h"
#include "TesselGetRun.h"
#include "NginxServer.h"
#include "RefusingPort.h"
#include "TempDir.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

// Not a multiple of any segment count, so that the last segment's rest is exercised.
const std::string kBody = random_bytes(1'000'003, 7);

}  // namespace

// The same file is fetched from two servers, with one connection and with thirty, and must come
// out the same. nginx brings the behaviour of a real server, while TestServer records its
// requests, so the checks on requests at the end can look only at the runs that went to
// TestServer.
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
    // A folder of its own for each run: in a shared one the name would be taken from the second
    // run on, and the file would be saved as file.bin.1.
    TempDir cwd;
    ProgramRun r = run_tessel_get(cwd.path(), {"-n", std::to_string(c.connections), c.url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
    EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
    // Not a terminal, and too short for a progress report: only the summary.
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    // 1,000,003 bytes / 1024 = 976.57, shown as 976.6 KiB. The time that follows differs from run
    // to run, so only the start of the line is compared.
    EXPECT_TRUE(starts_with(r.err_lines()[0], "tessel-get: saved 'file.bin' (976.6 KiB) in "))
        << r.err;
    // A carriage return would mean a line redrawn in place, which belongs on a terminal and would
    // clutter a log.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
  }
  // No HEAD: each run's first GET, from byte 0, learns the file, and as the file fits in its
  // first piece it is the run's only request, whatever the connections asked for.
  int gets = 0;
  for (const auto &req : server.requests()) {
    EXPECT_EQ(req.method, "GET");
    // rfind with position 0 matches at the start of the string only. The end of the range is left
    // open, as the size of the first piece is not what is tested here.
    EXPECT_EQ(req.range.rfind("bytes=0-", 0), 0u) << req.range;
    ++gets;
  }
  // Two of the four cases went to this server; the two for nginx are not in its record.
  EXPECT_EQ(gets, 2);
}

// The name comes from the last part of the URL's path, percent-decoded and then made harmless.
// Each path is served exactly as the server will see it, query included, so a request altered on
// its way would not find its file.
TEST(TesselGet, NamesTheFileAfterTheUrlSafely) {
  TestServer server;
  // Longer by itself than the 255 bytes a file name may have on common file systems, so a query
  // that leaked into the name would show.
  const std::string long_query(400, 'q');
  // How the less obvious names come about: "..%2F..%2Fetc%2Fpasswd" decodes to "../../etc/passwd",
  // of which only the last part stays; "%2Ehidden" decodes to ".hidden" and loses its dot; a path
  // that ends in a slash has no last part and gives index.html. The long name keeps 251 letters,
  // which with the 4 bytes of ".iso" makes 255.
  const struct {
    std::string path;  // as the server sees it
    std::string name;
  } cases[] = {
      {"/get/report.pdf?id=7&x=y", "report.pdf"},
      {"/my%20file%C3%A9.txt", "my file\xC3\xA9.txt"},
      {"/f.iso?" + long_query, "f.iso"},
      {"/dir/", "index.html"},
      {"/..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"/%2Ehidden", "hidden"},
      // Longer than a file name may be: cut to the limit, the extension kept.
      {"/" + std::string(400, 'n') + ".iso?" + long_query, std::string(251, 'n') + ".iso"},
  };
  for (const auto &c : cases)
    server.serve(c.path, kBody);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // The folder is new for each case, so the set of names found in it is exactly what this one
    // run left.
    TempDir cwd;
    // The fragment never reaches the server, and never the name either.
    ProgramRun r = run_tessel_get(cwd.path(), {"-n", "2", server.url(c.path) + "#part"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{c.name});
    EXPECT_TRUE(read_file(cwd.path() / c.name) == kBody);
  }
}

// A name the server gives (Content-Disposition, or the last URL of a redirect) is preferred
// to the URL's, and made as safe as the URL's.
TEST(TesselGet, NamesTheFileAfterTheServer) {
  TestServer server;
  // Builds a reply that differs from the default one only in its Content-Disposition header.
  auto offering = [](const std::string &disposition) {
    Reply r;
    r.headers = {{"Content-Disposition", disposition}};
    return r;
  };
  server.serve("/get?id=1", kBody, offering("attachment; filename=\"report.pdf\""));
  // With both forms given, filename* wins over filename. Its bytes %C3%A9 are declared as UTF-8
  // and give an e with an acute accent.
  server.serve("/get?id=2", kBody,
               offering("attachment; filename=\"x.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"));
  // The folders are dropped first, which leaves ".bashrc", and then the leading dot, so the server
  // can neither climb out of the folder nor plant a hidden file.
  server.serve("/get?id=3", kBody, offering("attachment; filename=\"../../.bashrc\""));
  // Cut to 255 bytes like a long name from a URL: 248 letters and the 7 bytes of ".tar.gz". The
  // double extension is kept whole.
  server.serve("/get?id=4", kBody,
               offering("attachment; filename=\"" + std::string(400, 'r') + ".tar.gz\""));
  // %E9 is an accented e in ISO-8859-1 but not valid UTF-8 by itself, so the name has to be
  // converted: the file's name holds the two bytes C3 A9 instead.
  server.serve("/get?id=5", kBody, offering("attachment; filename*=ISO-8859-1''caf%E9.txt"));
  // Encoded words, as browsers read them; one that cannot be read gives way to the URL's name.
  server.serve("/get?id=6", kBody,
               offering("attachment; filename=\"=?utf-8?Q?=E8=8A=B8=E8=A1=93_3=2Epng?=\""));
  server.serve("/get?id=7", kBody,
               offering("attachment; filename=\"=?utf-8?B?Li4vYT1iLnR4dA==?=\""));
  // The word claims UTF-8, but a lone E9 byte at its end is an incomplete sequence. The name is
  // then taken from the URL's path, "/get", without its query.
  server.serve("/get?id=8", kBody, offering("attachment; filename=\"=?utf-8?Q?caf=E9?=\""));
  // The redirect carries no Content-Disposition, so the name must come from the URL it leads to:
  // "final%20name.iso" is decoded and the token in the query is left out. Had the first URL been
  // used, the file would be called "go".
  Reply moved;
  moved.status = 302;
  moved.location = "/files/final%20name.iso?token=abc";
  moved.misbehave_on_head = true;
  server.serve("/go", "", moved);
  server.serve("/files/final%20name.iso?token=abc", kBody);

  // The names are spelled as UTF-8 bytes, because they are compared with the names on disk byte by
  // byte.
  const struct {
    std::string path, name;
  } cases[] = {
      {"/get?id=1", "report.pdf"},
      {"/get?id=2", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"/get?id=3", "bashrc"},
      {"/get?id=4", std::string(248, 'r') + ".tar.gz"},
      {"/get?id=5", "caf\xC3\xA9.txt"},
      {"/get?id=6", "\xE8\x8A\xB8\xE8\xA1\x93 3.png"},
      {"/get?id=7", "a=b.txt"},  // "../a=b.txt", made safe as every name is
      {"/get?id=8", "get"},
      {"/go", "final name.iso"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    TempDir cwd;
    ProgramRun r = run_tessel_get(cwd.path(), {"-n", "3", server.url(c.path)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{c.name});
    EXPECT_TRUE(read_file(cwd.path() / c.name) == kBody);
  }
  // -o names the file whatever the server says.
  TempDir cwd;
  ProgramRun r = run_tessel_get(cwd.path(), {"-o", "mine.pdf", server.url("/get?id=1")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"mine.pdf"});
}

// Asked for on every request, a Repr-Digest of the whole file is checked before the file takes
// its name, also when every connection got only a range of it.
TEST(TesselGet, VerifiesTheServersReprDigest) {
  TestServer server;
  // Both replies carry the same body and differ only in the digest, so the digest alone decides
  // how the two runs end.
  Reply right, wrong;
  right.headers = {{"Repr-Digest", repr_digest_of(kBody)}};
  wrong.headers = {{"Repr-Digest", repr_digest_of("another file")}};
  server.serve("/right/file.bin", kBody, right);
  server.serve("/wrong/file.bin", kBody, wrong);
  TempDir cwd;
  // An older file under the very name the download would like to have: the failed run must leave
  // it alone.
  write_file(cwd.path() / "file.bin", "mine");

  // Status 9 stands for a failed check of the content, apart from the 8 that the tests below
  // expect when a server answers with an error.
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "4", server.url("/wrong/file.bin")});
  EXPECT_EQ(r.status, 9) << r.err;
  // Told with the server's digest, whether the engine (which takes it as a Metalink/HTTP digest)
  // or the session's final check caught it.
  EXPECT_NE(r.err.find(sha256_hex("another file")), std::string::npos) << r.err;
  // Neither a partial file nor a numbered file.bin.1 may stay behind: bytes that failed the check
  // must not be mistaken for a good download.
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
  EXPECT_EQ(read_file(cwd.path() / "file.bin"), "mine");

  // A name of its own, since file.bin is still taken by the older file.
  r = run_tessel_get(cwd.path(), {"-n", "4", "-o", "ok.bin", server.url("/right/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", sha-256 verified"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "ok.bin") == kBody);
  // The record holds the requests of both runs, the failed one included.
  for (const auto &req : server.requests())
    EXPECT_EQ(req.header("Want-Repr-Digest"), "sha-256=1") << req.method << " " << req.range;
}

// What the request options say reaches every request, the first one's and each segment's.
TEST(TesselGet, EveryRequestCarriesTheRequestOptions) {
  TestServer server;
  // Slow enough for segments besides the first request.
  Reply paced;
  // The pace is in bytes per second for each connection. At 8 MiB/s one connection needs about 1.5
  // s for the 12 MiB, which leaves the others time to start on parts of their own.
  paced.pace = 8 << 20;
  server.serve("/file.bin", random_bytes(12 << 20, 7), paced);
  TempDir cwd;
  // Both spellings of the header option are used in one command, and the second must add to the
  // first, not replace it.
  ProgramRun r = run_tessel_get(
      cwd.path(), {"-n", "3", "-H", "X-Token: abc 123", "--header=X-Other: 2", "-U", "probe/1.0",
                   "--referer", "http://127.0.0.1/from", server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto requests = server.requests();
  // Without this the loop below could pass after looking at the first request alone, and say
  // nothing about the segments.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].range.rfind("bytes=0-", 0), 0u) << requests[0].range;
  for (const auto &req : requests) {
    SCOPED_TRACE(req.method + " " + req.range);
    EXPECT_EQ(req.header("X-Token"), "abc 123");
    EXPECT_EQ(req.header("X-Other"), "2");
    EXPECT_EQ(req.header("User-Agent"), "probe/1.0");
    EXPECT_EQ(req.header("Referer"), "http://127.0.0.1/from");
  }
}

// The number given to --tries counts all attempts, the first one included. Two failures in a row
// lie just between the two runs: two tries are used up by them, while three leave one that
// succeeds.
TEST(TesselGet, TriesAsOftenAsItIsTold) {
  TestServer server;
  Reply flaky;
  flaky.status = 503;
  // The first two requests for a path get the 503, and later ones get the file.
  flaky.fail_first = 2;
  // Each run gets a path of its own, so that the second finds its two failures still to come.
  server.serve("/a/file.bin", kBody, flaky);
  server.serve("/b/file.bin", kBody, flaky);
  TempDir cwd;
  // Both tries meet a 503, so the run gives up with status 8. No wait between tries keeps the test
  // quick, and one connection keeps the count of requests plain.
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "1", "--tries", "2", "--retry-wait", "0",
                                             "-o", "a.bin", server.url("/a/file.bin")});
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_FALSE(fs::exists(cwd.path() / "a.bin"));
  // The third try gets the file. This run also gives its options in the form with an equals sign.
  r = run_tessel_get(cwd.path(), {"-n", "1", "--tries=3", "--retry-wait=0", "-o", "b.bin",
                                  server.url("/b/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "b.bin") == kBody);
  EXPECT_NE(r.err.find("retrying"), std::string::npos) << r.err;
}

// A taken name gets the first free number after it, and the file that was there is not touched.
// Only --overwrite replaces it.
TEST(TesselGet, AnExistingFileIsKeptUnlessOverwriteIsGiven) {
  TestServer server;
  server.serve("/file.bin", kBody);
  TempDir cwd;
  write_file(cwd.path() / "file.bin", "mine");
  // With the first number taken as well, the search has to go on to file.bin.2.
  write_file(cwd.path() / "file.bin.1", "mine too");
  ProgramRun r = run_tessel_get(cwd.path(), {server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(cwd.path() / "file.bin"), "mine");
  EXPECT_EQ(read_file(cwd.path() / "file.bin.1"), "mine too");
  EXPECT_TRUE(read_file(cwd.path() / "file.bin.2") == kBody);
  EXPECT_TRUE(starts_with(r.err, "tessel-get: saved 'file.bin.2' (976.6 KiB) in ")) << r.err;
  // The note gives the name that was wanted, so that the user learns why the file is called
  // something else.
  EXPECT_NE(r.err.find("/s; 'file.bin' was there already (--overwrite replaces it)\n"),
            std::string::npos)
      << r.err;

  // -o names the file, and the same rule holds for it.
  write_file(cwd.path() / "out.bin", "mine");
  // With -q even the note about the taken name is left out, though the file still gets its number.
  r = run_tessel_get(cwd.path(), {"-q", "-o", "out.bin", server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(cwd.path() / "out.bin"), "mine");
  EXPECT_TRUE(read_file(cwd.path() / "out.bin.1") == kBody);

  r = run_tessel_get(cwd.path(), {"-q", "--overwrite", "--output=out.bin", server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "out.bin") == kBody);
  // The full list shows that --overwrite replaced out.bin itself: a run that had numbered its file
  // again would have left an out.bin.2.
  EXPECT_EQ(file_names(cwd.path()), (std::set<std::string>{"file.bin", "file.bin.1", "file.bin.2",
                                                           "out.bin", "out.bin.1"}));
}

// Covers how -d and -o share the work: -d gives the folder, -o a name or a path below it, and
// whatever folders are missing on the way are made.
TEST(TesselGet, SavesIntoFoldersCreatingTheMissingOnes) {
  TestServer server;
  server.serve("/file.bin", kBody);
  const std::string url = server.url("/file.bin");
  // "new/" means a folder because of its slash, though it does not exist yet; "there" has no slash
  // and is a folder only because one is found under that name. In the fourth case the two options
  // join: "a" and "b/named.bin" give a/b/named.bin, with both folders created.
  const struct {
    std::vector<std::string> args;
    std::string saved;  // relative to the folder it runs in
  } cases[] = {
      {{"-d", "a/b"}, "a/b/file.bin"},
      {{"-o", "new/"}, "new/file.bin"},
      {{"-o", "there"}, "there/file.bin"},  // an existing folder
      {{"-d", "a", "-o", "b/named.bin"}, "a/b/named.bin"},
      {{"--directory=a", "-o", "named.bin"}, "a/named.bin"},
  };
  for (const auto &c : cases) {
    TempDir cwd;
    fs::create_directory(cwd.path() / "there");
    std::vector<std::string> args = c.args;
    args.push_back(url);
    ProgramRun r = run_tessel_get(cwd.path(), args);
    SCOPED_TRACE(c.saved);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(cwd.path() / c.saved));
    // The EXPECT above does not end the test when it fails, so the contents are read only if there
    // is a file to read.
    if (fs::is_regular_file(cwd.path() / c.saved)) {
      EXPECT_TRUE(read_file(cwd.path() / c.saved) == kBody);
    }
    // The summary shows the path with its folders, so the user can tell where the file went.
    EXPECT_NE(r.err.find("saved '" + c.saved + "'"), std::string::npos) << r.err;
  }
}

// A pipe cannot be written out of order, while four connections may be given different parts of
// the file. The file is therefore put together in TMPDIR and sent on once it is whole.
TEST(TesselGet, WritesToStandardOutputInOrder) {
  TestServer server;
  server.serve("/file.bin", kBody);
  // One folder to run in and one for temporary files, each checked at the end for leftovers.
  TempDir cwd, tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "4", "-o", "-", server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == kBody);
  EXPECT_TRUE(starts_with(r.err, "tessel-get: wrote standard output (976.6 KiB) in ")) << r.err;
  EXPECT_TRUE(file_names(cwd.path()).empty());
  EXPECT_TRUE(file_names(tmp.path()).empty());
}

// A file that cannot be written says which file and why, leaves nothing and exits with 3.
TEST(TesselGet, StreamErrorsNameThePathAndTheSystemsReason) {
  TestServer server;
  server.serve("/file.bin", kBody);
  const std::string url = server.url("/file.bin");
  TempDir tmp;
  // The reading end of the program's output is closed, so a write to it fails with a broken pipe.
  RunSetup unread;
  unread.nobody_reads_output = true;
  // A temporary folder of the test's own makes it possible to see whether the failed run left its
  // working file there.
  unread.env = {"TMPDIR=" + tmp.path().string()};
  RunSetup plain;
  plain.env = unread.env;
  // On Linux, /dev/full can be opened like a file, but each write to it fails as on a full disk.
  // The two cases thus fail at the write itself, not when the destination is opened.
  const struct {
    std::vector<std::string> args;
    RunSetup setup;
    std::string message;
  } cases[] = {
      {{"-o", "-", url}, unread, "Stream write error: /dev/stdout: Broken pipe"},
      {{"-o", "/dev/full", url}, plain, "Stream write error: /dev/full: No space left on device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    TempDir cwd;
    const ProgramRun r = run_tessel_get(cwd.path(), c.args, c.setup);
    EXPECT_EQ(r.status, 3);
    // The whole of standard error is compared, so a second message or a stray progress line would
    // fail the test too.
    EXPECT_EQ(r.err, "tessel-get: " + c.message + "\n");
    EXPECT_TRUE(file_names(cwd.path()).empty());
    EXPECT_TRUE(file_names(tmp.path()).empty());
  }

  // A full disk: a small tmpfs over the folder, in a mount namespace of a child of the test.
  TempDir cwd;
  // The mount is made in a child so that it vanishes with it and the test's own view of the file
  // system stays as it was. The child hands back only a string; the parent does the checking.
  const std::string got = in_child([&] {
    // 64 KiB of room for a file of 1,000,003 bytes. An empty answer means that the mount worked,
    // anything else is the reason why it did not.
    const std::string why = mount_small_tmpfs(cwd.path(), 64 << 10);
    if (!why.empty())
      return "skip: " + why;
    // Here the download itself lies on the small disk; in the next run it is the temporary file
    // for standard output, as TMPDIR points to the same folder.
    const ProgramRun r = run_tessel_get(cwd.path(), {"-n", "3", url});
    RunSetup small_tmp;
    small_tmp.env = {"TMPDIR=" + cwd.path().string()};
    const ProgramRun s = run_tessel_get(cwd.path(), {"-n", "3", "-o", "-", url}, small_tmp);
    // Both runs are packed into one string: status and messages of the first, the same of the
    // second, then the number of files left, which must be 0.
    return std::to_string(r.status) + "\n" + r.err + std::to_string(s.status) + "\n" + s.err +
           std::to_string(file_names(cwd.path()).size());
  });
  // Making a mount needs rights that a container or build machine may not give, so the test is
  // skipped there instead of failing.
  if (got.starts_with("skip: "))
    GTEST_SKIP() << "no private tmpfs here (" << got.substr(6) << ")";
  const std::string folder = cwd.path().string();
  // The number in the temporary file's name changes from run to run, so it is replaced by N before
  // comparing. The pattern wants digits after the dash, which leaves "tessel-get" alone.
  EXPECT_EQ(std::regex_replace(got, std::regex("tessel-[0-9]+ "), "tessel-N "),
            "3\ntessel-get: There is not enough room on the disk for the file "
            "file.bin.tessel (1000003 bytes): No space left on device\n"
            "3\ntessel-get: There is not enough room on the disk for the file " + folder +
                "/.file.bin.tessel-N (1000003 bytes): No space left on device\n"
                "tessel-get: standard output gets the file once it is whole, put together in '" +
                folder + "' first: set TMPDIR to a folder with room for it\n0");
}

// The user's checksum is judged before the file gets its final name, so a download that fails it
// never appears under that name, not even briefly.
TEST(TesselGet, VerifiesAChecksumBeforeTheFileTakesItsName) {
  TestServer server;
  server.serve("/file.bin", kBody);
  const std::string url = server.url("/file.bin");
  const std::string right = sha256_hex(kBody);
  std::string wrong = right;
  // Changing one digit keeps the checksum well formed, so the run fails on the comparison and not
  // on the reading of the option. The choice between 0 and 1 makes sure the digit really changes.
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  TempDir cwd;
  write_file(cwd.path() / "file.bin", "mine");
  ProgramRun bad = run_tessel_get(cwd.path(), {"--checksum", "sha-256=" + wrong, url});
  EXPECT_EQ(bad.status, 9) << bad.err;
  // The message gives both the sum found and the sum wanted, so the user can tell a damaged file
  // from a mistyped checksum.
  EXPECT_EQ(bad.err, "tessel-get: checksum mismatch for '" + url + "': sha-256 is " + right +
                         ", the checksum given says " + wrong + "; the download was removed\n");
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
  EXPECT_EQ(read_file(cwd.path() / "file.bin"), "mine");

  // The algorithm's name is accepted in capitals and reported in small letters.
  ProgramRun good = run_tessel_get(cwd.path(), {"--checksum", "SHA-256=" + right, "-o", "ok", url});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.err.find(", sha-256 verified"), std::string::npos) << good.err;
  EXPECT_TRUE(read_file(cwd.path() / "ok") == kBody);
}

// A failed download does not stop the list: the URLs after it are still fetched, and the exit
// status tells of the failure at the end.
TEST(TesselGet, ListOfUrlsEndsWithOneSummary) {
  TestServer server;
  server.serve("/a.bin", "first file");
  server.serve("/b.bin", kBody);
  TempDir cwd;
  const std::string missing = server.url("/missing.bin");
  // The list holds three URLs among things to be skipped: a comment, an empty line and a line with
  // only a tab. The spaces around the first URL must be trimmed, or they would become part of it.
  // The missing file stands in the middle, so that b.bin shows the list went on.
  write_file(cwd.path() / "urls.txt", "# downloads\n\n  " + server.url("/a.bin") + "  \n" +
                                          missing + "\n\t\n" + server.url("/b.bin") + "\n");
  ProgramRun r = run_tessel_get(cwd.path(), {"-q", "-d", "out", "-i", "urls.txt"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(read_file(cwd.path() / "out/a.bin"), "first file");
  EXPECT_TRUE(read_file(cwd.path() / "out/b.bin") == kBody);
  EXPECT_EQ(file_names(cwd.path() / "out"), (std::set<std::string>{"a.bin", "b.bin"}));
  // Quiet: the one error only.
  EXPECT_EQ(r.err_lines().size(), 1u) << r.err;

  // URLs from the list and from the command line are added up: three and one make four. a.bin is
  // asked for twice and counts twice, so three of the four are saved.
  r = run_tessel_get(cwd.path(), {"-d", "again", "-i", "urls.txt", server.url("/a.bin")});
  EXPECT_EQ(r.status, 8);
  ASSERT_FALSE(r.err_lines().empty());
  // The error of the failed download comes earlier; the summary has to be the last line, where a
  // user looks first.
  const std::string summary = r.err_lines().back();
  EXPECT_TRUE(starts_with(summary, "tessel-get: 3 of 4 downloads saved; failed: " + missing + " ("))
      << summary;

  // Standard input as the list.
  RunSetup piped;
  // The list comes through a pipe this time, and comments are skipped there as in a file.
  piped.input = server.url("/a.bin") + "\n# b\n" + server.url("/b.bin") + "\n";
  r = run_tessel_get(cwd.path(), {"-d", "good", "-i", "-"}, piped);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err_lines().back(), "tessel-get: 2 of 2 downloads saved");
  EXPECT_EQ(file_names(cwd.path() / "good"), (std::set<std::string>{"a.bin", "b.bin"}));
}

TEST(TesselGet, AUrlWithoutSchemeIsTakenAsHttp) {
  TestServer server;
  server.serve("/file.bin", kBody);
  TempDir cwd;
  // This begins like "scheme:rest", with a colon after the first part. The program has to see a
  // host and port there, not an unknown scheme.
  const std::string bare = "127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
  ProgramRun r = run_tessel_get(cwd.path(), {bare});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.err_lines().empty());
  // The guess is told in the first line, with the URL really used, before anything about the
  // download.
  EXPECT_EQ(r.err_lines()[0], "tessel-get: no scheme in '" + bare + "'; using http://" + bare);
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
}

// A URL pasted from a page, with spaces and letters beyond ASCII in its path, is asked for
// encoded as a browser would, and the file keeps the name as written.
TEST(TesselGet, AUrlWithSpacesAndLettersBeyondAsciiIsEncoded) {
  TestServer server;
  // The server knows the file only under the encoded path: %20 for a space, %C3%A9 for the two
  // UTF-8 bytes of the accented letter. The space in the query is encoded as well.
  server.serve("/dir%20x/caf%C3%A9%20menu.bin?q=a%20b", kBody);
  TempDir cwd;
  const std::string pasted = server.url("/dir x/caf\xC3\xA9 menu.bin?q=a b");
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "2", pasted});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"caf\xC3\xA9 menu.bin"});
  EXPECT_TRUE(read_file(cwd.path() / "caf\xC3\xA9 menu.bin") == kBody);
}

// A wrong password is tried both as an option and inside the URL, because an error message that
// quotes the URL could give it away.
TEST(TesselGet, LogsInAndNeverShowsThePassword) {
  TempDir www, conf;
  write_file(www.path() / "file.bin", kBody);
  // {PLAIN} tells nginx that the password follows unhashed. The @ in it would end the user part if
  // it stood in a URL; given with -u it needs no encoding.
  write_file(conf.path() / "users", "alice:{PLAIN}s3cr@t\n");
  NginxServer nginx(www.path(), "auth_basic \"files\"; auth_basic_user_file " +
                                    (conf.path() / "users").string() + ";");
  const std::string url = nginx.url("/file.bin");
  TempDir cwd;
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "3", "-u", "alice:s3cr@t", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);

  // The refused login ends with status 8, like other error answers of a server.
  r = run_tessel_get(cwd.path(), {"--user=alice:wrong", "-o", "no.bin", url});
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_EQ(r.err.find("wrong"), std::string::npos) << r.err;
  r = run_tessel_get(cwd.path(), {"-o", "no.bin", "http://alice:wrong@" + url.substr(7)});
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_EQ(r.err.find("wrong"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(cwd.path() / "no.bin"));
}

// The test server stands in for a proxy: it is asked for the absolute URL, and the host named
// in it is never reached.
TEST(TesselGet, GoesThroughAProxy) {
  TestServer proxy;
  // Names under .invalid are reserved and do not resolve, so the file can arrive only if the
  // program leaves the host to the proxy.
  proxy.serve("http://files.invalid/file.bin", kBody);
  TempDir cwd;
  ProgramRun r = run_tessel_get(
      cwd.path(), {"--proxy", proxy.url(""), "-n", "2", "http://files.invalid/file.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
  ASSERT_FALSE(proxy.requests().empty());
}

// The whole command line is checked first. Every mistake ends with status 2 and one line that
// names the option or URL as the user wrote it.
TEST(TesselGet, RefusesAWrongCommandLineBeforeAnyRequest) {
  TestServer server;
  server.serve("/f", kBody);
  const std::string url = server.url("/f");
  // Where a good URL stands beside the mistake, the mistake alone must stop the run. The checksum
  // given for two URLs is the right one, so only the number of URLs can be what is refused.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-n", "0", url}, "option '-n' wants a whole number from 1 to 30, not '0'"},
      {{"-n", "31", url}, "option '-n' wants a whole number from 1 to 30, not '31'"},
      {{"--connections=five", url},
       "option '--connections' wants a whole number from 1 to 30, not 'five'"},
      {{"-o", "", url}, "option '-o' wants a file name, a folder or \"-\", not ''"},
      {{"-o", "one", url, url},
       "option '-o' names one file, not one for each of 2 URLs: give a folder (-o DIR/ or -d DIR)"},
      {{"--checksum", "sha-256=" + sha256_hex(kBody), url, url},
       "option '--checksum' checks one file, not 2 URLs"},
      {{"--checksum", "crc32=00", url},
       "option '--checksum' knows sha-256, sha-512, sha-1 and md5, not 'crc32'"},
      {{"-H", "NoColon", url}, "option '-H' wants \"Name: value\", not 'NoColon'"},
      {{"--limit-rate", "fast", url},
       "option '--limit-rate' wants bytes per second, like 500K or 2M, not 'fast'"},
      {{"-i", "absent.txt"}, "cannot read the URL list 'absent.txt': No such file or directory"},
      {{}, "no URL given"},
      {{"--speed", url}, "unknown option '--speed'"},
      {{"-x", url}, "unknown option '-x'"},
      {{"--quiet=1", url}, "option '--quiet' takes no value"},
      {{"--version=2"}, "option '--version' takes no value"},
      {{url, "-n"}, "option '-n' needs a value"},
      // A URL that cannot be one, even after a good one: nothing is fetched.
      {{url, "ftp://127.0.0.1/f"},
       "'ftp://127.0.0.1/f' cannot be downloaded: it is not an http:// or https:// URL"},
      {{"not a url at all"},
       "'not a url at all' cannot be downloaded: its host 'not a url at all' is not a host name"},
      {{"http:///f"}, "'http:///f' cannot be downloaded: it names no host"},
      {{"http://127.0.0.1:8x/f"},
       "'http://127.0.0.1:8x/f' cannot be downloaded: its port '8x' is not a number from 0 to "
       "65535"},
  };
  for (const auto &c : cases) {
    TempDir cwd;
    ProgramRun r = run_tessel_get(cwd.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tessel-get: " + c.message + " (see tessel-get --help)\n");
    EXPECT_TRUE(file_names(cwd.path()).empty());
  }
  // Looked at once after all the cases: a request sent by one of them would still be in the
  // record.
  EXPECT_TRUE(server.requests().empty());
}

// Each failure: its status, one line, nothing left, and an existing file as it was.
TEST(TesselGet, FailedDownloadsExitNonZeroWithOneLineAndLeaveNothing) {
  TestServer server;
  // The reply says it holds bytes 0 to 99 of a file of 100, while the body has 1,000,003 bytes.
  // Such an answer has to be refused, not saved.
  server.serve("/wrong-range", kBody, [] {
    Reply r;
    r.content_range = "bytes 0-99/100";
    return r;
  }());
  // This 404 comes with a body, which must not end up in a file as if it were the download.
  server.serve("/gone", "not here", [] {
    Reply r;
    r.status = 404;
    return r;
  }());
  // Nothing accepts connections on this port, which gives the case of no answer at all: status 4,
  // where an answer that is of no use gives 8.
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
    // One try: the retries' messages are not what this is about.
    ProgramRun r = run_tessel_get(cwd.path(), {"-n", "3", "--tries", "1", "-o", "keep.bin", c.url});
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_TRUE(starts_with(r.err_lines()[0], "tessel-get: ")) << r.err;
    // Besides the older file nothing is there: no partial file, and no keep.bin.1 either, which is
    // where a successful run would have put its download.
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"keep.bin"});
    EXPECT_EQ(read_file(cwd.path() / "keep.bin"), "an older file");
  }
}

// `tessel-get URL 2>&1 | head -c 0`: the error line meets a closed pipe, and the files must
// still go.
TEST(TesselGet, FailureWithNoOneReadingItsErrorsStillRemovesItsFiles) {
  TestServer server;
  Reply wrong;
  wrong.content_range = "bytes 0-99/100";
  server.serve("/wrong-range", kBody, wrong);
  TempDir cwd;
  RunSetup unread;
  // By default a write to a closed pipe kills a process with SIGPIPE. If that happened at the
  // error line, the removal of files might never be reached.
  unread.nobody_reads_errors = true;
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "3", server.url("/wrong-range")}, unread);
  // The usual status of a refused answer shows that the program came to its own end and was not
  // killed by the signal.
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(file_names(cwd.path()).empty());
}

// The folders are made before the server is asked, so a destination that cannot work costs no
// download.
TEST(TesselGet, ADestinationThatCannotBeMadeFailsBeforeAnyRequest) {
  TestServer server;
  server.serve("/f", kBody);
  TempDir cwd;
  // The destination plain/f needs a folder called "plain", and this file stands in its place.
  write_file(cwd.path() / "plain", "a file, not a folder");
  ProgramRun r = run_tessel_get(cwd.path(), {"-o", "plain/f", server.url("/f")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "tessel-get: Cannot create folder \"" + (cwd.path() / "plain").string() +
                       "\". Not a directory\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"plain"});
}

TEST(TesselGet, HelpAndVersion) {
  TempDir cwd;
  ProgramRun help = run_tessel_get(cwd.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(starts_with(help.out, "Usage: tessel-get [options] URL...\n"));
  // Help wins over the unknown option after it: the text is the same and --bogus is not complained
  // about.
  EXPECT_EQ(run_tessel_get(cwd.path(), {"-h", "--bogus"}).out, help.out);

  ProgramRun version = run_tessel_get(cwd.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  // Only the program's name is checked, so the test need not change with each new version number.
  EXPECT_TRUE(starts_with(version.out, "tessel-get "));
}
