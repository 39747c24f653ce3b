// The sources of one download: the user's URL and its mirrors, each with its host in the
// session, what its transfers ask (SourceInfo) and its record of speed and trust (SourceRecord),
// by one index. Each must show in its first answer that it serves the same file before a byte
// of it is written; connections go to them by measured speed, and a source that fails for good
// or too often is dropped, its pieces taken over by the others.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "digest.h"
#include "download/piece_checks.h"
#include "download/plan.h"
#include "download/scheduler.h"
#include "download/source.h"
#include "http/transfer.h"
#include "qnengine.h"
#include "session/pool.h"

namespace qn {

// The caller's whole-file digests (a Metalink's) of algorithms we know.
std::vector<Digest> given_digests(const Options &options);

class DownloadSources {
 public:
  // What the sources read of their download: they choose among its running transfers and the
  // pieces of its plan, and hand a transfer's rest over through its scheduler.
  DownloadSources(const Options &options, Events &events, Plan &plan, Scheduler &scheduler,
                  const Transfers &running, const PieceChecks &checks)
      : options_(options),
        events_(events),
        plan_(plan),
        scheduler_(scheduler),
        running_(running),
        checks_(checks) {}

  // The user's URL alone, trusted: the probe or the first request learns the file from it.
  void start_with(const Source &user, Pool &pool);
  // Once the file is known: the user's URL as it answered, and where the file comes in ranges,
  // the mirrors named (the caller's, then those the answer named) by priority. known: digests
  // the answer's Link fields gave, which every source must agree with.
  void add(const RemoteFile &remote, bool whole, const std::vector<Mirror> &named,
           const std::vector<Digest> &known);
  // A digest of the file learned later (a Metalink's), held against sources still to prove.
  void know(const Digest &digest);
  // The first answer of source index: whether it serves the download's file. A mirror that
  // redirected is asked at its final URL from now on, and counts at that host.
  bool prove(std::size_t index, CURL *handle);

  std::size_t size() const { return sources_.size(); }
  const Source &operator[](std::size_t i) const { return sources_[i]; }
  const SourceInfo &info(std::size_t i) const { return infos_[i]; }
  SourceRecord &record(std::size_t i) { return records_[i]; }
  const SourceSet &records() const { return records_; }
  // A piece of it completed at this speed.
  void piece_done(std::size_t i, double speed) {
    if (i < done_speeds_.size() && speed > 0)
      done_speeds_[i] = speed;
  }

  // The hosts of the sources, each once.
  std::vector<Host *> hosts() const;
  // How many more connections each source should open now, by the shares of measured speed.
  // Negative: the source holds more than its share.
  std::vector<std::int32_t> room() const;
  // How many connections host may open now for its sources, by their room. taker_speed: the
  // speed per connection a piece taken over there is cut for (the fastest source's of the host).
  std::size_t room_on(const Host *host, const std::vector<std::int32_t> &room, Clock_time now,
                      double &taker_speed) const;
  // Moves a connection from a slow source above its share to a faster one with room.
  void rebalance(std::vector<std::int32_t> &room);
  // The source on host that a piece should start on now; size() when none should.
  std::size_t pick(std::size_t piece, const Host *host,
                   const std::vector<std::int32_t> &room) const;
  // The bytes the running transfers brought since the last count, into their sources' speeds.
  void count_bytes(Clock_time now);
  // A transfer of a source failed: true when its piece went to the others (the source was
  // dropped or another can take it), false when it is handled as with one source.
  bool failed(Transfer &t, Scheduler::Slot &slot);
  // Says that source index is dropped, and why.
  void drop(std::size_t index);

 private:
  void message(const std::string &text) { events_.on_message(text); }

  const Options &options_;
  Events &events_;
  Plan &plan_;
  Scheduler &scheduler_;
  const Transfers &running_;
  const PieceChecks &checks_;
  Pool *pool_ = nullptr;
  std::vector<Source> sources_;      // every source, the user's URL first
  std::vector<SourceInfo> infos_;    // what their transfers ask, by the same index
  SourceSet records_;                // their speed and trust, by the same index
  SourceIdentity identity_;          // what a source must serve: the file's size and digests
  std::vector<double> done_speeds_;  // by source: how fast its last completed piece came
};

}  // namespace qn
