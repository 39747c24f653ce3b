// One download: the probe with its retries, the plan, the storage, and the multi loop that runs
// the transfers, retries what failed for a while, and stops everything on a failure for good.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "download_lock.h"
#include "internal.h"
#include "plan.h"
#include "probe.h"
#include "qnengine.h"
#include "qnlibcurl.h"
#include "rate.h"
#include "resume.h"
#include "resume_state.h"
#include "retry.h"
#include "storage.h"
#include "transfer.h"

namespace qn {

namespace {

struct MultiDeleter {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// The longest the loop waits without calling back: a caller that services its window from the
// events stays responsive, and stop() is seen within this.
constexpr std::chrono::milliseconds tick{100};
// Speeds are measured over windows of about this length.
constexpr std::chrono::milliseconds speed_window{1000};
// How often the resume state is saved while the transfers run: each save flushes the data, and
// a kill loses at most this much of the transfer.
constexpr std::chrono::milliseconds state_interval{2000};
// A transfer silent this long while a connection is free hands its remainder over: well under
// the stall limit, after which the attempt would count as failed and wait for its back-off.
constexpr std::chrono::milliseconds handover_silence{2000};
// How long after this download closed a connection a server may still count it.
constexpr std::chrono::milliseconds cut_grace{1000};
// How long a learned limit on connections holds before one more is tried.
constexpr std::chrono::milliseconds limit_retry{30000};

std::chrono::milliseconds until(Clock_time from, Clock_time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

}  // namespace

struct Download::Impl final : TransferHost {
  // What happens to one piece between attempts.
  struct Slot {
    enum State { Idle, Running, Waiting, Done, Failed } state = Idle;
    int attempts = 0;  // attempts started
    // Silences handed over on the way to this piece: a server that drips a byte now and then
    // would otherwise be handed from connection to connection for ever, no attempt failing.
    int handovers = 0;
    Clock_time wake{};
  };
  // What the progress reports last said of one segment.
  struct SegmentView {
    std::int64_t reported = -1;
    bool reported_done = false;
    Clock_time mark_time{}, old_time{};
    std::int64_t mark_bytes = 0, old_bytes = 0;
    double speed = 0;
  };

  Impl(Options o, Events &e) : options_(std::move(o)), events_(e) {
    std::random_device seed;
    rng_.seed(seed());
  }

  // TransferHost
  Plan &plan() override { return plan_; }
  Storage &storage() override { return *storage_; }
  const RemoteFile &remote() const override { return remote_; }
  const Options &options() const override { return options_; }
  void wrote(std::int32_t, std::int32_t) override {}
  bool rate_allows() override { return !rate_.limited() || rate_.allows(clock().now()); }
  void rate_took(std::int64_t bytes) override { rate_.take(bytes); }

  Outcome run();
  bool probe();
  bool open_storage();
  Outcome transfer_loop();
  bool start_ready(Clock_time now);
  bool start_idle(Clock_time now);
  bool take_over(Clock_time now);
  std::size_t free_connections() const;
  void widen_after_limit(Clock_time now);
  void handle_finished(Transfer &transfer, Clock_time now);
  void retry_later(Transfer &transfer, Slot &slot, Clock_time now);
  bool fall_back_to_one_connection(const std::string &why, bool decode);
  void stop_transfers();
  void report_progress(bool force);
  // Lets transfers held back by the rate limit go on once it allows; how long until it does.
  std::chrono::milliseconds release_paused(Clock_time now);
  bool pump(int &running);
  Outcome finish_transfers();
  // The resume state: what an earlier run left, and this run's.
  void prepare_resume();
  bool keeps_state() const { return !options_.state_path.empty() && !whole_; }
  bool save_state();
  void keep_state(Clock_time now);

  void message(const std::string &text) { events_.on_message(text); }
  void error(const std::string &text, std::int32_t code, std::int32_t segment) {
    events_.on_error(text, code, segment);
  }
  double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  std::int32_t segment_of_piece(std::size_t piece) const { return plan_.pieces()[piece].segment; }
  std::size_t running_count() const { return running_.size(); }

