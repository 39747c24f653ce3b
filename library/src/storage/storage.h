// Where a download's bytes go: the part files of the C export, or one preallocated file. Every
// write names its absolute position in the remote file, so a piece can be fetched by any
// connection and resumed from any byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qn {

class Storage {
 public:
  virtual ~Storage() = default;
  // Writes size bytes of the remote file starting at position pos, which lies in segment
  // `segment`. False on failure, with error_text() naming the file and the system's reason;
  // `written`, when given, is set to the bytes from pos that are in the file all the same.
  // Transfers on several threads may write at once, to places apart.
  virtual bool write(std::int32_t segment, std::int64_t pos, const char *data, std::size_t size,
                     std::size_t *written = nullptr) = 0;
  // Everything written so far reaches the disk (fdatasync, and the folder's entries of files it
  // created); false on failure. A failed flush stays failed: the kernel may have dropped the
  // bytes it could not write, so no later flush may vouch for them.
  virtual bool flush() = 0;
  virtual std::string error_text() const = 0;
  // Takes back every file this storage created (a download refused or started over); files it
  // did not create are never touched, nor a file that has replaced one it created. Closes the
  // files first.
  virtual void remove_created() = 0;
  // As remove_created, and also the files it opened with `reuse`: only for a caller that knows
  // them to be this download's (its state file matched) and is starting over.
  virtual void remove_all() = 0;
  // Closes the files (a failure shows here too: false with error_text()). Writes after it fail.
  virtual bool close() = 0;
  // Some file was made without a name (open_single_file with `unnamed`) and has none yet.
  virtual bool unnamed() const = 0;
  // Links the files made without a name to their paths (also after a flush: the folder's new
  // entries are flushed by the next one). False when that fails, with error_text(); a path
  // taken by someone since is refused as open refuses it, and the file stays without a name.
  // 0, or the QN_ERR_ code (QN_ERR_PART_EXISTS for a taken path, else QN_ERR_PART_CREATE).
  virtual std::int32_t give_names() = 0;
  // A new descriptor of file i (0 for the single file), for reading it back whether it has a
  // name or not; -1 when there is none. The caller closes it.
  virtual int duplicate(std::size_t i) const = 0;
};

struct StorageResult {
  std::unique_ptr<Storage> storage;  // null on failure
  std::int32_t code = 0;             // QN_ERR_ code on failure
  std::string error_text;            // names the file and the reason
  bool unnamed_refused = false;      // a file without a name was asked for and cannot be had
};

// The part file of segment i of a download to path: path followed by the segment's number.
std::string part_file_path(const std::string &path, std::size_t segment);

// Part files path + "0", path + "1", ...: segment i's bytes at (pos - firsts[i]) in part file i.
// New part files are created exclusively: an existing file of a part file's name is refused
// (code QN_ERR_PART_EXISTS, the text names it) before anything is created, unless `reuse` is
// set (a resume whose state file matched), in which case existing part files are opened as they
// are and missing ones created.
StorageResult open_part_files(const std::string &path, const std::vector<std::int64_t> &firsts,
                              bool reuse);

// One file at path, preallocated (fallocate) to size when size >= 0. Created exclusively unless
// `reuse` is set, as above; a reused file is cut to size when it is longer. Not enough room on
// the disk is a QN_ERR_PART_CREATE naming the path; a file system without preallocation only
// gets the file's length set. Writes beyond size fail. With `unnamed` (and not `reuse`) the
// file is made without a name in path's folder where the file system allows it (O_TMPFILE),
// so that a download that ends before it needs a state never writes one (see give_names());
// path must still be free. Where it cannot be made, nothing is made: unnamed_refused is set.
StorageResult open_single_file(const std::string &path, std::int64_t size, bool reuse,
                               bool unnamed = false);

// With `reuse`, a name that is a symbolic link or not a regular file is refused like an existing
// foreign file (QN_ERR_PART_EXISTS): a file this download made is neither.

// Tests replace the preallocation call to reach the answers of file systems they cannot make
// (a full disk, no fallocate). The function returns 0 or an errno value; null restores the real
// one.
using PreallocateFunction = int (*)(int fd, std::int64_t size);
void set_preallocate_for_testing(PreallocateFunction function);

}  // namespace qn
