// The resume state file: what a later run needs to continue a download safely. It records only
// bytes already flushed to disk, and it is replaced atomically (temporary file, fsync, rename,
// fsync of the folder), so a crash leaves either the old state or the new one, never a mix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qn {

// A piece of a segment's range: [first, end) is the piece, [first, committed) is on disk.
struct ResumePiece {
  std::int32_t segment = 0;
  std::int64_t first = 0;
  std::int64_t committed = 0;
  std::int64_t end = 0;
  friend bool operator==(const ResumePiece &, const ResumePiece &) = default;
};

struct ResumeState {
  // Without any user name or password: what a state says of its URL is shown, never used.
  std::string url;
  std::string final_url;  // after redirects
  // SHA-256 (hex) of the URL as the user gave it: which download this is. Empty in states of
  // versions before it, whose url is the whole URL.
  std::string url_sha256;
  std::int64_t size = -1;
  std::string etag;
  std::string last_modified;
  std::string storage;    // "parts" or "single"
  std::string data_path;  // the part-file prefix or the single file
  std::int32_t connections = 0;
  std::vector<ResumePiece> pieces;
  // The pieces whose hashes were checked on disk ("0-15,17"); empty: none, or no hashes.
  std::string verified;
  friend bool operator==(const ResumeState &, const ResumeState &) = default;
};

// A state is consistent when it names a URL and a data path, its storage is "parts" or
// "single", its size is known (>= 0), 1 <= connections <= MAX_SEGMENTS, every piece has
// 0 <= first <= committed <= end <= size and a segment in [0, connections), and the pieces
// without overlap cover [0, size) exactly. With "parts" the segments also follow each other in
// the file in the order of their numbers (the join concatenates part 0, 1, ...); a segment's
// range may be several adjacent pieces.

// Why a state is not consistent as above, as a clause; empty when it is.
std::string resume_state_inconsistency(const ResumeState &state);

// Whether a save or a removal also looks through the folder for temporary files a crash left
// (a listing of the whole folder: a run needs it once, not at every save).
enum class Sweep { Yes, No };

// Writes state to path crash-safely (path.tmp-PID, fsync, rename, fsync of the folder), and
// with Sweep::Yes removes temporary files that dead processes left. False with a text naming
// path on failure, also for an inconsistent state: what load would refuse is never written.
bool save_resume_state(const std::string &path, const ResumeState &state, std::string &error,
                       Sweep sweep = Sweep::Yes);

enum class LoadStatus { Loaded, Missing, Invalid };
// Reads and checks a state file (format, checksum, consistency of the pieces). Invalid comes
// with a reason in `why` (a clause: "its checksum does not match ..."), and state is left as it
// was; the caller ignores such a file and says so.
LoadStatus load_resume_state(const std::string &path, ResumeState &state, std::string &why);

// The file's text for state, and the reverse: what load_resume_state does once the bytes are
// read. The reading gives the reason a text is refused, empty when state was filled.
std::string resume_state_text(const ResumeState &state);
std::string parse_resume_state(const std::string &text, ResumeState &state);

// Removes a state file, the journal of progress beside it, and any temporary file a crash left
// beside it (path.tmp-DIGITS; other names are left alone); with Sweep::No only this process's
// own temporary name.
void remove_resume_state(const std::string &path, Sweep sweep = Sweep::Yes);

}  // namespace qn
