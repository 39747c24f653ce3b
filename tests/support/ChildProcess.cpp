/*
 * Starts programs with fork and exec and follows them by polling waitpid under a time limit. A
 * child is collected once: the check that finds it ended stores its status, and from then on no
 * signal goes to that PID, which the kernel may give to another process. The display is such a
 * child too, and its constructor blocks until the server has told its number or closed the pipe.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tessel::test {

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep.
bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const std::filesystem::path &cwd, const std::filesystem::path &log) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // putenv keeps the pointer rather than a copy; the strings live until exec replaces the
    // process.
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

Child::~Child() {
  // Collecting after the kill keeps a zombie from staying behind.
  if (running())
    kill(SIGKILL);
  reap(std::chrono::seconds(5));
}

bool Child::running() {
  if (status_ >= 0 || pid_ <= 0)
    return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // Both forms are zero or more, so a negative status_ means not collected yet. A child ended by
    // SIGKILL gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

void Child::kill(int sig) {
  if (status_ < 0 && pid_ > 0)
    ::kill(pid_, sig);
}

int Child::reap(std::chrono::milliseconds limit) {
  WaitFor([this] { return !running(); }, limit);
  return status_;
}

Display::Display(const std::string &screen, const std::filesystem::path &log) {
  int fds[2];
  if (::pipe(fds) != 0)
    return;
  const std::string fd = std::to_string(fds[1]);
  // -noreset: otherwise the server resets whenever its last client leaves, and drops a client
  // that was connecting meanwhile. The tests' short-lived xprop and xdotool come and go while
  // openbox or the program connects, which then fails to open the display.
  xvfb_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten",
                               "tcp", "-noreset"},
      std::vector<std::string>{}, std::filesystem::temp_directory_path(), log);
  ::close(fds[1]);
  // Reads up to the newline, so "99\n" becomes ":99". The parent's copy of the write end is closed
  // by now; otherwise a server that exits without a word would leave this read waiting forever.
  char number[16] = {};
  std::size_t got = 0;
  while (got < sizeof number - 1) {
    const ssize_t n = ::read(fds[0], number + got, 1);
    if (n <= 0 || number[got] == '\n')
      break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  if (got > 0)
    name_ = std::string(1, ':').append(number, got);
}

}  // namespace tessel::test