  Options options_;
  Events &events_;
  DownloadLock lock_;  // held from the start of run() until its files are let go
  std::atomic<bool> stop_{false};
  bool ran_ = false;
  RemoteFile remote_;
  Plan plan_;
  std::unique_ptr<Storage> storage_;
  // Declared before the transfers, so that they leave the multi handle before it goes.
  MultiHandle multi_;
  std::vector<std::unique_ptr<Transfer>> running_;
  std::vector<Slot> slots_;
  std::vector<SegmentView> views_;
  std::size_t max_active_ = 1;
  // Recent speeds of transfers that ended complete: their connections wait in libcurl's pool for
  // the next transfers, which take them over with their speed.
  std::vector<double> pooled_speeds_;
  // When a transfer was last ended at a moved end: libcurl closes such a connection.
  std::optional<Clock_time> last_cut_;  // none before the first cut
  std::size_t round_accepted_ = 0;      // see transfer_loop
  // The last refusal that set or confirmed max_active_, and the lowest limit told to the user.
  std::optional<Clock_time> limited_at_;
  std::size_t announced_limit_ = SIZE_MAX;
  bool whole_ = false;          // one connection, no ranges
  bool decode_ = false;         // ... and the body decoded
  bool fell_back_ = false;      // start over on one connection
  bool want_decode_ = false;    // ... with the body decoded
  bool probe_encoded_ = false;  // the probe's answer came with a Content-Encoding
  bool failed_ = false;         // a segment ended with an error; the others went on
  bool permanent_ = false;      // a failure for good: everything stopped
  Clock_time started_{};
  std::minstd_rand rng_;
  bool reused_ = false;        // the files are an earlier run's, continued
  std::int64_t resumed_ = 0;   // ... and held this many bytes of the file
  bool fresh_state_ = false;   // a state was written for files not made yet
  bool state_broken_ = false;  // a flush failed: no state may count bytes any more
  bool state_warned_ = false;
  Clock_time next_save_{};
  RateBudget rate_{0, Clock_time{}};
  std::size_t release_from_ = 0;  // see release_paused
  Outcome outcome_ = Outcome::NotStarted;
};

bool Download::Impl::pump(int &running) {
  CURLMcode code;
  do
    code = curl_multi_perform(multi_.get(), &running);
  while (code == CURLM_CALL_MULTI_PERFORM);
  return code == CURLM_OK;
}

Outcome Download::Impl::run() {
  if (ran_) {
    error("A download object runs once", QN_ERR_BAD_REQUEST, -1);
    return Outcome::NotStarted;
  }
  ran_ = true;
  // Before the probe: a second run of this download asks nothing and touches nothing.
  if (std::string text;
      const std::int32_t code = lock_.take(options_.state_path, options_.path, text)) {
    error(text, code, -1);
    return Outcome::NotStarted;
  }
  started_ = clock().now();
  multi_.reset(curl_multi_init());
  if (!multi_) {
    error("libcurl could not create its multi handle", QN_ERR_INIT, -1);
    return Outcome::NotStarted;
  }
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(MAX_SEGMENTS));
  // Multiplexing would carry every segment over one HTTP/2 connection; each gets its own instead.
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  message("1. Library Libcurl - interface multi initialized correctelly!");

  if (!probe())
    return stop_.load() ? Outcome::Stopped : Outcome::NotStarted;
  events_.on_probe(remote_);

