// Runs a FUSE mount over a backing folder and works out what a power cut could have left of it.
// The constructor reads the backing folder into an image and starts a thread that serves requests.
// Handlers do each change on the backing folder first and, for the changes a cut can replay,
// append an op to the log; the map of live names ties a path to the inode number the log uses.
// After unmount, cut picks the ops that survive and applies them in log order to a copy of the
// starting image, which Image::write can lay out as a folder.
#define FUSE_USE_VERSION 35
#include "ForgetFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>

namespace tessel::crash {

namespace {

// Pages are what writeback writes whole.
constexpr std::int64_t kPage = 4096;

// The mount that is up, for unmount_on_signal.
std::atomic<const char *> mounted{nullptr};

// The root is the one folder whose path ends in a slash, so joining it like the others would give
// "//a" instead of "/a".
std::string child_path(const std::string &folder, const std::string &name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// True for names strictly below the folder, not for the folder itself. The slash test keeps
// siblings apart: "/ab" begins with "/a", but its character at index 2 is 'b', so it is not under
// "/a".
bool under(const std::string &path, const std::string &folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Walks the tree depth first and gives each file or folder the next number as it is met. The map
// seen goes from the disk's inode number to ours and is shared by the whole walk, so two links in
// different folders still meet at one inode.
void read_tree(Image &image, const std::string &root, const std::string &rel,
               std::map<ino_t, std::uint64_t> &seen, std::uint64_t &next) {
  DIR *dir = ::opendir((root + rel).c_str());
  if (!dir)
    throw std::runtime_error("cannot read " + root + rel + ": " + std::strerror(errno));
  // The names are gathered and the stream closed before going down, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const std::string &name : names) {
    // Only the outermost call has an empty rel; from there on, paths begin with a slash, the form
    // that Image::names and the FUSE handlers share.
    const std::string path = child_path(rel.empty() ? "/" : rel, name);
    struct stat st;
    if (::lstat((root + path).c_str(), &st) != 0)
      continue;
    // A disk inode met before is a further hard link: it gets a name but no second Inode, and its
    // bytes are not read again.
    if (auto at = seen.find(st.st_ino); at != seen.end()) {
      image.names[path] = at->second;
      continue;
    }
    const std::uint64_t inode = next++;
    seen[st.st_ino] = inode;
    image.names[path] = inode;
    Image::Inode &node = image.inodes[inode];
    node.mtime = st.st_mtim;
    node.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      node.folder = true;
      read_tree(image, root, path, seen, next);
    } else if (S_ISREG(st.st_mode)) {
      node.data.resize(static_cast<std::size_t>(st.st_size));
      const int fd = ::open((root + path).c_str(), O_RDONLY | O_CLOEXEC);
      // A short read counts as a failure too, since the image must hold the file's full length as
      // lstat gave it.
      if (fd < 0 || ::pread(fd, node.data.data(), node.data.size(), 0) != st.st_size)
        throw std::runtime_error("cannot read " + root + path);
      ::close(fd);
    }
  }
}

}  // namespace

Image Image::read(const std::string &folder) {
  Image image;
  std::map<ino_t, std::uint64_t> seen;
  std::uint64_t next = 1;
  read_tree(image, folder, "", seen, next);
  return image;
}

void Image::write(const std::string &folder) const {
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    std::filesystem::remove_all(entry.path());
  // Folders never enter this map, so an inode found in it is a file whose later names must be made
  // as links.
  std::map<std::uint64_t, std::string> written;  // inode -> the first name it was written at
  // Parents sort before their children.
  for (const auto &[path, inode] : names) {
    // Each name must have its inode in the image: at() throws when one is missing.
    const Inode &node = inodes.at(inode);
    const std::string at = folder + path;
    if (node.folder) {
      if (::mkdir(at.c_str(), node.mode) != 0)
        throw std::runtime_error("cannot make " + at + ": " + std::strerror(errno));
      continue;
    }
    if (auto first = written.find(inode); first != written.end()) {
      if (::link((folder + first->second).c_str(), at.c_str()) != 0)
        throw std::runtime_error("cannot link " + at + ": " + std::strerror(errno));
      continue;
    }
    // O_EXCL holds because the folder was emptied above, so a name that already exists is an error
    // and not something to overwrite.
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, node.mode);
    if (fd < 0 || ::pwrite(fd, node.data.data(), node.data.size(), 0) !=
                      static_cast<ssize_t>(node.data.size()))
      throw std::runtime_error("cannot write " + at + ": " + std::strerror(errno));
    // Set after the bytes are written, since the write itself moves the modification time.
    const timespec times[2] = {node.mtime, node.mtime};
    ::futimens(fd, times);
    ::close(fd);
    written[inode] = path;
  }
}

