// One download's lifecycle, run round by round by its session (session.cpp): learn the file (a
// HEAD probe, or the answer to the first request itself), make the plan and open the storage,
// run the transfers the scheduler starts on the connections the session grants, retry what
// failed for a while, and stop everything on a failure for good.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "download_lock.h"
#include "first_request.h"
#include "internal.h"
#include "plan.h"
#include "pool.h"
#include "probe.h"
#include "progress.h"
#include "qnengine.h"
#include "qnlibcurl.h"
#include "rate.h"
#include "retry.h"
#include "scheduler.h"
#include "session.h"
#include "state_keeper.h"
#include "storage.h"
#include "transfer.h"

namespace qn {

namespace {

// The longest the session waits without calling back: a caller that services its window from
// the events stays responsive, and stop() is seen within this.
constexpr std::chrono::milliseconds tick{100};
// The engine's least piece for a connection of its own, for downloads that start with their
// first request. On loopback (nginx) one connection fetched 1 to 16 MiB as fast as two or eight
// (16 MiB: 73 ms against 83 ms with eight) and 64 MiB alike, so more connections only pay where
// one is slow (a long or lossy path); 4 MiB still gives a 64 MiB file its eight.
constexpr std::int64_t first_request_min_piece = 4 << 20;

std::chrono::milliseconds until(Clock_time from, Clock_time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

}  // namespace

struct Download::Impl final : TransferHost, Job {
  enum class Phase {
    Queued,        // not taken up by a session yet
    Probing,       // the HEAD probe (or its ranged GET) waits for a connection or runs
    ProbeWaiting,  // the probe waits out its back-off
    Asking,        // the first request waits for a connection, runs, or waits out its back-off
    Transferring,  // the plan is made and the storage open: the transfers run
    Ended,         // outcome_ says how
  };
  // How the file comes.
  enum class Mode {
    Ranges,   // in pieces over several connections
    Whole,    // over one connection, without ranges (none, or no length)
    Decoded,  // ... and decoded: the server encodes it whatever we ask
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
  bool rate_allows() override {
    const bool shared = shared_rate_ && shared_rate_->limited();
    if (!rate_.limited() && !shared)
      return true;  // no clock read per write without a limit
    const Clock_time now = clock().now();
    return (!rate_.limited() || rate_.allows(now)) && (!shared || shared_rate_->allows(now));
  }
  void rate_took(std::int64_t bytes) override {
    rate_.take(bytes);
    if (shared_rate_)
      shared_rate_->take(bytes);
  }
  CURLSH *share() override { return pool_ ? pool_->share() : nullptr; }

  // Job
  bool begin(Pool &pool, RateBudget *shared_rate) override;
  Host *host() override { return source_.host; }
  std::size_t connections() const override;
  bool prepare(Clock_time now) override;
  std::size_t start(Clock_time now, std::size_t allowance, bool &starved) override;
  bool yield() override;
  std::chrono::milliseconds release_paused(Clock_time now) override;
  bool ended(CURL *easy, CURLcode result) override;
  void check(Clock_time now) override;
  void count_accepted() override;
  bool settle(Clock_time now, bool &busy) override;
  std::optional<Clock_time> wake() const override;
  void stop() override { stop_.store(true); }
  void broke() override {
    if (phase_ == Phase::Ended)
      return;
    error("Error In Download Process", QN_ERR_DOWNLOAD_PROCESS, -1);
    if (phase_ == Phase::Transferring)
      permanent_ = true;
    else
      end(Outcome::NotStarted);
  }
  void finished() override;

  // The lifecycle's steps.
  void settle_probe(Clock_time now);
  void settle_first(Clock_time now);
  bool retry_first(Transfer &t, Clock_time now);
  void plan_known_file(std::int32_t segments);
  bool open_storage();
  bool begin_transfers();
  void adopt_first(std::unique_ptr<Transfer> first, const FirstAnswer &answer);
  void settle_transfers(Clock_time now, bool &busy);
  void handle_finished(Transfer &transfer, Clock_time now);
  void retry_later(Transfer &transfer, Scheduler::Slot &slot, Clock_time now);
  bool fall_back_to_one_connection(const std::string &why, bool decode);
  void stop_transfers();
  void report_progress() { progress_.report(plan_, started_, clock().now(), events_, false); }
  Outcome finish_transfers();
  void end(Outcome outcome) {
    outcome_ = outcome;
    phase_ = Phase::Ended;
  }
  bool whole() const { return mode_ != Mode::Ranges; }
  bool save_state() { return state_.save(storage_.get(), remote_, plan_, whole()); }

