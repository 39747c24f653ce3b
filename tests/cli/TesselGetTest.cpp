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

#include <openssl/evp.h>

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
                       int err[2], bool nobodyReadsErrors = false, const std::string &input = "") {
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
    if (input.empty()) {
      ::dup2(::open("/dev/null", O_RDONLY), 0);
    } else {
      int in[2];
      if (::pipe(in) != 0 || ::write(in[1], input.data(), input.size()) !=
                                 static_cast<ssize_t>(input.size()))
        ::_exit(126);
      ::close(in[1]);
      ::dup2(in[0], 0);
    }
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

// input, when given, is the program's standard input (a pipe's worth at most).
ProgramRun run_tessel_get(const fs::path &cwd, const std::vector<std::string> &args,
                          const std::string &input = "") {
  int out[2], err[2];
  pid_t pid = start_tessel_get(cwd, args, out, err, false, input);
  return finish_tessel_get(pid, out, err);
}

std::string sha256_of(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char *>(md), size);
}

// The Repr-Digest header value a server sends for bytes.
std::string repr_digest_of(const std::string &bytes) {
  const std::string md = sha256_of(bytes);
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char *>(md.data()),
                                static_cast<int>(md.size()));
  return "sha-256=:" + std::string(reinterpret_cast<char *>(b64), n) + ":";
}

std::string sha256_hex(const std::string &bytes) {
  const std::string md = sha256_of(bytes);
  const unsigned int size = static_cast<unsigned int>(md.size());
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += digits[static_cast<unsigned char>(md[i]) >> 4];
    hex += digits[static_cast<unsigned char>(md[i]) & 15];
  }
  return hex;
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.rfind(prefix, 0) == 0;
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
    // Not a terminal, and too short for a progress report: only the summary.
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_TRUE(starts_with(r.err_lines()[0], "tessel-get: saved 'file.bin' (976.6 KiB) in "))
        << r.err;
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

