#include "download/plan.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qn {

void compute_ranges(std::int64_t size, std::int32_t count, ByteRange *out) {
  const std::int64_t q = size / count;
  const std::int64_t r = size % count;
  std::int64_t last = q;
  out[0] = {0, q};
  for (std::int32_t i = 1; i < count; ++i) {
    const std::int64_t first = q * i + 1;
    last += (i == count - 1) ? q + r : q;
    out[i] = {first, last};
  }
}

std::int64_t range_bytes(ByteRange range, std::int64_t size) {
  const std::int64_t last = std::min(range.last, size - 1);
  return last >= range.first ? last - range.first + 1 : 0;
}

void Plan::make_classic(std::int64_t size, std::int32_t segments) {
  std::vector<ByteRange> ranges(static_cast<std::size_t>(segments));
  compute_ranges(size, segments, ranges.data());
  size_ = size;
  clear_segments();
  for (const ByteRange &range : ranges) {
    const std::int64_t end = range.first + range_bytes(range, size);
    add_segment(range.first, end, end > range.first ? std::max(range.last, end - 1) : end - 1);
  }
}

void Plan::clear_segments() {
  firsts_.clear();
  totals_.clear();
  pieces_.clear();
}

void Plan::add_segment(std::int64_t first, std::int64_t end, std::int64_t ask_last) {
  Piece piece;
  piece.segment = static_cast<std::int32_t>(firsts_.size());
  piece.first = piece.next = first;
  piece.end = end;
  piece.ask_last = ask_last;
  firsts_.push_back(first);
  totals_.push_back(end - first);
  pieces_.push_back(piece);
}

void Plan::make_unknown_size(std::int32_t segments) {
  size_ = -1;
  firsts_.assign(static_cast<std::size_t>(segments), 0);
  totals_.assign(static_cast<std::size_t>(segments), 0);
  pieces_.clear();
  for (std::int32_t i = 0; i < segments; ++i) {
    Piece piece;
    piece.segment = i;
    piece.end = i == 0 ? open_end : 0;
    piece.ask_last = piece.end - 1;
    pieces_.push_back(piece);
  }
}

void Plan::set_size(std::int64_t size) {
  size_ = size;
  for (auto &piece : pieces_)
    if (piece.end == open_end) {
      piece.end = std::max(piece.next, size);
      piece.ask_last = piece.end - 1;
    }
  if (!totals_.empty())
    totals_[0] = size;
}

void Plan::spread(std::int32_t segments) {
  const std::int64_t next = pieces_.front().next;
  clear_segments();
  for (std::int32_t i = 0; i < segments; ++i) {
    const std::int64_t end = size_ * (i + 1) / segments;
    add_segment(size_ * i / segments, end, end - 1);
  }
  pieces_.front().next = next;
}

bool Plan::segments_from_pieces() {
  std::vector<std::int64_t> firsts(firsts_.size(), size_), totals(firsts_.size(), 0);
  for (const Piece &p : pieces_) {
    if (p.end <= p.first)
      continue;
    const auto s = static_cast<std::size_t>(p.segment);
    firsts[s] = std::min(firsts[s], p.first);
    totals[s] += p.end - p.first;
  }
  for (std::size_t s = 0; s < firsts.size(); ++s) {
    if (totals[s] == 0)
      continue;
    firsts_[s] = firsts[s];
    totals_[s] = totals[s];
  }
  // Each segment one stretch, after the one before it.
  std::int64_t at = 0;
  for (std::size_t s = 0; s < firsts_.size(); ++s) {
    if (totals_[s] == 0)
      continue;
    if (firsts_[s] != at)
      return false;
    at += totals_[s];
  }
  return true;
}

std::int64_t Plan::segment_total(std::int32_t segment) const {
  return size_ < 0 ? 0 : totals_[segment];
}

std::int64_t Plan::segment_received(std::int32_t segment) const {
  std::int64_t bytes = 0;
  for (const auto &piece : pieces_)
    if (piece.segment == segment)
      bytes += piece.next - piece.first;
  return bytes;
}