  std::int64_t min_piece() const {
    if (options_.min_piece >= 0)
      return options_.min_piece;
    return options_.probe == ProbeKind::FirstRequest ? first_request_min_piece : 0;
  }
  // The bytes the first request asks for: the first piece that is worth a connection.
  std::int64_t first_request_bytes() const;
  Transfer *launch(std::size_t piece, Clock_time now);
  void message(const std::string &text) { events_.on_message(text); }
  void error(const std::string &text, std::int32_t code, std::int32_t segment) {
    events_.on_error(text, code, segment);
  }
  double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  std::int32_t segment_of_piece(std::size_t piece) const { return plan_.pieces()[piece].segment; }

  Options options_;
  Events &events_;
  StateKeeper state_{options_, events_};
  DownloadLock lock_;  // held from begin() until its files are let go
  std::atomic<bool> stop_{false};
  bool ran_ = false;
  Phase phase_ = Phase::Queued;
  Pool *pool_ = nullptr;
  RateBudget *shared_rate_ = nullptr;
  Source source_;
  RemoteFile remote_;
  Plan plan_;
  Scheduler scheduler_;
  std::unique_ptr<Storage> storage_;
  std::vector<std::unique_ptr<Transfer>> running_;
  ProgressReports progress_;
  // The probe and its tries; or the first request's tries and when the next may start.
  std::unique_ptr<Probe> probe_;
  bool probe_running_ = false;
  std::optional<Probe::Step> probe_step_;
  int attempts_ = 0;
  Clock_time retry_at_{};
  bool probe_encoded_ = false;  // the probe's answer came with a Content-Encoding
  Mode mode_ = Mode::Ranges;
  // What the round's ended transfers asked for: start over on one connection, decoded or not.
  std::optional<Mode> fall_back_;
  bool failed_ = false;     // a segment ended with an error; the others went on
  bool permanent_ = false;  // a failure for good: everything stops
  Clock_time started_{};
  std::minstd_rand rng_;
  RateBudget rate_{0, Clock_time{}};
  std::size_t release_from_ = 0;  // see release_paused
  Outcome outcome_ = Outcome::NotStarted;
};

Job &DownloadAccess::job(Download &download) {
  return *download.impl_;
}

// ---------------------------------------------------------------------------------------------
// Learning the file

bool Download::Impl::begin(Pool &pool, RateBudget *shared_rate) {
  if (ran_) {
    error("A download object runs once", QN_ERR_BAD_REQUEST, -1);
    end(Outcome::NotStarted);
    return false;
  }
  ran_ = true;
  // Before the probe: a second run of this download asks nothing and touches nothing.
  if (std::string text;
      const std::int32_t code = lock_.take(options_.state_path, options_.path, text)) {
    error(text, code, -1);
    end(Outcome::NotStarted);
    return false;
  }
  started_ = clock().now();
  if (!pool.ok()) {
    error("libcurl could not create its multi handle", QN_ERR_INIT, -1);
    end(Outcome::NotStarted);
    return false;
  }
  pool_ = &pool;
  shared_rate_ = shared_rate;
  source_.url = options_.url;
  source_.host_key = host_key(options_.url, options_.port);
  source_.host = &pool.host(source_.host_key);
  remote_.final_url = options_.url;
  message("1. Library Libcurl - interface multi initialized correctelly!");
  // A state file to continue from needs the validators before the first byte is asked for.
  std::error_code ec;
  const bool continues =
      !options_.state_path.empty() && std::filesystem::exists(options_.state_path, ec);
  // The first request's redirects are libcurl's, which takes no credentials to another origin;
  // credentials trusted to go along need the probe, which decides that hop by hop.
  const bool trusted_redirects = options_.request.location_trusted;
  if (options_.probe == ProbeKind::FirstRequest && !continues && !trusted_redirects) {
    phase_ = Phase::Asking;
    plan_.make_unknown_size(1);
  } else {
    phase_ = Phase::Probing;
    probe_ = std::make_unique<Probe>(options_);
    probe_->set_share(pool.share());
  }
  attempts_ = 0;
  retry_at_ = started_;
  return true;
}

void Download::Impl::settle_probe(Clock_time now) {
  if (!probe_step_)
    return;
  const Probe::Step step = *probe_step_;
  probe_step_.reset();
  probe_running_ = false;
  switch (step) {
    case Probe::Step::Done:
      remote_ = probe_->result();
      probe_encoded_ = probe_->encoded();
      probe_.reset();
      events_.on_probe(remote_);
      if (remote_.size >= 0 && remote_.ranges) {
        plan_known_file(options_.connections);
      } else {
        // A server that encoded its answer to the probe, which asked for the bytes as they are,
        // encodes the body too: ask for it decoded now rather than after one wasted request.
        mode_ = probe_encoded_ ? Mode::Decoded : Mode::Whole;
        plan_.make_unknown_size(options_.connections);
        if (remote_.size >= 0)
          plan_.set_size(remote_.size);
      }
      if (!begin_transfers())
        return;
      phase_ = Phase::Transferring;
      return;
    case Probe::Step::Next:
      --attempts_;  // the GET after a HEAD that said too little is no retry
      return;       // it starts on the next connection granted
    case Probe::Step::Failed:
      error(probe_->text(), probe_->code(), -1);
      end(Outcome::NotStarted);
      return;
    case Probe::Step::Retry:
      break;
  }
  const RetryPolicy &policy = options_.retry;
  if (policy.tries > 0 && attempts_ >= policy.tries) {
    if (probe_->try_get_instead())
      return;
    error(probe_->text(), probe_->code(), -1);
    end(Outcome::NotStarted);
    return;
  }
  const auto wait = retry_wait(policy, attempts_ + 1, jitter(), probe_->retry_after());
  message("Size probe: " + probe_->reason() + "; retrying in " + seconds_text(wait) + " " +
          try_text(policy, attempts_ + 1));
  retry_at_ = now + wait;
  phase_ = Phase::ProbeWaiting;
}

// The first request's answer: the plan follows from it, and its body goes on into the storage.
void Download::Impl::settle_first(Clock_time now) {
  if (running_.empty())
    return;
  Transfer &t = *running_.front();
  // An answer the file can be learned from; a failure without one is tried again.
  const bool answered =
      t.awaiting_plan() ||
      (t.finished() && (t.verdict() == Verdict::Done || t.verdict() == Verdict::Encoded ||
                        (t.verdict() == Verdict::Permanent && t.status() != 0)));
  if (!answered) {
    if (t.finished() && !retry_first(t, now))
      end(Outcome::NotStarted);
    return;
  }
  std::unique_ptr<Transfer> first = std::move(running_.front());
  running_.clear();
  const FirstAnswer answer = read_first_answer(*first, options_.url, first_request_bytes());
  if (answer.kind == FirstAnswer::Bad) {
    error(answer.text, answer.code, -1);
    end(Outcome::NotStarted);
    return;
  }
  remote_ = answer.remote;
  events_.on_probe(remote_);
  switch (answer.kind) {
    case FirstAnswer::Ranged:
    case FirstAnswer::Empty:
      plan_known_file(options_.connections);
      break;
    case FirstAnswer::Whole:
    case FirstAnswer::Encoded:
      mode_ = answer.kind == FirstAnswer::Encoded ? Mode::Decoded : Mode::Whole;
      plan_.make_unknown_size(options_.connections);
      if (remote_.size >= 0 && mode_ == Mode::Whole)
        plan_.set_size(remote_.size);
      break;
    case FirstAnswer::Bad:
      break;
  }
  if (!begin_transfers())
    return;
  phase_ = Phase::Transferring;
  if (answer.kind == FirstAnswer::Ranged || answer.kind == FirstAnswer::Whole)
    adopt_first(std::move(first), answer);
  else
    first->detach();
}

// A first request that failed: tried again after its back-off like a probe; false when the
// tries are used up or the failure is for good.
bool Download::Impl::retry_first(Transfer &t, Clock_time now) {
  const RetryPolicy &policy = options_.retry;
  const std::int32_t code =
      t.code() == QN_ERR_HTTP_STATUS ? QN_ERR_PROBE_STATUS : QN_ERR_PROBE_FAILED;
  if (t.verdict() != Verdict::Transient || (policy.tries > 0 && attempts_ >= policy.tries)) {
    error(t.text(), code, -1);
    return false;
  }
  const auto wait = retry_wait(policy, attempts_ + 1, jitter(), t.retry_after());
  message("First request: " + t.reason() + "; retrying in " + seconds_text(wait) + " " +
          try_text(policy, attempts_ + 1));
  retry_at_ = now + wait;
  running_.clear();
  return true;
}

// A known size with byte ranges. With a least piece, no more connections than the size
// allows, and with one file as many segments as connections: the part files keep theirs.
void Download::Impl::plan_known_file(std::int32_t segments) {
  std::int32_t connections = segments;
  const std::int64_t least = min_piece();
  if (least > 0)
    connections =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(remote_.size / least, 1, segments));
  if (options_.storage == StorageKind::SingleFile)
    segments = connections;
  plan_.make_classic(remote_.size, segments);
}

bool Download::Impl::begin_transfers() {
  state_.prepare(remote_, whole(), plan_);
  if (!open_storage()) {
    if (state_.fresh())
      state_.remove();
    end(Outcome::NotStarted);
    return false;
  }
  save_state();
  message("2. Easy handles parameters initialized Proprely!Begin download ...");
  message("3. Begin download ...");
  rate_ = RateBudget(options_.request.limit_rate, clock().now());
  if (whole()) {
    if (mode_ == Mode::Decoded)
      message("The server sends the file encoded: it comes over one connection, decoded");
    else if (!remote_.ranges && remote_.size >= 0) {
      // One connection asked for: a server without ranges changes nothing worth saying.
      if (options_.connections > 1)
        message("The server does not support byte ranges: the file comes over one connection");
    } else
      message("The server declared no length: the file comes over one connection, to its end");
  }
  return true;
}

// The first request goes on as piece 0's transfer: up to where its answer ends (the rest of
// segment 0 waits as a piece of its own), or as the whole body.
void Download::Impl::adopt_first(std::unique_ptr<Transfer> first, const FirstAnswer &answer) {
  if (state_.reused()) {
    first->detach();  // a state appeared meanwhile and was continued: its own plan rules
    return;
  }
  if (answer.kind == FirstAnswer::Ranged) {
    if (plan_.pieces()[0].end > answer.held) {
      plan_.split(0, answer.held);
      scheduler_.added_piece();
    }
    first->adopt(Transfer::Kind::Ranged, 0, answer.held);
  } else {
    first->adopt(Transfer::Kind::Whole, 0, remote_.size >= 0 ? remote_.size : open_end);
  }
  Scheduler::Slot &slot = scheduler_.slot(0);
  slot.state = Scheduler::Slot::Running;
  slot.attempts = 1;
  first->go_on(clock().now());
  running_.push_back(std::move(first));
}

bool Download::Impl::open_storage() {
  StorageResult opened;
  if (options_.storage == StorageKind::SingleFile)
    opened = open_single_file(options_.path, plan_.size(), state_.reused());
  else
    opened = open_part_files(options_.path, plan_.firsts(), state_.reused());
  if (!opened.storage) {
    error(opened.error_text, opened.code, -1);
    return false;
  }
  storage_ = std::move(opened.storage);
  std::size_t cap = 1;
  if (!whole()) {
    cap = static_cast<std::size_t>(options_.connections);
    if (min_piece() > 0)
      cap = static_cast<std::size_t>(
          std::clamp<std::int64_t>(plan_.size() / min_piece(), 1, options_.connections));
  }
  scheduler_.reset(plan_, cap, !whole());
  progress_.reset(plan_, clock().now());
  return true;
}

// ---------------------------------------------------------------------------------------------
// One round

std::size_t Download::Impl::connections() const {
  return running_.size() + (probe_running_ ? 1 : 0);
}

bool Download::Impl::prepare(Clock_time now) {
  (void)now;
  switch (phase_) {
    case Phase::Queued:
    case Phase::Ended:
      return phase_ != Phase::Ended;
    case Phase::Probing:
    case Phase::ProbeWaiting:
    case Phase::Asking:
      if (stop_.load()) {
        if (probe_)
          probe_->detach();
        probe_running_ = false;
        running_.clear();
        end(Outcome::Stopped);
        return false;
      }
      return true;
    case Phase::Transferring:
      if (stop_.load() || permanent_) {
        end(finish_transfers());
        return false;
      }
      return true;
  }
  return true;
}

Transfer *Download::Impl::launch(std::size_t piece, Clock_time now) {
  const Piece &p = plan_.pieces()[piece];
  auto transfer =
      std::make_unique<Transfer>(*this, whole() ? Transfer::Kind::Whole : Transfer::Kind::Ranged,
                                 piece, mode_ == Mode::Decoded, p.next);
  if (!transfer->start(pool_->multi(), now)) {
    error("libcurl could not start segment " + decimal(p.segment), QN_ERR_INIT, p.segment);
    return nullptr;
  }
  running_.push_back(std::move(transfer));
  return running_.back().get();
}

std::int64_t Download::Impl::first_request_bytes() const {
  const std::int64_t least = min_piece();
  return least > 0 ? least : first_request_min_piece;
}

std::size_t Download::Impl::start(Clock_time now, std::size_t allowance, bool &starved) {
  switch (phase_) {
    case Phase::ProbeWaiting:
      if (now < retry_at_)
        return 0;
      phase_ = Phase::Probing;
      [[fallthrough]];
    case Phase::Probing:
      if (probe_running_)
        return 0;
      if (allowance == 0) {
        starved = true;
        return 0;
      }
      ++attempts_;
      if (!probe_->start(pool_->multi(), now)) {
        error("libcurl could not create a handle for the size probe of " + redact_url(options_.url),
              QN_ERR_INIT, -1);
        end(Outcome::NotStarted);
        return 0;
      }
      probe_running_ = true;
      return 1;
    case Phase::Asking: {
      if (!running_.empty() || now < retry_at_)
        return 0;
      if (allowance == 0) {
        starved = true;
        return 0;
      }
      ++attempts_;
      auto first = std::make_unique<Transfer>(*this, Transfer::Kind::First, 0, false, 0);
      first->set_first_bytes(first_request_bytes());
      if (!first->start(pool_->multi(), now)) {
        error("libcurl could not start the first request of " + redact_url(options_.url),
              QN_ERR_INIT, -1);
        end(Outcome::NotStarted);
        return 0;
      }
      running_.push_back(std::move(first));
      return 1;
    }
    case Phase::Transferring: {
      if (stop_.load() || permanent_)
        return 0;
      const Scheduler::Limits limits{options_.min_split, options_.retry.tries, failed_};
      const int started = scheduler_.start(
          plan_, running_, now, allowance, limits,
          [&](std::size_t piece) { return launch(piece, now); },
          [&](const std::string &text) { message(text); }, starved);
      if (started < 0) {
        permanent_ = true;
        return 0;
      }
      return static_cast<std::size_t>(started);
    }
    case Phase::Queued:
    case Phase::Ended:
      return 0;
  }
  return 0;
}

// The cut is counted at the host when the transfer is settled, as every clean end is.
bool Download::Impl::yield() {
  return phase_ == Phase::Transferring && scheduler_.yield(plan_, running_, options_.min_split);
}

std::chrono::milliseconds Download::Impl::release_paused(Clock_time now) {
  const bool limited = rate_.limited() || (shared_rate_ && shared_rate_->limited());
  if (!limited || running_.empty())
    return tick;
  bool held = false;
  // Each round starts one transfer further on: the first one let go may spend the whole budget.
  const std::size_t first = release_from_++ % running_.size();
  for (std::size_t k = 0; k < running_.size(); ++k) {
    Transfer *t = running_[(first + k) % running_.size()].get();
    if (!t->rate_paused() || t->verdict() != Verdict::Running)
      continue;
    if (rate_allows())
      t->resume_receiving(now);
    held = held || t->rate_paused();
  }
  if (!held)
    return tick;
  auto wait = rate_.wait(now);
  if (shared_rate_)
    wait = std::max(wait, shared_rate_->wait(now));
  return std::max(wait, std::chrono::milliseconds(1));
}

bool Download::Impl::ended(CURL *easy, CURLcode result) {
  if (probe_ && probe_running_ && probe_->handle() == easy) {
    probe_step_ = probe_->finish(result);
    return true;
  }
  for (auto &t : running_)
    if (t->handle() == easy) {
      t->finish(result);
      return true;
    }
  return false;
}

void Download::Impl::check(Clock_time now) {
  const long stall_ms = stall_limits().stall_ms;
  if (probe_ && probe_running_ && !probe_step_) {
    const auto silence = until(probe_->last_activity(), now);
    if (silence.count() > stall_ms) {
      probe_->fail_stalled(silence);
      probe_step_ = Probe::Step::Retry;
    }
  }
  for (auto &t : running_) {
    if (t->verdict() != Verdict::Running || t->rate_paused() || t->awaiting_plan())
      continue;
    const auto silence = until(t->last_activity(), now);
    if (silence.count() > stall_ms)
      t->fail_stalled(silence);
  }
}

void Download::Impl::count_accepted() {
  if (phase_ != Phase::Transferring || !source_.host)
    return;
  source_.host->round_accepted +=
      static_cast<std::size_t>(std::count_if(running_.begin(), running_.end(), [](const auto &r) {
        return !(r->finished() && r->verdict() == Verdict::Transient && r->limit_sign());
      }));
}

bool Download::Impl::settle(Clock_time now, bool &busy) {
  const Phase before = phase_;
  switch (phase_) {
    case Phase::Probing:
    case Phase::ProbeWaiting:
      settle_probe(now);
      if (phase_ == Phase::Probing && !probe_running_)
        busy = true;  // the next probe, or the transfers, start at once
      break;
    case Phase::Asking:
      settle_first(now);
      break;
    case Phase::Transferring:
      settle_transfers(now, busy);
      break;
    case Phase::Queued:
    case Phase::Ended:
      break;
  }
  // A new phase starts its requests at once, not after a wait for sockets.
  if (phase_ != before)
    busy = true;
  if (phase_ != Phase::Ended)
    events_.on_idle();
  return phase_ != Phase::Ended;
}

std::optional<Clock_time> Download::Impl::wake() const {
  switch (phase_) {
    case Phase::ProbeWaiting:
      return retry_at_;
    case Phase::Asking:
      if (running_.empty())
        return retry_at_;
      return std::nullopt;
    case Phase::Transferring:
      return scheduler_.next_wake();
    default:
      return std::nullopt;
  }
}

void Download::Impl::finished() {
  running_.clear();
  probe_.reset();
  storage_.reset();
  lock_.release();
  events_.on_finished(outcome_);
}

// ---------------------------------------------------------------------------------------------
// The transfers

void Download::Impl::settle_transfers(Clock_time now, bool &busy) {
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
  if (fall_back_) {
    const bool decode = *fall_back_ == Mode::Decoded;
    fall_back_.reset();
    const std::string why =
        decode ? "The server sends the file encoded: it comes over one connection, decoded"
               : "The server does not support byte ranges: the file comes over one connection";
    if (!fall_back_to_one_connection(why, decode)) {
      end(Outcome::Failed);
      return;
    }
  }
  report_progress();
  if (!state_.keep(storage_.get(), remote_, plan_, whole(), now))
    permanent_ = true;
  // A transfer that ended frees its connection for a piece that waits, or ends the download:
  // either is for now, not after a wait for sockets (a whole tick at the very end).
  if (stop_.load() || permanent_ || ended)
    busy = true;
  if (!stop_.load() && !permanent_ && running_.empty() && !scheduler_.pending())
    end(finish_transfers());
}

// A refusal that looks like a per-client limit of the server is measured against the
// connections the host took in the round it came (every download's): it sets or confirms the
// host's limit and is not held against the segment.
void Download::Impl::retry_later(Transfer &t, Scheduler::Slot &slot, Clock_time now) {
  const RetryPolicy &policy = options_.retry;
  const std::int32_t segment = segment_of_piece(t.piece());
  Host &host = *source_.host;
  const std::size_t others = host.round_accepted;
  // A connection cut at a moved end closes just before the next one opens, and the server may
  // not have seen it go yet: it still counts there.
  const bool after_close = host.just_cut(t.started());
  const std::size_t seen = others + (after_close ? 1 : 0);
  bool announce = false;
  if (t.limit_sign() && others > 0 && host.refused(seen, pool_->budget(), now, announce)) {
    if (announce)
      message("The server takes no more than " + decimal(static_cast<std::int64_t>(seen)) +
              " connections at a time: the other segments wait for one to free");
    --slot.attempts;
    // Unless the server named a time, the segment waits for a connection, not for a clock:
    // it starts the moment one of those running ends. Just after a cut the refusal may be the
    // closed connection's, so that one waits its back-off instead of asking again at once.
    if (t.retry_after() <= 0 && !after_close) {
      slot.state = Scheduler::Slot::Idle;
      return;
    }
  } else if (t.limit_sign() && after_close) {
    --slot.attempts;
  } else if (policy.tries > 0 && slot.attempts >= policy.tries) {
    error(t.text(), t.code(), segment);
    slot.state = Scheduler::Slot::Failed;
    failed_ = true;
    return;
  }
  const int next_try = slot.attempts + 1;
  const auto wait = retry_wait(policy, next_try, jitter(), t.retry_after(), t.attempt_bytes() > 0);
  std::string text = "Segment " + decimal(segment) + ": " + t.reason();
  if (t.attempt_bytes() > 0)
    text += " after " + size_text(t.attempt_bytes());
  message(text + "; " + retry_text(policy, wait, next_try));
  slot.state = Scheduler::Slot::Waiting;
  slot.wake = now + wait;
}

void Download::Impl::handle_finished(Transfer &t, Clock_time now) {
  Scheduler::Slot &slot = scheduler_.slot(t.piece());
  const std::int32_t segment = segment_of_piece(t.piece());
  switch (t.verdict()) {
    case Verdict::Running:  // not finished: cannot happen after finish()
    case Verdict::Done:
      if (plan_.size() < 0)
        plan_.set_size(plan_.pieces()[t.piece()].next);
      slot.state = Scheduler::Slot::Done;
      if (!whole())
        scheduler_.pooled(t.speed());
      break;
    case Verdict::CleanEnd:
      slot.state = Scheduler::Slot::Done;
      source_.host->cut(now);
      break;
    case Verdict::Transient:
      retry_later(t, slot, now);
      break;
    case Verdict::Permanent:
    case Verdict::FileChanged:
      slot.state = Scheduler::Slot::Failed;
      if (!permanent_)
        error(t.text(), t.code(), segment);
      permanent_ = true;
      break;
    case Verdict::RangesIgnored:
      slot.state = Scheduler::Slot::Failed;
      if (!fall_back_)
        fall_back_ = Mode::Whole;
      break;
    case Verdict::Encoded:
      slot.state = Scheduler::Slot::Failed;
      fall_back_ = Mode::Decoded;
      break;
  }
}

void Download::Impl::stop_transfers() {
  for (auto &t : running_) {
    t->detach();
    Scheduler::Slot &slot = scheduler_.slot(t->piece());
    if (slot.state == Scheduler::Slot::Running)
      slot.state = Scheduler::Slot::Idle;
  }
  running_.clear();
}

// The server ignored the ranges or encoded the body: start over with one transfer of the whole
// body into part 0. Nothing of the ranged attempts reached the part files before their responses
// were checked, but the files are made anew all the same, so that no byte of them survives.
bool Download::Impl::fall_back_to_one_connection(const std::string &why, bool decode) {
  stop_transfers();
  if (state_.keeps(whole()))
    state_.remove();
  if (state_.reused()) {
    storage_->remove_all();
    state_.started_over();
    message("Starting over: the server answered a continued range with the whole file");
  } else {
    storage_->remove_created();
  }
  storage_.reset();
  mode_ = decode ? Mode::Decoded : Mode::Whole;
  plan_.make_unknown_size(options_.connections);
  if (remote_.size >= 0 && !decode)
    plan_.set_size(remote_.size);
  if (!open_storage())
    return false;
  message(why);
  return true;
}

Outcome Download::Impl::finish_transfers() {
  stop_transfers();
  report_progress();
  if (!plan_.complete() && state_.keeps(whole())) {
    if (plan_.received() == 0) {
      // Nothing to continue from: the files and the state go, as if the run had not begun.
      if (state_.reused())
        storage_->remove_all();
      else
        storage_->remove_created();
      state_.remove();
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
  if (state_.keeps(whole()))
    state_.remove();
  message("END. Download succesfully finished !");
  return Outcome::Completed;
}

// ---------------------------------------------------------------------------------------------

Download::Download(Options options, Events &events)
    : impl_(std::make_unique<Impl>(std::move(options), events)) {}

Download::~Download() = default;

Outcome Download::run() {
  // Alone, the download may use every connection it was given.
  SessionOptions alone;
  alone.max_connections_per_host =
      std::max(alone.max_connections_per_host, impl_->options_.connections);
  Session session(alone);
  session.add(*this);
  session.run();
  return impl_->outcome_;
}

Outcome Download::outcome() const {
  return impl_->outcome_;
}

void Download::stop() {
  impl_->stop_.store(true);
}

std::int64_t Download::resumed_bytes() const {
  return impl_->state_.resumed();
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
    p.speed = impl_->progress_.speed(i);
    out.push_back(p);
  }
  return out;
}

}  // namespace qn
