#include "PartJoiner.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FileStream.h"
#include "Text.h"

namespace {

[[noreturn]] void throw_create_error(const std::string &dest, int err) {
  throw EFCreateError("Cannot create file \"" + ExpandFileName(dest) + "\". " + std::strerror(err));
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

// The join's work file beside target. Its name is fixed, so that a join cut short by a power
// loss or a crash leaves one that the next join of the same file replaces.
std::string work_file_name(const std::string &target) {
  const std::string suffix = ".tessel-join";
  std::string leaf = "." + tessel::text::base_name(target) + suffix;
  if (leaf.size() > NAME_MAX)
    leaf = suffix;
  return tessel::text::folder_of(target) + "/" + leaf;
}

// Part file 0 can take the destination's name by a rename instead of a copy, when that cannot
// change what anyone else sees: a plain file with no other name, in the same folder.
bool can_move_into_place(const std::string &part, const std::string &target) {
  struct stat st;
  return ::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         tessel::text::folder_of(part) == tessel::text::folder_of(target);
}

// The permissions a plain create gives: 0666 less the umask, read without changing it (other
// threads may be creating files).
mode_t created_mode() {
  mode_t mask = 022;
  if (FILE *status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, status))
      if (std::sscanf(line, "Umask: %o", &mask) == 1)
        break;
    std::fclose(status);
  }
  return 0666 & ~mask;
}

void append_part(TFileStream &out, const std::string &part) {
  TFileStream in(part, TFileStream::fmOpenRead);
  out.SeekToEnd();
  out.CopyFrom(in, in.Size());
}

// The joined file's data on disk before it takes its name, with the name it will stand for
// kept as it was: a rename onto a name carries no data with it.
void flush_joined(int fd, const std::string &path, const Target &target, mode_t mode) {
  ::fchmod(fd, mode);
  if (target.exists) {
    // Keeps the owner where we may; an unprivileged user cannot, and the file is still theirs.
    [[maybe_unused]] int kept = ::fchown(fd, target.st.st_uid, target.st.st_gid);
  }
  if (::fdatasync(fd) != 0)
    throw EWriteError("Stream write error: " + ExpandFileName(path) + ": " + std::strerror(errno));
}

// The rename on disk: until then a power cut may undo it, so no part may go before.
void flush_folder(const std::string &dest, const std::string &target) {
  if (!SyncFolder(tessel::text::folder_of(target)))
    throw_create_error(dest, errno);
}

}  // namespace

std::string part_file_name(const std::string &dest, int index) {
  return dest + std::to_string(index);
}

void join_part_files(const std::string &dest, int count,
                     const std::function<void(int partsDone)> &afterPart) {
  const Target target = inspect_destination(dest);
  auto remove_parts = [&] {
    for (int i = 0; i < count; ++i)
      DeleteFile(part_file_name(dest, i));
  };
  if (!target.regular) {
    // Devices and pipes are written in place: renaming a file over /dev/null would be a disaster.
    TFileStream out(dest, TFileStream::fmCreate);
    for (int i = 0; i < count; ++i) {
      append_part(out, part_file_name(dest, i));
      if (afterPart)
        afterPart(i + 1);
    }
    remove_parts();
    return;
  }
  const mode_t mode = target.exists ? target.st.st_mode & 07777 : created_mode();

  // A single part is the whole file: flushed, it takes the name in one rename, and a power cut
  // leaves either the part or the joined file.
  const std::string part0 = part_file_name(dest, 0);
  if (count == 1 && can_move_into_place(part0, target.path)) {
    TFileStream part(part0, TFileStream::fmOpenRead);
    flush_joined(part.Handle(), part0, target, mode);
    if (::rename(part0.c_str(), target.path.c_str()) != 0)
      throw_create_error(dest, errno);
    flush_folder(dest, target.path);
    if (afterPart)
      afterPart(1);
    return;
  }

  // Otherwise the parts are copied into the work file, and every part stays until the joined
  // file is on disk under its name: a power cut at any moment leaves all the parts (and a work
  // file the next join replaces) or the whole file. The price is room for the file twice while
  // the join runs.
  const std::string work = work_file_name(target.path);
  struct stat stale;
  if (::lstat(work.c_str(), &stale) == 0 && S_ISREG(stale.st_mode))
    ::unlink(work.c_str());
  const int fd = ::open(work.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    throw_create_error(dest, errno);
  // Removes the work file on every way out but the last rename.
  struct Work {
    std::string name;
    ~Work() {
      if (!name.empty())
        ::unlink(name.c_str());
    }
  } guard{work};
  TFileStream out(fd, work);
  for (int i = 0; i < count; ++i) {
    append_part(out, part_file_name(dest, i));
    if (afterPart)
      afterPart(i + 1);
  }
  flush_joined(out.Handle(), work, target, mode);
  if (::rename(work.c_str(), target.path.c_str()) != 0)
    throw_create_error(dest, errno);
  guard.name.clear();
  flush_folder(dest, target.path);
  remove_parts();
}

int remove_joined_leftovers(const std::string &dest, int count) {
  struct stat st;
  if (count < 2 || ::lstat(part_file_name(dest, 0).c_str(), &st) == 0)
    return 0;
  int first = 1;
  while (first < count && ::lstat(part_file_name(dest, first).c_str(), &st) != 0)
    ++first;
  if (first == count)
    return 0;
  try {
    TFileStream joined(dest, TFileStream::fmOpenRead);
    std::int64_t tail = 0;
    for (int i = first; i < count; ++i) {
      if (::stat(part_file_name(dest, i).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
      tail += st.st_size;
    }
    std::int64_t at = joined.Size() - tail;
    if (at < 0)
      return 0;
    std::vector<char> want(1 << 16), have(1 << 16);
    for (int i = first; i < count; ++i) {
      TFileStream part(part_file_name(dest, i), TFileStream::fmOpenRead);
      for (std::int64_t done = 0, size = part.Size(); done < size;) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(size - done, static_cast<std::int64_t>(want.size())));
        if (::pread(part.Handle(), want.data(), n, done) != static_cast<ssize_t>(n) ||
            ::pread(joined.Handle(), have.data(), n, at) != static_cast<ssize_t>(n) ||
            std::memcmp(want.data(), have.data(), n) != 0)
          return 0;
        done += static_cast<std::int64_t>(n);
        at += static_cast<std::int64_t>(n);
      }
    }
  } catch (const EStreamError &) {
    return 0;
  }
  for (int i = first; i < count; ++i)
    DeleteFile(part_file_name(dest, i));
  return count - first;
}

void remove_part_files(const std::string &dest, int count) {
  for (int i = 0; i < count; ++i)
    DeleteFile(part_file_name(dest, i));
  // The library's resume state beside them vouches for bytes that are gone now.
  DeleteFile(dest + ".tessel-state");
  // And a join cut short by a power loss left its work file.
  DeleteFile(work_file_name(dest));
}
