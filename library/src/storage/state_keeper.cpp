#include "storage/state_keeper.h"

#include "qnlibcurl.h"
#include "storage/resume.h"
#include "storage/resume_state.h"

namespace qn {

namespace {
// How often the state is saved while the transfers run: each save flushes the data. A kill loses
// far less: between the saves the journal records the progress (journal.h).
constexpr std::chrono::milliseconds state_interval{2000};
// A fresh download's file has no name and no state this long: most small files are whole by
// then, with no flush at all. A kill before loses no more than the journal's interval would.
constexpr std::chrono::milliseconds unnamed_interval{100};
}  // namespace

void StateKeeper::prepare(const RemoteFile &remote, bool whole, Plan &plan) {
  const std::string &path = options_.state_path;
  if (path.empty())
    return;
  ResumeState old;
  std::string why;
  const LoadStatus status = load_resume_state(path, old, why);
  switch (status) {
    case LoadStatus::Missing:
      break;
    case LoadStatus::Invalid:
      message("The resume state file " + path + " is not used: " + why);
      break;
    case LoadStatus::Loaded: {
      const std::string other = other_download(old, options_);
      if (!other.empty()) {
        message("The resume state file " + path + " is not used: " + other);
        break;
      }
      if (!options_.resume) {
        remove_vouched_files(old, options_);
        message("Starting over, as asked: what the last run left is removed");
        break;
      }
      take_recorded_progress(old, options_);
      std::string change;
      if (whole)
        change = remote.size < 0 ? "the server no longer declares the file's length"
                                 : "the server no longer sends byte ranges";
      else if (const std::string c = remote_changed(old, remote); !c.empty())
        change = "the file on the server changed since the last run (" + c + ")";
      if (change.empty())
        change = files_not_as_left(old, options_);
      Plan restored;
      if (change.empty() && !restore_plan(old, restored, why))
        change = "the resume state file " + path + " does not fit this download: " + why;
      if (change.empty()) {
        plan = std::move(restored);
        reused_ = true;
        restored_verified_ = old.verified;
        resumed_ = plan.received();
        message("Continuing: " + size_text(plan.received()) + " of " + size_text(plan.size()) +
                " already here");
        return;
      }
      remove_vouched_files(old, options_);
      message("Starting over: " + change);
      break;
    }
  }
  // The state comes before the files: a kill between the two would otherwise leave files that
  // no state vouches for, which every later run refuses. Names already taken are left to the
  // storage to refuse.
  if (keeps(whole) && !data_files_exist(options_)) {
    // A journal left beside a state that is gone would otherwise extend the new one.
    remove_journal(path);
    // One file made without a name needs no state before it: nothing of it is left should the
    // run be killed. This state is written when the file gets its name (name_files()). A state
    // file found and not used is replaced at once, as before.
    if (options_.storage == StorageKind::SingleFile && status == LoadStatus::Missing) {
      deferred_ = true;
      fresh_state_ = state_of(options_, remote, plan);
      return;
    }
    save_fresh(remote, plan);
  }
}

bool StateKeeper::name_files(Storage *storage, Clock_time now) {
  next_save_ = now + state_interval;
  std::string text;
  if (!write_state(fresh_state_, text)) {
    // Still without a name: tried again at the next save, and given one at the end.
    warn(text);
    return true;
  }
  if (!give_names(storage))
    return false;
  fresh_ = true;
  journal_.restart(options_.state_path);
  return true;
}

bool StateKeeper::write_state(const ResumeState &state, std::string &error) {
  const bool saved =
      save_resume_state(options_.state_path, state, error, swept_ ? Sweep::No : Sweep::Yes);
  swept_ = true;
  return saved;
}

bool StateKeeper::give_names(Storage *storage) {
  // The state is on disk before the file has its name: a file no state vouches for never is.
  if (const std::int32_t code = storage->give_names(); code != 0) {
    remove_resume_state(options_.state_path, Sweep::No);
    broken_ = true;
    events_.on_error(storage->error_text(), code, -1);
    return false;
  }
  deferred_ = false;
  return true;
}

void StateKeeper::warn(const std::string &text) {
  if (warned_)
    return;
  warned_ = true;
  message(text + "; a later run may not be able to continue this one");
}

void StateKeeper::save_fresh(const RemoteFile &remote, const Plan &plan) {
  deferred_ = false;
  std::string error;
  fresh_ = write_state(state_of(options_, remote, plan), error);
}

bool StateKeeper::begin(Storage *storage, const RemoteFile &remote, const Plan &plan, bool whole) {
  if (deferred_) {
    next_save_ = clock().now() + unnamed_interval;
    return true;
  }
  // The state saved a moment ago for files made since says all there is: nothing arrived yet.
  if (fresh_ && !reused_ && keeps(whole) && !broken_) {
    next_save_ = clock().now() + state_interval;
    journal_.restart(options_.state_path);
    return true;
  }
  return save(storage, remote, plan, whole);
}

bool StateKeeper::save(Storage *storage, const RemoteFile &remote, const Plan &plan, bool whole) {
  if (!keeps(whole) || broken_)
    return true;
  if (storage && !storage->flush()) {
    // What the last good save counted is still on disk; nothing written since may be trusted.
    broken_ = true;
    journal_.drop(options_.state_path);
    events_.on_error(storage->error_text(), QN_ERR_PART_WRITE, -1);
    return false;
  }
  next_save_ = clock().now() + state_interval;
  std::string text;
  ResumeState state = state_of(options_, remote, plan);
  state.verified = verified_;
  const bool saved = write_state(state, text);
  if (saved && deferred_ && storage && !give_names(storage))
    return false;
  if (saved)
    journal_.restart(options_.state_path);
  else
    warn(text);
  return true;
}

bool StateKeeper::keep(Storage *storage, const RemoteFile &remote, const Plan &plan, bool whole,
                       Clock_time now) {
  if (!keeps(whole) || broken_)
    return true;
  if (now < next_save_) {
    journal_.note(now, plan);
    return true;
  }
  // The state written first claims no byte, as when it is written before the file is made: the
  // journal then records the progress, and the next save flushes it.
  if (deferred_ && storage)
    return name_files(storage, now);
  return save(storage, remote, plan, whole);
}

void StateKeeper::remove() const {
  if (deferred_)
    return;  // no state was written
  remove_resume_state(options_.state_path, swept_ ? Sweep::No : Sweep::Yes);
}

}  // namespace qn
