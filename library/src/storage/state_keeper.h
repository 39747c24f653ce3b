// The resume state of one running download: what an earlier run left (continued when it is
// this download's and still fits, else removed with a message), this run's state saved while
// its transfers run (after a flush: only bytes on disk count), and its removal at the end.
#pragma once

#include <cstdint>
#include <string>

#include "download/plan.h"
#include "internal.h"
#include "qnengine.h"
#include "storage/journal.h"
#include "storage/resume_state.h"
#include "storage/storage.h"

namespace qn {

class StateKeeper {
 public:
  StateKeeper(const Options &options, Events &events) : options_(options), events_(events) {}

  // A state is kept when a path is given and the file comes in ranges: a body over one
  // connection without them cannot be continued.
  bool keeps(bool whole) const { return !options_.state_path.empty() && !whole; }
  // Before the storage opens: plan becomes the earlier run's when that one is continued.
  void prepare(const RemoteFile &remote, bool whole, Plan &plan);
  bool reused() const { return reused_; }
  // Bytes of the file the continued run already held.
  std::int64_t resumed() const { return reused_ ? resumed_ : 0; }
  // A state was written for files not made yet (removed should they not be made).
  bool fresh() const { return fresh_; }
  // No state was written yet, for a file to be made without a name (Storage::give_names(),
  // called by the first save that follows).
  bool deferred() const { return deferred_; }
  // The file cannot be made without a name: the state comes first, as for every other file.
  void save_fresh(const RemoteFile &remote, const Plan &plan);
  // The earlier run's files are gone: the download starts over.
  void started_over() {
    reused_ = false;
    restored_verified_.clear();
  }
  // The pieces checked against their hashes, saved with the state; and those an earlier run
  // continued from had checked.
  void set_verified(std::string text) { verified_ = std::move(text); }
  const std::string &restored_verified() const { return restored_verified_; }

  // Flushes the storage, then saves the state; false when the flush failed (told as an error:
  // nothing written since the last good save may be counted).
  bool save(Storage *storage, const RemoteFile &remote, const Plan &plan, bool whole);
  // The transfers begin: a continued download's bytes not flushed yet are made durable by a
  // save; false as save().
  bool begin(Storage *storage, const RemoteFile &remote, const Plan &plan, bool whole);
  // Saves once the interval since the last save has passed, and between the saves records the
  // progress in the journal (journal.h); false as save().
  bool keep(Storage *storage, const RemoteFile &remote, const Plan &plan, bool whole,
            Clock_time now);
  void remove() const;
  // The run is over: the journal goes (what it recorded, the last save holds), before the run
  // lets go of its files, which another run may then take.
  void finished() { journal_.end(); }

 private:
  void message(const std::string &text) { events_.on_message(text); }
  // Writes the state kept for a file without a name, then gives the file its name; false when
  // the name could not be given (told as an error).
  bool name_files(Storage *storage, Clock_time now);
  // Writes state (the first write of a run also clears what crashed saves left).
  bool write_state(const ResumeState &state, std::string &error);
  // Gives the storage's files their names once a state is on disk; false (told as an error,
  // the state taken back) when a name cannot be given.
  bool give_names(Storage *storage);
  // Tells, once per run, that a state could not be written.
  void warn(const std::string &text);

  const Options &options_;
  Events &events_;
  bool reused_ = false;       // the files are an earlier run's, continued
  std::int64_t resumed_ = 0;  // ... and held this many bytes of the file
  bool fresh_ = false;        // a state was written for files not made yet
  bool broken_ = false;       // a flush failed: no state may count bytes any more
  bool warned_ = false;       // a save failed and was told
  bool swept_ = false;        // this run looked for temporaries that crashes left
  bool deferred_ = false;     // no state yet: the file has no name
  Clock_time next_save_{};
  ProgressJournal journal_;  // progress between the saves, for a run that is killed
  ResumeState fresh_state_;  // while deferred: the state to write before the file has a name
  std::string verified_;
  std::string restored_verified_;
};

}  // namespace qn
