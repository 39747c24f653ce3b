#include "storage/resume.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "http/credentials.h"
#include "internal.h"
#include "storage/journal.h"
#include "storage/storage.h"

namespace qn {

namespace {

const char *storage_name(StorageKind kind) {
  return kind == StorageKind::SingleFile ? "single" : "parts";
}

std::vector<std::int64_t> firsts_of(const ResumeState &state) {
  Plan plan;
  plan.make_classic(state.size, state.connections);
  return plan.firsts();
}

// path with its folder as the system resolves it ("./f.bin" -> "/home/u/f.bin"), so that the
// state names its files whatever folder a later run starts in; path itself when the folder
// cannot be resolved.
std::string resolved(const std::string &path) {
  char *folder = ::realpath(folder_of(path).c_str(), nullptr);
  if (!folder)
    return path;
  std::string out = folder;
  std::free(folder);
  if (out.back() != '/')
    out += '/';
  return out + base_name(path);
}

// Whether two spellings name the same place: the same name in the same folder (by device and
// inode, which also sees through links and bind mounts).
bool same_place(const std::string &a, const std::string &b) {
  if (a == b)
    return true;
  if (base_name(a) != base_name(b))
    return false;
  struct stat fa, fb;
  if (::stat(folder_of(a).c_str(), &fa) != 0 || ::stat(folder_of(b).c_str(), &fb) != 0)
    return false;
  return fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino;
}

}  // namespace

ResumeState state_of(const Options &options, const RemoteFile &remote, const Plan &plan) {
  ResumeState state;
  state.url = url_without_credentials(options.url);
  state.final_url = url_without_credentials(remote.final_url);
  state.url_sha256 = sha256_hex(options.url);
  state.size = plan.size();
  state.etag = remote.etag;
  state.last_modified = remote.last_modified;
  state.storage = storage_name(options.storage);
  state.data_path = resolved(options.path);
  state.connections = plan.segment_count();
  state.pieces = resume_pieces(plan);
  return state;
}

std::vector<ResumePiece> resume_pieces(const Plan &plan) {
  std::vector<ResumePiece> pieces;
  pieces.reserve(plan.pieces().size());
  // Segments without bytes may sit one past the end of the file (more segments than bytes).
  for (const Piece &p : plan.pieces()) {
    const std::int64_t end = std::min(p.end, plan.size());
    const std::int64_t first = std::min(p.first, end);
    pieces.push_back({p.segment, first, std::clamp(p.next, first, end), end});
  }
  return pieces;
}

void take_recorded_progress(ResumeState &state, const Options &options) {
  ResumeState extended;
  if (!recorded_progress(options.state_path, state, extended))
    return;
  // Files shorter than the records say were not left as recorded: only the flushed part counts.
  if (files_not_as_left(extended, options).empty())
    state = std::move(extended);
}

bool written_for(const ResumeState &state, const std::string &url) {
  // An older state names its download by the whole URL.
  return state.url_sha256.empty() ? state.url == url : state.url_sha256 == sha256_hex(url);
}

std::string other_download(const ResumeState &state, const Options &options) {
  if (!written_for(state, options.url))
    return "it is for another URL (" + redact_url(state.url) + ")";
  if (!same_place(state.data_path, options.path))
    return "it is for another destination (" + state.data_path + ")";
  if (state.storage != storage_name(options.storage))
    return state.storage == "single" ? "it was written for one file, not part files"
                                     : "it was written for part files, not one file";
  // Part files are named by their segment: another count names other files. One file holds
  // every byte at its place, whatever the segments.
  if (options.storage == StorageKind::PartFiles && state.connections != options.connections)
    return "it has " + decimal(state.connections) + " part files where this download has " +
           decimal(options.connections);
  return {};
}

std::string remote_changed(const ResumeState &state, const RemoteFile &remote) {
  if (state.size != remote.size)
    return remote.size < 0
               ? "the server no longer declares the file's length"
               : "it has " + decimal(remote.size) + " bytes where it had " + decimal(state.size);
  if (state.etag != remote.etag)
    return "its ETag is " + (remote.etag.empty() ? std::string("gone") : remote.etag) +
           " where it was " + (state.etag.empty() ? std::string("none") : state.etag);
  if (state.last_modified != remote.last_modified)
    return "its Last-Modified is " +
           (remote.last_modified.empty() ? std::string("gone") : remote.last_modified) +
           " where it was " +
           (state.last_modified.empty() ? std::string("none") : state.last_modified);
  return {};
}

std::string files_not_as_left(const ResumeState &state, const Options &options) {
  const bool parts = options.storage == StorageKind::PartFiles;
  const std::vector<std::int64_t> firsts = firsts_of(state);
  // The length each file needs for the committed bytes to be inside it.
  std::vector<std::int64_t> need(parts ? firsts.size() : 1, 0);
  for (const ResumePiece &p : state.pieces) {
    if (p.committed <= p.first)
      continue;
    const std::size_t file = parts ? static_cast<std::size_t>(p.segment) : 0;
    const std::int64_t length = parts ? p.committed - firsts[file] : p.committed;
    need[file] = std::max(need[file], length);
  }
  for (std::size_t i = 0; i < need.size(); ++i) {
    if (need[i] == 0)
      continue;
    const std::string name =
        parts ? part_file_path(options.path, i) : options.path;
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0)
      return "the file " + name + " it counted on is gone";
    if (!S_ISREG(st.st_mode) || st.st_size < need[i])
      return "the file " + name + " is not as the last run left it";
  }
  return {};
}

bool restore_plan(const ResumeState &state, Plan &plan, std::string &why) {
  Plan restored;
  restored.make_classic(state.size, state.connections);
  // One file's segments are what its pieces say (a split its first answer decided); part files
  // are the classic ones.
  const bool single = state.storage == "single";
  std::vector<Piece> pieces;
  for (const ResumePiece &p : state.pieces) {
    const std::int64_t first = restored.segment_first(p.segment);
    const std::int64_t end = first + restored.segment_total(p.segment);
    if (!single && p.end > p.first && (p.first < first || p.end > end)) {
      why =
          "its pieces do not lie in the segments of " + decimal(state.connections) + " connections";
      return false;
    }
    Piece piece;
    piece.segment = p.segment;
    piece.first = p.first;
    piece.next = p.committed;
    piece.end = p.end;
    // The piece that holds the end of the file asks up to one past it, as the first run did.
    piece.ask_last = p.end == state.size && p.end > p.first ? state.size : p.end - 1;
    pieces.push_back(piece);
  }
  restored.pieces() = std::move(pieces);
  if (single && !restored.segments_from_pieces()) {
    why = "its segments do not follow each other in the file";
    return false;
  }
  plan = std::move(restored);
  return true;
}

bool data_files_exist(const Options &options) {
  struct stat st;
  if (options.storage == StorageKind::SingleFile)
    return ::lstat(options.path.c_str(), &st) == 0;
  for (std::int32_t i = 0; i < options.connections; ++i)
    if (::lstat(part_file_path(options.path, static_cast<std::size_t>(i)).c_str(), &st) == 0)
      return true;
  return false;
}

void remove_vouched_files(const ResumeState &state, const Options &options) {
  StorageResult opened = options.storage == StorageKind::SingleFile
                             ? open_single_file(options.path, -1, true)
                             : open_part_files(options.path, firsts_of(state), true);
  if (opened.storage)
    opened.storage->remove_all();
  remove_resume_state(options.state_path);
}

}  // namespace qn
