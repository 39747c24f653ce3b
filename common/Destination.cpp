/*
 * Splits a download's trip to its place in two: plan_destination turns the output and directory
 * texts into a Destination, and the finished bytes are later moved by commit_file or copied by
 * copy_file_to. The functions share no state and pass everything by argument. The folder has to
 * exist before commit_file runs, which is what make_folders is for, and the file moved must lie on
 * the folder's own file system, since neither rename nor a hard link crosses to another.
 * write_atomically stands apart, replacing a small text file through a temporary beside it.
 */
#include "Destination.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "FileName.h"
#include "FileStream.h"
#include "Text.h"

namespace {

[[noreturn]] void throw_create_error(const std::string &path, int err) {
  throw EFCreateError("Cannot create file \"" + ExpandFileName(path) + "\". " + std::strerror(err));
}

bool is_folder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// rename that fails with EEXIST instead of replacing. File systems without RENAME_NOREPLACE
// get a hard link and an unlink, which refuse the same way.
int rename_no_replace(const std::string &from, const std::string &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  // Only these two errors mean the flag or the call is unsupported; any other, EEXIST above all,
  // goes back in errno, which commit_file reads.
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  if (::link(from.c_str(), to.c_str()) != 0)
    return -1;
  ::unlink(from.c_str());
  return 0;
}

// The file that an overwrite replaces: the one a symbolic link names, else path itself; and the
// permissions to keep, when there is a file.
std::string overwrite_target(const std::string &path, mode_t &mode, bool &exists) {
  struct stat st;
  // stat follows links, so a dangling link counts as no file and the rename then replaces the link
  // itself.
  exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!exists)
    return path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  mode = st.st_mode & 07777;
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr)
      return resolved;
  }
  return path;
}

}  // namespace

std::string path_in(const std::string &folder, const std::string &name) {
  if (folder.empty() || folder == ".")
    return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

Destination plan_destination(const std::string &output, const std::string &directory,
                             const std::string &url) {
  Destination d;
  d.folder = directory.empty() ? "." : directory;
  if (output == "-") {
    d.kind = Destination::kStream;
    return d;
  }
  if (!output.empty()) {
    // An absolute output ignores the directory; "a/b.txt" with directory "/tmp" gives
    // "/tmp/a/b.txt".
    const std::string path = output.front() == '/' ? output : path_in(d.folder, output);
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // A folder leaves the name empty and falls through to the URL's name below.
    if (output.back() == '/' || (exists && S_ISDIR(st.st_mode))) {
      d.folder = path;
    } else if (exists && !S_ISREG(st.st_mode)) {
      d.kind = Destination::kDevice;
      d.name = path;
      return d;
    } else {
      const auto slash = path.rfind('/');
      // "b.txt" gives folder ".", "/b.txt" gives "/", and "/tmp/a/b.txt" gives "/tmp/a".
      d.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      d.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
      d.named = true;
      return d;
    }
  }
  // The folder must be settled by now, because the name's length limit depends on it.
  d.name = default_file_name(url, file_name_limit(d.folder));
  return d;
}

void make_folders(const std::string &folder) {
  if (folder.empty() || is_folder(folder))
    return;
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then npos, whose substr is
    // the whole path and ends the loop.
    pos = folder.find('/', pos + 1);
    path = folder.substr(0, pos);
    if (path.empty() || is_folder(path))
      continue;
    // EEXIST with a folder now there means another process made it since the check, which is as
    // good as making it here.
    if (::mkdir(path.c_str(), 0777) != 0 && !(errno == EEXIST && is_folder(path))) {
      if (errno == EEXIST)
        errno = ENOTDIR;  // a file is in the way, and "File exists" would not say so
      throw EFCreateError("Cannot create folder \"" + ExpandFileName(path) + "\". " +
                          std::strerror(errno));
    }
  }
}

std::string commit_file(const std::string &from, const std::string &folder, const std::string &name,
                        bool overwrite) {
  if (overwrite) {
    mode_t mode = 0;
    bool exists = false;
    const std::string target = overwrite_target(path_in(folder, name), mode, exists);
    // Set before the rename, so the file never appears under its name with other permissions.
    if (exists)
      ::chmod(from.c_str(), mode);
    if (::rename(from.c_str(), target.c_str()) != 0)
      throw_create_error(path_in(folder, name), errno);
    return name;
  }
  const std::size_t limit = file_name_limit(folder);
  for (int n = 0;; ++n) {
    const std::string candidate = n == 0 ? name : numbered_file_name(name, n, limit);
    // Testing and taking the name are one step, so two runs cannot both get it.
    if (rename_no_replace(from, path_in(folder, candidate)) == 0)
      return candidate;
    // Past a few thousand names, something other than taken names is in the way.
    if (errno != EEXIST || n >= 9999)
      throw_create_error(path_in(folder, candidate), errno);
  }
}

void copy_file_to(const std::string &path, int fd, const std::string &shown_as) {
  TFileStream in(path, TFileStream::fmOpenRead);
  // The descriptor stays the caller's: a second stream over a duplicate is closed with it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    throw EWriteError("Stream write error: " + shown_as + ": " + std::strerror(errno));
  TFileStream out(copy, shown_as);
  // A duplicate shares the file offset, so the bytes go on from where the caller's descriptor
  // stands.
  out.CopyFrom(in, in.Size());
}

bool write_atomically(const std::string &path, const std::string &text, std::string &error) {
  try {
    make_folders(tessel::text::folder_of(path));
  } catch (const std::exception &e) {
    error = e.what();
    return false;
  }
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each pass continues at done; empty text skips the
  // loop and leaves an empty file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      error = "cannot write " + temporary + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // Until this succeeds the old file is untouched, and a failure costs only the temporary.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself lasts once the folder is on disk.
  SyncFolder(tessel::text::folder_of(path));
  return true;
}
