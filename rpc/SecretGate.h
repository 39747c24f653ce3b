// Slows down guessing of the secret: after a wrong one, the next request of the same peer waits
// a second, twice as long after each further wrong one in a row (to a few seconds), and a right
// one ends the wait. Requests of other peers never wait. The times are the caller's, so that the
// rule needs no clock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace tessel::rpc {

class SecretGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds first_wait{1};
  static constexpr std::chrono::seconds longest_wait{16};
  // A peer quiet this long after its last wrong secret starts over at the first wait.
  static constexpr std::chrono::minutes forgotten_after{10};
  // Peers remembered at most; past this the ones whose wait is longest over go first.
  static constexpr std::size_t most_peers = 4096;

  // How long a request of peer waits before it is read: zero when it may be read now.
  Clock::duration wait(const std::string &peer, Clock::time_point now) const;
  // The request just read carried a wrong secret, or the right one.
  void wrong(const std::string &peer, Clock::time_point now);
  void right(const std::string &peer) { peers_.erase(peer); }

 private:
  struct Peer {
    int wrong = 0;  // in a row
    Clock::time_point last, open_at;
  };
  void prune(Clock::time_point now);

  std::unordered_map<std::string, Peer> peers_;
};

}  // namespace tessel::rpc
