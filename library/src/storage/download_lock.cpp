#include "qnlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qnlibcurl.h"

namespace qn {

namespace {

// What every state file this program writes begins with.
constexpr char kStateMagic[] = "tessel-resume ";
// A lock file holds a pid and a newline; anything longer is someone else's file.
constexpr off_t kMaxLockBytes = 24;

std::string not_ours(const std::string &path) {
  return "The file " + path +
         " already exists and is not part of this download; move it away or choose another "
         "destination";
}

std::string system_text(const std::string &what, const std::string &path, int error) {
  return "The lock file " + path + " could not be " + what + ": " + std::strerror(error);
}

bool read_all(int fd, char *buffer, std::size_t size, std::size_t &got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A lock file of ours holds nothing but digits and a newline (nothing at all for a moment).
bool looks_like_lock(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxLockBytes)
    return false;
  char text[kMaxLockBytes];
  std::size_t got = 0;
  if (!read_all(fd, text, sizeof text, got))
    return false;
  for (std::size_t i = 0; i < got; ++i)
    if ((text[i] < '0' || text[i] > '9') && !(text[i] == '\n' && i + 1 == got))
      return false;
  return true;
}

// The pid the holder wrote, or 0. The holder writes it just after taking the lock: a reader that
// comes in between waits a moment for it.
long holder_pid(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char text[kMaxLockBytes + 1];
    std::size_t got = 0;
    if (!read_all(fd, text, kMaxLockBytes, got))
      return 0;
    text[got] = '\0';
    if (got > 0 && text[got - 1] == '\n') {
      char *end = nullptr;
      const long pid = std::strtol(text, &end, 10);
      return end != text ? pid : 0;
    }
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return 0;
}

// A file of the state's name that this program did not write: not a regular file, or one
// that holds something else. An empty one is a state cut short, as after a crash of a file
// system that kept the name but not the bytes.
bool foreign_state(const std::string &state_path) {
  struct stat st;
  if (::lstat(state_path.c_str(), &st) != 0)
    return false;
  if (!S_ISREG(st.st_mode))
    return true;
  if (st.st_size == 0)
    return false;
  const int fd = ::open(state_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;  // unreadable: the state's own load says so and leaves it
  char head[sizeof kStateMagic - 1];
  std::size_t got = 0;
  const bool read = read_all(fd, head, sizeof head, got);
  ::close(fd);
  return read && (got < sizeof head || std::memcmp(head, kStateMagic, sizeof head) != 0);
}

// Built on its own as well (for front ends that join part files under this lock), so the
// library's text helpers are not at hand.
std::string decimal(long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%ld", value);
  return text;
}

bool same_file(int fd, const std::string &path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string lock_path_for(const std::string &state_path) {
  return state_path + ".lock";
}

std::int32_t DownloadLock::take(const std::string &state_path, const std::string &data_path,
                                std::string &text) {
  release();
  if (state_path.empty())
    return 0;
  const std::string path = lock_path_for(state_path);
  // A holder that ends removes the file while others may have it open; whoever then locks the
  // removed file tries again on the name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EEXIST) {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT)
        continue;  // removed by its holder meanwhile
      if (fd < 0 && errno == ELOOP) {
        text = not_ours(path);
        return QN_ERR_PART_EXISTS;
      }
      if (fd >= 0 && !looks_like_lock(fd)) {
        ::close(fd);
        text = not_ours(path);
        return QN_ERR_PART_EXISTS;
      }
    }
    if (fd < 0 && (errno == ENOENT || errno == EACCES || errno == EPERM || errno == EROFS)) {
      // A folder that is missing or takes no new files holds no download to collide with: the
      // storage refuses it in its own words, naming the file the user would look for.
      return 0;
    }
    if (fd < 0) {
      text = system_text("created", path, errno);
      return QN_ERR_PART_CREATE;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        const long pid = holder_pid(fd);
        ::close(fd);
        if (pid == static_cast<long>(::getpid()))
          text = "Another download of this program is already downloading to " + data_path;
        else if (pid > 0)
          text =
              "Another process (pid " + decimal(pid) + ") is already downloading to " + data_path;
        else
          text = "Another process is already downloading to " + data_path;
        text += "; it is left alone";
        return QN_ERR_LOCKED;
      }
      ::close(fd);
      text = system_text("locked", path, error);
      return QN_ERR_PART_CREATE;
    }
    if (!same_file(fd, path)) {
      ::close(fd);
      continue;
    }
    // A lock left by an earlier run is emptied before the pid goes in. A new one is empty
    // already, and cutting it to nothing would make ext4 flush it when it is closed: 0.2 to
    // 0.9 ms at the end of every download.
    const std::string pid = decimal(static_cast<long>(::getpid())) + "\n";
    struct stat st;
    const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
    if ((!empty && ::ftruncate(fd, 0) != 0) ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      const int error = errno;
      ::unlink(path.c_str());
      ::close(fd);
      text = system_text("written", path, error);
      return QN_ERR_PART_CREATE;
    }
    fd_ = fd;
    path_ = path;
    // Under the lock, so that no other run of this download can write the state meanwhile.
    if (foreign_state(state_path)) {
      release();
      text = not_ours(state_path);
      return QN_ERR_PART_EXISTS;
    }
    return 0;
  }
  text = "The lock file " + path + " kept changing while it was being locked";
  return QN_ERR_PART_CREATE;
}

void DownloadLock::release() {
  if (fd_ < 0)
    return;
  // Removed while still held: a run that opened it meanwhile finds it gone and starts afresh.
  if (same_file(fd_, path_))
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace qn
