// Progress recorded between the flushed saves of the resume state. A save flushes the data and
// so can come only every few seconds; a process killed between two saves would fetch again what
// arrived since the last one. The journal beside the state records, several times a second and
// without any flush, how far each piece has been written. Bytes written but not flushed survive
// the end of the process (they are in the kernel's page cache) but not the end of the machine,
// so the records count only while the machine runs the boot that wrote them: each journal names
// the kernel's boot id, and after a restart only the flushed state is trusted.
//
//   tessel-journal 1 BOOT-ID STATE-DIGEST
//   CHECKSUM SEGMENT FIRST WRITTEN END [SEGMENT FIRST WRITTEN END ...]
//   ...
//
// The digest is the checksum of the state file the journal extends, so that records never
// outlive that state (a newer save starts the journal anew). A record's checksum covers the
// header line and the rest of its own line: a torn record, or one from another journal, fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/plan.h"
#include "storage/resume_state.h"

namespace qn {

// The journal beside the state file at state_path.
std::string journal_path(const std::string &state_path);

// Removes the journal beside state_path: before a state for a fresh download is written, and
// with the state. A file of its name that does not begin as a journal is someone else's, and
// stays.
void remove_journal(const std::string &state_path);

// The kernel's id of the running boot; empty when it cannot be read, and no journal is then
// written or trusted.
std::string boot_id();
// Tests stand in for a machine restarted since the journal was written; null restores the
// kernel's id.
void set_boot_id_for_testing(const char *id);

// The journal a download writes while it runs.
class ProgressJournal {
 public:
  ProgressJournal() = default;
  ProgressJournal(const ProgressJournal &) = delete;
  ProgressJournal &operator=(const ProgressJournal &) = delete;
  ~ProgressJournal() { end(); }

  // Begins anew right after the state was saved (and the data flushed): the records that follow
  // extend that save only. Without a boot id or a journal file, nothing is recorded.
  // The file itself is made with the first record, when there is none of its name yet.
  void restart(const std::string &state_path);
  // Records how far the plan's pieces are written, when a record is due and they moved on.
  // Cheap when none is due: one comparison.
  // (The engine's Clock_time; spelled out so that this header does not bring internal.h into
  // resume_state.cpp.)
  void note(std::chrono::steady_clock::time_point now, const Plan &plan);
  // The run is over, and the state saved on its way out holds everything recorded: the journal
  // goes. Before the run lets go of its files, which another run may then take.
  void end();
  // A flush failed: bytes written since the last save may be lost, so no record may count them.
  // Removes the journal beside state_path and records nothing more until the next restart.
  void drop(const std::string &state_path);

 private:
  void close();
  // Opens the journal at path_ (with create, a new file only).
  bool open_file(bool create);
  // Starts the open journal anew with header_; on failure drops it.
  bool write_header(const std::string &state_path);

  std::string state_path_;
  std::string path_;
  int fd_ = -1;
  bool waiting_ = false;  // the file is made at the first record
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string header_;
  std::int64_t size_ = 0;    // bytes of the journal written
  std::int64_t noted_ = -1;  // bytes of the plan the last record counted
  std::chrono::steady_clock::time_point next_{};
};

// The state extended by the last record of its journal, when the journal was written for
// exactly this state file during the running boot and that record counts more bytes; false
// (extended untouched) otherwise. A record is checked like a state: its pieces must cover the
// file, each inside its segment.
bool recorded_progress(const std::string &state_path, const ResumeState &state,
                       ResumeState &extended);

// The reading itself, for a journal's text already read. The first line a journal must have,
// and one record of pieces as their numbers ("0 0 100 500 1 500 600 1000"), with its newline.
std::string journal_header(const std::string &boot, const std::string &state_digest);
std::string journal_record(const std::string &header, const std::string &body);
// The pieces of the last record of text that fits state, when text begins with header and has
// one; false otherwise.
bool last_fitting_record(std::string_view text, const std::string &header, const ResumeState &state,
                         std::vector<ResumePiece> &pieces);

}  // namespace qn