// Replays one op on the image. An op on an inode the image does not hold is ignored, which cut
// relies on: when a file's creation is lost, its fsynced data has nowhere to go and the file stays
// absent.
void Image::apply(const Op &op) {
  auto inode = [&]() -> Inode * {
    const auto at = inodes.find(op.inode);
    return at == inodes.end() ? nullptr : &at->second;
  };
  switch (op.kind) {
    case Op::Create:
    case Op::MakeFolder: {
      Inode &node = inodes[op.inode];
      // Starts from an empty inode, so nothing is carried over if the number was already in the
      // map.
      node = Inode{};
      node.folder = op.kind == Op::MakeFolder;
      node.mtime = op.mtime;
      node.mode = op.mode;
      names[op.path] = op.inode;
      break;
    }
    case Op::Link:
      if (inodes.count(op.inode))
        names[op.path] = op.inode;
      break;
    case Op::Unlink:
      names.erase(op.path);
      break;
    case Op::Rename: {
      // The names under a folder that moves move with it.
      std::vector<std::pair<std::string, std::uint64_t>> from, to;
      // Both sides are collected before anything is erased, as the map must not change while it is
      // walked and an exchange needs the old names of both.
      for (const auto &[path, id] : names) {
        if (path == op.path || under(path, op.path))
          from.emplace_back(path, id);
        if (op.exchange && (path == op.to || under(path, op.to)))
          to.emplace_back(path, id);
      }
      // The old name is not in this image, so there is nothing to move, and the target must stay
      // as it is.
      if (from.empty())
        break;
      for (auto &[path, id] : from)
        names.erase(path);
      for (auto &[path, id] : to)
        names.erase(path);
      // The new name itself is overwritten just below; this clears only names beneath it.
      if (!op.exchange)
        for (auto it = names.begin(); it != names.end();)
          it = under(it->first, op.to) ? names.erase(it) : std::next(it);
      // Swaps the leading part of each path: renaming "/a" to "/b" turns "/a/x" into "/b" plus
      // "/x", and "/a" itself into "/b" plus an empty rest.
      for (auto &[path, id] : from)
        names[op.to + path.substr(op.path.size())] = id;
      for (auto &[path, id] : to)
        names[op.path + path.substr(op.to.size())] = id;
      break;
    }
    case Op::Size:
      if (Inode *node = inode()) {
        // Cuts the file or pads it with zeros, so growth by truncate or fallocate reads as zeros
        // until a Data op fills it.
        node->data.resize(static_cast<std::size_t>(op.size), '\0');
        node->mtime = op.mtime;
      }
      break;
    case Op::Times:
      if (Inode *node = inode())
        node->mtime = op.mtime;
      break;
    case Op::Data:
      if (Inode *node = inode()) {
        // A write past the end first fills the gap with zeros: 3 bytes at offset 10 of a 4-byte
        // file make it 13 long, with zeros at 4 to 9. A write inside the file leaves the length
        // alone.
        const auto end = static_cast<std::size_t>(op.offset) + op.bytes.size();
        if (node->data.size() < end)
          node->data.resize(end, '\0');
        std::memcpy(node->data.data() + op.offset, op.bytes.data(), op.bytes.size());
        node->mtime = op.mtime;
      }
      break;
    case Op::SyncFile:
    case Op::SyncFolder:
      break;
  }
  // A file without a name is freed, as at the next mount.
  if (op.kind == Op::Unlink || op.kind == Op::Rename) {
    // Only these two kinds can take a name away. A file with another link stays; one with none
    // left is dropped, and later ops on it, made through a descriptor still open, are ignored.
    std::set<std::uint64_t> named;
    for (const auto &[path, id] : names)
      named.insert(id);
    for (auto it = inodes.begin(); it != inodes.end();)
      it = named.count(it->first) ? std::next(it) : inodes.erase(it);
  }
}

