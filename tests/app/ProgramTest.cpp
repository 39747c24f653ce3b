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
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "TempDir.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessel::test;

namespace {

// What the program gets: a display, and a home of its own for its list, settings and socket.
class ProgramTest : public testing::Test {
 protected:
  void TearDown() override {
    // What the program said, for a failure's reader.
    for (const char *log : {"tessel.log", "openbox.log", "xvfb.log"})
      if (HasFailure() && fs::exists(home.path() / log))
        std::fprintf(stderr, "%s:\n%s\n", log, read_file(home.path() / log).c_str());
  }

  void SetUp() override {
    ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
    fs::create_directories(home.path() / "runtime");
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    fs::create_directories(downloads);
  }

  std::vector<std::string> Env() const {
    const fs::path &h = home.path();
    return {"DISPLAY=" + display->name(),
            "QT_QPA_PLATFORM=xcb",
            "HOME=" + h.string(),
            "XDG_RUNTIME_DIR=" + (h / "runtime").string(),
            "XDG_DATA_HOME=" + (h / "data").string(),
            "XDG_CONFIG_HOME=" + (h / "config").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (h / "no-bus").string()};
  }

  std::unique_ptr<Child> Start(std::vector<std::string> args,
                               const std::vector<std::string> &more_env = {}) {
    args.insert(args.begin(), TESSEL_PROGRAM);
    std::vector<std::string> env = Env();
    env.insert(env.end(), more_env.begin(), more_env.end());
    return std::make_unique<Child>(args, env, downloads, home.path() / "tessel.log");
  }

