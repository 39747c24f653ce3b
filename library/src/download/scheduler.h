// Which piece of a download goes to which free connection: pieces waiting for a first start or
// for their retry, free connections taking over from busy ones (a silent transfer's remainder,
// else the far part of the piece that would end last), and a connection handed back to the
// host when another download waits for one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/plan.h"
#include "http/transfer.h"
#include "internal.h"
#include "session/pool.h"

namespace qn {

// Where a download's bytes come from: one URL and its host's state in the session.
struct Source {
  std::string url;
  std::string host_key;
  Host *host = nullptr;
};

using Transfers = std::vector<std::unique_ptr<Transfer>>;

class Scheduler {
 public:
  // What happens to one piece between attempts.
  struct Slot {
    enum State { Idle, Running, Waiting, Done, Failed } state = Idle;
    int attempts = 0;  // attempts started
    // Silences handed over on the way to this piece: a server that drips a byte now and then
    // would otherwise be handed from connection to connection for ever, no attempt failing.
    int handovers = 0;
    Clock_time wake{};
    // The source that last failed this piece: its next attempt goes to another where one can.
    std::size_t avoid = SIZE_MAX;
    // The one source it may come from (a piece fetched again so that its failure has one
    // source to tell); SIZE_MAX: any.
    std::size_t only = SIZE_MAX;
  };

  // One slot per piece of the plan, those done already Done. cap: the most connections this
  // download uses at once; ranged: pieces may be split and taken over.
  void reset(const Plan &plan, std::size_t cap, bool ranged);
  std::vector<Slot> &slots() { return slots_; }
  Slot &slot(std::size_t piece) { return slots_[piece]; }
  const Slot &slot(std::size_t piece) const { return slots_[piece]; }
  std::size_t cap() const { return cap_; }
  void set_cap(std::size_t cap) { cap_ = std::max<std::size_t>(cap, 1); }

  // A piece was added to the plan by a split: it waits for a connection.
  void added_piece() { slots_.push_back(Slot{}); }
  // Speed of a transfer that ended complete: its connection waits in the pool for the next
  // transfer, which starts with that speed expected.
  void pooled(double speed) { pooled_speeds_.push_back(speed); }

  // What the choice of a new piece goes by.
  struct Limits {
    std::int64_t min_split = 0;  // the least either side of a cut keeps; 0: measured
    int tries = 0;               // handovers of one piece at most (0: no limit)
    bool failed = false;         // a segment failed for good: no piece is split off any more
    double taker_speed = 0;      // what a free connection is expected to fetch; 0: as pooled
    // Several sources, one perhaps many times slower than another: speeds are taken early
    // (Transfer::sample), and with whole_rests a piece too small to cut moves whole to a free
    // connection far faster.
    bool early_speeds = false;
    bool whole_rests = false;
    std::int64_t align = 0;  // cuts fall on multiples of this (pieces checked apart); 0: any
    // What a new request costs before its bytes flow, as measured (choose_takeover).
    double request_seconds = default_request_seconds;
  };
  // Whether a piece may start on the connections offered now; null: any.
  using Accepts = std::function<bool(std::size_t piece)>;

  // Starts pieces on at most `allowance` new connections (and within the cap): those ready,
  // then pieces cut from busy ones for connections still free. launch makes and starts the
  // transfer of a piece (false: libcurl could not). Returns the connections started, or -1
  // when a launch failed. starved: a piece was ready and the allowance ran out.
  int start(Plan &plan, Transfers &running, Clock_time now, std::size_t allowance,
            const Limits &limits, const std::function<Transfer *(std::size_t)> &launch,
            const std::function<void(const std::string &)> &message, bool &starved,
            const Accepts &accepts = nullptr);

  // Hands one connection back: the running piece with the most left ends where it is and its
  // remainder waits. False when no piece has enough left to be worth the cut.
  // Only transfers that `of` holds true for are cut (null: any).
  bool yield(Plan &plan, Transfers &running, std::int64_t min_split,
             const std::function<bool(const Transfer &)> &of = nullptr);

  // The hand-over of a running piece: t ends where it is (its bytes so far are the piece's) and
  // the rest of the piece, if any, waits as a piece of its own, with one more hand-over when
  // `counted`. The new piece's index; none when nothing is left or t had just ended by itself.
  std::optional<std::size_t> hand_over(Plan &plan, Transfer &t, bool counted);

  // Any piece that is neither done nor failed and not running: it waits for a connection or a
  // time.
  bool pending() const;
  // The earliest retry time of a waiting piece.
  std::optional<Clock_time> next_wake() const;

 private:
  int start_ready(Transfers &running, Clock_time now, std::size_t &allowance,
                  const std::function<Transfer *(std::size_t)> &launch, bool &starved,
                  const Accepts &accepts);
  bool take_over(Plan &plan, Transfers &running, Clock_time now, std::size_t allowance,
                 const Limits &limits, const std::function<void(const std::string &)> &message);
  std::size_t free_connections(const Transfers &running) const;
  // A free connection of taker_speed takes the whole rest of the transfer it would finish
  // soonest before; false when none is worth it.
  bool hand_over_rest(Plan &plan, Transfers &running, const Limits &limits, double taker_speed);

  std::vector<Slot> slots_;
  std::size_t cap_ = 1;
  bool ranged_ = false;
  std::vector<double> pooled_speeds_;
};

}  // namespace qn
