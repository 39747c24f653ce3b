// The connections of a session, shared by every download it runs: the workers that move bytes
// (worker.h; the session's own multi handle first, whose connection cache serves the probe, the
// first request and whatever runs on the session's thread), a share handle for DNS and TLS
// sessions across all of them, and per host (scheme, name, port) the budget of connections and
// what the server taught us about how many it takes from one client.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"
#include "session/worker.h"

namespace qn {

// "http://example.org:80" for any URL of that host; port overrides the URL's own when non-zero.
// Empty when the URL does not parse.
std::string host_key(const std::string &url, std::int32_t port);

// What the session knows of one host.
class Host {
 public:
  // The most connections to this host that may run now: the session's budget, or less when the
  // server refused more.
  std::size_t capacity(std::size_t budget) const { return learned_ < budget ? learned_ : budget; }
  std::size_t active = 0;  // connections of every download running to it this round
  // Connections the server took in this round (also those that ended in it), refusals excepted:
  // what a refusal is measured against.
  std::size_t round_accepted = 0;
  // A connection the server took ended (in the round at `now`). taken_since: how many ended
  // after `since` in rounds before `now`: a refusal measured late (workers bring the answers of
  // requests started together over several rounds) counts those as held when it came.
  void taken_ended(Clock_time now);
  std::size_t taken_since(Clock_time since, Clock_time now);
  // A download had a piece ready but no connection of this host for it.
  bool starved = false;

  // Connections of this round whose 2xx answer is in (every download's): the most the server
  // answered at once lately is what it is known to take. served() takes the round's count.
  std::size_t round_served = 0;
  void served(Clock_time now);
  // A refusal that looked like a per-client limit, seen with `seen` connections taken. True when
  // it counts as the server's limit (set or confirmed); announce is set when it is the lowest
  // yet, to be told once. stale: seen with fewer than the server answered at once lately, so
  // the server still counts a connection we let go (its close not seen yet).
  bool refused(std::size_t seen, std::size_t budget, Clock_time now, bool &announce,
               bool &stale);
  // A learned limit is tried one higher once the server has refused nothing for a while and the
  // limit holds a download back.
  void widen(std::size_t budget, Clock_time now);
  // A connection of this host was just closed by us (a piece cut short): the server may still
  // count it for a moment.
  void cut(Clock_time now);
  bool just_cut(Clock_time started) const;
  // The server refused while it still counts a connection we let go: one place is held for a
  // moment, so that the next request does not meet the same count at once.
  void hold(Clock_time now) { cuts_.push_back(now); }
  // Connections we closed so recently that the server may not have seen them go: they still
  // take room in the budget.
  std::size_t closing(Clock_time now);

 private:
  std::size_t learned_ = SIZE_MAX;
  std::optional<Clock_time> limited_at_;
  std::size_t announced_ = SIZE_MAX;
  std::size_t served_most_ = 0;
  Clock_time served_most_at_{};
  std::optional<Clock_time> last_cut_;
  std::vector<Clock_time> cuts_;  // within the closing grace, and the places held
  std::vector<Clock_time> taken_ends_;  // within the grace of taken_since
};

class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  bool ok() const { return own_ != nullptr && share_ != nullptr; }
  CURLM *multi() const { return own_->multi(); }
  CURLSH *share() const { return share_.get(); }

  std::size_t budget() const { return budget_; }
  void set_budget(std::size_t connections) { budget_ = connections > 0 ? connections : 1; }
  Host &host(const std::string &key) { return hosts_[key]; }
  std::map<std::string, Host> &hosts() { return hosts_; }

  // Threads that move bytes, the session's own among them; 0: as many as help (the cores, at
  // most a few). Workers start with the first download of more than one connection, as many
  // as it has connections: a download of one connection never starts one.
  void set_threads(std::size_t threads);
  // The session's own worker, on its thread.
  Worker &own() { return *own_; }
  // Workers enough for a download of this many connections, within the threads allowed: all
  // started at once, so that a process keeps as many threads whatever the order its transfers
  // came in.
  void reserve(std::size_t connections);
  // Where the next request to host that may run anywhere goes: a worker whose connection to
  // host waits idle, else the one with the fewest transfers.
  Worker &worker_for(const Host *host);
  // What the workers ended since the last call.
  std::vector<Completion> take_completions() { return completions_->take(); }

  // Drives every transfer on the session's thread; false on a failure of libcurl itself.
  bool perform();
  // Waits for socket activity, a worker's completion or wake(), at most `wait`.
  bool poll(std::chrono::milliseconds wait);
  // Ends a poll() from another thread.
  void wake();

 private:
  struct ShareDeleter {
    void operator()(CURLSH *share) const { curl_share_cleanup(share); }
  };
  // One lock for each kind of data the share holds, as libcurl asks.
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::unique_ptr<Worker> own_;
  std::unique_ptr<Completions> completions_;
  std::vector<std::unique_ptr<Worker>> workers_;  // on threads of their own
  std::size_t threads_ = 1;
  std::size_t budget_ = 16;
  std::map<std::string, Host> hosts_;
};

// The threads a session uses when not told: the cores, at most this many. Eight connections
// over loopback fill a core each with TLS; more threads than connections are never started.
constexpr std::size_t most_default_threads = 8;

}  // namespace qn
