// tessel-get and Metalink 4: documents given as files or served by a URL, their files saved
// under their names inside the folder asked for and checked against their hashes; --mirror and
// what it refuses; documents that are no Metalink.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "Metalinks.h"
#include "TempDir.h"
#include "TesselGetRun.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

const std::string kBody = random_bytes(1'000'003, 41);
const std::string kOther = random_bytes(300'007, 42);
// Large enough for several connections (the engine gives each at least 4 MiB), so that a second
// source gets its share.
const std::string kLarge = random_bytes((12u << 20) + 3, 45);
// Per reply: a download of kLarge takes about a second, time for a second source to join.
constexpr std::size_t kPace = 3'000'000;

// Piece hashes the documents give unless told otherwise.
constexpr std::size_t kPiece = 256 * 1024;

Reply served_as(const std::string &content_type) {
  Reply r;
  r.headers = {{"Content-Type", content_type}};
  return r;
}

int gets_of(const TestServer &server, const std::string &path) {
  int n = 0;
  for (const auto &r : server.requests())
    n += r.method == "GET" && r.path == path ? 1 : 0;
  return n;
}

}  // namespace

// A Metalink file naming the file on two servers (two loopback addresses: two hosts): saved
// byte-exact under the Metalink's name, its sha-256 checked, and nothing else left.
TEST(TesselGetMetalink, FileFromTwoServersIsSavedUnderItsNameAndChecked) {
  Reply paced;
  paced.pace = kPace;
  TestServer first("127.0.0.1"), second("127.0.0.2");
  first.serve("/pub/image.bin", kLarge, paced);
  second.serve("/mirror/image.bin", kLarge, paced);
  TempDir cwd;
  write_file(cwd.path() / "image.meta4",
             metalink_document({{"image.bin",
                                 kLarge,
                                 {first.url("/pub/image.bin"), second.url("/mirror/image.bin")},
                                 kPiece}}));

  const ProgramRun run = run_tessel_get(cwd.path(), {"-n", "4", "image.meta4"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(cwd.path() / "image.bin"), kLarge);
  EXPECT_EQ(file_names(cwd.path()), (std::set<std::string>{"image.bin", "image.meta4"}));
  EXPECT_TRUE(contains(run.err, "saved 'image.bin' (12.0 MiB)")) << run.err;
  EXPECT_TRUE(contains(run.err, "sha-256 verified")) << run.err;
  // The first in priority is the main URL; the second a mirror, which takes a share.
  EXPECT_GE(gets_of(first, "/pub/image.bin"), 1);
  EXPECT_GE(gets_of(second, "/mirror/image.bin"), 1);
}

// A server that sends other bytes for one piece: the Metalink's piece hashes catch it, the
// piece comes again from the other server, and the file is byte-exact.
TEST(TesselGetMetalink, PieceOneServerCorruptsIsFetchedAgainFromTheOther) {
  std::string corrupt = kLarge;
  corrupt[6'000'000] = static_cast<char>(corrupt[6'000'000] ^ 0x5a);
  Reply paced;
  paced.pace = kPace;
  TestServer good("127.0.0.1"), bad("127.0.0.2");
  good.serve("/f.bin", kLarge, paced);
  bad.serve("/f.bin", corrupt, paced);
  TempDir cwd;
  write_file(
      cwd.path() / "f.meta4",
      metalink_document({{"f.bin", kLarge, {bad.url("/f.bin"), good.url("/f.bin")}, kPiece}}));

  const ProgramRun run = run_tessel_get(cwd.path(), {"-n", "4", "f.meta4"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(cwd.path() / "f.bin"), kLarge);
  EXPECT_TRUE(contains(run.err, "sha-256 verified")) << run.err;
}

// The whole-file hash of the Metalink decides: bytes that do not match it are removed, and the
// status says so.
TEST(TesselGetMetalink, FileThatDoesNotMatchTheMetalinksHashIsRemoved) {
  TestServer server;
  server.serve("/image.bin", kBody);
  TempDir cwd;
  write_file(
      cwd.path() / "x.meta4",
      metalink_document(
          {{"image.bin", kBody, {server.url("/image.bin")}, 0, sha256_hex("not these bytes")}}));

  const ProgramRun run = run_tessel_get(cwd.path(), {"x.meta4"});
  EXPECT_EQ(run.status, 9) << run.err;
  // Said with the hash the Metalink gave, whichever check caught it.
  EXPECT_TRUE(contains(run.err, sha256_hex("not these bytes"))) << run.err;
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"x.meta4"});
}

