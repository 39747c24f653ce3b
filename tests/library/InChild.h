// Checks that must not touch the test process: resource limits, a dropped root, a private mount.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace tessel::test {

// Runs body in a child process and returns the text it gave back.
inline std::string in_child(const std::function<std::string()> &body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0)
    return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0)
    return "fork failed";
  if (child == 0) {
    ::close(pipefd[0]);
    const std::string out = body();
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(pipefd[1], out.data() + done, out.size() - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status))
    got += "\n(the child did not exit normally)";
  return got;
}

// Root may write anywhere; a check of permissions runs as nobody. Empty on success.
inline std::string drop_root() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
    return "setuid failed";
  return "";
}

// In a child: a tmpfs of `bytes` mounted over folder, seen by this process only. Empty on
// success, else why it could not be made (no privilege for a mount namespace, say).
inline std::string mount_small_tmpfs(const std::string &folder, std::size_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tessel-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("mount: ") + std::strerror(errno);
  return "";
}

}  // namespace tessel::test
