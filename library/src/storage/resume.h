// How a run meets the resume state an earlier run left: whether the state is this download's,
// whether the remote file and the files on disk are still as it describes, the plan it
// continues, and the state that describes the run now.
#pragma once

#include <string>
#include <vector>

#include "download/plan.h"
#include "qnengine.h"
#include "storage/resume_state.h"

namespace qn {

// The state of a download as it stands: the plan's pieces with their next byte as committed.
// Only meaningful right after a flush of the storage, which makes every such byte durable.
ResumeState state_of(const Options &options, const RemoteFile &remote, const Plan &plan);

// The plan's pieces as a state counts them, each with its next byte as committed.
std::vector<ResumePiece> resume_pieces(const Plan &plan);

// Takes the progress recorded beside the state since its last save (see journal.h) when the
// data files hold what it counts; else the state stays as saved.
void take_recorded_progress(ResumeState &state, const Options &options);

// The state was written for a download of url (the URL as the user gave it).
bool written_for(const ResumeState &state, const std::string &url);

// Why the state belongs to another download (URL, destination, storage, part file count), as a
// clause for a message; empty when it is this download's.
std::string other_download(const ResumeState &state, const Options &options);

// Why the remote file is no longer the one the state describes (size, validators); empty when
// it still is.
std::string remote_changed(const ResumeState &state, const RemoteFile &remote);

// Why the data files cannot hold the bytes the state counts (missing, not a plain file, shorter
// than the committed bytes need); empty when they can.
std::string files_not_as_left(const ResumeState &state, const Options &options);

// The plan the state continues: the segments of its connection count, its pieces with the
// committed bytes done. False with a reason when its pieces do not fit those segments.
bool restore_plan(const ResumeState &state, Plan &plan, std::string &why);

// True when any data file of a fresh download under options exists (the storage would refuse).
bool data_files_exist(const Options &options);

// Removes the data files the state vouches for, and the state: only for a state that is this
// download's. A name that no longer holds a plain file is left alone.
void remove_vouched_files(const ResumeState &state, const Options &options);

}  // namespace qn