  const std::int32_t n = options_.connections;
  if (remote_.size >= 0 && remote_.ranges) {
    plan_.make_classic(remote_.size, n);
  } else {
    whole_ = true;
    // A server that encoded its answer to the probe, which asked for the bytes as they are,
    // encodes the body too: ask for it decoded now rather than after one wasted request.
    decode_ = probe_encoded_;
    plan_.make_unknown_size(n);
    if (remote_.size >= 0)
      plan_.set_size(remote_.size);
  }
  prepare_resume();
  if (!open_storage()) {
    if (fresh_state_)
      remove_resume_state(options_.state_path);
    return Outcome::NotStarted;
  }
  save_state();
  next_save_ = clock().now() + state_interval;
  message("2. Easy handles parameters initialized Proprely!Begin download ...");
  message("3. Begin download ...");
  rate_ = RateBudget(options_.request.limit_rate, clock().now());
  if (whole_) {
    if (decode_)
      message("The server sends the file encoded: it comes over one connection, decoded");
    else if (!remote_.ranges && remote_.size >= 0) {
      // One connection asked for: a server without ranges changes nothing worth saying.
      if (n > 1)
        message("The server does not support byte ranges: the file comes over one connection");
    } else
      message("The server declared no length: the file comes over one connection, to its end");
  }
  return transfer_loop();
}

bool Download::Impl::probe() {
  Probe probe(options_);
  const RetryPolicy &policy = options_.retry;
  int attempts = 1;
  for (;;) {
    if (!probe.start(multi_.get(), clock().now())) {
      error("libcurl could not create a handle for the size probe of " + redact_url(options_.url),
            QN_ERR_INIT, -1);
      return false;
    }
    std::optional<Probe::Step> step;
    while (!step) {
      int running = 0;
      if (!pump(running)) {
        error("Error In Download Process", QN_ERR_DOWNLOAD_PROCESS, -1);
        return false;
      }
      CURLMsg *msg;
      int queued;
      while ((msg = curl_multi_info_read(multi_.get(), &queued)))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == probe.handle())
          step = probe.finish(msg->data.result);
      const Clock_time now = clock().now();
      const auto silence = until(probe.last_activity(), now);
      if (!step && silence.count() > stall_limits().stall_ms) {
        probe.fail_stalled(silence);
        step = Probe::Step::Retry;
      }
      if (stop_.load())
        return false;
      events_.on_idle();
      if (stop_.load())
        return false;
      if (!step)
        curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(tick.count()), nullptr);
    }
    switch (*step) {
      case Probe::Step::Done:
        remote_ = probe.result();
        probe_encoded_ = probe.encoded();
        return true;
      case Probe::Step::Next:
        continue;
      case Probe::Step::Failed:
        error(probe.text(), probe.code(), -1);
        return false;
      case Probe::Step::Retry:
        break;
    }
    if (policy.tries > 0 && attempts >= policy.tries) {
      if (probe.try_get_instead())
        continue;
      error(probe.text(), probe.code(), -1);
      return false;
    }
    ++attempts;
    const auto wait = retry_wait(policy, attempts, jitter(), probe.retry_after());
    message("Size probe: " + probe.reason() + "; retrying in " + seconds_text(wait) + " " +
            try_text(policy, attempts));
    const Clock_time wake = clock().now() + wait;
    for (;;) {
      if (stop_.load())
        return false;
      const Clock_time now = clock().now();
      if (now >= wake)
        break;
      const auto left = std::min(tick, until(now, wake) + std::chrono::milliseconds(1));
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(left.count()), nullptr);
      events_.on_idle();
    }
  }
}

bool Download::Impl::open_storage() {
  StorageResult opened;
  if (options_.storage == StorageKind::SingleFile)
    opened = open_single_file(options_.path, plan_.size(), reused_);
  else
    opened = open_part_files(options_.path, plan_.firsts(), reused_);
  if (!opened.storage) {
    error(opened.error_text, opened.code, -1);
    return false;
  }
  storage_ = std::move(opened.storage);
  slots_.assign(plan_.pieces().size(), Slot{});
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (plan_.pieces()[i].done())
      slots_[i].state = Slot::Done;
  views_.assign(static_cast<std::size_t>(plan_.segment_count()), SegmentView{});
  for (std::size_t i = 0; i < views_.size(); ++i) {
    SegmentView &view = views_[i];
    view.mark_time = view.old_time = clock().now();
    // Bytes an earlier run left are no part of this run's speed.
    view.mark_bytes = view.old_bytes = plan_.segment_received(static_cast<std::int32_t>(i));
  }
  max_active_ = whole_ ? 1 : static_cast<std::size_t>(options_.connections);
  return true;
}

