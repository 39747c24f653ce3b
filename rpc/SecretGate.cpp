/*
 * Keeps for each peer the time from which it may be heard: wrong() moves that time on, wait()
 * tells how far off it is, and prune() makes room when a new peer meets a full map.
 */
#include "SecretGate.h"

#include <algorithm>

namespace tessel::rpc {

SecretGate::Clock::duration SecretGate::wait(const std::string &peer,
                                             Clock::time_point now) const {
  const auto at = peers_.find(peer);
  if (at == peers_.end() || at->second.open_at <= now)
    return Clock::duration::zero();
  return at->second.open_at - now;
}

void SecretGate::wrong(const std::string &peer, Clock::time_point now) {
  if (peers_.size() >= most_peers && peers_.count(peer) == 0)
    prune(now);
  Peer &p = peers_[peer];
  if (p.wrong > 0 && now - p.last >= forgotten_after)
    p.wrong = 0;
  Clock::duration wait = first_wait;
  // Counts of 0 to 4 give 1, 2, 4, 8 and 16 seconds; at 16 the count stops growing.
  for (int i = 0; i < p.wrong && wait < longest_wait; ++i)
    wait *= 2;
  if (wait < longest_wait)
    ++p.wrong;
  p.last = now;
  p.open_at = now + std::min<Clock::duration>(wait, longest_wait);
}

void SecretGate::prune(Clock::time_point now) {
  std::erase_if(peers_, [&](const auto &entry) { return now - entry.second.last >= forgotten_after; });
  if (peers_.size() < most_peers)
    return;
  const auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto &a, const auto &b) {
    return a.second.open_at < b.second.open_at;
  });
  peers_.erase(oldest);
}

}  // namespace tessel::rpc
