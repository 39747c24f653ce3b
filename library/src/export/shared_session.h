// The one session that every call of the C export runs its download in, so that calls at once
// (and calls in a row) share connections, DNS, TLS sessions and the per-host budget. It runs on
// a thread of the library's own, started at the first call and joined at exit (or dlclose).
#pragma once

#include <cstdint>

#include "qnengine.h"

namespace qn {

// Hands download to the shared session, whose thread calls its events from then on. segments is
// the call's own count: while it runs, the per-host budget is at least that (one call alone
// gets every connection it asks for, as it always did). The download's on_finished must call
// shared_session_finished(segments) before anything else. False when the process is exiting:
// the download was not taken and no event of it will come.
bool add_to_shared_session(Download &download, std::int32_t segments);
void shared_session_finished(std::int32_t segments);

}  // namespace qn
