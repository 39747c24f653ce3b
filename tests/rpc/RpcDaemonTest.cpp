// tessel-get --enable-rpc as its clients meet it: the npm aria2 client adding, pausing and
// removing downloads from nginx on loopback; requests that are no calls; the queue across a
// restart; the credentials of a download kept from every answer.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Files.h"
#include "NginxServer.h"
#include "TempDir.h"
#include "TesselGetRun.h"

namespace tessel::test {
namespace {

constexpr char kSecret[] = "s3cr3t-t0ken";

struct Answer {
  long status = 0;
  std::string body;
};

std::size_t append(char *data, std::size_t size, std::size_t count, void *to) {
  static_cast<std::string *>(to)->append(data, size * count);
  return size * count;
}

// Where a request comes from and how long its client waits for the answer.
struct Asker {
  std::string address = "127.0.0.1";
  long timeout_ms = 20000;
};

// One request to the server; an empty body asks with GET.
Answer ask(int port, const std::string &body, const std::string &target = "/jsonrpc",
           const std::vector<std::string> &headers = {}, const Asker &from = {}) {
  Answer a;
  CURL *h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  const std::string source = "host!" + from.address;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_INTERFACE, source.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, from.timeout_ms);
  curl_slist *list = nullptr;
  for (const std::string &line : headers)
    list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (curl_easy_perform(h) == CURLE_OK)
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return a;
}

std::string call(const std::string &method, const std::string &params) {
  return R"({"jsonrpc":"2.0","id":"t","method":")" + method + R"(","params":["token:)" + kSecret +
         "\"" + (params.empty() ? "" : "," + params) + "]}";
}

// The daemon on a free port of loopback, in a folder of its own.
class Daemon {
 public:
  Daemon(const std::filesystem::path &cwd, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--enable-rpc", "--rpc-listen-port", "0", "-d", "out"};
    args.insert(args.end(), more.begin(), more.end());
    program_ = std::make_unique<StartedProgram>(cwd, args);
    if (program_->wait_for_error_text("/jsonrpc\n")) {
      const std::string &text = program_->error_text();
      const std::size_t colon = text.rfind(':', text.find("/jsonrpc"));
      port_ = std::atoi(text.c_str() + colon + 1);
    }
  }
  int port() const { return port_; }
  ProgramRun stop() {
    ::kill(program_->pid(), SIGTERM);
    return program_->finish();
  }
  ProgramRun finish() { return program_->finish(); }

 private:
  std::unique_ptr<StartedProgram> program_;
  int port_ = 0;
};

class RpcDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(www_.path() / "slow");
    a_ = random_bytes(1500000, 1);
    b_ = random_bytes(1200000, 2);
    c_ = random_bytes(1200000, 3);
    write_file(www_.path() / "a.bin", a_);
    write_file(www_.path() / "slow" / "b.bin", b_);
    write_file(www_.path() / "slow" / "c.bin", c_);
    // Slow enough that a pause and a removal meet the downloads running.
    nginx_ = std::make_unique<NginxServer>(www_.path(), "location /slow/ { limit_rate 100k; }");
  }

  TempDir www_, work_;
  std::string a_, b_, c_;
  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(RpcDaemonTest, NpmClientAddsPausesRemovesAndIsToldOverWebSocket) {
  Daemon daemon(work_.path(), {"--rpc-secret", kSecret});
  ASSERT_GT(daemon.port(), 0);
  const std::filesystem::path out = work_.path() / "out";
  const std::string log = (work_.path() / "client.log").string();
  const std::string command =
      "RPC_PORT=" + std::to_string(daemon.port()) + " RPC_SECRET=" + kSecret +
      " URL_A=" + nginx_->url("/a.bin") + " URL_B=" + nginx_->url("/slow/b.bin") +
      " URL_C=" + nginx_->url("/slow/c.bin") + " DOWNLOAD_DIR=" + out.string() +
      " NODE_PATH=" RPC_CLIENT_MODULES " node " RPC_CLIENT_SCRIPT " >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  // The client's aria2.shutdown ends the daemon.
  const ProgramRun run = daemon.finish();
  const std::string said = read_file(log) + "\n" + run.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(run.status, 0) << said;
  ASSERT_TRUE(std::filesystem::exists(out / "a.bin") && std::filesystem::exists(out / "b.bin"))
      << said;
  EXPECT_EQ(read_file(out / "a.bin"), a_);
  EXPECT_EQ(read_file(out / "b.bin"), b_);
  // The removed one never became a file; what arrived stays for a later try.
  EXPECT_FALSE(std::filesystem::exists(out / "c.bin"));
}

