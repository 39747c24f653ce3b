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
  // `segment`. False on failure, with error_text() naming the file and the system's reason.
  virtual bool write(std::int32_t segment, std::int64_t pos, const char *data,
                     std::size_t size) = 0;
  // Everything written so far reaches the disk (fdatasync); false on failure.
  virtual bool flush() = 0;
  virtual const std::string &error_text() const = 0;
  // Takes back every file this storage created (a download refused or started over); files it
  // did not create are never touched.
  virtual void remove_created() = 0;
  // Closes the files (a failure shows here too: false with error_text()).
  virtual bool close() = 0;
};

struct StorageResult {
  std::unique_ptr<Storage> storage;  // null on failure
  std::int32_t code = 0;             // QN_ERR_ code on failure
  std::string error_text;            // names the file and the reason
};

// Part files path + "0", path + "1", ...: segment i's bytes at (pos - firsts[i]) in part file i.
// New part files are created exclusively: an existing file of a part file's name is refused
// (code QN_ERR_PART_EXISTS, the text names it) before anything is created, unless `reuse` is
// set (a resume whose state file matched), in which case existing part files are opened as they
// are and missing ones created.
StorageResult open_part_files(const std::string &path, const std::vector<std::int64_t> &firsts,
                              bool reuse);

// One file at path, preallocated (fallocate) to size when size >= 0. Created exclusively unless
// `reuse` is set, as above.
StorageResult open_single_file(const std::string &path, std::int64_t size, bool reuse);

}  // namespace qn