bool Plan::segment_done(std::int32_t segment) const {
  if (size_ < 0)
    return false;
  return std::all_of(pieces_.begin(), pieces_.end(),
                     [segment](const Piece &p) { return p.segment != segment || p.done(); });
}

std::int32_t Plan::segment_of(std::int64_t pos) const {
  // Segments are in file order; empty ones share a first position with the next non-empty one.
  std::int32_t found = 0;
  for (std::int32_t i = 0; i < segment_count(); ++i)
    if (totals_[i] > 0 && firsts_[i] <= pos)
      found = i;
  return found;
}

bool Plan::complete() const {
  return size_ >= 0 &&
         std::all_of(pieces_.begin(), pieces_.end(), [](const Piece &p) { return p.done(); });
}

std::int64_t Plan::received() const {
  std::int64_t bytes = 0;
  for (const auto &piece : pieces_)
    bytes += piece.next - piece.first;
  return bytes;
}

std::size_t Plan::split(std::size_t index, std::int64_t at) {
  Piece far = pieces_[index];
  far.first = far.next = at;
  pieces_[index].end = at;
  pieces_[index].ask_last = at - 1;
  pieces_.push_back(far);
  return pieces_.size() - 1;
}

std::vector<std::size_t> Plan::reopen(std::int64_t from, std::int64_t to) {
  auto cut = [&](std::size_t i, std::int64_t at) {
    Piece far = pieces_[i];
    far.first = at;
    far.next = std::max(far.next, at);
    Piece &near = pieces_[i];
    near.end = at;
    near.next = std::min(near.next, at);
    near.ask_last = at - 1;
    pieces_.push_back(far);
  };
  std::vector<std::size_t> inside;
  // Pieces appended by a cut are looked at too: one may need its second cut.
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (pieces_[i].end <= from || pieces_[i].first >= to)
      continue;
    if (pieces_[i].first < from) {
      cut(i, from);
      continue;
    }
    if (pieces_[i].end > to)
      cut(i, to);
    pieces_[i].next = pieces_[i].first;
    inside.push_back(i);
  }
  return inside;
}

std::optional<std::int64_t> Plan::split_point(std::size_t index, double holder_speed,
                                              double taker_speed, std::int64_t min_piece,
                                              std::int64_t holder_least) const {
  const Piece &piece = pieces_[index];
  if (piece.end == open_end)
    return std::nullopt;
  if (holder_least < 0)
    holder_least = min_piece;
  const std::int64_t left = piece.remaining();
  if (left <= min_piece + holder_least)
    return std::nullopt;
  // Both finish together when the holder keeps left * hs / (hs + ts). Unknown speeds count as
  // equal, which is the plain half.
  const double hs = holder_speed > 0 ? holder_speed : 1.0;
  const double ts = taker_speed > 0 ? taker_speed : hs;
  std::int64_t keep =
      static_cast<std::int64_t>(std::llround(static_cast<double>(left) * hs / (hs + ts)));
  keep = std::clamp(keep, holder_least, left - min_piece);
  return piece.next + keep;
}

double median_speed(const std::vector<Holder> &holders) {
  std::vector<double> known;
  for (const Holder &h : holders)
    if (h.speed > 0)
      known.push_back(h.speed);
  if (known.empty())
    return 0;
  std::sort(known.begin(), known.end());
  const std::size_t mid = known.size() / 2;
  return known.size() % 2 ? known[mid] : (known[mid - 1] + known[mid]) / 2;
}

std::int64_t measured_least_piece(double taker_speed, double request_seconds) {
  if (taker_speed <= 0)
    return most_least_piece;
  const double bytes = 2 * request_seconds * taker_speed;
  return bytes >= static_cast<double>(most_least_piece)
             ? most_least_piece
             : std::max(least_kept, static_cast<std::int64_t>(bytes));
}

