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
};

struct ResumeState {
  std::string url;        // as the user gave it
  std::string final_url;  // after redirects
  std::int64_t size = -1;
  std::string etag;
  std::string last_modified;
  std::string storage;  // "parts" or "single"
  std::string data_path;  // the part-file prefix or the single file
  std::int32_t connections = 0;
  std::vector<ResumePiece> pieces;
};

// Writes state to path crash-safely. False with a reason on failure.
bool save_resume_state(const std::string &path, const ResumeState &state, std::string &error);

enum class LoadStatus { Loaded, Missing, Invalid };
// Reads and checks a state file (format, checksum, consistency of the pieces). Invalid comes
// with a reason in `why`; the caller ignores such a file and says so.
LoadStatus load_resume_state(const std::string &path, ResumeState &state, std::string &why);

// Removes a state file and any temporary file a crash left beside it.
void remove_resume_state(const std::string &path);

}  // namespace qn
