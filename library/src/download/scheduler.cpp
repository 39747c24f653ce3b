#include "download/scheduler.h"

#include <algorithm>

namespace qn {

namespace {

// Speeds are measured over windows of about this length.
constexpr std::chrono::milliseconds speed_window{1000};
// A transfer silent this long while a connection is free hands its remainder over: well under
// the stall limit, after which the attempt would count as failed and wait for its back-off.
constexpr std::chrono::milliseconds handover_silence{2000};

std::chrono::milliseconds since(Clock_time from, Clock_time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

}  // namespace

void Scheduler::reset(const Plan &plan, std::size_t cap, bool ranged) {
  slots_.assign(plan.pieces().size(), Slot{});
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (plan.pieces()[i].done())
      slots_[i].state = Slot::Done;
  cap_ = std::max<std::size_t>(cap, 1);
  ranged_ = ranged;
  pooled_speeds_.clear();
}

int Scheduler::start(Plan &plan, Transfers &running, Clock_time now, std::size_t allowance,
                     const Limits &limits, const std::function<Transfer *(std::size_t)> &launch,
                     const std::function<void(const std::string &)> &message, bool &starved,
                     const Accepts &accepts) {
  const std::size_t before = running.size();
  if (start_ready(running, now, allowance, launch, starved, accepts) < 0)
    return -1;
  if (take_over(plan, running, now, allowance, limits, message) &&
      start_ready(running, now, allowance, launch, starved, accepts) < 0)
    return -1;
  return static_cast<int>(running.size() - before);
}

int Scheduler::start_ready(Transfers &running, Clock_time now, std::size_t &allowance,
                           const std::function<Transfer *(std::size_t)> &launch, bool &starved,
                           const Accepts &accepts) {
  for (std::size_t i = 0; i < slots_.size() && running.size() < cap_; ++i) {
    Slot &slot = slots_[i];
    if (!(slot.state == Slot::Idle || (slot.state == Slot::Waiting && now >= slot.wake)))
      continue;
    if (accepts && !accepts(i))
      continue;
    if (allowance == 0) {
      starved = true;
      break;
    }
    Transfer *transfer = launch(i);
    if (!transfer)
      return -1;
    --allowance;
    ++slot.attempts;
    slot.state = Slot::Running;
    if (!pooled_speeds_.empty()) {
      transfer->expect_speed(pooled_speeds_.back());
      pooled_speeds_.pop_back();
    }
  }
  return 0;
}

// Connections within the cap that neither run a transfer nor are kept for a piece waiting to
// start.
std::size_t Scheduler::free_connections(const Transfers &running) const {
  std::size_t busy = running.size();
  for (const Slot &s : slots_)
    if (s.state == Slot::Idle || s.state == Slot::Waiting)
      ++busy;
  return busy < cap_ ? cap_ - busy : 0;
}

// Free connections take over from running transfers: a silent one's whole remainder, else the
// far part of the piece that would finish last. The new pieces get idle slots; true when any did.
bool Scheduler::take_over(Plan &plan, Transfers &running, Clock_time now, std::size_t allowance,
                          const Limits &limits,
                          const std::function<void(const std::string &)> &message) {
  for (auto &t : running)
    t->sample(now, speed_window, limits.early_speeds);
  // Once a segment has failed for good, the download fails: new pieces would only cost requests.
  if (!ranged_ || plan.size() < 0 || limits.failed)
    return false;
  std::size_t free = std::min(free_connections(running), allowance);
  if (free == 0)
    return false;
  bool took = false;
  const std::int64_t min_piece = std::max<std::int64_t>(limits.min_split, 0);

  // A transfer that delivered and then went silent hands over from its next byte. One that never
  // delivered is left to the stall limit: a server that answers nobody would otherwise be asked
  // again and again without an attempt ever counting.
  const auto silence_limit =
      std::min(handover_silence, std::chrono::milliseconds(stall_limits().stall_ms / 2));
  for (auto &t : running) {
    if (free == 0)
      break;
    if (t->verdict() != Verdict::Running || t->attempt_bytes() == 0 || t->rate_paused())
      continue;
    const auto silence = since(t->last_activity(), now);
    if (silence < silence_limit)
      continue;
    const Piece &piece = plan.pieces()[t->piece()];
    if (piece.done() || (limits.tries > 0 && slots_[t->piece()].handovers >= limits.tries))
      continue;
    const std::int32_t segment = piece.segment;
    const auto rest = hand_over(plan, *t, true);
    if (!rest)
      continue;
    message("Segment " + decimal(segment) + ": silent for " + seconds_text(silence) +
            "; another connection takes over its last " +
            size_text(plan.pieces()[*rest].remaining()));
    --free;
    took = true;
  }

  std::vector<Holder> holders;
  // Pieces cut off in this call, each waiting for one of the free connections: several free at
  // once share one remainder between them rather than each halving what the last one left.
  std::vector<Holder> cut_off;
  for (std::size_t k = 0; k < free; ++k) {
    double taker = k < pooled_speeds_.size() ? pooled_speeds_[pooled_speeds_.size() - 1 - k] : 0;
    if (limits.taker_speed > 0)
      taker = limits.taker_speed;
    holders.clear();
    for (const auto &t : running)
      if (t->verdict() == Verdict::Running)
        holders.push_back({t->piece(), t->speed()});
    holders.insert(holders.end(), cut_off.begin(), cut_off.end());
    auto choice = choose_takeover(plan, holders, taker, min_piece, limits.request_seconds);
    if (!choice) {
      // Too little left to cut, yet far slower where it is than on a free connection of a
      // faster source: the whole rest moves over, so that a slow source does not decide the
      // end. Only with several sources, where one may be many times slower than another.
      if (limits.whole_rests && taker > 0 && hand_over_rest(plan, running, limits, taker)) {
        took = true;
        continue;
      }
      break;
    }
    if (limits.align > 0) {
      // The nearest edge of a checked piece inside the remainder, so that a piece that fails is
      // one source's.
      const Piece &p = plan.pieces()[choice->piece];
      const std::int64_t below = choice->at / limits.align * limits.align;
      const std::int64_t above = below + limits.align;
      const bool below_fits = below > p.next, above_fits = above < p.end;
      if (!below_fits && !above_fits)
        break;
      choice->at =
          below_fits && (!above_fits || choice->at - below <= above - choice->at) ? below : above;
    }
    // A holder on a worker may have gone on since the plan heard of it: the cut is its to agree.
    for (const auto &t : running)
      if (t->piece() == choice->piece && t->kind() == Transfer::Kind::Ranged &&
          t->verdict() == Verdict::Running) {
        const auto at = t->cut(choice->at, limits.align);
        choice->at = at ? *at : 0;
        break;
      }
    if (choice->at == 0)
      break;
    const std::size_t far = plan.split(choice->piece, choice->at);
    added_piece();
    cut_off.push_back({far, taker, false});
    took = true;
  }
  return took;
}

bool Scheduler::hand_over_rest(Plan &plan, Transfers &running, const Limits &limits,
                               double taker_speed) {
  const double restart_seconds = limits.request_seconds;
  Transfer *slowest = nullptr;
  double most_saved = 0;
  for (auto &t : running) {
    if (t->verdict() != Verdict::Running || t->finished() || t->kind() != Transfer::Kind::Ranged ||
        t->speed() <= 0 || taker_speed < 2 * t->speed())
      continue;
    const Piece &piece = plan.pieces()[t->piece()];
    if (piece.done() || (limits.tries > 0 && slots_[t->piece()].handovers >= limits.tries))
      continue;
    const auto left = static_cast<double>(piece.remaining());
    const double saved = left / t->speed() - (left / taker_speed + restart_seconds);
    if (saved > most_saved) {
      most_saved = saved;
      slowest = t.get();
    }
  }
  if (!slowest)
    return false;
  hand_over(plan, *slowest, true);
  return true;
}

bool Scheduler::yield(Plan &plan, Transfers &running, std::int64_t min_split,
                      const std::function<bool(const Transfer &)> &of) {
  if (!ranged_)
    return false;
  Transfer *longest = nullptr;
  // Handing a connection back to another download costs this one a request: the cut is made
  // only where a large piece is left, whatever a takeover would take.
  std::int64_t most = 2 * (min_split > 0 ? min_split : most_least_piece);
  for (auto &t : running) {
    if (t->verdict() != Verdict::Running || t->finished() || t->kind() != Transfer::Kind::Ranged)
      continue;
    if (of && !of(*t))
      continue;
    const Piece &piece = plan.pieces()[t->piece()];
    if (piece.remaining() > most) {
      most = piece.remaining();
      longest = t.get();
    }
  }
  if (!longest)
    return false;
  hand_over(plan, *longest, false);
  return true;
}

std::optional<std::size_t> Scheduler::hand_over(Plan &plan, Transfer &t, bool counted) {
  const std::size_t index = t.piece();
  // Ended first: on a worker it may have gone on since the plan last heard of it.
  const bool cut = t.end_cleanly();
  Piece &piece = plan.pieces()[index];
  piece.reached(t.position());
  if (!cut || piece.done())
    return std::nullopt;
  const int handovers = slots_[index].handovers;
  const std::size_t rest = plan.split(index, piece.next);
  added_piece();
  if (counted)
    slots_.back().handovers = handovers + 1;
  return rest;
}

bool Scheduler::pending() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const Slot &s) {
    return s.state == Slot::Waiting || s.state == Slot::Idle;
  });
}

std::optional<Clock_time> Scheduler::next_wake() const {
  std::optional<Clock_time> wake;
  for (const Slot &s : slots_)
    if (s.state == Slot::Waiting && (!wake || s.wake < *wake))
      wake = s.wake;
  return wake;
}

}  // namespace qn