std::optional<Takeover> choose_takeover(const Plan &plan, const std::vector<Holder> &holders,
                                        double taker_speed, std::int64_t min_piece,
                                        double request_seconds) {
  const double typical = median_speed(holders);
  const double taker = taker_speed > 0 ? taker_speed : typical;
  if (min_piece <= 0)
    min_piece = measured_least_piece(taker, request_seconds);
  std::optional<Takeover> best;
  double best_seconds = -1;
  for (const Holder &h : holders) {
    const Piece &piece = plan.pieces()[h.piece];
    const double speed = h.speed > 0 ? h.speed : typical;
    // A running transfer's own part is no new request: it keeps what it fetches while the
    // taker's request starts (the bytes on their way to it), not a whole least piece.
    std::int64_t keeps = min_piece;
    if (h.running && speed > 0)
      keeps = std::clamp(static_cast<std::int64_t>(speed * request_seconds),
                         std::min(least_kept, min_piece), min_piece);
    const auto at = plan.split_point(h.piece, speed, taker, min_piece, keeps);
    if (!at)
      continue;
    // With no speed known at all, the largest remainder finishes last.
    const double seconds = static_cast<double>(piece.remaining()) / (speed > 0 ? speed : 1.0);
    if (seconds > best_seconds) {
      best_seconds = seconds;
      best = Takeover{h.piece, *at};
    }
  }
  // A piece about to end is not worth a new request: the cut throws away what is already on its
  // way over the old connection, and the new one starts slowly.
  if (best && typical > 0 && best_seconds < request_seconds)
    return std::nullopt;
  return best;
}

namespace {

// What a new TCP connection brings in its first round trip: ten segments (RFC 6928).
constexpr double initial_window = 10 * 1460.0;
// A rate taken over less than this shows one send of a server that paces them, not its rate.
constexpr double least_rated_seconds = 0.01;
// The least gain a split is made for: below it, the bytes a cut throws away and the rounds of
// the loop matter more. Where only the window is known the path may be a fast one, which new
// connections gain little on; where a rate holds the connection back, it may be the path's
// rather than the server's, which new connections do not raise.
constexpr double least_window_gain = 0.005;
constexpr double least_rate_gain = 0.05;

// The time a connection opening its window takes for `bytes`: `per_round` in the next round
// trip and twice as much in each after.
double doubling_seconds(double bytes, double per_round, double round_trip) {
  return round_trip * std::log2(1.0 + bytes / per_round);
}

}  // namespace

std::int64_t split_count(const FirstWatch &watch, std::int64_t most) {
  const std::int64_t count = std::min(most, watch.size / least_share);
  if (count < 2)
    return 1;
  const double round_trip = std::max(watch.round_trip, 1e-4);
  const auto left = static_cast<double>(watch.left);
  // What each new connection fetches; the running one has less left of its range.
  const double share = static_cast<double>(watch.size) / static_cast<double>(count);
  const auto got = static_cast<double>(watch.got);
  // What the connection would have brought by now had only its window held it, from one
  // initial window in the round trip of the first byte on, each round trip's window counted
  // half a round trip after it began to come.
  const double rounds = std::clamp((watch.watched - round_trip / 2) / round_trip + 1, 0.0, 60.0);
  const double opening_brings = initial_window * (std::exp2(rounds) - 1);
  const bool rated = watch.watched >= std::max(round_trip, least_rated_seconds);
  if (!rated || 2 * got >= opening_brings) {
    // Still opening its window: the rest takes the round trips its doubling needs, and so does
    // each share on a new connection, from the initial window, after the wait for its first
    // byte. At the first byte this is the best the path can do: with N connections the rest
    // needs about log2 N round trips fewer. A connection that was open already may have a
    // wide window: its bytes must show it first.
    if (!rated && !watch.fresh)
      return 1;
    const double one = doubling_seconds(left, std::max(got, initial_window), round_trip);
    const double many = watch.opening + doubling_seconds(share, initial_window, round_trip);
    return one - many > std::max(round_trip / 2, least_window_gain) ? count : 1;
  }
  // Far less than its window allows: a rate holds it back (a server's limit per connection, a
  // lossy path), and each new connection is taken to get as much.
  const double rate = std::max(got, 1.0) / watch.watched;
  const double one = left / rate;
  const double many = watch.opening + share / rate;
  return one - many > least_rate_gain ? count : 1;
}

}  // namespace qn