// A Metalink is untrusted input: a name that leaves the folder refuses the whole document
// before any request, and a name with folders is saved as its last part in the folder asked
// for (-d), never in a folder the Metalink makes up.
TEST(TesselGetMetalink, NamesStayInsideTheFolderAskedFor) {
  TestServer server;
  server.serve("/f.bin", kOther);
  const struct {
    std::string name;
    int status;
    std::set<std::string> left;  // in out/
    std::string said;
  } cases[] = {
      {"../x", 2, {}, "leaves its folder"},
      {"sub/../../x", 2, {}, "leaves its folder"},
      {"/tmp/x", 2, {}, "is an absolute path"},
      {"docs/guide/x.bin", 0, {"x.bin"}, "saved 'out/x.bin'"},
      {".hidden", 0, {"hidden"}, "saved 'out/hidden'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    fs::create_directory(cwd.path() / "top");
    write_file(cwd.path() / "top" / "m.meta4",
               metalink_document({{c.name, kOther, {server.url("/f.bin")}, kPiece}}));
    server.clear_requests();

    const ProgramRun run = run_tessel_get(cwd.path() / "top", {"-d", "out", "m.meta4"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.said)) << run.err;
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"top"});
    const fs::path out = cwd.path() / "top" / "out";
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(out));
      EXPECT_TRUE(server.requests().empty());
    } else {
      EXPECT_EQ(file_names(out), c.left);
      EXPECT_EQ(read_file(out / *c.left.begin()), kOther);
    }
  }
}

