// The plan of a download: segments (what the progress display and the part files count) made of
// pieces (what one connection fetches). A piece is [first, end) with next, the first byte not yet
// on disk; a free connection can take over the far part of a piece's remainder by splitting it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace qn {

// A segment's byte range as first asked for: both ends inclusive. The last segment's range ends
// one position past the file's last byte, and servers end it at that byte.
struct ByteRange {
  std::int64_t first;
  std::int64_t last;
};

// Segment 0 holds positions 0 to q, each middle segment the next q, the last one the rest up to
// position L = size. Files with fewer bytes than segments leave some ranges empty (last below
// first); range_bytes gives those 0.
void compute_ranges(std::int64_t size, std::int32_t count, ByteRange *out);
std::int64_t range_bytes(ByteRange range, std::int64_t size);  // bytes of the file it covers

// End of the one piece of a download whose size is unknown.
constexpr std::int64_t open_end = std::numeric_limits<std::int64_t>::max();

struct Piece {
  std::int32_t segment = 0;
  std::int64_t first = 0;
  std::int64_t next = 0;
  std::int64_t end = 0;
  // The last position a request for this piece names. Above end - 1 only for the piece that
  // holds the end of the file, which keeps the classic plan's "first-size" range.
  std::int64_t ask_last = 0;

  bool done() const { return next >= end; }
  // A transfer of it has its bytes up to pos on disk (perhaps beyond an end moved under it).
  void reached(std::int64_t pos) { next = std::max(next, std::min(pos, end)); }
  std::int64_t remaining() const { return end - next; }
};

class Plan {
 public:
  // One piece per segment, the ranges of compute_ranges.
  void make_classic(std::int64_t size, std::int32_t segments);
  // One open piece in segment 0; the other segments stay empty.
  void make_unknown_size(std::int32_t segments);
  // The size became known at the clean end of a body of unknown length.
  void set_size(std::int64_t size);
  // A plan of one segment and one piece, that piece's bytes before the end of the first of
  // `segments` equal ranges: becomes the plan of that many, segment i holding positions
  // size * i / segments up to the next one's, the first piece keeping what it has (the new
  // pieces follow it in pieces()). Unlike compute_ranges, segment 0 holds no byte more than the
  // others: a server that paces each connection by sends of a fixed size would make the first
  // connection wait a whole send for it.
  void spread(std::int32_t segments);
  // The segments' ranges as the pieces give them (those without bytes keep theirs); false when
  // they do not follow each other in the file in the order of their numbers.
  bool segments_from_pieces();

  std::int64_t size() const { return size_; }
  std::int32_t segment_count() const { return static_cast<std::int32_t>(firsts_.size()); }
  std::int64_t segment_first(std::int32_t segment) const { return firsts_[segment]; }
  // Bytes of the segment; 0 while the size is unknown (segment 0 then holds everything).
  std::int64_t segment_total(std::int32_t segment) const;
  std::int64_t segment_received(std::int32_t segment) const;
  bool segment_done(std::int32_t segment) const;
  // The segment whose range holds pos (size known).
  std::int32_t segment_of(std::int64_t pos) const;
  const std::vector<std::int64_t> &firsts() const { return firsts_; }

  std::vector<Piece> &pieces() { return pieces_; }
  const std::vector<Piece> &pieces() const { return pieces_; }
  bool complete() const;
  std::int64_t received() const;

  // Splits pieces()[index] at `at` (next < at < end): the piece ends at `at` and a new piece of
  // the same segment covers [at, old end); returns the new piece's index. References into
  // pieces() do not survive the call.
  std::size_t split(std::size_t index, std::int64_t at);
  // Makes [from, to) missing again (its bytes failed a check): pieces are cut at from and to
  // (the new ones appended, keeping what they had on disk) and every piece inside starts over.
  // Returns the pieces inside.
  std::vector<std::size_t> reopen(std::int64_t from, std::int64_t to);