TEST(TesselGet, NamesTheFileAfterTheUrlSafely) {
  TestServer server;
  const std::string long_query(400, 'q');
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
  };
  for (const auto &c : cases)
    server.serve(c.path, kBody);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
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
  auto offering = [](const std::string &disposition) {
    Reply r;
    r.headers = {{"Content-Disposition", disposition}};
    return r;
  };
  server.serve("/get?id=1", kBody, offering("attachment; filename=\"report.pdf\""));
  server.serve("/get?id=2", kBody,
               offering("attachment; filename=\"x.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"));
  server.serve("/get?id=3", kBody, offering("attachment; filename=\"../../.bashrc\""));
  Reply moved;
  moved.status = 302;
  moved.location = "/files/final%20name.iso?token=abc";
  moved.misbehave_on_head = true;
  server.serve("/go", "", moved);
  server.serve("/files/final%20name.iso?token=abc", kBody);

  const struct {
    std::string path, name;
  } cases[] = {
      {"/get?id=1", "report.pdf"},
      {"/get?id=2", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"/get?id=3", "bashrc"},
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
  Reply right, wrong;
  right.headers = {{"Repr-Digest", repr_digest_of(kBody)}};
  wrong.headers = {{"Repr-Digest", repr_digest_of("another file")}};
  server.serve("/right/file.bin", kBody, right);
  server.serve("/wrong/file.bin", kBody, wrong);
  TempDir cwd;
  write_file(cwd.path() / "file.bin", "mine");

  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "4", server.url("/wrong/file.bin")});
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_NE(r.err.find("the server's Repr-Digest says " + sha256_hex("another file") +
                       "; the download was removed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
  EXPECT_EQ(read_file(cwd.path() / "file.bin"), "mine");

  r = run_tessel_get(cwd.path(), {"-n", "4", "-o", "ok.bin", server.url("/right/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", sha-256 verified"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "ok.bin") == kBody);
  for (const auto &req : server.requests())
    EXPECT_EQ(req.header("Want-Repr-Digest"), "sha-256=1") << req.method << " " << req.range;
}

// What the request options say reaches every request, the probe's and each segment's.
TEST(TesselGet, EveryRequestCarriesTheRequestOptions) {
  TestServer server;
  server.serve("/file.bin", kBody);
  TempDir cwd;
  ProgramRun r = run_tessel_get(
      cwd.path(), {"-n", "3", "-H", "X-Token: abc 123", "--header=X-Other: 2", "-U", "probe/1.0",
                   "--referer", "http://127.0.0.1/from", server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto requests = server.requests();
  EXPECT_GE(requests.size(), 4u);
  for (const auto &req : requests) {
    SCOPED_TRACE(req.method + " " + req.range);
    EXPECT_EQ(req.header("X-Token"), "abc 123");
    EXPECT_EQ(req.header("X-Other"), "2");
    EXPECT_EQ(req.header("User-Agent"), "probe/1.0");
    EXPECT_EQ(req.header("Referer"), "http://127.0.0.1/from");
  }
}

TEST(TesselGet, TriesAsOftenAsItIsTold) {
  TestServer server;
  Reply flaky;
  flaky.status = 503;
  flaky.fail_first = 2;
  // Each run gets a path of its own, so that the second finds its two failures still to come.
  server.serve("/a/file.bin", kBody, flaky);
  server.serve("/b/file.bin", kBody, flaky);
  TempDir cwd;
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "1", "--tries", "2", "--retry-wait", "0",
                                             "-o", "a.bin", server.url("/a/file.bin")});
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_FALSE(fs::exists(cwd.path() / "a.bin"));
  r = run_tessel_get(cwd.path(), {"-n", "1", "--tries=3", "--retry-wait=0", "-o", "b.bin",
                                  server.url("/b/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "b.bin") == kBody);
  EXPECT_NE(r.err.find("retrying"), std::string::npos) << r.err;
}

TEST(TesselGet, AnExistingFileIsKeptUnlessOverwriteIsGiven) {
  TestServer server;
  server.serve("/file.bin", kBody);
  TempDir cwd;
  write_file(cwd.path() / "file.bin", "mine");
  write_file(cwd.path() / "file.bin.1", "mine too");
  ProgramRun r = run_tessel_get(cwd.path(), {server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(cwd.path() / "file.bin"), "mine");
  EXPECT_EQ(read_file(cwd.path() / "file.bin.1"), "mine too");
  EXPECT_TRUE(read_file(cwd.path() / "file.bin.2") == kBody);
  EXPECT_TRUE(starts_with(r.err, "tessel-get: saved 'file.bin.2' (976.6 KiB) in ")) << r.err;
  EXPECT_NE(r.err.find("/s; 'file.bin' was there already (--overwrite replaces it)\n"),
            std::string::npos)
      << r.err;

  // -o names the file, and the same rule holds for it.
  write_file(cwd.path() / "out.bin", "mine");
  r = run_tessel_get(cwd.path(), {"-q", "-o", "out.bin", server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(cwd.path() / "out.bin"), "mine");
  EXPECT_TRUE(read_file(cwd.path() / "out.bin.1") == kBody);

  r = run_tessel_get(cwd.path(), {"-q", "--overwrite", "--output=out.bin", server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "out.bin") == kBody);
  EXPECT_EQ(file_names(cwd.path()), (std::set<std::string>{"file.bin", "file.bin.1", "file.bin.2",
                                                           "out.bin", "out.bin.1"}));
}

TEST(TesselGet, SavesIntoFoldersCreatingTheMissingOnes) {
  TestServer server;
  server.serve("/file.bin", kBody);
  const std::string url = server.url("/file.bin");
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
    if (fs::is_regular_file(cwd.path() / c.saved)) {
      EXPECT_TRUE(read_file(cwd.path() / c.saved) == kBody);
    }
    EXPECT_NE(r.err.find("saved '" + c.saved + "'"), std::string::npos) << r.err;
  }
}

TEST(TesselGet, WritesToStandardOutputInOrder) {
  TestServer server;
  server.serve("/file.bin", kBody);
  TempDir cwd, tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "4", "-o", "-", server.url("/file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == kBody);
  EXPECT_TRUE(starts_with(r.err, "tessel-get: wrote standard output (976.6 KiB) in ")) << r.err;
  EXPECT_TRUE(file_names(cwd.path()).empty());
  EXPECT_TRUE(file_names(tmp.path()).empty());
}

TEST(TesselGet, VerifiesAChecksumBeforeTheFileTakesItsName) {
  TestServer server;
  server.serve("/file.bin", kBody);
  const std::string url = server.url("/file.bin");
  const std::string right = sha256_hex(kBody);
  std::string wrong = right;
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  TempDir cwd;
  write_file(cwd.path() / "file.bin", "mine");
  ProgramRun bad = run_tessel_get(cwd.path(), {"--checksum", "sha-256=" + wrong, url});
  EXPECT_EQ(bad.status, 9) << bad.err;
  EXPECT_EQ(bad.err, "tessel-get: checksum mismatch for '" + url + "': sha-256 is " + right +
                         ", the checksum given says " + wrong + "; the download was removed\n");
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"file.bin"});
  EXPECT_EQ(read_file(cwd.path() / "file.bin"), "mine");

  ProgramRun good = run_tessel_get(cwd.path(), {"--checksum", "SHA-256=" + right, "-o", "ok", url});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.err.find(", sha-256 verified"), std::string::npos) << good.err;
  EXPECT_TRUE(read_file(cwd.path() / "ok") == kBody);
}

TEST(TesselGet, ListOfUrlsEndsWithOneSummary) {
  TestServer server;
  server.serve("/a.bin", "first file");
  server.serve("/b.bin", kBody);
  TempDir cwd;
  const std::string missing = server.url("/missing.bin");
  write_file(cwd.path() / "urls.txt", "# downloads\n\n  " + server.url("/a.bin") + "  \n" +
                                          missing + "\n\t\n" + server.url("/b.bin") + "\n");
  ProgramRun r = run_tessel_get(cwd.path(), {"-q", "-d", "out", "-i", "urls.txt"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(read_file(cwd.path() / "out/a.bin"), "first file");
  EXPECT_TRUE(read_file(cwd.path() / "out/b.bin") == kBody);
  EXPECT_EQ(file_names(cwd.path() / "out"), (std::set<std::string>{"a.bin", "b.bin"}));
  // Quiet: the one error only.
  EXPECT_EQ(r.err_lines().size(), 1u) << r.err;

  r = run_tessel_get(cwd.path(), {"-d", "again", "-i", "urls.txt", server.url("/a.bin")});
  EXPECT_EQ(r.status, 8);
  ASSERT_FALSE(r.err_lines().empty());
  const std::string summary = r.err_lines().back();
  EXPECT_TRUE(starts_with(summary, "tessel-get: 3 of 4 downloads saved; failed: " + missing + " ("))
      << summary;

  // Standard input as the list.
  r = run_tessel_get(cwd.path(), {"-d", "good", "-i", "-"},
                     server.url("/a.bin") + "\n# b\n" + server.url("/b.bin") + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err_lines().back(), "tessel-get: 2 of 2 downloads saved");
  EXPECT_EQ(file_names(cwd.path() / "good"), (std::set<std::string>{"a.bin", "b.bin"}));
}

TEST(TesselGet, AUrlWithoutSchemeIsTakenAsHttp) {
  TestServer server;
  server.serve("/file.bin", kBody);
  TempDir cwd;
  const std::string bare = "127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
  ProgramRun r = run_tessel_get(cwd.path(), {bare});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.err_lines().empty());
  EXPECT_EQ(r.err_lines()[0], "tessel-get: no scheme in '" + bare + "'; using http://" + bare);
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
}

TEST(TesselGet, LogsInAndNeverShowsThePassword) {
  TempDir www, conf;
  write_file(www.path() / "file.bin", kBody);
  write_file(conf.path() / "users", "alice:{PLAIN}s3cr@t\n");
  NginxServer nginx(www.path(), "auth_basic \"files\"; auth_basic_user_file " +
                                    (conf.path() / "users").string() + ";");
  const std::string url = nginx.url("/file.bin");
  TempDir cwd;
  ProgramRun r = run_tessel_get(cwd.path(), {"-n", "3", "-u", "alice:s3cr@t", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);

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
  proxy.serve("http://files.invalid/file.bin", kBody);
  TempDir cwd;
  ProgramRun r = run_tessel_get(
      cwd.path(), {"--proxy", proxy.url(""), "-n", "2", "http://files.invalid/file.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(cwd.path() / "file.bin") == kBody);
  ASSERT_FALSE(proxy.requests().empty());
}

TEST(TesselGet, RefusesAWrongCommandLineBeforeAnyRequest) {
  TestServer server;
  server.serve("/f", kBody);
  const std::string url = server.url("/f");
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

// Each failure: its status, one line, nothing left, and an existing file as it was.
TEST(TesselGet, FailedDownloadsExitNonZeroWithOneLineAndLeaveNothing) {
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
    // One try: the retries' messages are not what this is about.
    ProgramRun r = run_tessel_get(cwd.path(), {"-n", "3", "--tries", "1", "-o", "keep.bin", c.url});
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_TRUE(starts_with(r.err_lines()[0], "tessel-get: ")) << r.err;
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
  int out[2], err[2];
  pid_t pid = start_tessel_get(cwd.path(), {"-n", "3", server.url("/wrong-range")}, out, err, true);
  ProgramRun r = finish_tessel_get(pid, out, err);
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(file_names(cwd.path()).empty());
}

TEST(TesselGet, ADestinationThatCannotBeMadeFailsBeforeAnyRequest) {
  TestServer server;
  server.serve("/f", kBody);
  TempDir cwd;
  write_file(cwd.path() / "plain", "a file, not a folder");
  ProgramRun r = run_tessel_get(cwd.path(), {"-o", "plain/f", server.url("/f")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "tessel-get: Cannot create folder \"" + (cwd.path() / "plain").string() +
                       "\". Not a directory\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"plain"});
}

// Without a terminal a line every few seconds shows the download is alive. Ctrl-C keeps what
// arrived with its state, and the same command again fetches only the rest.
TEST(TesselGet, ReportsProgressInLogsAndTheSameCommandContinuesAfterCtrlC) {
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 20'000;
  server.serve("/slow.bin", kBody, slow);
  TempDir cwd;
  int out[2], err[2];
  pid_t pid = start_tessel_get(cwd.path(), {"-n", "3", server.url("/slow.bin")}, out, err);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && said.find('\n') == std::string::npos) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0)
        break;
      said.append(buf, n);
    }
  }
  ::kill(pid, SIGINT);
  ProgramRun r = finish_tessel_get(pid, out, err);
  said += r.err;
  EXPECT_TRUE(starts_with(said, "tessel-get: ")) << said;
  EXPECT_NE(said.find("% of 976.6 KiB, "), std::string::npos) << said;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(file_names(cwd.path()),
            (std::set<std::string>{"slow.bin.tessel", "slow.bin.tessel-state"}));

  std::uint64_t first_bytes = 0;
  for (const auto &q : server.requests())
    first_bytes += q.body_bytes;
  server.serve("/slow.bin", kBody);
  server.clear_requests();
  ProgramRun again = run_tessel_get(cwd.path(), {"-n", "3", server.url("/slow.bin")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(file_names(cwd.path()), std::set<std::string>{"slow.bin"});
  EXPECT_TRUE(read_file(cwd.path() / "slow.bin") == kBody);
  // Every segment goes on from where it stopped; the bytes sent over both runs are the file's,
  // give or take what was on its way when Ctrl-C came.
  std::uint64_t second_bytes = 0;
  for (const auto &q : server.requests()) {
    if (q.method != "GET")
      continue;
    second_bytes += q.body_bytes;
    EXPECT_TRUE(q.range != "bytes=0-333334" && q.range != "bytes=333335-666668" &&
                q.range != "bytes=666669-1000003")
        << q.range;
  }
  EXPECT_GE(first_bytes + second_bytes, kBody.size());
  EXPECT_LE(first_bytes + second_bytes, kBody.size() + 64 * 1024);
}

TEST(TesselGet, HelpAndVersion) {
  TempDir cwd;
  ProgramRun help = run_tessel_get(cwd.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(starts_with(help.out, "Usage: tessel-get [options] URL...\n"));
  EXPECT_EQ(run_tessel_get(cwd.path(), {"-h", "--bogus"}).out, help.out);

  ProgramRun version = run_tessel_get(cwd.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(starts_with(version.out, "tessel-get "));
}