// Two <file> entries are two downloads, run as a list; -o cannot name one file for both.
TEST(TesselGetMetalink, TwoFilesAreTwoDownloads) {
  TestServer server;
  server.serve("/a", kBody);
  server.serve("/b", kOther);
  TempDir cwd;
  write_file(cwd.path() / "two.meta4",
             metalink_document({{"a.bin", kBody, {server.url("/a")}, kPiece},
                                {"b.bin", kOther, {server.url("/b")}}}));

  const ProgramRun refused = run_tessel_get(cwd.path(), {"-o", "one.bin", "two.meta4"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_TRUE(contains(refused.err, "option '-o' names one file, not one for each of 2 files"))
      << refused.err;
  EXPECT_TRUE(server.requests().empty());
  // Served, the Metalink is read first, and the files are refused alike.
  server.serve("/two", read_file(cwd.path() / "two.meta4"), served_as("application/metalink4+xml"));
  const ProgramRun served = run_tessel_get(cwd.path(), {"-o", "one.bin", server.url("/two")});
  EXPECT_EQ(served.status, 2) << served.err;
  EXPECT_TRUE(
      contains(served.err, "not one for each of 2 files of the Metalink at " + server.url("/two")))
      << served.err;
  EXPECT_EQ(gets_of(server, "/a") + gets_of(server, "/b"), 0);
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"two.meta4"});

  const ProgramRun run = run_tessel_get(cwd.path(), {"-j", "2", "-d", "out", "two.meta4"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(cwd.path() / "out" / "a.bin"), kBody);
  EXPECT_EQ(read_file(cwd.path() / "out" / "b.bin"), kOther);
  EXPECT_EQ(file_names(cwd.path() / "out"), (std::set<std::string>{"a.bin", "b.bin"}));
  EXPECT_TRUE(contains(run.err_lines().back(), "2 of 2 downloads saved")) << run.err;

  // Two names with one last part: each gets a file of its own, the later one numbered.
  write_file(cwd.path() / "same.meta4",
             metalink_document({{"a/x", kBody, {server.url("/a")}, kPiece},
                                {"b/x", kOther, {server.url("/b")}, kPiece}}));
  const ProgramRun same = run_tessel_get(cwd.path(), {"-d", "same", "same.meta4"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(read_file(cwd.path() / "same" / "x"), kBody);
  EXPECT_EQ(read_file(cwd.path() / "same" / "x.1"), kOther);
  EXPECT_EQ(file_names(cwd.path() / "same"), (std::set<std::string>{"x", "x.1"}));
}

// A URL that serves application/metalink4+xml is read as one, and its file is what is saved;
// -M reads a URL as a Metalink whatever its type. Nothing of the document stays anywhere.
TEST(TesselGetMetalink, UrlServingAMetalinkDownloadsItsFile) {
  TestServer server;
  server.serve("/file.bin", kBody);
  const std::string document =
      metalink_document({{"file.bin", kBody, {server.url("/file.bin")}, kPiece}});
  server.serve("/get", document, served_as("application/metalink4+xml; charset=utf-8"));
  server.serve("/plain", document, served_as("application/octet-stream"));

  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{server.url("/get")}},
      {{"-M", server.url("/plain")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir cwd, tmp;
    RunSetup setup;
    setup.env = {"TMPDIR=" + tmp.path().string()};
    const ProgramRun run = run_tessel_get(cwd.path(), c.args, setup);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(cwd.path() / "file.bin"), kBody);
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
    EXPECT_TRUE(file_names(tmp.path()).empty());
    EXPECT_TRUE(contains(run.err, "sha-256 verified")) << run.err;
  }
}

// Ctrl-C while a served Metalink comes ends the program by that signal, and the document's
// temporary folder goes with it.
TEST(TesselGetMetalink, StopWhileTheMetalinkComesLeavesNothing) {
  TestServer server;
  Reply slow = served_as("application/metalink4+xml");
  slow.pace = 200;  // bytes per second: the document takes many seconds
  server.serve("/slow", metalink_document({{"f.bin", kOther, {server.url("/f.bin")}, kPiece}}),
               slow);
  TempDir cwd, tmp;
  RunSetup setup;
  setup.env = {"TMPDIR=" + tmp.path().string()};

  StartedProgram program(cwd.path(), {"-M", server.url("/slow")}, setup);
  for (int i = 0; i < 2000 && gets_of(server, "/slow") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(gets_of(server, "/slow"), 1);
  ::kill(program.pid(), SIGINT);
  const ProgramRun run = program.finish();
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_TRUE(file_names(tmp.path()).empty());
  EXPECT_TRUE(file_names(cwd.path()).empty());
}

// Documents that are no Metalink one can use: refused with the reason, nothing saved. A file
// given on the command line is the command line's fault (2), one a server sends is the
// server's (8).
TEST(TesselGetMetalink, BadMetalinksAreRefusedWithTheReason) {
  TestServer server;
  const struct {
    std::string document;
    std::string said;
  } cases[] = {
      {"this is not XML", "is not well-formed XML"},
      {"<?xml version=\"1.0\"?><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"/>",
       "describes no file"},
      {"<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"a\">"
       "<url>ftp://127.0.0.1/a</url></file></metalink>",
       "no http or https URL for the file 'a'"},
      {"", "is empty"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.document);
    TempDir cwd;
    write_file(cwd.path() / "bad.meta4", c.document);
    const ProgramRun local = run_tessel_get(cwd.path(), {"bad.meta4"});
    EXPECT_EQ(local.status, 2) << local.err;
    EXPECT_TRUE(contains(local.err, "the Metalink file 'bad.meta4': ")) << local.err;
    EXPECT_TRUE(contains(local.err, c.said)) << local.err;

    server.serve("/bad", c.document, served_as("application/metalink4+xml"));
    const ProgramRun served = run_tessel_get(cwd.path(), {server.url("/bad")});
    EXPECT_EQ(served.status, 8) << served.err;
    EXPECT_TRUE(contains(served.err, "the Metalink at " + server.url("/bad") + ": ")) << served.err;
    EXPECT_TRUE(contains(served.err, c.said)) << served.err;
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"bad.meta4"});
  }

  // A "Metalink" too large to be one is not fetched to its end.
  server.serve("/huge", random_bytes(9u << 20, 44), served_as("application/metalink4+xml"));
  TempDir cwd, tmp;
  RunSetup setup;
  setup.env = {"TMPDIR=" + tmp.path().string()};
  const ProgramRun huge = run_tessel_get(cwd.path(), {server.url("/huge")}, setup);
  EXPECT_EQ(huge.status, 8) << huge.err;
  EXPECT_TRUE(contains(huge.err, "is larger than a Metalink may be")) << huge.err;
  EXPECT_TRUE(file_names(tmp.path()).empty());
  EXPECT_TRUE(file_names(cwd.path()).empty());

  const ProgramRun missing = run_tessel_get(cwd.path(), {"nowhere.meta4"});
  EXPECT_EQ(missing.status, 2) << missing.err;
  EXPECT_TRUE(contains(missing.err, "cannot read the Metalink file 'nowhere.meta4': No such file"))
      << missing.err;
}

// Without a usable libxml2 (a file that is no library, a library without its functions, found
// first by the loader), a Metalink is refused as any unreadable one is, naming the library,
// while a plain URL, which never needs it, downloads as before.
TEST(TesselGetMetalink, WithoutLibxml2AMetalinkIsRefusedAndPlainUrlsStillWork) {
  TestServer server;
  server.serve("/file.bin", kOther);
  const std::string document =
      metalink_document({{"file.bin", kOther, {server.url("/file.bin")}, kPiece}});
  server.serve("/get", document, served_as("application/metalink4+xml"));
  TempDir not_a_library;
  write_file(not_a_library.path() / "libxml2.so.2", "not a shared object\n");

  for (const fs::path &folder : {not_a_library.path(), fs::path(XML_STAND_IN).parent_path()}) {
    SCOPED_TRACE(folder);
    TempDir cwd;
    RunSetup setup;
    setup.env = {"LD_LIBRARY_PATH=" + folder.string()};
    write_file(cwd.path() / "file.meta4", document);

    const ProgramRun local = run_tessel_get(cwd.path(), {"file.meta4"}, setup);
    EXPECT_EQ(local.status, 2) << local.err;
    EXPECT_TRUE(contains(local.err,
                         "the Metalink file 'file.meta4': The Metalink cannot be "
                         "read: libxml2.so.2 could not be loaded: " +
                             (folder / "libxml2.so.2").string()))
        << local.err;
    const ProgramRun served = run_tessel_get(cwd.path(), {server.url("/get")}, setup);
    EXPECT_EQ(served.status, 8) << served.err;
    EXPECT_TRUE(contains(served.err, "libxml2.so.2 could not be loaded: ")) << served.err;
    EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.meta4"});

    const ProgramRun plain = run_tessel_get(cwd.path(), {server.url("/file.bin")}, setup);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(read_file(cwd.path() / "file.bin"), kOther);
  }
}

// --mirror adds sources to one URL's download and is refused for anything else, before any
// request.
TEST(TesselGetMetalink, MirrorIsRefusedBesidesSeveralUrlsOrAMetalink) {
  TestServer server;
  server.serve("/f", kOther);
  TempDir cwd;
  write_file(cwd.path() / "m.meta4",
             metalink_document({{"f", kOther, {server.url("/f")}, kPiece}}));
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--mirror", server.url("/f"), server.url("/f"), server.url("/f")},
       "option '--mirror' adds sources to one URL, not to 2"},
      {{"--mirror", server.url("/f"), "m.meta4"}, "not to a Metalink, which names its own"},
      {{"--mirror", "ftp://127.0.0.1/f", server.url("/f")}, "the mirror 'ftp://127.0.0.1/f'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.said);
    const ProgramRun run = run_tessel_get(cwd.path(), c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(contains(run.err, c.said)) << run.err;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"m.meta4"});
}

