// The sources of one download: each URL serving its file, how fast it has been, how often it
// failed and whether its bytes can be trusted. The scheduler asks them where the next piece goes;
// a source is dropped when it serves another file, fails for good or sends bad pieces twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "digest.h"
#include "internal.h"

namespace qn {

// What a source says of the file before it sends any of it: its size and digests.
struct SourceIdentity {
  std::int64_t size = -1;  // -1: not said
  std::vector<Digest> digests;
};

// The trust rules, with the reasons for their figures.
struct SourceRules {
  // One bad piece may be a flipped bit on the way; a second means the mirror's copy is broken.
  std::int32_t max_bad_pieces = 2;
  // Failed attempts in a row without a byte between them; the retry policy's back-off waits
  // between them, so three failures span several seconds of a source that does not answer.
  std::int32_t max_failures_in_a_row = 3;
  // Speed is measured over windows of this length and smoothed over the last few.
  std::chrono::milliseconds speed_window{1000};
  // The first window, which decides where the connections go at the start, ends sooner once
  // the source has answered: after first_window_waits times its wait for a first byte (about a
  // round trip; a few of them let TCP's slow start pass), but not before least_first_window.
  std::chrono::milliseconds least_first_window{250};
  double first_window_waits = 8;
};

class SourceRecord {
 public:
  enum class State {
    Unproven,  // it has not yet said what it serves: no byte of it is kept before it has
    Trusted,   // its size and digests agree with the download's
    Dropped,   // never asked again; drop_reason() says why
  };

  explicit SourceRecord(std::string url, std::int32_t priority = 999999, std::string location = {});

  const std::string &url() const { return url_; }
  std::int32_t priority() const { return priority_; }
  const std::string &location() const { return location_; }
  State state() const { return state_; }
  bool usable() const { return state_ != State::Dropped; }
  const std::string &drop_reason() const { return drop_reason_; }

  // Holds what the source says of the file against what the download knows of it (the first
  // source's answer, or a Metalink's): another size, or another digest of an algorithm both
  // give, drops it. True when it is trusted.
  bool prove(const SourceIdentity &known, const SourceIdentity &own);
  void drop(std::string reason);

  // Bytes that arrived from it; speed is bytes per second over the recent windows.
  void add_bytes(std::int64_t bytes, Clock_time now, const SourceRules &rules = {});
  // Closes the windows that passed without a byte, so that a silent source slows down.
  void update(Clock_time now, const SourceRules &rules = {});
  // A request of it got its first byte after `seconds`; its first one sets the first window.
  void answered(double seconds) {
    if (answer_wait_ < 0)
      answer_wait_ = seconds;
  }
  bool measured() const { return measured_; }
  double speed() const { return speed_; }
  // Speed divided by the connections that made it (at least one).
  double speed_per_connection() const;
  std::int64_t bytes() const { return bytes_; }

  void connection_opened() { ++connections_; }
  void connection_closed();
  std::int32_t connections() const { return connections_; }

  // A failed attempt: a permanent one (404, another file) drops the source at once, transient
  // ones after rules.max_failures_in_a_row in a row unless keep_last is set (the download's
  // last source is left to the retry policy). True while the source is still usable.
  bool record_failure(const std::string &reason, bool permanent, bool keep_last = false,
                      const SourceRules &rules = {});
  std::int32_t failures_in_a_row() const { return failures_in_a_row_; }
  std::int32_t failures() const { return failures_; }

  // A piece of it that failed its hash; the source is dropped at rules.max_bad_pieces. True
  // while it is still usable.
  bool record_bad_piece(std::int32_t piece, const SourceRules &rules = {});
  std::int32_t bad_pieces() const { return static_cast<std::int32_t>(bad_pieces_.size()); }
  // Pieces it sent that failed their hash: a refetch of one goes to another source.
  bool sent_bad(std::int32_t piece) const;

 private:
  std::string url_;
  std::int32_t priority_;
  std::string location_;
  State state_ = State::Unproven;
  std::string drop_reason_;

  bool window_open_ = false;
  Clock_time window_start_{};
  std::int64_t window_bytes_ = 0;
  bool measured_ = false;
  double speed_ = 0;
  std::int64_t bytes_ = 0;
  std::int32_t connections_ = 0;
  double connections_seen_ = 0;  // connections open while the speed was measured, smoothed
  double answer_wait_ = -1;      // seconds; -1: it has not answered yet

  std::int32_t failures_in_a_row_ = 0;
  std::int32_t failures_ = 0;
  std::vector<std::int32_t> bad_pieces_;
};

// The sources of one download in their first order (the user's URL, then mirrors by priority).
class SourceSet {
 public:
  // Index of the source; a URL already in the set keeps its place and gets no second entry.
  std::size_t add(SourceRecord source);
  std::size_t size() const { return sources_.size(); }
  SourceRecord &operator[](std::size_t i) { return sources_[i]; }
  const SourceRecord &operator[](std::size_t i) const { return sources_[i]; }
  std::size_t usable_count() const;

  // How many of `connections` each source should hold: every usable source not yet measured
  // gets one (to learn its speed), the rest go to measured sources in proportion to their speed
  // per connection, never more than max_per_source to one. Dropped sources get none. Sources
  // are taken in their order where speeds tie.
  std::vector<std::int32_t> shares(std::int32_t connections, std::int32_t max_per_source) const;

  // The best usable source for a piece, other than `avoid` (a source that failed it or sent it
  // bad): the fastest per connection, the first in order among unmeasured ones. size() when
  // there is none.
  std::size_t pick_for_piece(std::int32_t piece, std::size_t avoid) const;

 private:
  std::vector<SourceRecord> sources_;
};

}  // namespace qn
