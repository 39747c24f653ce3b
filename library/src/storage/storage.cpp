// Part files and the single preallocated file, on plain descriptors: pwrite at offsets, so that
// any connection may write any piece and a resumed download continues in place.
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal.h"
#include "qnlibcurl.h"

namespace qn {

namespace {

int system_preallocate(int fd, std::int64_t size) {
  int result;
  do {
    result = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

PreallocateFunction preallocate = system_preallocate;

std::string reason(int error) {
  return std::strerror(error);
}

std::string refusal_text(const std::string &path) {
  return "The file " + path +
         " already exists and is not part of this download; move it away or choose another "
         "destination";
}

struct File {
  std::string path;
  int fd = -1;
  bool removable = false;  // created by this storage, or reused and so this download's
  bool created = false;
  bool unnamed = false;  // made without a name (O_TMPFILE); linked to path by give_names()
  // Written since the last flush; bytes written since writeback was last asked for. Writers on
  // several threads reach both through std::atomic_ref.
  bool dirty = false;
  std::int64_t unsent = 0;
  std::unique_ptr<std::mutex> writing = std::make_unique<std::mutex>();
  dev_t device = 0;
  ino_t inode = 0;
};

// Unlinks path only while it still names the file opened as `file`: a file put in its place by
// someone else is theirs.
void unlink_if_same(const File &file) {
  struct stat st;
  if (::lstat(file.path.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode)
    ::unlink(file.path.c_str());
}

enum class Opened { Ok, Foreign, Failed };

constexpr std::int64_t writeback_step = 32 << 20;

bool take_identity(File &file) {
  struct stat st;
  if (::fstat(file.fd, &st) != 0)
    return false;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return true;
}

// A new file; Foreign when the name exists (also as a dangling symbolic link).
Opened create_exclusive(File &file, int &error) {
  file.fd = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file.fd < 0) {
    error = errno;
    return error == EEXIST ? Opened::Foreign : Opened::Failed;
  }
  file.created = file.removable = true;
  if (!take_identity(file)) {
    error = errno;
    ::close(file.fd);
    file.fd = -1;
    ::unlink(file.path.c_str());
    return Opened::Failed;
  }
  return Opened::Ok;
}

// A new file in path's folder that has no name yet: nothing of it outlives the process until
// give_names() links it. Failed when the file system cannot make one (the caller then names
// it at once).
Opened create_unnamed(File &file, int &error) {
  file.fd = ::open(folder_of(file.path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (file.fd < 0) {
    error = errno;
    return Opened::Failed;
  }
  if (!take_identity(file)) {
    error = errno;
    ::close(file.fd);
    file.fd = -1;
    return Opened::Failed;
  }
  file.created = file.unnamed = true;
  return Opened::Ok;
}

// An existing file as it is, or a new one when the name is free. A file this download made is a
// regular file, never a link: anything else under its name is someone else's.
Opened open_reused(File &file, int &error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (::lstat(file.path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error = errno;
        return Opened::Failed;
      }
      const Opened made = create_exclusive(file, error);
      if (made != Opened::Foreign)
        return made;
      continue;  // made by someone else since the lstat: look again
    }
    if (!S_ISREG(st.st_mode))
      return Opened::Foreign;
    file.fd = ::open(file.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (file.fd < 0) {
      error = errno;
      if (error == ENOENT)
        continue;
      return error == ELOOP ? Opened::Foreign : Opened::Failed;
    }
    if (!take_identity(file) || file.device != st.st_dev || file.inode != st.st_ino) {
      error = errno;
      ::close(file.fd);
      file.fd = -1;
      return Opened::Foreign;  // swapped between the look and the open
    }
    file.removable = true;
    return Opened::Ok;
  }
  return Opened::Foreign;
}

class FileStorage final : public Storage {
 public:
  // firsts empty: one file holding every byte at its own position, at most `limit` of them.
  FileStorage(std::vector<File> files, std::vector<std::int64_t> firsts, std::int64_t limit)
      : files_(std::move(files)), firsts_(std::move(firsts)), limit_(limit) {
    for (const File &file : files_)
      folder_synced_ = folder_synced_ && (!file.created || file.unnamed);
  }
  ~FileStorage() override { close_quietly(); }

  bool write(std::int32_t segment, std::int64_t pos, const char *data, std::size_t size,
             std::size_t *done) override {
    if (done)
      *done = 0;
    if (closed_)
      return fail("Writing " + describe(files_[0]) + " failed: it is closed");
    File *file = &files_[0];
    std::int64_t offset = pos;
    const auto bytes = static_cast<std::int64_t>(size);
    if (firsts_.empty()) {
      if (pos < 0 || (limit_ >= 0 && (bytes > limit_ || pos > limit_ - bytes)))
        return fail("Writing " + describe(*file) + " failed: bytes " + decimal(pos) + " to " +
                    decimal(pos + bytes) + " lie outside its " + decimal(limit_) + " bytes");
    } else {
      if (segment < 0 || static_cast<std::size_t>(segment) >= files_.size())
        return fail("Writing a part file failed: segment " + decimal(segment) +
                    " is not one of the " + decimal(static_cast<std::int64_t>(files_.size())) +
                    " of this download");
      file = &files_[segment];
      offset = pos - firsts_[segment];
      if (offset < 0)
        return fail("Writing " + describe(*file) + " failed: position " + decimal(pos) +
                    " lies before its segment's first byte " + decimal(firsts_[segment]));
    }
    std::int64_t written = 0;
    {
      // The kernel writes one file's page cache one write at a time (ext4 and XFS hold the
      // file's lock across a buffered write), and its other writers wait spinning: with eight
      // workers writing one file that spin took more CPU than the writes. Here they sleep.
      std::lock_guard lock(*file->writing);
      while (size > 0) {
        const ssize_t n = ::pwrite(file->fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          const int error = n < 0 ? errno : ENOSPC;
          if (written > 0)
            std::atomic_ref<bool>(file->dirty).store(true);  // a flush must vouch for them
          return fail("Writing " + describe(*file) + " failed: " + reason(error));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
        written += n;
        if (done)
          *done = static_cast<std::size_t>(written);
      }
    }
    // Marked once written: a flush clears the mark before it syncs, so a write it may miss
    // leaves the mark for the next one.
    std::atomic_ref<bool>(file->dirty).store(true);
    // Have the kernel start writing now rather than leave it all to the flush at the end, which
    // would then hold the finished download back for the whole file's writeback. Only a hint:
    // the flush reports any error.
    std::atomic_ref<std::int64_t> unsent(file->unsent);
    if (unsent.fetch_add(written) + written >= writeback_step && unsent.exchange(0) > 0)
      ::sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
  }

  bool flush() override {
    if (broken_)
      return false;
    if (closed_)
      return fail("Flushing " + describe(files_[0]) + " failed: it is closed");
    for (File &file : files_) {
      if (!std::atomic_ref<bool>(file.dirty).exchange(false))
        continue;
      int result;
      do {
        result = ::fdatasync(file.fd);
      } while (result != 0 && errno == EINTR);
      if (result != 0) {
        broken_ = true;
        return fail("Flushing " + describe(file) + " to disk failed: " + reason(errno));
      }
    }
    // The new names themselves must survive a crash, or the bytes behind them are lost.
    if (!folder_synced_) {
      const std::string folder = folder_of(files_[0].path);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0)
          ::close(fd);
        broken_ = true;
        return fail("Flushing the folder " + folder + " to disk failed: " + reason(error));
      }
      ::close(fd);
      folder_synced_ = true;
    }
    return true;
  }

  std::string error_text() const override {
    std::lock_guard lock(error_mutex_);
    return error_;
  }

  bool unnamed() const override {
    for (const File &file : files_)
      if (file.unnamed)
        return true;
    return false;
  }

  std::int32_t give_names() override {
    for (File &file : files_) {
      if (!file.unnamed)
        continue;
      if (file.fd < 0) {
        fail("Naming " + describe(file) + " failed: it is closed");
        return QN_ERR_PART_CREATE;
      }
      // Through /proc: linking a descriptor by itself (AT_EMPTY_PATH) needs a privilege.
      const std::string self = "/proc/self/fd/" + decimal(file.fd);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int error = errno;
        if (error == EEXIST) {
          fail(refusal_text(file.path));
          return QN_ERR_PART_EXISTS;
        }
        fail("Naming " + describe(file) + " failed: " + reason(error));
        return QN_ERR_PART_CREATE;
      }
      file.unnamed = false;
      file.removable = true;
      folder_synced_ = false;
    }
    return 0;
  }

  int duplicate(std::size_t i) const override {
    if (i >= files_.size() || files_[i].fd < 0)
      return -1;
    return ::fcntl(files_[i].fd, F_DUPFD_CLOEXEC, 0);
  }

  void remove_created() override { remove(false); }
  void remove_all() override { remove(true); }

  bool close() override {
    bool ok = true;
    for (File &file : files_) {
      if (file.fd < 0)
        continue;
      // Linux frees the descriptor even when close fails, so it is never retried.
      if (::close(file.fd) != 0 && errno != EINTR && ok) {
        ok = false;
        fail("Closing " + describe(file) + " failed: " + reason(errno));
      }
      file.fd = -1;
    }
    closed_ = true;
    return ok;
  }

 private:
  std::string describe(const File &file) const {
    return (firsts_.empty() ? "the file " : "the part file ") + file.path;
  }

  bool fail(std::string text) {
    std::lock_guard lock(error_mutex_);
    error_ = std::move(text);
    return false;
  }

  void close_quietly() {
    for (File &file : files_) {
      if (file.fd >= 0)
        ::close(file.fd);
      file.fd = -1;
    }
    closed_ = true;
  }

  void remove(bool reused_too) {
    close_quietly();
    for (File &file : files_) {
      if (file.removable && (file.created || reused_too)) {
        unlink_if_same(file);
        file.removable = false;
      }
    }
  }

  std::vector<File> files_;
  std::vector<std::int64_t> firsts_;
  std::int64_t limit_;
  mutable std::mutex error_mutex_;  // writers on several threads may fail at once
  std::string error_;
  bool folder_synced_ = true;
  bool broken_ = false;
  bool closed_ = false;
};

StorageResult failure(std::int32_t code, std::string text) {
  StorageResult result;
  result.code = code;
  result.error_text = std::move(text);
  return result;
}

// Closes what was opened and takes back what was made, for a call that fails half-way.
void undo(std::vector<File> &files) {
  for (File &file : files) {
    if (file.fd >= 0)
      ::close(file.fd);
    if (file.created)
      unlink_if_same(file);
  }
  files.clear();
}

// Opens every file or none. The names are all checked before the first is created, so a refusal
// leaves nothing behind even without the clean-up.
StorageResult open_files(std::vector<std::string> paths, bool reuse, bool unnamed,
                         const char *what, std::vector<File> &files) {
  if (!reuse) {
    for (const std::string &path : paths) {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0)
        return failure(QN_ERR_PART_EXISTS, refusal_text(path));
    }
  }
  files.reserve(paths.size());
  for (std::string &path : paths) {
    files.emplace_back();
    File &file = files.back();
    file.path = std::move(path);
    int error = 0;
    Opened opened;
    if (reuse)
      opened = open_reused(file, error);
    else if (unnamed)
      opened = create_unnamed(file, error);
    else
      opened = create_exclusive(file, error);
    if (unnamed && opened != Opened::Ok) {
      // The caller makes the file with its name instead, once it is ready for that.
      StorageResult result = failure(QN_ERR_PART_CREATE, "The file system of " + file.path +
                                                             " makes no file without a name: " +
                                                             reason(error));
      result.unnamed_refused = true;
      undo(files);
      return result;
    }
    if (opened != Opened::Ok) {
      StorageResult result =
          opened == Opened::Foreign
              ? failure(QN_ERR_PART_EXISTS, refusal_text(file.path))
              : failure(QN_ERR_PART_CREATE, std::string("The ") + what + file.path +
                                                " could not be created: " + reason(error));
      undo(files);
      return result;
    }
  }
  return {};
}

}  // namespace

std::string part_file_path(const std::string &path, std::size_t segment) {
  return path + decimal(static_cast<std::int64_t>(segment));
}

StorageResult open_part_files(const std::string &path, const std::vector<std::int64_t> &firsts,
                              bool reuse) {
  if (firsts.empty() || firsts.size() > MAX_SEGMENTS)
    return failure(QN_ERR_SEGMENT_COUNT, "The download of " + path + " has " +
                                             decimal(static_cast<std::int64_t>(firsts.size())) +
                                             " part files, not 1 to " + decimal(MAX_SEGMENTS));
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < firsts.size(); ++i)
    paths.push_back(part_file_path(path, i));
  std::vector<File> files;
  StorageResult result = open_files(std::move(paths), reuse, false, "part file ", files);
  if (result.code == 0)
    result.storage = std::make_unique<FileStorage>(std::move(files), firsts, -1);
  return result;
}

StorageResult open_single_file(const std::string &path, std::int64_t size, bool reuse,
                               bool unnamed) {
  std::vector<File> files;
  StorageResult result = open_files({path}, reuse, unnamed && !reuse, "file ", files);
  if (result.code != 0)
    return result;
  const int fd = files[0].fd;
  auto give_up = [&](std::string text) {
    undo(files);
    return failure(QN_ERR_PART_CREATE, std::move(text));
  };
  if (size >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
      return give_up("The file " + path + " could not be examined: " + reason(errno));
    // A reused file longer than the download would keep a stale tail past the end.
    if (st.st_size > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      return give_up("The file " + path + " could not be cut to " + decimal(size) +
                     " bytes: " + reason(errno));
    const int error = size > 0 ? preallocate(fd, size) : 0;
    if (error == ENOSPC || error == EDQUOT)
      return give_up("There is not enough room on the disk for the file " + path + " (" +
                     decimal(size) + " bytes): " + reason(error));
    if (error == EOPNOTSUPP || error == ENOSYS) {
      // No preallocation here: the file gets its length, and a full disk shows at a write.
      if (st.st_size < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return give_up("The file " + path + " could not be made " + decimal(size) +
                       " bytes long: " + reason(errno));
    } else if (error != 0) {
      return give_up("The file " + path + " could not be made " + decimal(size) +
                     " bytes long: " + reason(error));
    }
  }
  result.storage =
      std::make_unique<FileStorage>(std::move(files), std::vector<std::int64_t>{}, size);
  return result;
}

void set_preallocate_for_testing(PreallocateFunction function) {
  preallocate = function ? function : system_preallocate;
}

}  // namespace qn
