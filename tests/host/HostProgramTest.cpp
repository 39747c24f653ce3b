// The host program as a browser runs it: frames on its standard input, answers on its standard
// output, a window (here a plain socket that answers as the window does) on the user's socket;
// and its registration command, whose manifests name the extension's fixed IDs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostManifests.h"
#include "NativeMessage.h"
#include "TempDir.h"

using tessel::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string frame(const std::string &json) {
  const auto length = static_cast<std::uint32_t>(json.size());
  return std::string(reinterpret_cast<const char *>(&length), sizeof length) + json;
}

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

struct HostRun {
  std::vector<std::string> answers;
  int status = -1;
};

// Runs the host at path with `input` on its standard input (then closed), in a private
// runtime folder, and reads every answer it writes.
HostRun run_host(const std::string &host, const std::string &input, const fs::path &runtime) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::execl(host.c_str(), host.c_str(), "chrome-extension://test/", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] const ssize_t sent = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  HostRun run;
  for (;;) {
    std::string answer;
    if (read_frame(out[0], answer) != FrameRead::Message)
      break;
    run.answers.push_back(answer);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool is_ok(const std::string &answer) {
  boost::json::value v;
  std::string error;
  return parse_message_json(answer, v, error) && v.is_object() && v.as_object().contains("ok") &&
         v.at("ok").is_bool() && v.at("ok").get_bool();
}

std::string error_of(const std::string &answer) {
  boost::json::value v;
  std::string error;
  if (!parse_message_json(answer, v, error) || !v.is_object() || !v.as_object().contains("error"))
    return "(no error in " + answer + ")";
  return std::string(v.at("error").as_string());
}

// A window stand-in on dir/tessel-window: takes one request after another and answers each
// with `answer`; what it received goes to `requests`.
class FakeWindow {
 public:
  FakeWindow(const fs::path &dir, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (dir / "tessel-window").string();
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWindow() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> requests;

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0)
        return;
      std::string text;
      char buffer[4096];
      while (text.size() < 2 || text.substr(text.size() - 2) != "\n\n") {
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0)
          break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      requests.push_back(text);
      const std::string line = answer_ + "\n";
      [[maybe_unused]] const ssize_t w = ::write(c, line.data(), line.size());
      ::close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  std::thread thread_;
};

const std::string kDownload =
    R"({"type":"download","url":"http://127.0.0.1:9/f.bin","filename":"f.bin",)"
    R"("cookies":[{"name":"s","value":"1"}]})";

}  // namespace

TEST(HostProgram, AnswersEveryMessageAndGoesOnAfterABadOne) {
  TempDir runtime;
  FakeWindow window(runtime.path(), "ok");
  const HostRun run =
      run_host(TESSEL_BROWSER_HOST,
               frame(R"({"type":"ping"})") + frame("{oops") + frame("") +
                   frame(R"({"type":"download","url":"ftp://h/f"})") + frame(kDownload),
               runtime.path());
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.answers.size(), 5u);
  EXPECT_TRUE(is_ok(run.answers[0]));
  EXPECT_NE(run.answers[0].find("\"version\""), std::string::npos);
  EXPECT_NE(error_of(run.answers[1]).find("not JSON"), std::string::npos);
  EXPECT_NE(error_of(run.answers[2]).find("not JSON"), std::string::npos);
  EXPECT_NE(error_of(run.answers[3]).find("not an http"), std::string::npos);
  EXPECT_TRUE(is_ok(run.answers[4])) << run.answers[4];
  // Only the good download reached the window, whole.
  ASSERT_EQ(window.requests.size(), 1u);
  EXPECT_EQ(
      window.requests[0],
      std::string(kHandOverHead) + "\nurl\thttp://127.0.0.1:9/f.bin\nname\tf.bin\ncookie\ts=1\n\n");
}

TEST(HostProgram, TellsTheBrowserWhyTheWindowDeclined) {
  TempDir runtime;
  FakeWindow window(runtime.path(), "declined\tthe folder /x cannot be written");
  const HostRun run = run_host(TESSEL_BROWSER_HOST, frame(kDownload), runtime.path());
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_EQ(error_of(run.answers[0]), "the folder /x cannot be written");
}

