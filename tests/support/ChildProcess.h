// A program the test starts (the window, tessel-get, Xvfb, xdotool), and waiting on a condition
// with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessel::test {

// Checks a condition every 20 ms; false when it did not hold within `limit`.
bool WaitFor(const std::function<bool()> &condition,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

// A child process with `env` added to the test's environment, in `cwd`, its output appended to
// `log`; killed (by its PID) when still running at the end.
class Child {
 public:
  Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
        const std::filesystem::path &cwd, const std::filesystem::path &log = "/dev/null");
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void kill(int sig);
  // The exit status (128 + the signal for one killed), or -1 when it still runs after `limit`.
  int reap(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Xvfb on a free display number, which it tells through a pipe once it accepts clients; ended
// with the object. Its messages go to `log`.
class Display {
 public:
  explicit Display(const std::string &screen = "1280x800x24",
                   const std::filesystem::path &log = "/dev/null");
  // ":N", or empty when Xvfb did not start.
  const std::string &name() const { return name_; }

 private:
  std::unique_ptr<Child> xvfb_;
  std::string name_;
};

}  // namespace tessel::test