// The seed is part of the text because, with the same log and count, it is enough to get the same
// random cut again.
std::string Choice::describe() const {
  switch (mode) {
    case None:
      return "none";
    case All:
      return "all";
    case Names:
      return "the names only";
    case Random:
      return "random seed " + std::to_string(seed);
  }
  return {};
}

// ---- The mount ----

struct ForgetFs::Live {
  int backing = -1;
  std::vector<Op> log;
  std::map<std::string, std::uint64_t> names;  // what the mount holds now
  // Numbers only go up and are not reused, so a number in the log means the same file for the
  // whole run, even after its name is gone.
  std::uint64_t next_inode = 1;
  // The inode is fixed when the file is opened, so a write through the handle is logged against
  // the right file after a rename or unlink.
  struct Handle {
    int fd;
    std::uint64_t inode;
  };
  std::map<std::uint64_t, Handle> handles;
  // Starts at 1, so a file handle of 0 never finds an entry.
  std::uint64_t next_handle = 1;

  static Live &self() { return *static_cast<Live *>(fuse_get_context()->private_data); }
  // The *at calls ignore their folder descriptor when given an absolute path, so the leading slash
  // must go: "/a/b" becomes "a/b", and "/" becomes ".".
  static const char *rel(const char *path) { return path[1] ? path + 1 : "."; }
  // Gives 0 for a name that is not in the map, which includes the root; real inodes are numbered
  // from 1.
  std::uint64_t inode_of(const char *path) const {
    const auto at = names.find(path);
    return at == names.end() ? 0 : at->second;
  }
  timespec mtime_of(int fd) const {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_mtim;
  }
  timespec mtime_at(const char *path) const {
    struct stat st {};
    ::fstatat(backing, rel(path), &st, AT_SYMLINK_NOFOLLOW);
    return st.st_mtim;
  }
  // Appends the op and hands it back for the caller to fill in the rest. The reference holds only
  // until the next add, which may move the vector's storage.
  Op &add(Op::Kind kind, std::uint64_t inode = 0, std::string path = {}) {
    Op op{};
    op.kind = kind;
    op.inode = inode;
    op.path = std::move(path);
    log.push_back(std::move(op));
    return log.back();
  }
  std::uint64_t remember(int fd, std::uint64_t inode) {
    handles[next_handle] = {fd, inode};
    return next_handle++;
  }
  // Shared by create and mknod: gives the new file its number and name and logs the Create, with
  // the time taken from the file just made.
  std::uint64_t created(const char *path, int fd, mode_t mode) {
    const std::uint64_t inode = next_inode++;
    names[path] = inode;
    Op &op = add(Op::Create, inode, path);
    op.mtime = mtime_of(fd);
    op.mode = mode & 07777;
    return inode;
  }
};