bool Download::Impl::start_ready(Clock_time now) {
  if (!start_idle(now))
    return false;
  if (take_over(now))
    return start_idle(now);
  return true;
}

bool Download::Impl::start_idle(Clock_time now) {
  for (std::size_t i = 0; i < slots_.size() && running_count() < max_active_; ++i) {
    Slot &slot = slots_[i];
    if (slot.state == Slot::Idle || (slot.state == Slot::Waiting && now >= slot.wake)) {
      const Piece &piece = plan_.pieces()[i];
      auto transfer = std::make_unique<Transfer>(
          *this, whole_ ? Transfer::Kind::Whole : Transfer::Kind::Ranged, i, decode_, piece.next);
      if (!transfer->start(multi_.get(), now)) {
        error("libcurl could not start segment " + decimal(piece.segment), QN_ERR_INIT,
              piece.segment);
        return false;
      }
      ++slot.attempts;
      slot.state = Slot::Running;
      if (!pooled_speeds_.empty()) {
        transfer->expect_speed(pooled_speeds_.back());
        pooled_speeds_.pop_back();
      }
      running_.push_back(std::move(transfer));
    }
  }
  return true;
}

// A limit learned from refusals is tried one connection higher once the server has refused
// nothing for a while: a server that refused under a passing load takes more again, and one that
// does limit costs a refused request now and then, which is not held against a segment.
void Download::Impl::widen_after_limit(Clock_time now) {
  if (!limited_at_ || whole_ || max_active_ >= static_cast<std::size_t>(options_.connections))
    return;
  if (now - *limited_at_ < limit_retry)
    return;
  ++max_active_;
  limited_at_ = now;
}

// Connections that neither run a transfer nor are kept for a piece waiting to start.
std::size_t Download::Impl::free_connections() const {
  std::size_t busy = running_count();
  for (const Slot &s : slots_)
    if (s.state == Slot::Idle || s.state == Slot::Waiting)
      ++busy;
  return busy < max_active_ ? max_active_ - busy : 0;
}

// Free connections take over from running transfers: a silent one's whole remainder, else the
// far part of the piece that would finish last. The new pieces get idle slots; true when any did.
bool Download::Impl::take_over(Clock_time now) {
  for (auto &t : running_)
    t->sample(now, speed_window);
  // Once a segment has failed for good, the download fails: new pieces would only cost requests.
  if (whole_ || plan_.size() < 0 || failed_)
    return false;
  std::size_t free = free_connections();
  if (free == 0)
    return false;
  bool took = false;
  const std::int64_t min_piece = std::max<std::int64_t>(options_.min_split, 1);

  // A transfer that delivered and then went silent hands over from its next byte. One that never
  // delivered is left to the stall limit: a server that answers nobody would otherwise be asked
  // again and again without an attempt ever counting.
  const auto silence_limit =
      std::min(handover_silence, std::chrono::milliseconds(stall_limits().stall_ms / 2));
  for (auto &t : running_) {
    if (free == 0)
      break;
    if (t->verdict() != Verdict::Running || t->attempt_bytes() == 0 || t->rate_paused())
      continue;
    const auto silence = until(t->last_activity(), now);
    if (silence < silence_limit)
      continue;
    const Piece &piece = plan_.pieces()[t->piece()];
    const int handovers = slots_[t->piece()].handovers;
    if (piece.done() || (options_.retry.tries > 0 && handovers >= options_.retry.tries))
      continue;
    const std::int32_t segment = piece.segment;
    const std::int64_t left = piece.remaining();
    plan_.split(t->piece(), piece.next);
    Slot next;
    next.handovers = handovers + 1;
    slots_.push_back(next);
    t->end_cleanly();
    message("Segment " + decimal(segment) + ": silent for " + seconds_text(silence) +
            "; another connection takes over its last " + size_text(left));
    --free;
    took = true;
  }

  std::vector<Holder> holders;
  for (std::size_t k = 0; k < free; ++k) {
    holders.clear();
    for (const auto &t : running_)
      if (t->verdict() == Verdict::Running)
        holders.push_back({t->piece(), t->speed()});
    const double taker =
        k < pooled_speeds_.size() ? pooled_speeds_[pooled_speeds_.size() - 1 - k] : 0;
    const auto choice = choose_takeover(plan_, holders, taker, min_piece);
    if (!choice)
      break;
    plan_.split(choice->piece, choice->at);
    slots_.push_back(Slot{});
    took = true;
  }
  return took;
}

