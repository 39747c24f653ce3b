// One download: the probe with its retries, the plan, the storage, and the multi loop that runs
// the transfers, retries what failed for a while, and stops everything on a failure for good.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "internal.h"
#include "plan.h"
#include "probe.h"
#include "qnengine.h"
#include "qnlibcurl.h"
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

std::chrono::milliseconds until(Clock_time from, Clock_time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

}  // namespace

struct Download::Impl final : TransferHost {
  // What happens to one piece between attempts.
  struct Slot {
    enum State { Idle, Running, Waiting, Done, Failed } state = Idle;
    int attempts = 0;  // attempts started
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

  Outcome run();
  bool probe();
  bool open_storage();
  Outcome transfer_loop();
  bool start_ready(Clock_time now);
  void handle_finished(Transfer &transfer, Clock_time now);
  void retry_later(Transfer &transfer, Slot &slot, Clock_time now);
  bool fall_back_to_one_connection(const std::string &why, bool decode);
  void stop_transfers();
  void report_progress(bool force);
  void apply_rate_limit();
  bool pump(int &running);
  Outcome finish_transfers();

  void message(const std::string &text) { events_.on_message(text); }
  void error(const std::string &text, std::int32_t code, std::int32_t segment) {
    events_.on_error(text, code, segment);
  }
  double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  std::int32_t segment_of_piece(std::size_t piece) const { return plan_.pieces()[piece].segment; }
  std::size_t running_count() const { return running_.size(); }

  Options options_;
  Events &events_;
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
  bool whole_ = false;   // one connection, no ranges
  bool decode_ = false;  // ... and the body decoded
  bool fell_back_ = false;     // start over on one connection
  bool want_decode_ = false;  // ... with the body decoded
  bool probe_encoded_ = false;  // the probe's answer came with a Content-Encoding
  bool failed_ = false;     // a segment ended with an error; the others went on
  bool permanent_ = false;  // a failure for good: everything stopped
  Clock_time started_{};
  std::minstd_rand rng_;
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
  if (!open_storage())
    return Outcome::NotStarted;
  message("2. Easy handles parameters initialized Proprely!Begin download ...");
  message("3. Begin download ...");
  if (whole_) {
    if (decode_)
      message("The server sends the file encoded: it comes over one connection, decoded");
    else if (!remote_.ranges && remote_.size >= 0)
      message("The server does not support byte ranges: the file comes over one connection");
    else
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
    opened = open_single_file(options_.path, plan_.size(), false);
  else
    opened = open_part_files(options_.path, plan_.firsts(), false);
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
  for (auto &view : views_)
    view.mark_time = view.old_time = clock().now();
  max_active_ = whole_ ? 1 : static_cast<std::size_t>(options_.connections);
  return true;
}

bool Download::Impl::start_ready(Clock_time now) {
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
      running_.push_back(std::move(transfer));
      apply_rate_limit();
    }
  }
  return true;
}

void Download::Impl::apply_rate_limit() {
  const std::int64_t limit = options_.request.limit_rate;
  if (limit <= 0 || running_.empty())
    return;
  const auto share = static_cast<curl_off_t>(
      std::max<std::int64_t>(1, limit / static_cast<std::int64_t>(running_.size())));
  for (auto &t : running_)
    t->set_speed_limit(share);
}

void Download::Impl::retry_later(Transfer &t, Slot &slot, Clock_time now) {
  const RetryPolicy &policy = options_.retry;
  const std::int32_t segment = segment_of_piece(t.piece());
  // A server that takes only so many connections from one client refuses the others: those go
  // on with fewer at a time, and a refusal of that kind is not held against the segment. Those
  // that still run are the measure; others that failed in the same round are not, and are as
  // far beyond the limit as the first (hence <=: in any later round fewer than the limit run
  // beside a transfer).
  std::size_t others = 0;
  for (const auto &r : running_)
    if (r.get() != &t && r->verdict() == Verdict::Running)
      ++others;
  if (t.limit_sign() && others > 0 && others <= max_active_) {
    if (others < max_active_) {
      max_active_ = others;
      message("The server takes no more than " + decimal(static_cast<std::int64_t>(others)) +
              " connections at a time: the other segments wait for one to free");
    }
    --slot.attempts;
    // Unless the server named a time, the segment waits for a connection, not for a clock:
    // it starts the moment one of those running ends.
    if (t.retry_after() <= 0) {
      slot.state = Slot::Idle;
      return;
    }
  } else if (policy.tries > 0 && slot.attempts >= policy.tries) {
    error(t.text(), t.code(), segment);
    slot.state = Slot::Failed;
    failed_ = true;
    return;
  }
  const int next_try = slot.attempts + 1;
  const auto wait =
      retry_wait(policy, next_try, jitter(), t.retry_after(), t.attempt_bytes() > 0);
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
      break;
    case Verdict::CleanEnd:
      slot.state = Slot::Done;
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
  storage_->remove_created();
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
  const bool closed = storage_->close();
  if (!closed && !permanent_ && !failed_) {
    error(storage_->error_text(), QN_ERR_PART_WRITE, -1);
    return Outcome::Failed;
  }
  if (stop_.load() && !plan_.complete())
    return Outcome::Stopped;
  if (permanent_ || failed_ || !plan_.complete())
    return Outcome::Failed;
  message("END. Download succesfully finished !");
  return Outcome::Completed;
}

Outcome Download::Impl::transfer_loop() {
  for (;;) {
    Clock_time now = clock().now();
    if (stop_.load() || permanent_)
      return finish_transfers();
    if (!start_ready(now)) {
      permanent_ = true;
      return finish_transfers();
    }
    const bool waiting = std::any_of(slots_.begin(), slots_.end(), [](const Slot &s) {
      return s.state == Slot::Waiting || s.state == Slot::Idle;
    });
    if (running_.empty() && !waiting)
      return finish_transfers();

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
      if (t->verdict() != Verdict::Running)
        continue;
      const auto silence = until(t->last_activity(), now);
      if (silence.count() > stall_ms)
        t->fail_stalled(silence);
    }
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
      apply_rate_limit();
      ended = true;
    }
    if (fell_back_) {
      fell_back_ = false;
      const std::string why =
          want_decode_ ? "The server sends the file encoded: it comes over one connection, decoded"
                       : "The server does not support byte ranges: the file comes over one connection";
      if (!fall_back_to_one_connection(why, want_decode_))
        return Outcome::Failed;
    }
    report_progress(false);
    events_.on_idle();
    // A transfer that ended frees its connection for a segment that waits, or ends the
    // download: either is for now, not after a wait for sockets (a whole tick at the very end).
    if (stop_.load() || permanent_ || ended)
      continue;

    // Wait for sockets, no longer than the tick, nor past the next retry.
    auto wait = tick;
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

Download::Download(Options options, Events &events)
    : impl_(std::make_unique<Impl>(std::move(options), events)) {}

Download::~Download() = default;

Outcome Download::run() {
  Outcome outcome = impl_->run();
  impl_->running_.clear();
  return outcome;
}

void Download::stop() {
  impl_->stop_.store(true);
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
