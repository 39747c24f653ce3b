#include "PartJoiner.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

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

// A new file beside target, made with O_EXCL so that nothing of anyone else is overwritten.
// The mode asked for is that of a plain create; the umask applies as it would there.
int create_temporary(const std::string &target, std::string &name) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const std::string folder = tessel::text::folder_of(target);
  const std::string base = tessel::text::base_name(target);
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
         tessel::text::folder_of(part) == tessel::text::folder_of(temporary);
}

void append_part(TFileStream &out, const std::string &part) {
  TFileStream in(part, TFileStream::fmOpenRead);
  out.SeekToEnd();
  out.CopyFrom(in, in.Size());
}

}  // namespace

std::string part_file_name(const std::string &dest, int index) {
  return dest + std::to_string(index);
}

void join_part_files(const std::string &dest, int count,
                     const std::function<void(int partsDone)> &afterPart) {
  const Target target = inspect_destination(dest);
  if (!target.regular) {
    // Devices and pipes are written in place: renaming a file over /dev/null would be a disaster.
    TFileStream out(dest, TFileStream::fmCreate);
    for (int i = 0; i < count; ++i) {
      append_part(out, part_file_name(dest, i));
      DeleteFile(part_file_name(dest, i));
      if (afterPart)
        afterPart(i + 1);
    }
    return;
  }

  std::string temporary;
  const int fd = create_temporary(target.path, temporary);
  if (fd < 0)
    throw_create_error(dest, errno);
  // Removes the temporary file on every way out but the last rename.
  struct Temporary {
    std::string name;
    ~Temporary() {
      if (!name.empty())
        ::unlink(name.c_str());
    }
  } guard{temporary};
  auto out = std::make_unique<TFileStream>(fd, temporary);
  struct stat created;
  ::fstat(fd, &created);
  const mode_t mode = (target.exists ? target.st.st_mode : created.st_mode) & 07777;

  int first = 0;
  if (count > 0) {
    // Part 0 becomes the temporary file by a rename when it may: its bytes need no copy.
    const std::string part0 = part_file_name(dest, 0);
    if (can_move_into_place(part0, temporary) && ::rename(part0.c_str(), temporary.c_str()) == 0) {
      out = std::make_unique<TFileStream>(::open(temporary.c_str(), O_RDWR | O_CLOEXEC),
                                          temporary);
      if (out->Handle() < 0)
        throw_create_error(dest, errno);
      // The rename on disk before the file grows past its part: after a power cut, part 0's
      // name never holds more than part 0, which the state beside the parts vouches for.
      const int folder =
          ::open(tessel::text::folder_of(temporary).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool synced = folder >= 0 && ::fsync(folder) == 0;
      const int error = errno;
      if (folder >= 0)
        ::close(folder);
      if (!synced)
        throw_create_error(dest, error);
      first = 1;
      if (afterPart)
        afterPart(1);
    }
  }
  for (int i = first; i < count; ++i) {
    append_part(*out, part_file_name(dest, i));
    DeleteFile(part_file_name(dest, i));
    if (afterPart)
      afterPart(i + 1);
  }

  ::fchmod(out->Handle(), mode);
  if (target.exists) {
    // Keeps the owner where we may; an unprivileged user cannot, and the file is still theirs.
    [[maybe_unused]] int kept = ::fchown(out->Handle(), target.st.st_uid, target.st.st_gid);
  }
  if (::rename(temporary.c_str(), target.path.c_str()) != 0)
    throw_create_error(dest, errno);
  guard.name.clear();
}

void remove_part_files(const std::string &dest, int count) {
  for (int i = 0; i < count; ++i)
    DeleteFile(part_file_name(dest, i));
  // The library's resume state beside them vouches for bytes that are gone now.
  DeleteFile(dest + ".tessel-state");
}
