// The real program on a virtual X display of its own (Xvfb), driven through the window system
// (xdotool) and its command line, against loopback servers, with folders of its own for its
// list, its settings and its socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessel::test;

namespace {

// Waits for a condition, checking it every 20 ms; false when it did not hold within `limit`.
bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child process; killed (by its PID) when still running at the end.
class Child {
 public:
  Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
        const fs::path &cwd, const fs::path &log = "/dev/null") {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(cwd.c_str());
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      for (const std::string &e : env)
        ::putenv(const_cast<char *>(e.c_str()));
      std::vector<char *> args;
      for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (running())
      kill(SIGKILL);
    reap(5s);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (status_ >= 0)
      return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  void kill(int sig) {
    if (status_ < 0)
      ::kill(pid_, sig);
  }
  // The exit status, or -1 when it still runs after `limit`.
  int reap(std::chrono::milliseconds limit) {
    WaitFor([this] { return !running(); }, limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Xvfb on a free display number, which it tells through a pipe.
class Display {
 public:
  Display() {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    const std::string fd = std::to_string(fds[1]);
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"},
        std::vector<std::string>{}, fs::temp_directory_path());
    ::close(fds[1]);
    char number[16] = {};
    std::size_t got = 0;
    while (got < sizeof number - 1) {
      const ssize_t n = ::read(fds[0], number + got, 1);
      if (n <= 0 || number[got] == '\n')
        break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    number[got] = '\0';
    if (got > 0)
      name_ = ":" + std::string(number);
  }
  const std::string &name() const { return name_; }

 private:
  std::unique_ptr<Child> xvfb_;
  std::string name_;
};

// What the program gets: a display, and a home of its own for its list, settings and socket.
class ProgramTest : public testing::Test {
 protected:
  void TearDown() override {
    // What the program said, for a failure's reader.
    if (HasFailure() && fs::exists(home.path() / "tessel.log"))
      std::fprintf(stderr, "tessel's output:\n%s\n", read_file(home.path() / "tessel.log").c_str());
  }

  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    fs::create_directories(home.path() / "runtime");
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    fs::create_directories(downloads);
  }

  std::vector<std::string> Env() const {
    const fs::path &h = home.path();
    return {"DISPLAY=" + display.name(),
            "QT_QPA_PLATFORM=xcb",
            "HOME=" + h.string(),
            "XDG_RUNTIME_DIR=" + (h / "runtime").string(),
            "XDG_DATA_HOME=" + (h / "data").string(),
            "XDG_CONFIG_HOME=" + (h / "config").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (h / "no-bus").string()};
  }

  std::unique_ptr<Child> Start(std::vector<std::string> args) {
    args.insert(args.begin(), TESSEL_PROGRAM);
    return std::make_unique<Child>(args, Env(), downloads, home.path() / "tessel.log");
  }

  // Runs xdotool on the program's display; its exit status.
  int Xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child x(argv, Env(), home.path(), home.path() / "xdotool.log");
    return x.reap(30s);
  }

  // How many windows titled like the main window the display shows.
  int MainWindows() {
    const fs::path out = home.path() / "windows.txt";
    fs::remove(out);
    Child x({"sh", "-c", "xdotool search --onlyvisible --name '^kvr_pl' > " + out.string()},
            Env(), home.path());
    x.reap(30s);
    std::string text = fs::exists(out) ? read_file(out) : "";
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  fs::path List() const { return home.path() / "data" / "tessel" / "downloads.list"; }

  bool FileIs(const fs::path &path, const std::string &body) {
    return WaitFor([&] {
      std::error_code error;
      return fs::file_size(path, error) == body.size() && read_file(path) == body;
    });
  }

  Display display;
  TempDir home;
  fs::path downloads = home.path() / "downloads";
};

std::uint64_t BodyBytes(const std::vector<ReceivedRequest> &requests, const std::string &path) {
  std::uint64_t sum = 0;
  for (const ReceivedRequest &r : requests)
    if (r.method == "GET" && r.path == path)
      sum += r.body_bytes;
  return sum;
}

// The ranges [first, last] asked for of path by GETs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Ranges(
    const std::vector<ReceivedRequest> &requests, const std::string &path, std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const ReceivedRequest &r : requests) {
    unsigned long long first = 0, last = 0;
    if (r.method == "GET" && r.path == path &&
        std::sscanf(r.range.c_str(), "bytes=%llu-%llu", &first, &last) == 2)
      out.emplace_back(first, std::min<std::uint64_t>(last, size - 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ProgramTest, OneEnterOnThePreselectedUrlStartsTheDownload) {
  TestServer server;
  const std::string body = random_bytes(300000, 31);
  server.serve("/enter.bin", body);
  auto tessel = Start({"--url-box", server.url("/enter.bin")});
  ASSERT_EQ(Xdotool({"search", "--sync", "--onlyvisible", "--name", "^kvr_pl"}), 0);
  // No window manager: the key goes where the pointer is, which is kept over the window.
  ASSERT_EQ(Xdotool({"search", "--onlyvisible", "--name", "^kvr_pl", "mousemove", "--window",
                     "%1", "300", "20"}),
            0);

  ASSERT_EQ(Xdotool({"key", "Return"}), 0);

  EXPECT_TRUE(FileIs(downloads / "enter.bin", body));
  EXPECT_TRUE(tessel->running());
}

TEST_F(ProgramTest, UrlsOnTheCommandLineAndFromASecondStartEndAsFilesOfOneWindow) {
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 400000;
  std::vector<std::string> bodies;
  for (int n = 1; n <= 4; ++n) {
    bodies.push_back(random_bytes(600000 + n, 40 + n));
    server.serve("/f" + std::to_string(n) + ".bin", bodies.back(), slow);
  }
  auto first = Start({server.url("/f1.bin"), server.url("/f2.bin"), server.url("/f3.bin")});
  ASSERT_EQ(Xdotool({"search", "--sync", "--onlyvisible", "--name", "^kvr_pl"}), 0);

  auto second = Start({server.url("/f4.bin")});
  EXPECT_EQ(second->reap(30s), 0) << "the second start handed its URL over and ended";
  EXPECT_TRUE(first->running());
  // A Metalink named by a path relative to another folder reaches the window all the same.
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  bodies.push_back(random_bytes(300000, 45));
  server.serve("/f5.bin", bodies.back(), slow);
  write_file(elsewhere / "five.meta4",
             "<?xml version=\"1.0\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
             "<file name=\"f5.bin\"><size>300000</size><url>" +
                 server.url("/f5.bin") + "</url></file></metalink>\n");
  Child third({TESSEL_PROGRAM, "five.meta4"}, Env(), elsewhere, home.path() / "third.log");
  EXPECT_EQ(third.reap(30s), 0) << "the third start handed its Metalink over and ended";

  for (int n = 1; n <= 5; ++n)
    EXPECT_TRUE(FileIs(downloads / ("f" + std::to_string(n) + ".bin"), bodies[n - 1])) << n;
  EXPECT_EQ(MainWindows(), 1);
  const std::string list = read_file(List());
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6) << list;
  EXPECT_EQ(list.find("downloading"), std::string::npos) << list;
}

TEST_F(ProgramTest, KilledMidDownloadItsListComesBackAndEachDownloadGoesOnFromWhatItKept) {
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 100000;  // per connection: 6 s and 5 s for the two files
  const std::string a = random_bytes(3000000, 51), b = random_bytes(2500000, 52);
  server.serve("/a.bin", a, slow);
  server.serve("/b.bin", b, slow);
  {
    auto tessel = Start({server.url("/a.bin"), server.url("/b.bin")});
    // Both have a third of their bytes on disk, and a state that has long counted some.
    auto on_disk = [&](const std::string &name) {
      std::uintmax_t sum = 0;
      std::error_code error;
      for (int i = 0; i < 5; ++i)
        sum += fs::exists(downloads / (name + ".tessel" + std::to_string(i)))
                   ? fs::file_size(downloads / (name + ".tessel" + std::to_string(i)), error)
                   : 0;
      return sum;
    };
    // The state counts what is on disk when it is written: at the start, then every two
    // seconds. Killed after its first rewrite, each download has something to continue from.
    ASSERT_TRUE(WaitFor([&] {
      return fs::exists(downloads / "a.bin.tessel.tessel-state") &&
             fs::exists(downloads / "b.bin.tessel.tessel-state");
    }));
    const auto states_seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] {
      return std::chrono::steady_clock::now() - states_seen > 2500ms &&
             on_disk("a.bin") > a.size() / 3 && on_disk("b.bin") > b.size() / 3;
    }));
    tessel->kill(SIGKILL);
    ASSERT_EQ(tessel->reap(10s), 128 + SIGKILL);
  }
  ASSERT_FALSE(fs::exists(downloads / "a.bin"));
  const std::string before = read_file(List());
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before;
  // The killed program's requests are counted as their connections end.
  ASSERT_TRUE(server.wait_until_idle(30s));
  server.clear_requests();