std::chrono::milliseconds Download::Impl::release_paused(Clock_time now) {
  if (!rate_.limited() || running_.empty())
    return tick;
  bool held = false;
  // Each round starts one transfer further on: the first one let go may spend the whole budget.
  const std::size_t first = release_from_++ % running_.size();
  for (std::size_t k = 0; k < running_.size(); ++k) {
    Transfer *t = running_[(first + k) % running_.size()].get();
    if (!t->rate_paused() || t->verdict() != Verdict::Running)
      continue;
    if (rate_.allows(now))
      t->resume_receiving(now);
    held = held || t->rate_paused();
  }
  return held ? std::max(rate_.wait(now), std::chrono::milliseconds(1)) : tick;
}

void Download::Impl::retry_later(Transfer &t, Slot &slot, Clock_time now) {
  const RetryPolicy &policy = options_.retry;
  const std::int32_t segment = segment_of_piece(t.piece());
  // A server that takes only so many connections from one client refuses the others: those go
  // on with fewer at a time, and a refusal of that kind is not held against the segment. The
  // connections taken in the round the refusal was seen are the measure; others refused in the
  // same round are not, and are as far beyond the limit as the first (hence <=).
  const std::size_t others = round_accepted_;
  // A connection cut at a moved end closes just before the next one opens, and the server may
  // not have seen it go yet: it still counts there.
  const bool after_close =
      last_cut_ && t.started() >= *last_cut_ && t.started() - *last_cut_ < cut_grace;
  const std::size_t seen = others + (after_close ? 1 : 0);
  if (t.limit_sign() && others > 0 && seen <= max_active_) {
    limited_at_ = now;
    if (seen < max_active_)
      max_active_ = seen;
    if (seen < announced_limit_) {
      announced_limit_ = seen;
      message("The server takes no more than " + decimal(static_cast<std::int64_t>(seen)) +
              " connections at a time: the other segments wait for one to free");
    }
    --slot.attempts;
    // Unless the server named a time, the segment waits for a connection, not for a clock:
    // it starts the moment one of those running ends. Just after a cut the refusal may be the
    // closed connection's, so that one waits its back-off instead of asking again at once.
    if (t.retry_after() <= 0 && !after_close) {
      slot.state = Slot::Idle;
      return;
    }
  } else if (t.limit_sign() && after_close) {
    --slot.attempts;
  } else if (policy.tries > 0 && slot.attempts >= policy.tries) {
    error(t.text(), t.code(), segment);
    slot.state = Slot::Failed;
    failed_ = true;
    return;
  }
  const int next_try = slot.attempts + 1;
  const auto wait = retry_wait(policy, next_try, jitter(), t.retry_after(), t.attempt_bytes() > 0);
  std::string text = "Segment " + decimal(segment) + ": " + t.reason();
  if (t.attempt_bytes() > 0)
    text += " after " + size_text(t.attempt_bytes());
  message(text + "; " + retry_text(policy, wait, next_try));
  slot.state = Slot::Waiting;
  slot.wake = now + wait;
}

