// A file system that forgets: a FUSE mount that passes everything through to a backing folder
// and records every change in order, so that afterwards the folder can be laid out as a disk
// could be left by a power cut at any moment of the run.
//
// What survives a cut (the model of ext4 with data=ordered, its default, and auto_da_alloc):
//
// * File data. A write sits in the page cache until writeback or an fsync/fdatasync of its file.
//   Any page written since the last fsync of its file may be on disk or not, independently of
//   the others (but see the ordering below). A page that did
//   not reach the disk reads as what was there before (zeros in a hole or in a preallocated
//   extent: unwritten extents read as zeros until their data is written). A kept write past the
//   end extends the file, since the on-disk size follows the data that reached the disk.
// * Metadata: creations, names, links, unlinks, renames, sizes set by truncate and fallocate,
//   times. They go through the journal, which commits them in the order they were made: what
//   survives is a prefix of them. An fsync of a folder commits the journal, so everything before
//   it survives. An fsync of a file counts for that file's own size and times; its name needs
//   the folder's fsync (ext4 happens to commit names with a file's fsync too; POSIX promises
//   nothing of the kind, and other file systems do not, so this model does not rely on it).
// * Ordering between the two. Writeback allocates a page's blocks (delayed allocation) or
//   converts its preallocated extent as it writes the page, in the journal's running
//   transaction, which commits after every earlier one: a write that reached the disk brings
//   every metadata change made before it along. (Writes over blocks already written need no
//   commit, but the programs here write fresh blocks, so every write made after the first
//   metadata change that is lost is lost too.) The other way round there is no ordering, with
//   one exception. A rename that replaces an existing file makes ext4 (auto_da_alloc) start
//   the writeback of the renamed file's data, and data=ordered then writes that data before the
//   journal commit holding the rename: when such a rename survives, so does every earlier write
//   to the file it renamed (except in the choice that models file systems without that rule). A rename onto a free name, and a link, carry no data with them: the
//   classic complete name with zeros inside.
//
// Not modelled: torn writes within a 4 KiB page (a page is written whole), files without names
// after a cut (freed, as the orphan list does at mount), directory times, permissions changed
// after creation, O_TMPFILE (the FUSE library has no call for it, so programs fall back to named
// files here).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace tessel::crash {

struct Op {
  enum Kind { Create, MakeFolder, Link, Unlink, Rename, Size, Times, Data, SyncFile, SyncFolder };
  Kind kind;
  std::uint64_t inode = 0;  // the inode the op is about (Create, Link, Size, Times, Data, SyncFile)
  std::string path;         // Create, MakeFolder, Link, Unlink: the name; Rename: the old name
  std::string to;           // Rename: the new name
  bool replaced = false;    // Rename: a file of the new name existed and was replaced
  bool exchange = false;    // Rename with RENAME_EXCHANGE
  std::int64_t offset = 0;  // Data
  std::int64_t size = 0;    // Size
  std::string bytes;        // Data
  timespec mtime{};         // the inode's modification time once the op was done
  mode_t mode = 0644;       // Create
  bool metadata() const { return kind != Data && kind != SyncFile && kind != SyncFolder; }
};

// A folder's tree as files and their bytes, by inode so that hard links stay links.
struct Image {
  struct Inode {
    bool folder = false;
    std::string data;
    timespec mtime{};
    mode_t mode = 0644;
  };
  std::map<std::string, std::uint64_t> names;  // "/a/b" -> inode; "/" is not listed
  std::map<std::uint64_t, Inode> inodes;

  static Image read(const std::string &folder);
  // Replaces the folder's contents with the image.
  void write(const std::string &folder) const;
  void apply(const Op &op);
};

// Which of the writes and metadata changes not made durable by the moment of the cut survive.
struct Choice {
  // Names: all of the metadata and none of the data (a journal commit without writeback), on a
  // file system that writes no data for a rename over a file either (XFS, ext4 mounted with
  // noauto_da_alloc): a file replaced by a rename is durable only through its own flush.
  enum Mode { None, All, Names, Random };
  Mode mode = None;
  std::uint64_t seed = 0;  // Random
  std::string describe() const;
};

class ForgetFs {
 public:
  // Mounts at mountpoint (an empty folder) over backing, whose contents are the durable state
  // the log starts from. Throws when the mount fails.
  ForgetFs(const std::string &backing, const std::string &mountpoint);
  ~ForgetFs();
  ForgetFs(const ForgetFs &) = delete;
  ForgetFs &operator=(const ForgetFs &) = delete;

  // Ends the mount; the log is complete from then on. Every program using it must have ended.
  void unmount();

  const std::vector<Op> &log() const { return log_; }
  const Image &start() const { return start_; }
  // The disk as a power cut could leave it once the first `count` ops of the log were done.
  Image cut(std::size_t count, const Choice &choice) const;

  // The handlers' state; public for the C callbacks of the mount.
  struct Live;

 private:
  std::unique_ptr<Live> live_;
  Image start_;
  std::vector<Op> &log_;
  struct fuse *fuse_ = nullptr;
  std::thread loop_;
  std::string mountpoint_;
};

// Ends the mount that is up, if any, from a signal handler (a lazy unmount: async-signal-safe),
// so that a sweep stopped by a signal leaves no mount behind.
void unmount_on_signal();

// Whether this machine lets the tests mount: /dev/fuse and the right to use it. Empty when it
// does, else why not.
std::string why_no_fuse();

}  // namespace tessel::crash
