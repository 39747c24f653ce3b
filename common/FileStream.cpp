#include "FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

// copy_file_range is asked for this much per call: few system calls, and the kernel bounds
// what it moves per call itself.
constexpr std::int64_t kCopyStep = std::int64_t{1} << 30;
// The read/write fallback's buffer: large enough for few system calls, small enough to keep
// the footprint flat whatever the file size.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// "Stream read error: /full/path: reason"; err 0 means the file ended before the bytes asked for.
[[noreturn]] void throw_read_error(const std::string &path, int err) {
  throw EReadError("Stream read error: " + ExpandFileName(path) + ": " +
                   (err == 0 ? "unexpected end of file" : std::strerror(err)));
}
[[noreturn]] void throw_write_error(const std::string &path, int err) {
  throw EWriteError("Stream write error: " + ExpandFileName(path) + ": " +
                    (err == 0 ? "nothing was written" : std::strerror(err)));
}

// Errors after which copy_file_range cannot serve this pair of files, while read and write
// still may (other file systems, special files, old kernels, seccomp filters).
bool copy_range_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY || err == EPERM || err == EIO;
}

bool is_out_of_space(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

void write_all(int fd, const std::string &path, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw_write_error(path, n < 0 ? errno : 0);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void copy_by_buffer(const TFileStream &from, const TFileStream &to, std::int64_t count) {
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  while (count > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(count, kBufferSize));
    ssize_t n = ::read(from.Handle(), buffer.get(), want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw_read_error(from.FileName(), n < 0 ? errno : 0);
    write_all(to.Handle(), to.FileName(), buffer.get(), static_cast<std::size_t>(n));
    count -= n;
  }
}

}  // namespace

std::string ExpandFileName(const std::string &fileName) {
  if (fileName.empty())
    return fileName;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(fileName, ec);
  if (ec)
    return fileName;
  return full.lexically_normal().string();
}

TFileStream::TFileStream(const std::string &fileName, Mode mode) : fd_(-1), fileName_(fileName) {
  if (mode == fmCreate) {
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      throw EFCreateError("Cannot create file \"" + ExpandFileName(fileName) + "\". " +
                          std::strerror(errno));
    }
  } else {
    fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      throw EFOpenError("Cannot open file \"" + ExpandFileName(fileName) + "\". " +
                        std::strerror(errno));
    }
  }
}

TFileStream::TFileStream(int fd, const std::string &fileName) : fd_(fd), fileName_(fileName) {}

TFileStream::~TFileStream() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::int64_t TFileStream::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0)
    throw_read_error(fileName_, errno);
  return st.st_size;
}

std::int64_t TFileStream::Seek(std::int64_t position) {
  off_t pos = ::lseek(fd_, position, SEEK_SET);
  if (pos < 0)
    throw_read_error(fileName_, errno);
  return pos;
}

std::int64_t TFileStream::SeekToEnd() {
  off_t pos = ::lseek(fd_, 0, SEEK_END);
  // Character devices and pipes have no end to seek to; appending to them is just writing.
  if (pos < 0)
    return 0;
  return pos;
}

std::int64_t TFileStream::CopyFrom(TFileStream &source, std::int64_t count) {
  std::int64_t left = count;
  while (left > 0) {
    ssize_t n = ::copy_file_range(source.fd_, nullptr, fd_, nullptr,
                                  static_cast<std::size_t>(std::min(left, kCopyStep)), 0);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0)
      throw_read_error(source.fileName_, 0);
    if (errno == EINTR)
      continue;
    if (is_out_of_space(errno))
      throw_write_error(fileName_, errno);
    if (!copy_range_unsupported(errno))
      throw_read_error(source.fileName_, errno);
    // The descriptors' offsets have moved by what was copied, so the fallback goes on from there.
    copy_by_buffer(source, *this, left);
    left = 0;
  }
  return count;
}

bool DeleteFile(const std::string &path) {
  return ::unlink(path.c_str()) == 0;
}

bool SyncFolder(const std::string &folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return synced;
}
