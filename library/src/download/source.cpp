#include "download/source.h"

#include <algorithm>

namespace qn {

namespace {

// How much of the smoothed speed a new window replaces: a source's speed settles within a few
// seconds, yet one slow second does not halve its share.
constexpr double kNewWindowWeight = 0.4;
// A source silent for longer than this many windows has its speed at nothing anyway.
constexpr int kMaxWindowsFolded = 32;

}  // namespace

SourceRecord::SourceRecord(std::string url, std::int32_t priority, std::string location)
    : url_(std::move(url)), priority_(priority), location_(std::move(location)) {}

bool SourceRecord::prove(const SourceIdentity &known, const SourceIdentity &own) {
  if (state_ == State::Dropped)
    return false;
  if (known.size >= 0 && own.size < 0) {
    drop("it does not say the size of its file");
    return false;
  }
  if (known.size >= 0 && own.size != known.size) {
    drop("it serves another file (size " + decimal(own.size) + ", not " + decimal(known.size) +
         ")");
    return false;
  }
  for (const Digest &mine : own.digests) {
    for (const Digest &theirs : known.digests) {
      if (mine.algorithm == theirs.algorithm && mine.bytes != theirs.bytes) {
        drop("its " + hash_name(mine.algorithm) + " digest is another file's");
        return false;
      }
    }
  }
  state_ = State::Trusted;
  return true;
}

void SourceRecord::drop(std::string reason) {
  if (state_ == State::Dropped)
    return;
  state_ = State::Dropped;
  drop_reason_ = std::move(reason);
}

void SourceRecord::update(Clock_time now, const SourceRules &rules) {
  if (!window_open_)
    return;
  auto window = rules.speed_window;
  if (!measured_ && answer_wait_ >= 0) {
    const auto waits = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(answer_wait_ * rules.first_window_waits));
    window = std::clamp(waits, std::min(rules.least_first_window, window), window);
  }
  for (int folded = 0; now - window_start_ >= window; ++folded) {
    const double seconds = std::chrono::duration<double>(window).count();
    if (folded == kMaxWindowsFolded) {
      window_start_ = now;
      break;
    }
    const double rate = static_cast<double>(window_bytes_) / seconds;
    const double open = std::max(1, connections_);
    if (measured_) {
      speed_ += kNewWindowWeight * (rate - speed_);
      connections_seen_ += kNewWindowWeight * (open - connections_seen_);
    } else {
      speed_ = rate;
      connections_seen_ = open;
      measured_ = true;
    }
    window_start_ += window;
    window_bytes_ = 0;
    window = rules.speed_window;
  }
}

void SourceRecord::add_bytes(std::int64_t bytes, Clock_time now, const SourceRules &rules) {
  if (!window_open_) {
    window_open_ = true;
    window_start_ = now;
  }
  update(now, rules);
  window_bytes_ += bytes;
  bytes_ += bytes;
  if (bytes > 0)
    failures_in_a_row_ = 0;
}

double SourceRecord::speed_per_connection() const {
  return speed_ / std::max(1.0, connections_seen_);
}

void SourceRecord::connection_closed() {
  if (connections_ > 0)
    --connections_;
}

bool SourceRecord::record_failure(const std::string &reason, bool permanent, bool keep_last,
                                  const SourceRules &rules) {
  ++failures_;
  ++failures_in_a_row_;
  if (permanent)
    drop(reason);
  else if (!keep_last && failures_in_a_row_ >= rules.max_failures_in_a_row)
    drop(decimal(failures_in_a_row_) + " attempts failed in a row, the last: " + reason);
  return usable();
}

bool SourceRecord::record_bad_piece(std::int32_t piece, const SourceRules &rules) {
  if (!sent_bad(piece))
    bad_pieces_.push_back(piece);
  if (bad_pieces() >= rules.max_bad_pieces)
    drop(decimal(bad_pieces()) + " of its pieces failed their hash");
  return usable();
}

bool SourceRecord::sent_bad(std::int32_t piece) const {
  return std::find(bad_pieces_.begin(), bad_pieces_.end(), piece) != bad_pieces_.end();
}

std::size_t SourceSet::add(SourceRecord source) {
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].url() == source.url())
      return i;
  sources_.push_back(std::move(source));
  return sources_.size() - 1;
}

std::size_t SourceSet::usable_count() const {
  return static_cast<std::size_t>(std::count_if(sources_.begin(), sources_.end(),
                                                [](const SourceRecord &s) { return s.usable(); }));
}

std::vector<std::int32_t> SourceSet::shares(std::int32_t connections,
                                            std::int32_t max_per_source) const {
  std::vector<std::int32_t> out(sources_.size(), 0);
  if (max_per_source <= 0)
    return out;
  std::int32_t left = connections;
  for (std::size_t i = 0; i < sources_.size() && left > 0; ++i) {
    if (sources_[i].usable() && !sources_[i].measured()) {
      out[i] = 1;
      --left;
    }
  }
  // One connection at a time to the source whose speed per connection held is highest
  // (D'Hondt): shares end in proportion to speed, and a cap just passes the rest on.
  for (; left > 0; --left) {
    std::size_t best = sources_.size();
    double best_value = -1;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const SourceRecord &s = sources_[i];
      if (!s.usable() || !s.measured() || out[i] >= max_per_source)
        continue;
      const double value = s.speed_per_connection() / (out[i] + 1);
      if (value > best_value) {
        best = i;
        best_value = value;
      }
    }
    if (best == sources_.size())
      break;
    ++out[best];
  }
  return out;
}

std::size_t SourceSet::pick_for_piece(std::int32_t piece, std::size_t avoid) const {
  std::size_t best = sources_.size();
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const SourceRecord &s = sources_[i];
    if (i == avoid || !s.usable() || s.sent_bad(piece))
      continue;
    if (best == sources_.size()) {
      best = i;
      continue;
    }
    const SourceRecord &b = sources_[best];
    // A measured source before one not yet measured; the faster of two measured ones.
    if (s.measured() && (!b.measured() || s.speed_per_connection() > b.speed_per_connection()))
      best = i;
  }
  return best;
}

}  // namespace qn