namespace {

using Live = ForgetFs::Live;

// FUSE wants errors as negative errno values. Call it right after the failed call, before anything
// else can change errno.
int fail() { return -errno; }

int op_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
  Live &fs = Live::self();
  // The handle comes first because an open file may have lost its name, and the path may then be
  // null.
  if (fi && fs.handles.count(fi->fh))
    return ::fstat(fs.handles[fi->fh].fd, st) == 0 ? 0 : fail();
  if (!path)
    return -EBADF;
  return ::fstatat(fs.backing, Live::rel(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int op_opendir(const char *path, fuse_file_info *fi) {
  Live &fs = Live::self();
  const int fd = ::openat(fs.backing, Live::rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail();
  fi->fh = fs.remember(fd, fs.inode_of(path));
  return 0;
}

int op_readdir(const char *, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *fi,
               fuse_readdir_flags) {
  Live &fs = Live::self();
  // A descriptor of its own, since a directory stream reads on from where it stopped.
  const int fd = ::openat(fs.handles.at(fi->fh).fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail();
  // From here the stream owns the descriptor, and closedir closes both; only a failed fdopendir
  // leaves it to be closed by hand.
  DIR *dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return fail();
  }
  // With offset 0 passed to fill, the library takes the whole listing in one call, so there is no
  // position to resume from.
  while (const dirent *e = ::readdir(dir))
    fill(buffer, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(dir);
  return 0;
}

int op_mkdir(const char *path, mode_t mode) {
  Live &fs = Live::self();
  if (::mkdirat(fs.backing, Live::rel(path), mode) != 0)
    return fail();
  // Reached only once the backing folder has the new folder, so a failed mkdir leaves neither a
  // name nor an op.
  const std::uint64_t inode = fs.next_inode++;
  fs.names[path] = inode;
  Op &op = fs.add(Op::MakeFolder, inode, path);
  op.mode = mode & 07777;
  return 0;
}

int op_create(const char *path, mode_t mode, fuse_file_info *fi) {
  Live &fs = Live::self();
  // Must be asked before the open, which may create the file. It decides between a Create op, a
  // truncation of a known file, and a plain open that logs nothing.
  const bool existed = fs.names.count(path) != 0;
  const int fd = ::openat(fs.backing, Live::rel(path), fi->flags | O_CLOEXEC, mode);
  if (fd < 0)
    return fail();
  std::uint64_t inode = fs.inode_of(path);
  if (!existed)
    inode = fs.created(path, fd, mode);
  else if (fi->flags & O_TRUNC)
    fs.add(Op::Size, inode).mtime = fs.mtime_of(fd);
  fi->fh = fs.remember(fd, inode);
  fi->direct_io = 1;
  return 0;
}

// Regular files only, as an image has no form for devices, pipes or sockets. The file is made and
// closed again without a handle; a later open brings one.
int op_mknod(const char *path, mode_t mode, dev_t) {
  if (!S_ISREG(mode))
    return -EPERM;
  Live &fs = Live::self();
  const int fd =
      ::openat(fs.backing, Live::rel(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    return fail();
  fs.created(path, fd, mode);
  ::close(fd);
  return 0;
}

int op_open(const char *path, fuse_file_info *fi) {
  Live &fs = Live::self();
  // O_CREAT is dropped so that an open can never make a file that the log has no Create for.
  const int fd = ::openat(fs.backing, Live::rel(path), (fi->flags & ~O_CREAT) | O_CLOEXEC);
  if (fd < 0)
    return fail();
  const std::uint64_t inode = fs.inode_of(path);
  // The op's size stays at its default of 0, which is the length the truncation left.
  if (fi->flags & O_TRUNC)
    fs.add(Op::Size, inode).mtime = fs.mtime_of(fd);
  fi->fh = fs.remember(fd, inode);
  fi->direct_io = 1;
  return 0;
}

int op_read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi) {
  Live &fs = Live::self();
  const ssize_t n = ::pread(fs.handles.at(fi->fh).fd, buffer, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int op_write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *fi) {
  Live &fs = Live::self();
  const Live::Handle handle = fs.handles.at(fi->fh);
  const ssize_t n = ::pwrite(handle.fd, buffer, size, offset);
  if (n < 0)
    return fail();
  Op &op = fs.add(Op::Data, handle.inode);
  op.offset = offset;
  // Logs the n bytes that were written, not the size asked for, so a short write is replayed as
  // short.
  op.bytes.assign(buffer, static_cast<std::size_t>(n));
  op.mtime = fs.mtime_of(handle.fd);
  return static_cast<int>(n);
}

// Works through the handle when there is one, which also reaches a file without a name, and
// otherwise opens the path for this one call. Either way the inode comes from our own numbering,
// and the time is read back from the file.
int op_truncate(const char *path, off_t size, fuse_file_info *fi) {
  Live &fs = Live::self();
  std::uint64_t inode;
  int result;
  timespec mtime;
  if (fi && fs.handles.count(fi->fh)) {
    const Live::Handle handle = fs.handles[fi->fh];
    inode = handle.inode;
    result = ::ftruncate(handle.fd, size);
    mtime = fs.mtime_of(handle.fd);
  } else {
    inode = fs.inode_of(path);
    const int fd = ::openat(fs.backing, Live::rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      return fail();
    result = ::ftruncate(fd, size);
    mtime = fs.mtime_of(fd);
    ::close(fd);
  }
  if (result != 0)
    return fail();
  Op &op = fs.add(Op::Size, inode);
  op.size = size;
  op.mtime = mtime;
  return 0;
}

int op_fallocate(const char *, int mode, off_t offset, off_t length, fuse_file_info *fi) {
  Live &fs = Live::self();
  const Live::Handle handle = fs.handles.at(fi->fh);
  struct stat before {};
  ::fstat(handle.fd, &before);
  if (::fallocate(handle.fd, mode, offset, length) != 0)
    return fail();
  struct stat after {};
  ::fstat(handle.fd, &after);
  // Only a change of length is logged. Preallocating 8192 bytes for an empty file logs a Size of
  // 8192, while a call that keeps the size logs nothing.
  if (after.st_size != before.st_size) {
    Op &op = fs.add(Op::Size, handle.inode);
    op.size = after.st_size;
    op.mtime = after.st_mtim;
  }
  return 0;
}

int op_unlink(const char *path) {
  Live &fs = Live::self();
  if (::unlinkat(fs.backing, Live::rel(path), 0) != 0)
    return fail();
  fs.names.erase(path);
  // The inode stays 0 because apply goes by the path alone and works out itself whether the file
  // has names left.
  fs.add(Op::Unlink, 0, path);
  return 0;
}

int op_rmdir(const char *path) {
  Live &fs = Live::self();
  if (::unlinkat(fs.backing, Live::rel(path), AT_REMOVEDIR) != 0)
    return fail();
  fs.names.erase(path);
  // A removed folder is logged as an Unlink too: apply erases its name and then drops its inode in
  // the same way.
  fs.add(Op::Unlink, 0, path);
  return 0;
}

int op_rename(const char *from, const char *to, unsigned int flags) {
  Live &fs = Live::self();
  // Both facts must be taken before the rename, as afterwards the old name is gone and the new one
  // exists in any case. The source inode is what lets cut tie the rename to that file's earlier
  // writes.
  const std::uint64_t source = fs.inode_of(from);
  const bool replaced = fs.names.count(to) != 0;
  if (::renameat2(fs.backing, Live::rel(from), fs.backing, Live::rel(to), flags) != 0)
    return fail();
  Op &op = fs.add(Op::Rename, source, from);
  op.to = to;
  // An exchange replaces nothing, since both files live on, so it does not count as a rename that
  // carries data.
  op.replaced = replaced && !(flags & RENAME_EXCHANGE);
  op.exchange = flags & RENAME_EXCHANGE;
  // This image has names but no inodes, so apply only moves the names, including those below a
  // folder that moves.
  Image names;  // the live names follow the same rule as the image's
  for (const auto &[path, id] : fs.names)
    names.names[path] = id;
  names.apply(op);
  fs.names = std::move(names.names);
  return 0;
}

int op_link(const char *from, const char *to) {
  Live &fs = Live::self();
  if (::linkat(fs.backing, Live::rel(from), fs.backing, Live::rel(to), 0) != 0)
    return fail();
  // The new name shares the inode of the old one, so data logged through either name reaches both.
  const std::uint64_t inode = fs.inode_of(from);
  fs.names[to] = inode;
  fs.add(Op::Link, inode, to);
  return 0;
}

// An image holds only folders and files, so a symbolic link could not be shown after a cut.
int op_symlink(const char *, const char *) { return -EPERM; }

// Changes the backing file but logs nothing, so a cut shows the mode the file had when it was
// created or first read.
int op_chmod(const char *path, mode_t mode, fuse_file_info *fi) {
  Live &fs = Live::self();
  if (fi && fs.handles.count(fi->fh))
    return ::fchmod(fs.handles[fi->fh].fd, mode) == 0 ? 0 : fail();
  return ::fchmodat(fs.backing, Live::rel(path), mode, 0) == 0 ? 0 : fail();
}

// Reports success without changing the owner, neither in the backing folder nor in the log.
int op_chown(const char *, uid_t, gid_t, fuse_file_info *) { return 0; }

// The time is read back after the call and not taken from the arguments, since those may ask for
// the current time or for no change.
int op_utimens(const char *path, const timespec times[2], fuse_file_info *fi) {
  Live &fs = Live::self();
  std::uint64_t inode;
  timespec mtime;
  if (fi && fs.handles.count(fi->fh)) {
    const Live::Handle handle = fs.handles[fi->fh];
    if (::futimens(handle.fd, times) != 0)
      return fail();
    inode = handle.inode;
    mtime = fs.mtime_of(handle.fd);
  } else {
    if (::utimensat(fs.backing, Live::rel(path), times, AT_SYMLINK_NOFOLLOW) != 0)
      return fail();
    inode = fs.inode_of(path);
    mtime = fs.mtime_at(path);
  }
  fs.add(Op::Times, inode).mtime = mtime;
  return 0;
}

// The flag for a data-only sync is not looked at, so fdatasync and fsync are logged alike.
int op_fsync(const char *, int, fuse_file_info *fi) {
  Live &fs = Live::self();
  // The backing folder is scratch: its own durability does not matter.
  fs.add(Op::SyncFile, fs.handles.at(fi->fh).inode);
  return 0;
}

int op_fsyncdir(const char *, int, fuse_file_info *fi) {
  Live &fs = Live::self();
  // The inode is only for the record: in cut, a sync of any folder makes all metadata before it
  // durable.
  fs.add(Op::SyncFolder, fs.handles.at(fi->fh).inode);
  return 0;
}


int op_release(const char *, fuse_file_info *fi) {
  Live &fs = Live::self();
  // Forgetting the handle together with its descriptor keeps unmount from closing the same
  // descriptor a second time.
  if (auto at = fs.handles.find(fi->fh); at != fs.handles.end()) {
    ::close(at->second.fd);
    fs.handles.erase(at);
  }
  return 0;
}

int op_releasedir(const char *path, fuse_file_info *fi) { return op_release(path, fi); }

int op_statfs(const char *, struct statvfs *st) {
  return ::fstatvfs(Live::self().backing, st) == 0 ? 0 : fail();
}

int op_access(const char *path, int mask) {
  return ::faccessat(Live::self().backing, Live::rel(path), mask, 0) == 0 ? 0 : fail();
}

void *op_init(fuse_conn_info *conn, fuse_config *cfg) {
  // Every write reaches the log as the program made it, in order: no page cache of the mount's
  // own, no attributes or names remembered across the backing folder's changes.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  // Passes on the backing files' inode numbers, so programs see two hard links as one file.
  cfg->use_ino = 1;
  // An unlinked file that is still open stays unnamed, as on a disk, instead of being renamed
  // to a hidden name.
  cfg->hard_remove = 1;
  // Lets the library pass a null path for calls on open files, which is why handlers that can get
  // a handle look at it before the path.
  cfg->nullpath_ok = 1;
  // The library takes what is returned here as the new private data, so Live::self depends on this
  // being the same pointer.
  return fuse_get_context()->private_data;
}

// A member left null is an operation the mount does not offer. Handlers that change what a cut
// should show must also log an op.
fuse_operations operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.mkdir = op_mkdir;
  ops.mknod = op_mknod;
  ops.create = op_create;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.truncate = op_truncate;
  ops.fallocate = op_fallocate;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.symlink = op_symlink;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.utimens = op_utimens;
  ops.fsync = op_fsync;
  ops.fsyncdir = op_fsyncdir;
  ops.release = op_release;
  ops.statfs = op_statfs;
  ops.access = op_access;
  return ops;
}

}  // namespace

// The log reference can be bound here because live_ is declared, and so built, before log_. Live
// then stays in place for the object's whole life, which keeps log() usable after unmount.
ForgetFs::ForgetFs(const std::string &backing, const std::string &mountpoint)
    : live_(std::make_unique<Live>()), log_(live_->log), mountpoint_(mountpoint) {
  // Read before the mount is up, so the image holds nothing that the log also records.
  start_ = Image::read(backing);
  for (const auto &[path, inode] : start_.names)
    live_->names[path] = inode;
  // Goes on after the highest number in use: with inodes 1 to 3 in the image, the first new file
  // gets 4.
  live_->next_inode = start_.inodes.empty() ? 1 : start_.inodes.rbegin()->first + 1;
  live_->backing = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (live_->backing < 0)
    throw std::runtime_error("cannot open " + backing);
  const char *argv[] = {"forgetfs", "-o", "default_permissions", "-o", "fsname=forgetfs"};
  fuse_args args = FUSE_ARGS_INIT(5, const_cast<char **>(argv));
  const fuse_operations ops = operations();
  fuse_ = fuse_new(&args, &ops, sizeof ops, live_.get());
  fuse_opt_free_args(&args);
  if (!fuse_ || fuse_mount(fuse_, mountpoint.c_str()) != 0) {
    if (fuse_)
      fuse_destroy(fuse_);
    fuse_ = nullptr;
    ::close(live_->backing);
    throw std::runtime_error("cannot mount the forgetting file system at " + mountpoint);
  }
  // One request at a time: the log's order is the order the file system saw.
  loop_ = std::thread([f = fuse_] { fuse_loop(f); });
  // Stored last, when there is a mount to take down. The pointer is into the member string, not
  // the argument, so it stays good until unmount clears it.
  mounted.store(mountpoint_.c_str());
}

ForgetFs::~ForgetFs() { unmount(); }

void ForgetFs::unmount() {
  // Makes a second call harmless, as when the destructor runs after an explicit unmount.
  if (!fuse_)
    return;
  // Cleared first, so a signal from here on does not unmount a path that is already being taken
  // down.
  mounted.store(nullptr);
  fuse_exit(fuse_);
  // The exit flag alone does not wake a loop waiting for its next request; ending the mount does.
  // Only then can the thread be joined, and only after that may the handle it uses be destroyed.
  fuse_unmount(fuse_);
  loop_.join();
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  // The loop has ended, so no release will come for handles still open.
  for (auto &[id, handle] : live_->handles)
    ::close(handle.fd);
  live_->handles.clear();
  ::close(live_->backing);
}

// Decides for each op whether it survives, then replays the survivors on the starting image. It
// changes no state, so one run can be cut at many points. The log is read without a lock, so call
// it once unmount has ended the loop thread.
Image ForgetFs::cut(std::size_t count, const Choice &choice) const {
  // A count past the end of the log means the whole run.
  count = std::min(count, log_.size());
  // What the moment of the cut had made durable.
  std::vector<bool> durable(count, false);
  std::size_t folder_synced = 0;  // every metadata op before this index is committed
  // For each inode, the index of its last sync before the cut. Later syncs overwrite earlier ones,
  // since the last covers all that the others did.
  std::map<std::uint64_t, std::size_t> file_synced;
  for (std::size_t i = 0; i < count; ++i) {
    if (log_[i].kind == Op::SyncFolder)
      folder_synced = i;
    else if (log_[i].kind == Op::SyncFile)
      file_synced[log_[i].inode] = i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Op &op = log_[i];
    // With a sync of inode 4 at index 7, its write at 5 is durable and its write at 8 is not. The
    // Create at 3 is not covered by that sync and needs a folder sync after it.
    const auto synced = file_synced.find(op.inode);
    const bool by_file = synced != file_synced.end() && i < synced->second &&
                         (op.kind == Op::Data || op.kind == Op::Size || op.kind == Op::Times);
    durable[i] = by_file || (op.metadata() && i < folder_synced);
  }
  // Of the rest: a prefix of the metadata, and any pages of the data.
  std::mt19937_64 random(choice.seed);
  std::vector<std::size_t> pending_metadata;
  for (std::size_t i = 0; i < count; ++i)
    if (!durable[i] && log_[i].metadata())
      pending_metadata.push_back(i);
  // Choice::None leaves both at zero, so only what was synced, or is carried by a durable rename,
  // survives.
  std::size_t kept_metadata = 0;
  double page_odds = 0;
  if (choice.mode == Choice::All || choice.mode == Choice::Names) {
    kept_metadata = pending_metadata.size();
    page_odds = choice.mode == Choice::All ? 1 : 0;
  } else if (choice.mode == Choice::Random) {
    // Both ends are included, so a random cut may lose all pending metadata or keep all of it.
    kept_metadata = std::uniform_int_distribution<std::size_t>(0, pending_metadata.size())(random);
    // The odds are themselves drawn once per cut, so some cuts lose nearly every page and others
    // keep nearly every one.
    page_odds = std::uniform_real_distribution<double>(0, 1)(random);
  }
  std::vector<bool> keep = durable;
  for (std::size_t k = 0; k < kept_metadata; ++k)
    keep[pending_metadata[k]] = true;
  // Writeback of a page allocates its blocks (or converts a preallocated extent) in the running
  // transaction, which commits after every earlier one: a write that reached the disk brings
  // all metadata before it along. So no write after the first metadata op lost survives.
  const std::size_t first_lost =
      kept_metadata < pending_metadata.size() ? pending_metadata[kept_metadata] : count;
  // A kept rename over an existing file brings the renamed file's earlier writes with it (on
  // ext4 with auto_da_alloc; not in the choice that models file systems without it).
  std::set<std::pair<std::uint64_t, std::size_t>> carried;  // (inode, rename index)
  for (std::size_t i = 0; i < count && choice.mode != Choice::Names; ++i)
    if (keep[i] && log_[i].kind == Op::Rename && log_[i].replaced)
      carried.emplace(log_[i].inode, i);
  auto carried_by_rename = [&](const Op &op, std::size_t i) {
    // Finds the first kept rename of this inode after the write. With a rename of inode 4 at index
    // 9, its write at 6 is carried, while one at 12 finds no entry for inode 4 and is not.
    const auto at = carried.lower_bound({op.inode, i});
    return at != carried.end() && at->first == op.inode;
  };

  Image image = start_;
  std::bernoulli_distribution page(page_odds);
  // Survivors are applied in log order, so where two kept writes overlap the later one wins, as it
  // did in the run.
  for (std::size_t i = 0; i < count; ++i) {
    const Op &op = log_[i];
    if (op.kind != Op::Data) {
      if (keep[i])
        image.apply(op);
      continue;
    }
    if (keep[i] || carried_by_rename(op, i)) {
      image.apply(op);
      continue;
    }
    // A write after the first lost metadata op would have brought that op to disk with it, so it
    // cannot have survived.
    if (page_odds == 0 || i > first_lost)
      continue;
    if (page_odds == 1) {
      image.apply(op);
      continue;
    }
    // Page by page: writeback writes pages, not the program's writes.
    std::int64_t at = op.offset;
    const std::int64_t end = op.offset + static_cast<std::int64_t>(op.bytes.size());
    while (at < end) {
      // Stops at the next page boundary or the end of the write: 200 bytes at offset 4000 become
      // 96 bytes up to 4096 and 104 bytes after it, each kept or lost on its own.
      const std::int64_t next = std::min(end, (at / kPage + 1) * kPage);
      if (page(random)) {
        Op piece = op;
        piece.offset = at;
        piece.bytes = op.bytes.substr(static_cast<std::size_t>(at - op.offset),
                                      static_cast<std::size_t>(next - at));
        image.apply(piece);
      }
      at = next;
    }
  }
  return image;
}

void unmount_on_signal() {
  // Null before a mount is up and once unmount has begun, and then there is nothing to do.
  if (const char *path = mounted.load())
    ::umount2(path, MNT_DETACH);
}

std::string why_no_fuse() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  // Root can mount without the helper program, so its absence matters only to other users.
  if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::geteuid() != 0)
    return "mounting needs root or fusermount3 (package fuse3)";
  return {};
}

}  // namespace tessel::crash
