#include "PartJoiner.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/statvfs.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include "FileStream.h"

namespace {

[[noreturn]] void throw_create_error(const std::string &dest, int err) {
  throw EFCreateError("Cannot create file \"" + ExpandFileName(dest) + "\". " + std::strerror(err));
}

std::string folder_of(const std::string &path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the destination name stands for right now.
struct Target {
  bool exists = false;
  bool regular = true;  // false for devices and pipes: those are written in place
  struct stat st {};
  std::string path;  // where the joined file goes: dest, or the file a symlink at dest names
};

Target inspect_destination(const std::string &dest) {
  if (dest.empty())
    throw_create_error(dest, ENOENT);
  Target t;
  t.path = dest;
  // Opening for writing (without cutting) asks the same questions a create would: a folder,
  // a read-only file, a busy executable are all refused here, before any part file is touched.
  int fd = ::open(dest.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return t;  // a new file, or a missing folder the temporary file will meet
    throw_create_error(dest, errno);
  }
  ::fstat(fd, &t.st);
  ::close(fd);
  t.exists = true;
  t.regular = S_ISREG(t.st.st_mode);
  struct stat link;
  if (t.regular && ::lstat(dest.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // Replace the file the link names, not the link.
    char resolved[PATH_MAX];
    if (::realpath(dest.c_str(), resolved) != nullptr)
      t.path = resolved;
  }
  return t;
}

// A new file beside target, made with O_EXCL so that nothing of anyone else is overwritten.
// The mode asked for is that of a plain create; the umask applies as it would there.
int create_temporary(const std::string &target, std::string &name) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const std::string folder = folder_of(target);
  const std::string base = base_of(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix = ".tessel-" + std::to_string(rng() % 1000000000);
    std::string leaf = "." + base + suffix;
    if (leaf.size() > NAME_MAX)
      leaf = suffix;
    name = folder + "/" + leaf;
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  errno = EEXIST;
  return -1;
}

// Part file 0 can become the temporary file by a rename instead of a copy, when that cannot
// change what anyone else sees: a plain file with no other name, in the same folder.
bool can_move_into_place(const std::string &part, const std::string &temporary) {
  struct stat st;
  return ::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         folder_of(part) == folder_of(temporary);
}

void append_part(TFileStream &out, const std::string &part) {
  TFileStream in(part, TFileStream::fmOpenRead);
  out.SeekToEnd();
  out.CopyFrom(in, in.Size());
}

// How long the copier sleeps between looks at the part files: short against the length of a
// download, long against the cost of a look (one fstat per part file).
constexpr auto kCopyInterval = std::chrono::milliseconds(20);
// Below this many new bytes the copier waits for more, unless the part file is complete.
constexpr std::int64_t kCopyMinimum = 1 << 20;
// The unit in which copied bytes are freed from the part files: a page, and a block of the
// common file systems.
constexpr std::int64_t kPunchBlock = 4096;
// Room kept free beyond the second copy that copying ahead needs where bytes cannot be freed.
constexpr std::uint64_t kSpareBytes = 64ull << 20;

enum class CopyResult { kDone, kSourceShort, kFailed };

// Copies [from, to) of in to out at outOffset + from with explicit offsets, leaving both
// descriptors' positions alone.
CopyResult copy_range(int in, std::int64_t from, std::int64_t to, int out,
                      std::int64_t outOffset) {
  off_t inPos = from, outPos = outOffset + from;
  while (inPos < to) {
    ssize_t n =
        ::copy_file_range(in, &inPos, out, &outPos, static_cast<std::size_t>(to - inPos), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0)
      return CopyResult::kSourceShort;
    if (n < 0)
      return CopyResult::kFailed;
  }
  return CopyResult::kDone;
}

// Cuts the file to size. Only when it is longer: on ext4 even a truncate to the same size
// flushes the file's delayed allocations, which cost a fifth of a second on 256 MiB.
void cut_to(TFileStream &out, std::int64_t size) {
  if (out.Size() > size && ::ftruncate(out.Handle(), size) != 0)
    throw EWriteError("Stream write error: " + ExpandFileName(out.FileName()) + ": " +
                      std::strerror(errno));
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string part_file_name(const std::string &dest, int index) {
  return dest + std::to_string(index);
}

TPartJoin::TPartJoin(const std::string &dest, int count) : dest_(dest), count_(count) {
  const Target target = inspect_destination(dest);
  if (!target.regular) {
    // Devices and pipes are written in place: renaming a file over /dev/null would be a disaster.
    inPlace_ = true;
    return;
  }
  target_ = target.path;
  int fd = create_temporary(target.path, temporary_);
  if (fd < 0)
    throw_create_error(dest, errno);
  out_ = std::make_unique<TFileStream>(fd, temporary_);
  struct stat created;
  ::fstat(fd, &created);
  exists_ = target.exists;
  mode_ = (target.exists ? target.st.st_mode : created.st_mode) & 07777;
  uid_ = target.st.st_uid;
  gid_ = target.st.st_gid;
}

TPartJoin::~TPartJoin() {
  stop_copier();
  for (Part &p : parts_)
    if (p.fd >= 0)
      ::close(p.fd);
  if (!temporary_.empty())
    ::unlink(temporary_.c_str());
}

void TPartJoin::Start(const std::vector<std::int64_t> &partSizes) {
  // The download calls this on every progress report once the sizes are known: one try only,
  // so that a refusal (no room, no thread) is not paid for again and again.
  if (startTried_)
    return;
  startTried_ = true;
  // A single part is renamed into place at the end, which no copying ahead can beat.
  if (inPlace_ || static_cast<int>(partSizes.size()) != count_ || count_ <= 1)
    return;
  std::int64_t total = 0;
  for (std::int64_t size : partSizes) {
    if (size < 0)
      return;
    total += size;
  }
  // Copying ahead holds the parts and the joined file at once; without room for both, the
  // plain join at the end, which frees each part as it goes, is the one that fits.
  struct statvfs fs;
  if (::fstatvfs(out_->Handle(), &fs) != 0 ||
      static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize <
          static_cast<std::uint64_t>(total) + kSpareBytes)
    return;
  parts_.resize(count_);
  std::int64_t offset = 0;
  for (int i = 0; i < count_; ++i) {
    parts_[i].size = partSizes[i];
    parts_[i].offset = offset;
    offset += partSizes[i];
  }
  try {
    copier_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_ && !partChanged_ && !copyStopped_) {
        lock.unlock();
        copy_arrived();
        lock.lock();
        wake_.wait_for(lock, kCopyInterval, [this] { return stopping_; });
      }
    });
  } catch (const std::system_error &) {
    parts_.clear();  // no thread to spare: the join at the end does all of it
  }
}

// One look at every part file: copies what has arrived since the last look.
void TPartJoin::copy_arrived() {
  for (int i = 0; i < count_; ++i) {
    Part &p = parts_[i];
    if (p.copied == p.size)
      continue;
    if (p.fd < 0) {
      // Writable, so that what has been copied can be freed (below).
      p.fd = ::open(part_file_name(dest_, i).c_str(), O_RDWR | O_CLOEXEC);
      if (p.fd < 0)
        p.fd = ::open(part_file_name(dest_, i).c_str(), O_RDONLY | O_CLOEXEC);
      if (p.fd < 0)
        continue;  // not created yet
    }
    struct stat st;
    if (::fstat(p.fd, &st) != 0 || st.st_size < p.copied) {
      partChanged_ = true;  // cut short under us: what was copied of it may be stale
      return;
    }
    const std::int64_t arrived = std::min<std::int64_t>(st.st_size, p.size);
    if (arrived - p.copied < kCopyMinimum && arrived < p.size)
      continue;
    switch (copy_range(p.fd, p.copied, arrived, out_->Handle(), p.offset)) {
      case CopyResult::kDone:
        break;
      case CopyResult::kSourceShort:
        partChanged_ = true;
        return;
      case CopyResult::kFailed:
        // A full disk, say: what was copied before is still good, and Finish copies the rest
        // itself and reports what goes wrong then.
        copyStopped_ = true;
        return;
    }
    // Frees what has been copied, in whole blocks: the disk holds one copy of the file rather
    // than two, and the pages are let go now, during the download, instead of all at its end.
    const std::int64_t from = (p.copied + kPunchBlock - 1) / kPunchBlock * kPunchBlock;
    const std::int64_t to = arrived / kPunchBlock * kPunchBlock;
    if (to > from &&
        ::fallocate(p.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0)
      punched_ = true;
    p.copied = arrived;
  }
}

void TPartJoin::stop_copier() {
  if (!copier_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  copier_.join();
}

void TPartJoin::Finish(const std::function<void(int partsDone)> &afterPart) {
  stop_copier();
  if (inPlace_) {
    TFileStream out(dest_, TFileStream::fmCreate);
    for (int i = 0; i < count_; ++i) {
      append_part(out, part_file_name(dest_, i));
      DeleteFile(part_file_name(dest_, i));
      if (afterPart)
        afterPart(i + 1);
    }
    return;
  }

  // Copying ahead is trusted only while every part file is still the one it copied from. Once
  // copied bytes have been freed from the part files, they cannot be read again: a part file
  // that changed then fails the join rather than give a wrong file.
  // With nothing copied ahead, the plain join, which may move part 0 into place, is the cheaper.
  bool ahead = !partChanged_ && std::any_of(parts_.begin(), parts_.end(),
                                            [](const Part &p) { return p.copied > 0; });
  if (punched_ && partChanged_)
    throw EReadError("Stream read error: " + ExpandFileName(dest_) +
                     ": a part file changed while it was joined");
  std::int64_t joined = 0;  // bytes of the temporary file that are final
  int first = 0;
  if (!ahead && count_ > 0) {
    const std::string part0 = part_file_name(dest_, 0);
    if (can_move_into_place(part0, temporary_) &&
        ::rename(part0.c_str(), temporary_.c_str()) == 0) {
      out_ =
          std::make_unique<TFileStream>(::open(temporary_.c_str(), O_RDWR | O_CLOEXEC), temporary_);
      if (out_->Handle() < 0)
        throw_create_error(dest_, errno);
      joined = out_->Size();
      first = 1;
      if (afterPart)
        afterPart(1);
    }
  }
  for (int i = first; i < count_; ++i) {
    const std::string name = part_file_name(dest_, i);
    TFileStream in(name, TFileStream::fmOpenRead);
    if (ahead) {
      Part &p = parts_[i];
      struct stat now, then;
      ::fstat(in.Handle(), &now);
      const bool same =
          p.fd < 0 ? p.copied == 0 : ::fstat(p.fd, &then) == 0 && same_file(now, then);
      if (same && now.st_size == p.size && p.offset == joined) {
        in.Seek(p.copied);
        out_->Seek(joined + p.copied);
        out_->CopyFrom(in, p.size - p.copied);
        joined += p.size;
      } else if (punched_) {
        throw EReadError("Stream read error: " + ExpandFileName(name) +
                         ": the part file changed while it was joined");
      } else {
        ahead = false;
      }
    }
    if (!ahead) {
      cut_to(*out_, joined);
      out_->Seek(joined);
      const std::int64_t size = in.Size();
      out_->CopyFrom(in, size);
      joined += size;
    }
    DeleteFile(name);
    if (afterPart)
      afterPart(i + 1);
  }
  // Bytes copied ahead past what the part files finally held are not part of the result.
  cut_to(*out_, joined);

  ::fchmod(out_->Handle(), mode_);
  if (exists_) {
    // Keeps the owner where we may; an unprivileged user cannot, and the file is still theirs.
    [[maybe_unused]] int kept = ::fchown(out_->Handle(), uid_, gid_);
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    throw_create_error(dest_, errno);
  temporary_.clear();
}

void join_part_files(const std::string &dest, int count,
                     const std::function<void(int partsDone)> &afterPart) {
  TPartJoin join(dest, count);
  join.Finish(afterPart);
}

void remove_part_files(const std::string &dest, int count) {
  for (int i = 0; i < count; ++i)
    DeleteFile(part_file_name(dest, i));
  // The library's resume state beside them vouches for bytes that are gone now.
  DeleteFile(dest + ".tessel-state");
}