// --mirror gives the download a second source: one that serves the same file takes a share of
// the connections; one that serves another size is dropped with a message, and the file is the
// main URL's, byte-exact.
TEST(TesselGetMetalink, MirrorsServeTheFileOrAreDropped) {
  Reply paced;
  paced.pace = kPace;
  TestServer main_server("127.0.0.1"), same("127.0.0.2"), other("127.0.0.3");
  main_server.serve("/f.bin", kLarge, paced);
  same.serve("/f.bin", kLarge, paced);
  // Larger: its answers are of another file's size, whichever range it is asked for.
  const std::string larger = random_bytes(kLarge.size() + 4096, 43);
  other.serve("/f.bin", larger, paced);

  TempDir cwd;
  const ProgramRun shared = run_tessel_get(
      cwd.path(),
      {"-n", "4", "-o", "shared.bin", "--mirror", same.url("/f.bin"), main_server.url("/f.bin")});
  ASSERT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(read_file(cwd.path() / "shared.bin"), kLarge);
  EXPECT_GE(gets_of(same, "/f.bin"), 1) << shared.err;

  const ProgramRun dropped = run_tessel_get(
      cwd.path(),
      {"-n", "4", "-o", "dropped.bin", "--mirror", other.url("/f.bin"), main_server.url("/f.bin")});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(read_file(cwd.path() / "dropped.bin"), kLarge);
  EXPECT_TRUE(
      contains(dropped.err, "Mirror " + other.url("/f.bin") + " dropped: it serves another file"))
      << dropped.err;
  EXPECT_EQ(file_names(cwd.path()), (std::set<std::string>{"dropped.bin", "shared.bin"}));
}
