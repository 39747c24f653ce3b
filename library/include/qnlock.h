// A download's hold on its files. Two runs of the same download (two processes, or two
// downloads of one process) would otherwise remove or overwrite each other's work file and
// state; the lock is taken before either is read, made or removed, and held until the run ends.
#pragma once

#include <cstdint>
#include <string>

namespace qn {

// The lock file of the download whose resume state is state_path: beside it, holding the pid of
// the process that holds the lock (flock, so a process that dies lets go of it at once).
std::string lock_path_for(const std::string &state_path);

class DownloadLock {
 public:
  DownloadLock() = default;
  ~DownloadLock() { release(); }
  DownloadLock(const DownloadLock &) = delete;
  DownloadLock &operator=(const DownloadLock &) = delete;

  // Takes the lock of the download whose resume state is state_path and whose bytes go to
  // data_path (for the texts). 0 when taken, or when state_path is empty (a download that keeps
  // no state has names of its own). Otherwise a QN_ERR_ code with a text, and nothing on disk
  // changed: QN_ERR_LOCKED while another download holds it (the text names its pid);
  // QN_ERR_PART_EXISTS when the lock's or the state's name holds a file that is not ours;
  // QN_ERR_PART_CREATE when the lock file cannot be made or locked. A folder that is missing or
  // read-only is left to the storage to refuse: 0 without the lock.
  std::int32_t take(const std::string &state_path, const std::string &data_path, std::string &text);
  // Lets go of the lock and removes its file; nothing when not held.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qn
