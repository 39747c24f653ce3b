// Joins the part files that the download library leaves behind into the destination file.
// Shared by the window and the command-line program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TFileStream;

// The name of part file `index` of a download into dest: dest followed by index in decimal
// ("setup.exe" -> "setup.exe0", ..., "setup.exe10").
std::string part_file_name(const std::string &dest, int index);

// Appends part files 0 to count-1 of dest in numeric order and deletes each one once it has
// been appended (a failed deletion is ignored), calling afterPart(i + 1) after part file i
// (the window services its events there). count <= 0 makes dest empty.
//
// The bytes go into a temporary file in dest's folder that replaces dest only when every part
// file has been appended, so a failed join never changes an existing dest. A new dest gets the
// permissions a plain create would give it; a replaced one keeps its own.
//
// Failures, as exceptions from FileStream.h:
//  * EFCreateError naming dest (also for an empty dest), before any part file is touched;
//  * EFOpenError naming the part file that cannot be opened; the part files before it are
//    deleted, it and those after it are left alone;
//  * EReadError / EWriteError when copying a part file fails; that part file is kept.
// In every failure the temporary file is removed and dest is left exactly as it was.
// An exception thrown by afterPart aborts the join the same way.
void join_part_files(const std::string &dest, int count,
                     const std::function<void(int partsDone)> &afterPart = {});

// The same join, able to begin while the download still writes the part files: once their sizes
// are known, a thread copies what has arrived into the temporary file and frees it from the part
// file, so that at the end only the last bytes are left. Finish checks that every part file is
// still the one copied from and of its announced size; when one is not, the part files are
// copied again whole if nothing was freed yet, and otherwise the join fails with EReadError.
// A copy ahead that fails (a full disk) only stops the copying: Finish copies the rest itself
// and reports what fails then. Once bytes have been freed, the part files that a failed join
// keeps no longer hold all of their bytes: the caller removes them.
class TPartJoin {
 public:
  // Checks dest and makes the temporary file: EFCreateError naming dest, as join_part_files.
  TPartJoin(const std::string &dest, int count);
  // Stops copying; removes the temporary file unless Finish put it in place.
  ~TPartJoin();
  TPartJoin(const TPartJoin &) = delete;
  TPartJoin &operator=(const TPartJoin &) = delete;

  // The byte count of each part file, in order; starts the copying thread. Only the first call
  // counts; it is ignored for a single part, when the sizes do not match count, or when the
  // folder lacks room for a second copy.
  void Start(const std::vector<std::int64_t> &partSizes);
  bool Started() const { return copier_.joinable(); }
  // Completes the join, with the failures and the afterPart calls of join_part_files.
  void Finish(const std::function<void(int partsDone)> &afterPart = {});

  // The temporary file's name (empty when dest is written in place), e.g. for a signal handler.
  const std::string &TemporaryName() const { return temporary_; }

 private:
  struct Part {
    std::int64_t size = 0, offset = 0, copied = 0;
    int fd = -1;
  };
  void copy_arrived();
  void stop_copier();

  std::string dest_;
  int count_;
  bool inPlace_ = false;
  bool exists_ = false;
  unsigned mode_ = 0;
  unsigned uid_ = 0, gid_ = 0;
  std::string target_;     // the file that is replaced: dest, or what a link at dest names
  std::string temporary_;  // cleared once in place
  std::unique_ptr<TFileStream> out_;
  std::vector<Part> parts_;
  std::atomic<bool> partChanged_{false};  // a part file shrank under the copier
  std::atomic<bool> copyStopped_{false};  // a copy failed; what came before it stands
  bool punched_ = false;  // copied bytes were freed from a part file
  bool startTried_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread copier_;
};

// Deletes part files 0 to count-1 of dest and the library's resume state beside them
// (dest + ".tessel-state"), ignoring the ones that are not there.
void remove_part_files(const std::string &dest, int count);
