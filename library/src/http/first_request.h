// What the answer to a download's first request (a Range from byte 0, sent before anything is
// known of the file) tells of the file, in place of a probe: its size, whether ranges work, its
// validators, and how the body that came with it goes on.
#pragma once

#include <cstdint>
#include <string>

#include "download/plan.h"
#include "http/transfer.h"
#include "qnengine.h"

namespace qn {

struct FirstAnswer {
  enum Kind {
    // 206 from 0 (or 200 to a range to the end from a server that says it takes ranges): the
    // body is the first `held` bytes; size and ranges known
    Ranged,
    Whole,    // 200: the whole body comes on this connection (size when declared, else -1)
    Empty,    // the file has no bytes (416 "bytes */0", or an empty 200)
    Encoded,  // a Content-Encoding we did not ask for: the file must be asked for decoded
    // 416 without the total: some servers say so for any range of an empty file, and the file
    // is asked for again without one
    Unsatisfiable,
    Bad,      // an answer that cannot be used: code and text say why
  } kind = Bad;
  RemoteFile remote;
  std::int64_t held = 0;  // Ranged: one past the last byte the answer holds
  std::int32_t code = 0;
  std::string text;
};

// Reads the answer of a First transfer that is awaiting its plan, or has ended (Done: no body;
// Encoded; Permanent with a status, 416 among them). asked: the bytes its Range asked for
// (open_end: to the end; 0: it had no Range).
FirstAnswer read_first_answer(Transfer &first, const std::string &url, std::int64_t asked);

// What the connection of a First transfer awaiting its plan has shown before the body: the
// fixed figures of a FirstWatch (round trip, opening, fresh).
FirstWatch watch_first(Transfer &first);

}  // namespace qn
