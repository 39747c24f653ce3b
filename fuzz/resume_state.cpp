// The resume state file as a later run reads it. Its last line is a checksum of the rest, which
// a fuzzer would almost never get right by mutation, so each input is also tried with the right
// checksum line appended: the lines before it are what the reader must survive.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzCheck.h"
#include "qnlibcurl.h"
#include "storage/resume_state.h"

namespace {

// FNV-1a 64, as the writer computes it.
std::string checksum_line(const std::string &text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char line[32];
  std::snprintf(line, sizeof line, "checksum %016llx\n", static_cast<unsigned long long>(hash));
  return line;
}

void check(const std::string &text) {
  qn::ResumeState state;
  if (!qn::parse_resume_state(text, state).empty())
    return;
  // What loads is whole: a known size covered by the pieces, each within its segment's bounds.
  FUZZ_CHECK(!state.url.empty() && !state.data_path.empty(), text);
  FUZZ_CHECK(state.storage == "parts" || state.storage == "single", text);
  FUZZ_CHECK(state.size >= 0, text);
  FUZZ_CHECK(state.connections >= 1 && state.connections <= MAX_SEGMENTS, text);
  std::int64_t bytes = 0;
  for (const qn::ResumePiece &p : state.pieces) {
    FUZZ_CHECK(p.segment >= 0 && p.segment < state.connections, text);
    FUZZ_CHECK(0 <= p.first && p.first <= p.committed && p.committed <= p.end, text);
    FUZZ_CHECK(p.end <= state.size, text);
    bytes += p.end - p.first;
  }
  FUZZ_CHECK(bytes == state.size, text);
  // And what loads is written back as a file that loads the same.
  const std::string written = qn::resume_state_text(state);
  qn::ResumeState again;
  const std::string why = qn::parse_resume_state(written, again);
  FUZZ_CHECK(why.empty(), written);
  FUZZ_CHECK(again == state, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text = fuzz::text(data, size);
  check(text);
  if (!text.empty() && text.back() == '\n')
    check(text + checksum_line(text));
  return 0;
}
