// What a session's loop does with each download it runs. One round, for every download at
// once: prepare, start on the connections the host's budget grants, one perform of the shared
// multi handle, hand each ended request to its download, check for silence, settle.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "internal.h"
#include "qnengine.h"
#include "session/pool.h"
#include "session/rate.h"

namespace qn {

class Job {
 public:
  virtual ~Job() = default;
  // Taken up by a session, which lends its pool and (when limited) its rate budget until the
  // download has ended. False when the download has ended at once (run twice, no pool).
  virtual bool begin(Pool &pool, RateBudget *shared_rate) = 0;
  // The hosts it may ask (one per source of its file); empty before begin.
  virtual std::vector<Host *> hosts() = 0;
  // Connections it holds to that host now.
  virtual std::size_t connections(const Host *host) const = 0;
  // Start of a round: stop requests and failures for good are seen here. False once ended.
  virtual bool prepare(Clock_time now) = 0;
  // Starts requests to host on at most `allowance` new connections; how many it started.
  // starved: it had a request ready for that host and the allowance ran out.
  virtual std::size_t start(Clock_time now, Host *host, std::size_t allowance, bool &starved) = 0;
  // Hands one running connection to host back for another download; false when none is worth
  // the cut.
  virtual bool yield(const Host *host) = 0;
  // libcurl ended easy with result (on the session's multi handle or a worker's): true when it
  // was this download's.
  virtual bool ended(CURL *easy, CURLcode result) = 0;
  // Requests silent too long end as stalled.
  virtual void check(Clock_time now) = 0;
  // Adds what the server took of this download's connections this round to its host.
  virtual void count_accepted() = 0;
  // Handles what ended; busy: it has more to do at once (no wait for sockets). False once the
  // download has ended.
  virtual bool settle(Clock_time now, bool &busy) = 0;
  // When it next needs a round without socket activity (a retry's time); none: only the tick.
  virtual std::optional<Clock_time> wake() const = 0;
  // The session stops it (shutdown).
  virtual void stop() = 0;
  // libcurl failed the whole loop: the download ends with an error.
  virtual void broke() = 0;
  // It has ended: lets go of its files and tells its caller (on_finished).
  virtual void finished() = 0;
};

// The download behind the public object.
struct DownloadAccess {
  static Job &job(Download &download);
};

}  // namespace qn