void Download::Impl::handle_finished(Transfer &t, Clock_time now) {
  Slot &slot = slots_[t.piece()];
  const std::int32_t segment = segment_of_piece(t.piece());
  switch (t.verdict()) {
    case Verdict::Running:  // not finished: cannot happen after finish()
    case Verdict::Done:
      if (plan_.size() < 0)
        plan_.set_size(plan_.pieces()[t.piece()].next);
      slot.state = Slot::Done;
      if (!whole_)
        pooled_speeds_.push_back(t.speed());
      break;
    case Verdict::CleanEnd:
      slot.state = Slot::Done;
      last_cut_ = now;
      break;
    case Verdict::Transient:
      retry_later(t, slot, now);
      break;
    case Verdict::Permanent:
    case Verdict::FileChanged:
      slot.state = Slot::Failed;
      if (!permanent_)
        error(t.text(), t.code(), segment);
      permanent_ = true;
      break;
    case Verdict::RangesIgnored:
      slot.state = Slot::Failed;
      fell_back_ = true;
      break;
    case Verdict::Encoded:
      slot.state = Slot::Failed;
      fell_back_ = true;
      want_decode_ = true;
      break;
  }
}

void Download::Impl::stop_transfers() {
  for (auto &t : running_) {
    t->detach();
    Slot &slot = slots_[t->piece()];
    if (slot.state == Slot::Running)
      slot.state = Slot::Idle;
  }
  running_.clear();
}

// The server ignored the ranges or encoded the body: start over with one transfer of the whole
// body into part 0. Nothing of the ranged attempts reached the part files before their responses
// were checked, but the files are made anew all the same, so that no byte of them survives.
bool Download::Impl::fall_back_to_one_connection(const std::string &why, bool decode) {
  stop_transfers();
  if (keeps_state())
    remove_resume_state(options_.state_path);
  if (reused_) {
    storage_->remove_all();
    reused_ = false;
    message("Starting over: the server answered a continued range with the whole file");
  } else {
    storage_->remove_created();
  }
  storage_.reset();
  whole_ = true;
  decode_ = decode;
  plan_.make_unknown_size(options_.connections);
  if (remote_.size >= 0 && !decode)
    plan_.set_size(remote_.size);
  if (!open_storage())
    return false;
  message(why);
  return true;
}

void Download::Impl::report_progress(bool force) {
  const Clock_time now = clock().now();
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const std::int64_t size = plan_.size();
  // The all-segments figure of a report is the sum of every segment's latest reported figure,
  // so that a caller adding up the reports sees the same number.
  std::int64_t all = 0;
  for (const auto &view : views_)
    all += std::max<std::int64_t>(view.reported, 0);
  for (std::int32_t i = 0; i < plan_.segment_count(); ++i) {
    SegmentView &view = views_[static_cast<std::size_t>(i)];
    const std::int64_t received = plan_.segment_received(i);
    const bool done = plan_.segment_done(i);
    // The speed over the time since the older of two marks, which move on every window: recent,
    // yet never measured over less than one window (or since the start).
    if (now - view.mark_time >= speed_window) {
      view.old_time = view.mark_time;
      view.old_bytes = view.mark_bytes;
      view.mark_time = now;
      view.mark_bytes = received;
    }
    const double span = std::chrono::duration<double>(now - view.old_time).count();
    if (span > 0)
      view.speed = static_cast<double>(received - view.old_bytes) / span;
    if (!force && received == view.reported && done == view.reported_done)
      continue;
    all += received - std::max<std::int64_t>(view.reported, 0);
    view.reported = received;
    view.reported_done = done;
    SegmentProgress p;
    p.index = i;
    p.total = plan_.segment_total(i);
    p.received = received;
    p.speed = view.speed;
    p.seconds = seconds;
    p.done = done;
    events_.on_progress(size, all, p);
  }
}

