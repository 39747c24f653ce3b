#include "state_keeper.h"

#include "qnlibcurl.h"
#include "resume.h"
#include "resume_state.h"

namespace qn {

namespace {
// How often the state is saved while the transfers run: each save flushes the data. A kill loses
// far less: between the saves the journal records the progress (journal.h).
constexpr std::chrono::milliseconds state_interval{2000};
}  // namespace

void StateKeeper::prepare(const RemoteFile &remote, bool whole, Plan &plan) {
  const std::string &path = options_.state_path;
  if (path.empty())
    return;
  ResumeState old;
  std::string why;
  switch (load_resume_state(path, old, why)) {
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
    std::string error;
    fresh_ = save_resume_state(path, state_of(options_, remote, plan), error);
  }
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
  if (save_resume_state(options_.state_path, state, text)) {
    journal_.restart(options_.state_path);
  } else if (!warned_) {
    warned_ = true;
    message(text + "; a later run may not be able to continue this one");
  }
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
  return save(storage, remote, plan, whole);
}

void StateKeeper::remove() const {
  remove_resume_state(options_.state_path);
}

}  // namespace qn