  auto again = Start({});

  for (const auto &[name, body] : {std::pair{"a.bin", &a}, {"b.bin", &b}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(FileIs(downloads / name, *body));
    const std::string path = std::string("/") + name;
    const auto ranges = Ranges(server.requests(), path, body->size());
    ASSERT_FALSE(ranges.empty());
    std::uint64_t asked = 0;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      asked += ranges[k].second + 1 - ranges[k].first;
      if (k > 0) {
        EXPECT_GT(ranges[k].first, ranges[k - 1].second) << "a byte was asked for twice";
      }
    }
    EXPECT_LT(asked, body->size()) << "the download started from zero";
    EXPECT_EQ(BodyBytes(server.requests(), path), asked) << "each missing byte came once";
  }
  EXPECT_TRUE(WaitFor([&] {
    const std::string list = read_file(List());
    return std::count(list.begin(), list.end(), '\n') == 3 &&
           list.find("complete") != std::string::npos &&
           list.find("downloading") == std::string::npos;
  }));
}

TEST_F(ProgramTest, AListItCannotReadIsKeptAsideAndTheWindowStartsWithAnEmptyOne) {
  fs::create_directories(List().parent_path());
  write_file(List(), "tessel-downloads 99\nfrom a later version\n");
  auto tessel = Start({});
  // The message box says so, over the window, which runs on.
  ASSERT_EQ(Xdotool({"search", "--sync", "--onlyvisible", "--name", "^kvr_pl"}), 0);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(List().string() + ".unreadable"); }));
  EXPECT_EQ(read_file(List().string() + ".unreadable"),
            "tessel-downloads 99\nfrom a later version\n");
  EXPECT_EQ(Xdotool({"search", "--sync", "--onlyvisible", "--name", "^orvane- Tessel$"}), 0);
  EXPECT_TRUE(tessel->running());
}

}  // namespace