Outcome Download::Impl::finish_transfers() {
  stop_transfers();
  report_progress(false);
  if (!plan_.complete() && keeps_state()) {
    if (plan_.received() == 0) {
      // Nothing to continue from: the files and the state go, as if the run had not begun.
      if (reused_)
        storage_->remove_all();
      else
        storage_->remove_created();
      remove_resume_state(options_.state_path);
    } else if (!save_state()) {
      permanent_ = true;
    }
  }
  const bool closed = storage_->close();
  if (!closed && !permanent_ && !failed_) {
    error(storage_->error_text(), QN_ERR_PART_WRITE, -1);
    return Outcome::Failed;
  }
  if (stop_.load() && !plan_.complete())
    return Outcome::Stopped;
  if (permanent_ || failed_ || !plan_.complete())
    return Outcome::Failed;
  if (keeps_state())
    remove_resume_state(options_.state_path);
  message("END. Download succesfully finished !");
  return Outcome::Completed;
}

Outcome Download::Impl::transfer_loop() {
  for (;;) {
    Clock_time now = clock().now();
    if (stop_.load() || permanent_)
      return finish_transfers();
    widen_after_limit(now);
    if (!start_ready(now)) {
      permanent_ = true;
      return finish_transfers();
    }
    const bool waiting = std::any_of(slots_.begin(), slots_.end(), [](const Slot &s) {
      return s.state == Slot::Waiting || s.state == Slot::Idle;
    });
    if (running_.empty() && !waiting)
      return finish_transfers();

    const auto rate_wait = release_paused(now);
    int still = 0;
    if (!pump(still)) {
      error("Error In Download Process", QN_ERR_DOWNLOAD_PROCESS, -1);
      permanent_ = true;
      return finish_transfers();
    }
    now = clock().now();
    CURLMsg *msg;
    int queued;
    while ((msg = curl_multi_info_read(multi_.get(), &queued))) {
      if (msg->msg != CURLMSG_DONE)
        continue;
      Transfer *t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t)
        t->finish(msg->data.result);
    }
    // Transfers that have a verdict (finished, or refused their data) or stayed silent too long.
    const long stall_ms = stall_limits().stall_ms;
    for (auto &t : running_) {
      if (t->verdict() != Verdict::Running || t->rate_paused())
        continue;
      const auto silence = until(t->last_activity(), now);
      if (silence.count() > stall_ms)
        t->fail_stalled(silence);
    }
    // The connections the server took in this round, whether they still run or have just
    // ended: a refusal seen only after those ended is measured against them all the same.
    round_accepted_ =
        static_cast<std::size_t>(std::count_if(running_.begin(), running_.end(), [](const auto &r) {
          return !(r->finished() && r->verdict() == Verdict::Transient && r->limit_sign());
        }));
    bool ended = false;
    for (std::size_t i = 0; i < running_.size();) {
      Transfer &t = *running_[i];
      // A verdict set inside a callback comes with libcurl's own end of the transfer; a transfer
      // is handled once libcurl has let go of it or the loop has ended it.
      if (t.verdict() == Verdict::Running || !t.finished()) {
        ++i;
        continue;
      }
      t.detach();
      handle_finished(t, now);
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
      ended = true;
    }
    if (fell_back_) {
      fell_back_ = false;
      const std::string why =
          want_decode_
              ? "The server sends the file encoded: it comes over one connection, decoded"
              : "The server does not support byte ranges: the file comes over one connection";
      if (!fall_back_to_one_connection(why, want_decode_))
        return Outcome::Failed;
    }
    report_progress(false);
    keep_state(now);
    events_.on_idle();
    // A transfer that ended frees its connection for a segment that waits, or ends the
    // download: either is for now, not after a wait for sockets (a whole tick at the very end).
    if (stop_.load() || permanent_ || ended)
      continue;

    // Wait for sockets, no longer than the tick, nor past the next retry.
    auto wait = std::min(tick, rate_wait);
    for (const Slot &s : slots_)
      if (s.state == Slot::Waiting)
        wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                       until(now, s.wake) + std::chrono::milliseconds(1)));
    if (curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) !=
        CURLM_OK) {
      error("Error In Download Process", QN_ERR_DOWNLOAD_PROCESS, -1);
      permanent_ = true;
      return finish_transfers();
    }
  }
}

