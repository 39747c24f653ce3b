// The journal of progress beside a resume state, as a later run reads it against that state.
// Every record carries a checksum that a fuzzer would almost never get right by mutation, so each
// input is also read with every one of its lines made a record with the right checksum: the
// numbers are what the reader must survive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "download/plan.h"
#include "storage/journal.h"
#include "storage/resume.h"
#include "storage/resume_state.h"

namespace {

const std::string kHeader =
    qn::journal_header("0b7c1f3e-8a2d-4c5b-9e6f-1a2b3c4d5e6f", "0123456789abcdef");

// A state of 1000 bytes in three part files, a tenth of each segment there.
const qn::ResumeState &state() {
  static const qn::ResumeState s = [] {
    qn::Plan plan;
    plan.make_classic(1000, 3);
    for (qn::Piece &p : plan.pieces())
      p.next = p.first + (p.end - p.first) / 10;
    qn::ResumeState out;
    out.url = "http://127.0.0.1/f";
    out.size = 1000;
    out.storage = "parts";
    out.data_path = "/tmp/f";
    out.connections = 3;
    out.pieces = qn::resume_pieces(plan);
    return out;
  }();
  return s;
}

void check(std::string_view text) {
  std::vector<qn::ResumePiece> pieces;
  if (!qn::last_fitting_record(text, kHeader, state(), pieces))
    return;
  // What is taken is a plan of the same file that the next run can continue.
  qn::ResumeState taken = state();
  taken.pieces = pieces;
  FUZZ_CHECK(qn::resume_state_inconsistency(taken).empty(), text);
  std::int64_t bytes = 0;
  for (const qn::ResumePiece &p : pieces) {
    FUZZ_CHECK(p.segment >= 0 && p.segment < taken.connections, text);
    FUZZ_CHECK(0 <= p.first && p.first <= p.committed && p.committed <= p.end, text);
    bytes += p.end - p.first;
  }
  FUZZ_CHECK(bytes == taken.size, text);
  qn::Plan plan;
  std::string why;
  FUZZ_CHECK(qn::restore_plan(taken, plan, why), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text = fuzz::text(data, size);
  check(text);
  check(kHeader + text);
  std::string records = kHeader;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    records += qn::journal_record(kHeader, text.substr(pos, end - pos));
    pos = end + 1;
  }
  check(records);
  return 0;
}
