// A session bus of a test's own (dbus-daemon), for the window's notifications, its tray and
// the secret service.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tessel::test {

// A private session bus; its address is put where Qt and GLib look for it.
class SessionBus {
 public:
  SessionBus() {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               ("--print-address=" + fd).c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[512] = {};
    std::size_t got = 0;
    while (got < sizeof buffer - 1) {
      const ssize_t n = ::read(fds[0], buffer + got, sizeof buffer - 1 - got);
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
      if (buffer[got - 1] == '\n')
        break;
    }
    ::close(fds[0]);
    address_ = std::string(buffer, got);
    while (!address_.empty() && address_.back() == '\n')
      address_.pop_back();
    if (!address_.empty())
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace tessel::test
