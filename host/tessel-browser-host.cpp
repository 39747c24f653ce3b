// tessel-browser-host: the native messaging host of tessel's browser extension. The browser
// starts it (Chromium with the extension's origin as its argument, Firefox with the manifest's
// path and the add-on's ID) and talks to it over standard input and output; it hands each
// download to the user's tessel window, starting the window when none is open.
//
//   tessel-browser-host --register [--chromium-dir DIR] [--firefox-home DIR]
//   tessel-browser-host --unregister [--chromium-dir DIR] [--firefox-home DIR]
//   tessel-browser-host --manifest chromium|firefox PATH
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HostManifests.h"
#include "NativeMessage.h"
#include "WindowLink.h"

namespace {

// A window that runs answers at once; one that asks its user first waits for the answer.
constexpr int kAnswerMs = 15000;
constexpr int kAskedAnswerMs = 10 * 60 * 1000;
constexpr int kWindowStartMs = 15000;

const char kUsage[] =
    "Usage: tessel-browser-host --register [--chromium-dir DIR]... [--firefox-home DIR]...\n"
    "       tessel-browser-host --unregister [--chromium-dir DIR]... [--firefox-home DIR]...\n"
    "       tessel-browser-host --manifest chromium|firefox PATH\n"
    "\n"
    "The native messaging host of tessel's browser extension, started by the browser.\n"
    "\n"
    "  --register          write the host's manifests for the current user: Chromium's and\n"
    "                      Chrome's (under $XDG_CONFIG_HOME or ~/.config) and Firefox's\n"
    "                      (~/.mozilla/native-messaging-hosts), naming this program\n"
    "  --unregister        remove them\n"
    "  --chromium-dir DIR  instead, the Chromium (or Chrome) user-data folder DIR, as given to\n"
    "                      the browser's --user-data-dir\n"
    "  --firefox-home DIR  instead, the home folder DIR of Firefox's user\n"
    "  --manifest          print the manifest for a host installed at PATH\n";

std::string own_path() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// One download to the window: the answer for the extension.
std::string hand_over(const BrowserDownload &download) {
  const std::string request = hand_over_request(download);
  const int answer_ms = download.ask ? kAskedAnswerMs : kAnswerMs;
  std::string answer, why;
  if (!window_link::ask(request, answer_ms, answer, why)) {
    std::string started_why;
    if (!window_link::start_window(kWindowStartMs, started_why))
      return error_answer(started_why);
    if (!window_link::ask(request, answer_ms, answer, why))
      return error_answer(why);
  }
  if (answer == kHandOverAccepted)
    return ok_answer();
  const std::string declined = std::string(kHandOverDeclined) + "\t";
  if (answer.rfind(declined, 0) == 0)
    return error_answer(answer.substr(declined.size()));
  return error_answer("the tessel window gave an unknown answer");
}

int serve_browser() {
  for (;;) {
    std::string frame;
    switch (read_frame(STDIN_FILENO, frame)) {
      case FrameRead::Ended:
        return 0;
      case FrameRead::Broken:
        return 1;
      case FrameRead::TooLarge:
        // What follows the length cannot be told apart from the next message.
        write_frame(STDOUT_FILENO, error_answer("the message is larger than the host takes"));
        return 1;
      case FrameRead::Message:
        break;
    }
    BrowserMessage message;
    std::string why, answer;
    if (!read_browser_message(frame, message, why))
      answer = error_answer(why);
    else if (message.kind == BrowserMessage::Kind::Ping)
      answer = ok_answer({{"version", TESSEL_VERSION}});
    else
      answer = hand_over(message.download);
    if (!write_frame(STDOUT_FILENO, answer))
      return 1;
  }
}

int registration(int argc, char *argv[], bool remove) {
  std::vector<ManifestFolder> folders;
  for (int i = 2; i < argc; ++i) {
    const bool chromium = std::strcmp(argv[i], "--chromium-dir") == 0;
    if ((!chromium && std::strcmp(argv[i], "--firefox-home") != 0) || i + 1 == argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    folders.push_back(chromium ? chromium_user_data_folder(argv[i + 1])
                               : firefox_home_folder(argv[i + 1]));
    ++i;
  }
  if (folders.empty())
    folders = user_manifest_folders();
  std::vector<std::string> report;
  const bool done = register_host(folders, own_path(), remove, report);
  for (const std::string &line : report)
    std::printf("%s\n", line.c_str());
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char *argv[]) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--register" || first == "--unregister")
    return registration(argc, argv, first == "--unregister");
  if (first == "--manifest" && argc == 4 &&
      (std::strcmp(argv[2], "chromium") == 0 || std::strcmp(argv[2], "firefox") == 0)) {
    const BrowserKind kind =
        std::strcmp(argv[2], "chromium") == 0 ? BrowserKind::Chromium : BrowserKind::Firefox;
    std::fputs(host_manifest(kind, argv[3]).c_str(), stdout);
    return 0;
  }
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Started by a browser: its arguments name the extension, which the manifest already checked.
  if (first.rfind("--", 0) == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return serve_browser();
}