void Download::Impl::prepare_resume() {
  const std::string &path = options_.state_path;
  if (path.empty())
    return;
  ResumeState old;
  std::string why;
  switch (load_resume_state(path, old, why)) {
    case LoadStatus::Missing:
      break;
    case LoadStatus::Invalid:
      message("The resume state file " + path + " is not used: " + why);
      break;
    case LoadStatus::Loaded: {
      const std::string other = other_download(old, options_);
      if (!other.empty()) {
        message("The resume state file " + path + " is not used: " + other);
        break;
      }
      if (!options_.resume) {
        remove_vouched_files(old, options_);
        message("Starting over, as asked: what the last run left is removed");
        break;
      }
      std::string change;
      if (whole_)
        change = remote_.size < 0 ? "the server no longer declares the file's length"
                                  : "the server no longer sends byte ranges";
      else if (const std::string c = remote_changed(old, remote_); !c.empty())
        change = "the file on the server changed since the last run (" + c + ")";
      if (change.empty())
        change = files_not_as_left(old, options_);
      Plan restored;
      if (change.empty() && !restore_plan(old, restored, why))
        change = "the resume state file " + path + " does not fit this download: " + why;
      if (change.empty()) {
        plan_ = std::move(restored);
        reused_ = true;
        resumed_ = plan_.received();
        message("Continuing: " + size_text(plan_.received()) + " of " + size_text(plan_.size()) +
                " already here");
        return;
      }
      remove_vouched_files(old, options_);
      message("Starting over: " + change);
      break;
    }
  }
  // The state comes before the files: a kill between the two would otherwise leave files that
  // no state vouches for, which every later run refuses. Names already taken are left to the
  // storage to refuse.
  if (keeps_state() && !data_files_exist(options_)) {
    std::string error;
    fresh_state_ = save_resume_state(path, state_of(options_, remote_, plan_), error);
  }
}

// Flush first: the state may only count bytes that are on disk. False when the flush failed.
bool Download::Impl::save_state() {
  if (!keeps_state() || state_broken_)
    return true;
  if (storage_ && !storage_->flush()) {
    // What the last good save counted is still on disk; nothing written since may be trusted.
    state_broken_ = true;
    error(storage_->error_text(), QN_ERR_PART_WRITE, -1);
    return false;
  }
  std::string text;
  if (!save_resume_state(options_.state_path, state_of(options_, remote_, plan_), text) &&
      !state_warned_) {
    state_warned_ = true;
    message(text + "; a later run may not be able to continue this one");
  }
  return true;
}

void Download::Impl::keep_state(Clock_time now) {
  if (!keeps_state() || now < next_save_)
    return;
  next_save_ = now + state_interval;
  if (!save_state())
    permanent_ = true;
}

Download::Download(Options options, Events &events)
    : impl_(std::make_unique<Impl>(std::move(options), events)) {}

Download::~Download() = default;

Outcome Download::run() {
  Outcome outcome = impl_->run();
  impl_->running_.clear();
  impl_->storage_.reset();
  impl_->lock_.release();
  impl_->outcome_ = outcome;
  impl_->events_.on_finished(outcome);
  return outcome;
}

Outcome Download::outcome() const {
  return impl_->outcome_;
}

void Download::stop() {
  impl_->stop_.store(true);
}

std::int64_t Download::resumed_bytes() const {
  return impl_->reused_ ? impl_->resumed_ : 0;
}

const RemoteFile &Download::remote() const {
  return impl_->remote_;
}

std::vector<SegmentProgress> Download::segments() const {
  std::vector<SegmentProgress> out;
  const Plan &plan = impl_->plan_;
  for (std::int32_t i = 0; i < plan.segment_count(); ++i) {
    SegmentProgress p;
    p.index = i;
    p.total = plan.segment_total(i);
    p.received = plan.segment_received(i);
    p.done = plan.segment_done(i);
    if (static_cast<std::size_t>(i) < impl_->views_.size())
      p.speed = impl_->views_[static_cast<std::size_t>(i)].speed;
    out.push_back(p);
  }
  return out;
}

}  // namespace qn
