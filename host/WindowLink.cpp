#include "WindowLink.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace window_link {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connected socket to the window, or -1.
int connect_window() {
  const std::string path = socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string own_folder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return {};
  const std::string whole(path, static_cast<std::size_t>(n));
  return whole.substr(0, whole.rfind('/'));
}

// Where a window started here saves what the user does not place elsewhere: it takes the folder
// it was started in, and the browser starts its host in the host's own folder.
std::string download_folder() {
  const char *set = std::getenv("XDG_DOWNLOAD_DIR");
  if (set != nullptr && *set != '\0')
    return set;
  const char *home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return "/";
  const std::string downloads = std::string(home) + "/Downloads";
  return ::access(downloads.c_str(), W_OK) == 0 ? downloads : home;
}

}  // namespace

std::string socket_path() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime != nullptr ? runtime : "";
  if (folder.empty()) {
    // Qt's own choice when the desktop sets none: TMPDIR/runtime-USER.
    const char *temporary = std::getenv("TMPDIR");
    folder = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
      folder.pop_back();
    const passwd *user = ::getpwuid(::getuid());
    folder += "/runtime-" + std::string(user != nullptr ? user->pw_name : "");
  }
  return folder + "/tessel-window";
}

bool ask(const std::string &request, int answer_ms, std::string &answer, std::string &why) {
  const int fd = connect_window();
  if (fd < 0) {
    why = "no tessel window is open";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(answer_ms);
  std::size_t done = 0;
  while (done < request.size()) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(fd);
      why = "the tessel window did not take the download";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string read;
  while (read.find('\n') == std::string::npos && read.size() < 64 * 1024) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    read.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t end = read.find('\n');
  if (end == std::string::npos) {
    why = "the tessel window did not answer";
    return false;
  }
  answer = read.substr(0, end);
  return true;
}

bool start_window(int wait_ms, std::string &why) {
  std::string program = own_folder() + "/tessel";
  if (::access(program.c_str(), X_OK) != 0)
    program = "tessel";
  const std::string folder = download_folder();
  // A failed exec writes its errno here; a successful one closes it unwritten.
  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) {
    why = std::string("tessel could not be started: ") + std::strerror(errno);
    return false;
  }
  // The window runs on after this host ends (it goes to init then), in a session of its own,
  // away from the browser's terminal and signals.
  const pid_t child = ::fork();
  if (child < 0) {
    why = std::string("tessel could not be started: ") + std::strerror(errno);
    ::close(exec_error[0]);
    ::close(exec_error[1]);
    return false;
  }
  if (child == 0) {
    ::setsid();
    // Failing that, the window saves into the host's folder until told another.
    [[maybe_unused]] const int moved = ::chdir(folder.c_str());
    // The browser's pipes are the host's messages; the window must never write into them.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
      ::dup2(null, fd);
    ::execlp(program.c_str(), "tessel", static_cast<char *>(nullptr));
    const int error = errno;
    [[maybe_unused]] const ssize_t told = ::write(exec_error[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(exec_error[1]);
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(exec_error[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(exec_error[0]);
  if (got == sizeof error) {
    ::waitpid(child, nullptr, 0);
    why = "tessel could not be started: " + std::string(std::strerror(error));
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  bool ended = false;
  while (Clock::now() < deadline) {
    const int fd = connect_window();
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // One that ended has handed over to a window that came meanwhile, or failed: one more look.
    if (ended) {
      why = "tessel ended without opening its window";
      return false;
    }
    ended = ::waitpid(child, nullptr, WNOHANG) == child;
    if (!ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why = "tessel was started but its window did not open";
  return false;
}

}  // namespace window_link