  // Where a free connection of speed `taker_speed` should take over pieces()[index], fetched at
  // `holder_speed`, so that both finish together: the taker gets at least min_piece, the holder
  // keeps at least holder_least (-1: min_piece too); nullopt when there is not that much left.
  std::optional<std::int64_t> split_point(std::size_t index, double holder_speed,
                                          double taker_speed, std::int64_t min_piece,
                                          std::int64_t holder_least = -1) const;

 private:
  void clear_segments();
  // Segment segment_count() as one piece of [first, end), asked up to ask_last.
  void add_segment(std::int64_t first, std::int64_t end, std::int64_t ask_last);

  std::int64_t size_ = -1;
  std::vector<std::int64_t> firsts_;
  std::vector<std::int64_t> totals_;
  std::vector<Piece> pieces_;
};

// A piece that a transfer is fetching, as a free connection sees it.
struct Holder {
  std::size_t piece = 0;
  double speed = 0;  // recent bytes per second; 0: not known yet
  // false: a piece cut off for a connection that has not started on it yet, whose own part
  // is a new request too.
  bool running = true;
};

// What a new request costs before its bytes flow, when nothing has been measured: a round trip
// and a slow start on a path far away.
constexpr double default_request_seconds = 0.5;
// The least a running transfer keeps of its piece when a cut goes near its position.
constexpr std::int64_t least_kept = 64 << 10;
// The least piece a cut hands a free connection when none is set: what it fetches in twice what
// its request costs, so that the request pays for itself, from least_kept (a slow connection,
// whose last megabyte would take it seconds) to most_least_piece (a fast one, where the bytes a
// cut throws away and the rounds of the loop cost more than a larger piece). An unknown speed
// gets the most.
constexpr std::int64_t most_least_piece = 1 << 20;
std::int64_t measured_least_piece(double taker_speed, double request_seconds);

struct Takeover {
  std::size_t piece = 0;  // the piece to split
  std::int64_t at = 0;    // the free connection fetches [at, end)
};

// What a free connection of speed taker_speed (0: not known) takes over: the far part of the
// piece that would finish last at its holder's speed, cut so that both end together. Speeds not
// known yet count as the median of those known. The taker gets at least min_piece (0: its
// measured_least_piece); a running holder keeps what it fetches in request_seconds (at least
// least_kept, at most min_piece), a piece not started yet min_piece. nullopt when no piece has
// that much left, or when the one that ends last ends within request_seconds, what a new
// request costs.
std::optional<Takeover> choose_takeover(const Plan &plan, const std::vector<Holder> &holders,
                                        double taker_speed, std::int64_t min_piece,
                                        double request_seconds = default_request_seconds);

// The median of the known (positive) speeds; 0 when none is known.
double median_speed(const std::vector<Holder> &holders);

// The least piece a new connection is opened for. A new connection brings its first window (ten
// packets, some 14 KiB) in the round trip after its request and twice that in each next one, so
// a smaller piece takes it as many round trips as the running connection, whose window is open
// already, takes for the same bytes.
constexpr std::int64_t least_share = 64 << 10;

// What the answer to a download's first request has shown of its connection so far.
struct FirstWatch {
  double round_trip = 0;  // seconds from its request to the first byte of the answer
  double opening = 0;     // seconds a request on a new connection waits for its first byte
  double watched = 0;     // seconds since the first byte of the body
  std::int64_t got = 0;   // bytes of the body since then
  std::int64_t left = 0;  // bytes still to come
  std::int64_t size = 0;  // bytes of the file
  // Its connection was opened for this request: its window starts as a new one's does.
  bool fresh = false;
};

// Into how many equal ranges the file is cut from now on, one for each connection: at most
// `most`, each at least least_share, when that ends the file sooner than the running connection
// alone would by more than the split is likely to cost; 1 while it does not, or has not shown
// it yet.
std::int64_t split_count(const FirstWatch &watch, std::int64_t most);

}  // namespace qn