  // Waits for the main window to show, and keeps the pointer over it: without a window manager
  // the keys go where the pointer is.
  void WaitForWindow() {
    ASSERT_EQ(Xdotool({"search", "--sync", "--onlyvisible", "--name", "^kvr_pl"}), 0);
    ASSERT_EQ(Xdotool({"search", "--onlyvisible", "--name", "^kvr_pl", "mousemove", "--window",
                       "%1", "300", "20"}),
              0);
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

  // From here on, the program's display is a new one with a screen of that size
  // ("1024x600x24"); the one before ends, with its window manager.
  void UseDisplay(const std::string &screen) {
    windowManager.reset();
    display = std::make_unique<Display>(screen, home.path() / "xvfb.log");
    ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
  }

  // openbox, as a desktop has a window manager: it frames, places, maximizes and focuses the
  // windows. Ready once it has said so on the root window; one that ends is not waited for.
  void StartWindowManager() {
    windowManager = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                            Env(), home.path(), home.path() / "openbox.log");
    bool ready = false;
    WaitFor([&] {
      ready = Shell("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
      return ready || !windowManager->running();
    }, 30s);
    ASSERT_TRUE(ready) << (windowManager->running() ? "openbox did not start" : "openbox ended");
  }

  // What a shell command on the program's display prints.
  std::string Shell(const std::string &command) {
    const fs::path out = home.path() / "shell.txt";
    fs::remove(out);
    Child sh({"sh", "-c", command + " > " + out.string() + " 2>/dev/null"}, Env(), home.path());
    sh.reap(30s);
    return fs::exists(out) ? read_file(out) : "";
  }

  struct Geometry {
    long window = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The main window's place on the screen and size, as the window system has them (its frame
  // not counted; xwininfo, since xdotool counts the frame twice in the place).
  Geometry MainWindow() {
    Geometry g;
    g.window = std::atol(Shell("xdotool search --onlyvisible --name '^kvr_pl'").c_str());
    if (g.window == 0)
      return g;
    const std::string text = Shell("xwininfo -id " + std::to_string(g.window));
    auto value = [&](const std::string &key) {
      const auto at = text.find(key);
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
    };
    g.x = value("Absolute upper-left X:");
    g.y = value("Absolute upper-left Y:");
    g.width = value("Width:");
    g.height = value("Height:");
    return g;
  }
  long ActiveWindow() { return std::atol(Shell("xdotool getactivewindow").c_str()); }
  // The frame the window manager draws around a window: left, right, top, bottom.
  std::array<int, 4> FrameOf(long window) {
    std::array<int, 4> extents{};
    const std::string text =
        Shell("xprop -id " + std::to_string(window) + " _NET_FRAME_EXTENTS");
    const auto equals = text.find('=');
    if (equals != std::string::npos)
      std::sscanf(text.c_str() + equals + 1, "%d, %d, %d, %d", &extents[0], &extents[1],
                  &extents[2], &extents[3]);
    return extents;
  }

  TempDir home;
  std::unique_ptr<Display> display =
      std::make_unique<Display>("1280x800x24", home.path() / "xvfb.log");
  fs::path downloads = home.path() / "downloads";
  std::unique_ptr<Child> windowManager;  // ends before its display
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

// A line copied from a terminal or a file ends in a line break, one from a page may bring spaces
// along: pasted into the URL box, the file takes the URL's name without them.
TEST_F(ProgramTest, AUrlPastedWithALineBreakOrSpacesNamesTheFileWithoutThem) {
  TestServer server;
  const struct {
    const char *name, *before, *after;
  } cases[] = {{"lf.bin", "", "\n"}, {"spaces.bin", "  ", "  "}, {"crlf.bin", "", "\r\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = random_bytes(200000, 60);
    server.serve(std::string("/") + c.name, body);
    auto tessel = Start({});
    WaitForWindow();
    const std::string text = c.before + server.url(std::string("/") + c.name) + c.after;
    write_file(home.path() / "clip.txt", text);
    // xclip holds the clipboard until it ends.
    Child clip({"xclip", "-quiet", "-selection", "clipboard", "-i",
                (home.path() / "clip.txt").string()},
               Env(), home.path());
    ASSERT_TRUE(WaitFor([&] { return Shell("xclip -selection clipboard -o") == text; }, 30s));

    // The URL box has the focus with its text selected: the paste replaces it.
    ASSERT_EQ(Xdotool({"key", "ctrl+v", "Return"}), 0);

    EXPECT_TRUE(FileIs(downloads / c.name, body));
    EXPECT_EQ(file_names(downloads), std::set<std::string>{c.name});
    tessel->kill(SIGKILL);
    tessel->reap(10s);
    fs::remove(downloads / c.name);
    // Killed this soon, the list may still hold the row as running: the next case's window would
    // fetch it again beside its own.
    fs::remove(List());
  }
}

// At twice the scale the form is larger than these screens: the window is made to fit, its
// frame and title bar on the screen and its status bar inside it.
TEST_F(ProgramTest, AtTwiceTheScaleTheWindowFitsTheScreen) {
  for (const auto &[width, height] : {std::pair{1280, 900}, {1024, 600}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    UseDisplay(std::to_string(width) + "x" + std::to_string(height) + "x24");
    ASSERT_NO_FATAL_FAILURE(StartWindowManager());
    auto tessel = Start({}, {"QT_SCALE_FACTOR=2"});
    WaitForWindow();
    // Framed by the window manager, then fitted.
    Geometry g;
    std::array<int, 4> frame{};
    EXPECT_TRUE(WaitFor([&] {
      g = MainWindow();
      frame = FrameOf(g.window);
      return frame[2] > 0 && g.y - frame[2] >= 0 && g.y + g.height + frame[3] <= height &&
             g.x - frame[0] >= 0 && g.x + g.width + frame[1] <= width;
    }, 20s)) << g.x << "," << g.y << " " << g.width << "x" << g.height << " frame top "
             << frame[2];
    // It shows what it can: not shrunk to nothing.
    EXPECT_GT(g.width, width / 2);
    EXPECT_GT(g.height, height / 2);
    tessel->kill(SIGKILL);
    tessel->reap(10s);
  }
}

// `tessel URL` while the window is maximized behind another: it comes to the front with the
// focus, maximized still, and takes the URL.
TEST_F(ProgramTest, AUrlHandedToAMaximizedWindowRaisesItAndLeavesItMaximized) {
  ASSERT_NO_FATAL_FAILURE(StartWindowManager());
  TestServer server;
  const std::string body = random_bytes(200000, 61);
  server.serve("/m.bin", body);
  auto tessel = Start({});
  WaitForWindow();
  Geometry normal;
  ASSERT_TRUE(WaitFor([&] {
    normal = MainWindow();
    return FrameOf(normal.window)[2] > 0;
  }, 20s));
  // Maximized as a user does it: a double click on its title bar.
  // (Tried again when a loaded machine let too long pass between the two clicks.)
  const int title = FrameOf(normal.window)[2];
  Geometry maximized;
  auto isMaximized = [&] {
    maximized = MainWindow();
    return maximized.width > 1200 && maximized.height > 700;
  };
  for (int attempt = 0; attempt < 3 && !isMaximized(); ++attempt) {
    ASSERT_EQ(Xdotool({"mousemove", std::to_string(normal.x + 150),
                       std::to_string(normal.y - title / 2), "click", "--repeat", "2", "--delay",
                       "50", "1"}),
              0);
    WaitFor(isMaximized, 5s);
  }
  ASSERT_TRUE(isMaximized()) << maximized.width << "x" << maximized.height;
  // Another program's window in front of it, with the focus.
  Child other({"xmessage", "in front"}, Env(), home.path());
  ASSERT_TRUE(WaitFor([&] {
    const long active = ActiveWindow();
    return active != 0 && active != maximized.window;
  }, 20s));

  auto second = Start({server.url("/m.bin")});
  EXPECT_EQ(second->reap(30s), 0);

  EXPECT_TRUE(FileIs(downloads / "m.bin", body));
  EXPECT_TRUE(WaitFor([&] { return ActiveWindow() == maximized.window; }, 10s));
  const Geometry after = MainWindow();
  EXPECT_EQ(after.x, maximized.x);
  EXPECT_EQ(after.y, maximized.y);
  EXPECT_EQ(after.width, maximized.width);
  EXPECT_EQ(after.height, maximized.height);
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
  // Each row's size was saved as soon as it was known, for the next start to show.
  EXPECT_NE(before.find("\t3000000\t"), std::string::npos) << before;
  EXPECT_NE(before.find("\t2500000\t"), std::string::npos) << before;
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

// A disk with room for the download but not for the joined copy of its parts beside them: the
// parts and the state stay, the failure says why, and once there is room, Download joins them.
// The disk is a small tmpfs over the downloads folder, in a mount namespace of the program's
// own (unshare), which the test reaches through /proc/PID/root.
TEST_F(ProgramTest, ADiskWithoutRoomForTheJoinKeepsThePartsForTheNextDownload) {
  {
    Child probe({"unshare", "-rm", "true"}, {}, home.path());
    if (probe.reap(30s) != 0)
      GTEST_SKIP() << "no mount namespace for an unprivileged user here (unshare -rm)";
  }
  TestServer server;
  const std::string body = random_bytes(3000000, 62);
  server.serve("/room.bin", body);
  // 8 MiB, 3 of them taken: room for the parts (3 MB), not for the parts and their copy.
  auto tessel = std::make_unique<Child>(
      std::vector<std::string>{"unshare", "-rm", "sh", "-c",
                               "mount -t tmpfs -o size=8m tessel-test \"$1\" && "
                               "head -c 3145728 /dev/zero > \"$1/filler\" && cd \"$1\" && "
                               "shift && exec \"$@\"",
                               "sh", downloads.string(), TESSEL_PROGRAM, "--url-box",
                               server.url("/room.bin")},
      Env(), downloads, home.path() / "tessel.log");
  WaitForWindow();
  const fs::path seen = fs::path("/proc") / std::to_string(tessel->pid()) / "root" /
                        downloads.relative_path();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(seen / "filler"); }, 30s));

  ASSERT_EQ(Xdotool({"key", "Return"}), 0);

  ASSERT_TRUE(WaitFor([&] { return read_file(List()).find("\nfailed\t") != std::string::npos; }))
      << read_file(List());
  EXPECT_NE(read_file(List()).find("Not enough room to join the 5 parts"), std::string::npos)
      << read_file(List());
  std::set<std::string> kept = {"filler", "room.bin.tessel.tessel-state"};
  std::uintmax_t partBytes = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string part = "room.bin.tessel" + std::to_string(i);
    kept.insert(part);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(seen / part, error);
    partBytes += error ? 0 : size;
  }
  EXPECT_EQ(file_names(seen), kept);
  EXPECT_EQ(partBytes, body.size());

  fs::remove(seen / "filler");
  // The failure's box leaves the window free: Enter there presses Download, which continues the
  // failed row from what it kept. (Once more if a loaded machine let the key meet the box.)
  auto joined = [&] {
    std::error_code error;
    return fs::file_size(seen / "room.bin", error) == body.size();
  };
  for (int attempt = 0; attempt < 3 && !joined(); ++attempt) {
    ASSERT_EQ(Xdotool({"key", "Return"}), 0);
    WaitFor(joined, 20s);
  }
  EXPECT_TRUE(FileIs(seen / "room.bin", body));
  EXPECT_TRUE(WaitFor([&] { return file_names(seen) == std::set<std::string>{"room.bin"}; }))
      << "the parts and the state go once the file is joined";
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