// No window, and none to be had: the answer comes at once, for the browser to go on.
TEST(HostProgram, SaysSoWhenNoWindowCanBeStarted) {
  TempDir dir;
  const fs::path host = dir.path() / "tessel-browser-host";
  fs::copy_file(TESSEL_BROWSER_HOST, host);
  std::ofstream(dir.path() / "tessel") << "#!/bin/sh\nexit 1\n";
  fs::permissions(dir.path() / "tessel", fs::perms::owner_all);
  fs::create_directory(dir.path() / "runtime");
  const auto started = std::chrono::steady_clock::now();
  const HostRun run = run_host(host.string(), frame(kDownload), dir.path() / "runtime");
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_EQ(error_of(run.answers[0]), "tessel ended without opening its window");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HostProgram, EndsOnAFrameItCannotTrust) {
  TempDir runtime;
  // A length above the bound: answered, then nothing more is read.
  const std::uint32_t huge = kMostMessageBytes + 1;
  HostRun run = run_host(
      TESSEL_BROWSER_HOST,
      std::string(reinterpret_cast<const char *>(&huge), 4) + "{}" + frame(R"({"type":"ping"})"),
      runtime.path());
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_NE(error_of(run.answers[0]).find("larger"), std::string::npos);
  // A frame cut short, and a length cut short.
  for (const std::string &input :
       {frame(R"({"type":"ping"})").substr(0, 8), std::string("\x05\x00", 2)}) {
    run = run_host(TESSEL_BROWSER_HOST, input, runtime.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.answers.empty());
  }
}

TEST(HostProgram, RegistersItselfForTheExtensionsFixedIds) {
  TempDir home;
  const fs::path chromium = home.path() / "chromium-profile";
  const std::string command = std::string(TESSEL_BROWSER_HOST) + " --register --chromium-dir '" +
                              chromium.string() + "' --firefox-home '" + home.path().string() +
                              "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path chromium_file = chromium / "NativeMessagingHosts" / "tessel_browser_host.json";
  const fs::path firefox_file =
      home.path() / ".mozilla" / "native-messaging-hosts" / "tessel_browser_host.json";
  boost::json::value v;
  std::string error;
  ASSERT_TRUE(parse_message_json(slurp(chromium_file), v, error)) << error;
  EXPECT_EQ(v.at("path").as_string(), fs::canonical(TESSEL_BROWSER_HOST).string());
  EXPECT_EQ(v.at("name").as_string(), kHostName);
  EXPECT_EQ(v.at("allowed_origins").as_array().at(0).as_string(),
            "chrome-extension://" + std::string(kChromiumExtensionId) + "/");
  ASSERT_TRUE(parse_message_json(slurp(firefox_file), v, error)) << error;
  EXPECT_EQ(v.at("allowed_extensions").as_array().at(0).as_string(), kFirefoxExtensionId);

  const std::string undo = std::string(TESSEL_BROWSER_HOST) + " --unregister --chromium-dir '" +
                           chromium.string() + "' --firefox-home '" + home.path().string() +
                           "' > /dev/null";
  ASSERT_EQ(std::system(undo.c_str()), 0);
  EXPECT_FALSE(fs::exists(chromium_file));
  EXPECT_FALSE(fs::exists(firefox_file));
}

// The IDs the manifests name are the ones the extension has: Chromium's from its public key.
TEST(HostProgram, TheExtensionHasTheIdsTheManifestsName) {
  boost::json::value manifest;
  std::string error;
  ASSERT_TRUE(parse_message_json(slurp(TESSEL_EXTENSION_DIR "/manifest.json"), manifest, error))
      << error;
  const std::string key(manifest.at("key").as_string());
  std::string der(key.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(der.data()),
                                reinterpret_cast<const unsigned char *>(key.data()),
                                static_cast<int>(key.size()));
  ASSERT_GT(n, 0);
  // EVP_DecodeBlock counts the padding's zero bytes too.
  der.resize(static_cast<std::size_t>(n) - (key.ends_with("==") ? 2 : key.ends_with("=") ? 1 : 0));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(der.data()), der.size(), digest);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 15));
  }
  EXPECT_EQ(id, kChromiumExtensionId);
  EXPECT_EQ(manifest.at("browser_specific_settings").at("gecko").at("id").as_string(),
            kFirefoxExtensionId);
}