TEST_F(RpcDaemonTest, RequestsThatAreNoCallsGetErrorsAndTheServerGoesOn) {
  Daemon daemon(work_.path(), {"--rpc-secret", kSecret});
  ASSERT_GT(daemon.port(), 0);
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string huge = call("aria2.addUri", "[\"" + std::string(3 << 20, 'a') + "\"]");
  struct Case {
    const char *what;
    std::string body;
    long status;
    std::string expected;  // a part of the answer
  } cases[] = {
      {"not JSON", "{\"id\":1,", 500, "\"code\":-32700"},
      {"nesting past any request", deep, 500, "\"code\":-32700"},
      {"no method", R"({"jsonrpc":"2.0","id":1})", 400, "\"code\":-32600"},
      {"a method that is no text", R"({"jsonrpc":"2.0","id":1,"method":5})", 400,
       "\"code\":-32600"},
      {"params that are no array", R"({"id":1,"method":"aria2.getVersion","params":{}})", 400,
       "\"code\":-32602"},
      {"an unknown method", call("aria2.nope", ""), 400, "No such method: aria2.nope"},
      {"no secret", R"({"id":1,"method":"aria2.tellActive","params":[]})", 400, "Unauthorized"},
      {"a wrong secret", R"({"id":1,"method":"aria2.tellActive","params":["token:s3"]})", 400,
       "Unauthorized"},
      {"a GID of another type", call("aria2.tellStatus", "5"), 400, "has wrong type"},
      {"a GID that is no GID", call("aria2.tellStatus", "\"xyz\""), 400, "Invalid GID xyz"},
      {"a GID nobody has", call("aria2.remove", "\"0123456789abcdef\""), 400, "is not found"},
      {"URIs that are no list", call("aria2.addUri", "\"http://x/\""), 400, "has wrong type"},
      {"a URI of another scheme", call("aria2.addUri", "[\"file:///etc/passwd\"]"), 400,
       "cannot be downloaded"},
      {"an option of the wrong range", call("aria2.addUri", "[\"http://x/\"],{\"split\":\"0\"}"),
       400, "split must be between"},
      {"a torrent", call("aria2.addTorrent", "\"ZGF0YQ==\""), 400, "BitTorrent is not supported"},
      {"a batch with a stray element", "[" + call("aria2.getVersion", "") + ",7]", 200,
       "\"code\":-32600"},
      {"a multicall inside a multicall",
       call("system.multicall", R"([{"methodName":"system.multicall","params":[[]]}])"), 200,
       "No such method: system.multicall"},
      {"a body past the limit", huge, 413, "too large"},
  };
  for (const Case &c : cases) {
    const Answer a = ask(daemon.port(), c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_NE(a.body.find(c.expected), std::string::npos) << c.what << ": " << a.body;
  }
  // GET carries the params as base64: a broken one is refused, a good one answered.
  EXPECT_NE(ask(daemon.port(), "", "/jsonrpc?method=aria2.getVersion&id=1&params=%%%")
                .body.find("-32700"),
            std::string::npos);
  const Answer got = ask(daemon.port(), "",
                         "/jsonrpc?method=aria2.getGlobalStat&id=7&params=WyJ0b2tlbjpzM2NyM3Qt"
                         "dDBrZW4iXQ%3D%3D");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find(R"("id":"7")"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("numWaiting"), std::string::npos) << got.body;
  EXPECT_EQ(ask(daemon.port(), "", "/other").status, 404);
  const ProgramRun run = daemon.stop();
  EXPECT_EQ(run.status, 0) << run.err;
}

// Guessing is slow: after a wrong secret the next request of that address waits (a second
// the first time), while other addresses and the right secret are answered at once.
TEST_F(RpcDaemonTest, AWrongSecretHoldsBackTheNextRequestOfItsAddressOnly) {
  Daemon daemon(work_.path(), {"--rpc-secret", kSecret});
  ASSERT_GT(daemon.port(), 0);
  const std::string guess = R"({"id":1,"method":"aria2.tellActive","params":["token:guess"]})";
  const Answer first = ask(daemon.port(), guess);
  EXPECT_EQ(first.status, 400);
  EXPECT_NE(first.body.find("Unauthorized"), std::string::npos) << first.body;
  // Far less than the wait: nothing comes back in time.
  const Answer next = ask(daemon.port(), guess, "/jsonrpc", {}, {"127.0.0.1", 300});
  EXPECT_EQ(next.status, 0) << next.body;
  const Answer other =
      ask(daemon.port(), call("aria2.getVersion", ""), "/jsonrpc", {}, {"127.0.0.2"});
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(daemon.stop().status, 0);
}

TEST_F(RpcDaemonTest, WithoutSecretOnlyThisMachinesPagesAndExtensionsMayCall) {
  Daemon daemon(work_.path());
  ASSERT_GT(daemon.port(), 0);
  const std::string version = R"({"id":1,"method":"aria2.getVersion"})";
  EXPECT_EQ(ask(daemon.port(), version, "/jsonrpc", {"Origin: https://evil.example"}).status, 403);
  EXPECT_EQ(ask(daemon.port(), version, "/jsonrpc", {"Origin: http://localhost:8080"}).status, 200);
  EXPECT_EQ(ask(daemon.port(), version, "/jsonrpc", {"Origin: moz-extension://abc"}).status, 200);
  EXPECT_EQ(ask(daemon.port(), version).status, 200);
  daemon.stop();
}

TEST_F(RpcDaemonTest, CredentialsOfADownloadAreInNoAnswerAndNoLog) {
  Daemon daemon(work_.path(), {"--rpc-secret", kSecret});
  ASSERT_GT(daemon.port(), 0);
  // Paused: nothing is fetched, and the answers show the row as it was added.
  const std::string url =
      "http://alice:pa55word@127.0.0.1:" + std::to_string(nginx_->port()) + "/slow/b.bin";
  const Answer added =
      ask(daemon.port(),
          call("aria2.addUri", "[\"" + url + R"("],{"pause":"true",)" +
                                   R"("header":["Authorization: Bearer t0ps3cret","X-A: b"],)" +
                                   R"("http-user":"bob","http-passwd":"hunter2"})"));
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string gid = added.body.substr(added.body.find("\"result\":\"") + 10, 16);
  std::string said;
  for (const char *method :
       {"aria2.tellStatus", "aria2.getOption", "aria2.getFiles", "aria2.getUris"})
    said += ask(daemon.port(), call(method, "\"" + gid + "\"")).body;
  said += ask(daemon.port(), call("aria2.tellWaiting", "0,10")).body;
  EXPECT_NE(said.find("alice@127.0.0.1"), std::string::npos) << said;
  EXPECT_NE(said.find("X-A: b"), std::string::npos) << said;
  const ProgramRun run = daemon.stop();
  for (const char *secret : {"pa55word", "t0ps3cret", "hunter2", kSecret}) {
    EXPECT_EQ(said.find(secret), std::string::npos) << secret << " in " << said;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in " << run.err;
  }
}

// The queue, each download's GID and what its client gave it (options, mirrors) outlive the
// daemon; a credential does not, and its download asks for it again.
TEST_F(RpcDaemonTest, TheQueueOutlivesTheDaemonInItsSessionFile) {
  const std::string session = (work_.path() / "session.list").string();
  const std::vector<std::string> keep = {"--rpc-secret", kSecret,        "--save-session",
                                         session,        "--input-file", session};
  const std::string url = nginx_->url("/a.bin");
  const std::string mirror = nginx_->url("/slow/b.bin");
  const std::string with_password =
      "http://u:mirr0rpass@127.0.0.1:" + std::to_string(nginx_->port()) + "/slow/b.bin";
  const auto gid_in = [](const Answer &a) {
    const std::size_t at = a.body.find("\"result\":\"");
    return at == std::string::npos ? std::string() : a.body.substr(at + 10, 16);
  };
  std::string one, two, cookie;
  {
    Daemon first(work_.path(), keep);
    ASSERT_GT(first.port(), 0);
    one = gid_in(ask(first.port(),
                     call("aria2.addUri", "[\"" + url + "\",\"" + mirror +
                                              R"("],{"pause":"true","out":"one.bin",)" +
                                              R"("header":["X-A: b"],"max-download-limit":"1M"})")));
    two = gid_in(ask(first.port(), call("aria2.addUri", "[\"" + url + R"("],{"pause":"true",)" +
                                                            R"("out":"two.bin"})")));
    cookie = gid_in(ask(first.port(),
                        call("aria2.addUri", "[\"" + url + "\",\"" + with_password +
                                                 R"("],{"pause":"true",)" +
                                                 R"("out":"three.bin","header":"Cookie: c00kie"})")));
    ASSERT_EQ(one.size(), 16u);
    ASSERT_EQ(two.size(), 16u);
    ASSERT_EQ(cookie.size(), 16u);
    // The second goes first.
    const Answer moved =
        ask(first.port(), call("aria2.changePosition", "\"" + two + "\",0,\"POS_SET\""));
    EXPECT_NE(moved.body.find("\"result\":0"), std::string::npos) << moved.body;
    EXPECT_EQ(first.stop().status, 0);
  }
  for (const char *secret : {"c00kie", "mirr0rpass"})
    EXPECT_EQ(read_file(session).find(secret), std::string::npos) << read_file(session);
  Daemon again(work_.path(), keep);
  ASSERT_GT(again.port(), 0);
  const Answer waiting =
      ask(again.port(), call("aria2.tellWaiting", "0,10,[\"gid\",\"status\",\"files\"]"));
  const std::size_t first_gid = waiting.body.find(two), second_gid = waiting.body.find(one);
  ASSERT_NE(first_gid, std::string::npos) << waiting.body;
  ASSERT_NE(second_gid, std::string::npos) << waiting.body;
  EXPECT_LT(first_gid, second_gid) << waiting.body;
  const Answer status = ask(again.port(), call("aria2.tellStatus", "\"" + one + "\""));
  EXPECT_NE(status.body.find("\"status\":\"paused\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("one.bin"), std::string::npos) << status.body;
  const Answer options = ask(again.port(), call("aria2.getOption", "\"" + one + "\""));
  EXPECT_NE(options.body.find("X-A: b"), std::string::npos) << options.body;
  EXPECT_NE(options.body.find("\"max-download-limit\":\"1048576\""), std::string::npos)
      << options.body;
  const Answer uris = ask(again.port(), call("aria2.getUris", "\"" + one + "\""));
  EXPECT_NE(uris.body.find("/slow/b.bin"), std::string::npos) << uris.body;
  const Answer asks = ask(again.port(), call("aria2.tellStatus", "\"" + cookie + "\""));
  EXPECT_NE(asks.body.find("needs its password again"), std::string::npos) << asks.body;
  EXPECT_EQ(again.stop().status, 0);
}

}  // namespace
}  // namespace tessel::test
