// What a download does in each round of its session: start requests on the connections the
// session grants, hand ended requests to their transfers, give up on silent ones, and settle
// what ended: retries, a server's connection limit, a fall-back to one connection.
#include "download/download_impl.h"

#include <algorithm>
#include <chrono>

namespace qn {

namespace {

// Waits for a first byte the cost of a request is measured over: recent enough to follow a
// path that changes, enough not to follow one slow answer.
constexpr std::size_t kept_answer_waits = 8;
// The least file whose transfers go to workers: one thread moves a smaller one in a few
// milliseconds, and the hand-overs to other threads would only add to them.
constexpr std::int64_t least_threaded_bytes = 8 << 20;
constexpr double least_request_seconds = 0.05;

// How often a first answer that goes on alone is judged again when nothing arrives: twice a
// round trip, but at least each 10 ms, at most each 100 ms (a path slower than that has shown
// by then that its file takes long).
constexpr auto least_judge_wait = std::chrono::milliseconds(10);
constexpr auto most_judge_wait = std::chrono::milliseconds(100);

}  // namespace

// ---------------------------------------------------------------------------------------------
// One round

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
      if (winding_down()) {
        end(finish_transfers());
        return false;
      }
      return true;
  }
  return true;
}

double Download::Impl::request_seconds() const {
  if (answer_waits_.empty())
    return default_request_seconds;
  std::vector<double> waits = answer_waits_;
  std::nth_element(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(waits.size() / 2),
                   waits.end());
  // The wait for the first byte, and a few round trips more while the window of a connection
  // that sat idle opens again. Below the floor, the bytes a cut throws away and the rounds of
  // the loop matter more than the request.
  const double median = waits[waits.size() / 2];
  return std::clamp(4 * median, least_request_seconds, default_request_seconds);
}

Transfer *Download::Impl::launch(std::size_t piece, std::size_t source, Clock_time now) {
  const Piece &p = plan_.pieces()[piece];
  auto transfer =
      std::make_unique<Transfer>(*this, whole() ? Transfer::Kind::Whole : Transfer::Kind::Ranged,
                                 piece, mode_ == Mode::Decoded, p.next, source);
  // A source not proven yet is proven by its first answer, on the session's thread.
  const bool threaded =
      !whole() && sources_.info(source).proven && plan_.size() >= least_threaded_bytes;
  if (threaded)
    pool_->reserve(static_cast<std::size_t>(options_.connections));
  Worker &worker = threaded ? pool_->worker_for(sources_[source].host) : pool_->own();
  if (!transfer->start(worker, now)) {
    error("libcurl could not start segment " + decimal(p.segment), QN_ERR_INIT, p.segment);
    return nullptr;
  }
  sources_.record(source).connection_opened();
  running_.push_back(std::move(transfer));
  tell_source(p.segment, sources_[source].url);
  return running_.back().get();
}

void Download::Impl::tell_source(std::int32_t segment, const std::string &url) {
  if (segment < 0)
    return;
  const auto index = static_cast<std::size_t>(segment);
  if (told_sources_.size() <= index)
    told_sources_.resize(index + 1);
  if (told_sources_[index] == url)
    return;
  told_sources_[index] = url;
  events_.on_source(segment, url);
}

std::size_t Download::Impl::start(Clock_time now, Host *host, std::size_t allowance,
                                  bool &starved) {
  // The probe and the first request ask the user's URL; so does a download of one body.
  if (host != source_.host && (phase_ != Phase::Transferring || !several_sources()))
    return 0;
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
      pool_->own().take_idle(source_.host);  // the probe asks on the session's thread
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
      pool_->own().take_idle(source_.host);
      if (!first->start(pool_->own(), now)) {
        error("libcurl could not start the first request of " + redact_url(options_.url),
              QN_ERR_INIT, -1);
        end(Outcome::NotStarted);
        return 0;
      }
      running_.push_back(std::move(first));
      return 1;
    }
    case Phase::Transferring: {
      if (winding_down())
        return 0;
      std::size_t asked = 0;
      if (allowance > 0 && host == source_.host && length_check_due()) {
        length_ask_ = LengthAsk::Asked;
        probe_ = std::make_unique<Probe>(options_);
        probe_->set_share(pool_->share());
        if (probe_->start(pool_->multi(), now)) {
          probe_running_ = true;
          asked = 1;
          --allowance;
        } else {
          probe_.reset();
        }
      }
      Scheduler::Limits limits{options_.min_split, options_.retry.tries,
                               failure_ == Failure::Segment};
      if (checks_.active())
        limits.align = checks_.hashes().length();
      limits.request_seconds = request_seconds();
      int started = 0;
      if (!several_sources()) {
        started = scheduler_.start(
            plan_, running_, now, allowance, limits,
            [&](std::size_t piece) { return launch(piece, 0, now); },
            [&](const std::string &text) { message(text); }, starved);
      } else {
        // Only as many connections to this host as its sources' shares leave room for.
        std::vector<std::int32_t> room = sources_.room();
        if (host == source_.host)
          sources_.rebalance(room);
        const std::size_t here = sources_.room_on(host, room, now, limits.taker_speed);
        if (here == 0)
          return asked;
        // Whole rests move only to a host whose own speed is known.
        limits.early_speeds = true;
        limits.whole_rests = limits.taker_speed > 0;
        const std::size_t offered = std::min(allowance, here);
        bool wants = false;
        started = scheduler_.start(
            plan_, running_, now, offered, limits,
            [&](std::size_t piece) -> Transfer * {
              const std::size_t s = sources_.pick(piece, host, room);
              --room[s];
              return launch(piece, s, now);
            },
            [&](const std::string &text) { message(text); }, wants,
            [&](std::size_t piece) { return sources_.pick(piece, host, room) < sources_.size(); });
        // Held back by the shares rather than the host: no other download is owed one.
        if (wants && offered == allowance)
          starved = true;
      }
      give_ends();
      if (started < 0) {
        fail_for_good();
        return asked;
      }
      return static_cast<std::size_t>(started) + asked;
    }
    case Phase::Queued:
    case Phase::Ended:
      return 0;
  }
  return 0;
}

// The cut is counted at the host when the transfer is settled, as every clean end is.
bool Download::Impl::yield(const Host *host) {
  if (phase_ != Phase::Transferring)
    return false;
  take_positions();
  return scheduler_.yield(plan_, running_, options_.min_split,
                          [&](const Transfer &t) { return host_of(t) == host; });
}

bool Download::Impl::ended(CURL *easy, CURLcode result) {
  if (probe_ && probe_running_ && probe_->handle() == easy) {
    probe_step_ = probe_->finish(result);
    return true;
  }
  if (links_.fetching() && links_.handle() == easy) {
    take_metalink(result);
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
  take_positions();
  const long stall_ms = stall_limits().stall_ms;
  if (probe_ && probe_running_ && !probe_step_) {
    const auto silence = until(probe_->last_activity(), now);
    if (silence.count() > stall_ms) {
      probe_->fail_stalled(silence);
      probe_step_ = Probe::Step::Retry;
    }
  }
  for (auto &t : running_) {
    if (const auto wait = t->take_answer_wait()) {
      if (answer_waits_.size() == kept_answer_waits)
        answer_waits_.erase(answer_waits_.begin());
      answer_waits_.push_back(wait->count());
      sources_.record(t->source()).answered(wait->count());
    }
    if (t->verdict() != Verdict::Running || t->rate_paused() || t->awaiting_plan())
      continue;
    const auto silence = until(t->last_activity(), now);
    if (silence.count() > stall_ms)
      t->fail_stalled(silence);
  }
  if (phase_ == Phase::Transferring)
    sources_.count_bytes(now);
}

void Download::Impl::count_accepted() {
  if (phase_ != Phase::Transferring)
    return;
  for (const auto &r : running_) {
    if (!(r->finished() && r->limit_refused()))
      ++host_of(*r)->round_accepted;
    if (r->headers_in())
      ++host_of(*r)->round_served;
  }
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
    case Phase::Transferring: {
      auto at = scheduler_.next_wake();
      if (measuring_ && (!at || judge_at_ < *at))
        at = judge_at_;
      return at;
    }
    default:
      return std::nullopt;
  }
}

void Download::Impl::finished() {
  running_.clear();
  links_.stop();
  checks_.close();
  probe_.reset();
  storage_.reset();
  state_.finished();
  lock_.release();
  events_.on_finished(outcome_);
}

// ---------------------------------------------------------------------------------------------
// The transfers

bool Download::Impl::length_check_due() const {
  // Past the first request's range, or past its least piece where it asked the whole file.
  const std::int64_t asked = first_request_bytes() > 0 ? first_request_bytes() : open_end;
  return length_ask_ == LengthAsk::Pending && mode_ == Mode::Whole && plan_.size() < 0 &&
         plan_.received() > std::min(asked, first_request_min_piece + 1);
}

void Download::Impl::judge_split(Clock_time now, bool &busy) {
  if (!measuring_ || winding_down())
    return;
  const Transfer *first = running_.empty() ? nullptr : running_.front().get();
  const auto answered = first ? first->answered() : std::nullopt;
  if (!first || first->piece() != 0 || first->verdict() != Verdict::Running || !answered ||
      plan_.pieces().size() != 1) {
    // It ended (the file is whole, or it failed and its piece is retried like any other):
    // nothing left to measure, and the cap is the one asked for.
    measuring_ = false;
    scheduler_.set_cap(static_cast<std::size_t>(options_.connections));
    return;
  }
  const Piece &piece = plan_.pieces().front();
  FirstWatch watch = first_watch_;
  watch.watched = std::chrono::duration<double>(now - *answered).count();
  watch.got = first->attempt_bytes();
  watch.left = piece.remaining();
  watch.size = plan_.size();
  // The bytes already here must lie in the first of the equal ranges.
  const std::int64_t count = split_count(
      watch, std::min<std::int64_t>(options_.connections,
                                    plan_.size() / std::max<std::int64_t>(piece.next, 1)));
  if (count < 2) {
    const auto half_round_trip = std::chrono::duration_cast<Clock_time::duration>(
        std::chrono::duration<double>(watch.round_trip / 2));
    judge_at_ = now + std::clamp(half_round_trip, Clock_time::duration(least_judge_wait),
                                 Clock_time::duration(most_judge_wait));
    return;
  }
  measuring_ = false;
  plan_.spread(static_cast<std::int32_t>(count));
  for (std::int64_t i = 1; i < count; ++i)
    scheduler_.added_piece();
  scheduler_.set_cap(static_cast<std::size_t>(options_.connections));
  progress_.add_segments(plan_, now);
  busy = true;  // the new pieces start at once
}

// What the HEAD said bounds the body; a HEAD that says nothing, or fails, changes nothing.
void Download::Impl::settle_length_check() {
  if (!probe_step_)
    return;
  const Probe::Step step = *probe_step_;
  probe_step_.reset();
  probe_running_ = false;
  const bool said = step != Probe::Step::Failed && step != Probe::Step::Retry && !probe_->encoded();
  const std::int64_t declared = said ? probe_->result().size : -1;
  probe_.reset();
  if (declared < 0 || plan_.size() >= 0)
    return;
  declared_length_ = declared;
  if (plan_.received() > declared) {
    error("The server sent more than the " + decimal(declared) + " bytes it declares for " +
              redact_url(remote_.final_url) + "; the rest was refused",
          QN_ERR_LENGTH, 0);
    fail_for_good();
  }
}

void Download::Impl::settle_transfers(Clock_time now, bool &busy) {
  take_positions();
  settle_length_check();
  bool ended = false;
  for (std::size_t i = 0; i < running_.size();) {
    Transfer &t = *running_[i];
    // A verdict set inside a callback comes with libcurl's own end of the transfer; a transfer
    // is handled once libcurl has let go of it or the loop has ended it.
    if (t.verdict() == Verdict::Running || !t.finished() || refusal_waits(t, now)) {
      ++i;
      continue;
    }
    t.detach();
    const bool refused = t.limit_refused();
    handle_finished(t, now);
    if (!refused)
      host_of(t)->taken_ended(now);
    sources_.record(t.source()).connection_closed();
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    ended = true;
  }
  if (!winding_down() && checks_.active()) {
    if (check_pieces())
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
  judge_split(now, busy);
  give_ends();
  report_progress();
  if (!state_.keep(storage_.get(), remote_, plan_, whole(), now))
    fail_for_good();
  // A transfer that ended frees its connection for a piece that waits, or ends the download:
  // either is for now, not after a wait for sockets (a whole tick at the very end).
  if (winding_down() || ended)
    busy = true;
  // A Metalink on its way may still find a bad piece, or a wrong file: the end waits for it.
  if (!winding_down() && running_.empty() && !scheduler_.pending() &&
      !links_.fetching())
    end(finish_transfers());
}

// A refusal that looks like a per-client limit of the server is measured against the
// connections the host took in the round it came (every download's): it sets or confirms the
// host's limit and is not held against the segment.
void Download::Impl::retry_later(Transfer &t, Scheduler::Slot &slot, Clock_time now) {
  const RetryPolicy &policy = options_.retry;
  const std::int32_t segment = segment_of_piece(t.piece());
  Host &host = *host_of(t);
  const std::size_t others = host.round_accepted + host.taken_since(t.started(), now);
  // A connection cut at a moved end closes just before the next one opens, and the server may
  // not have seen it go yet: it still counts there.
  const bool after_close = host.just_cut(t.started());
  const std::size_t seen = others + (after_close ? 1 : 0);
  bool announce = false, stale = false;
  if (t.limit_sign() && others > 0 &&
      host.refused(seen, pool_->budget(), now, announce, stale)) {
    if (announce)
      message("The server takes no more than " +
              decimal(static_cast<std::int64_t>(host.capacity(pool_->budget()))) +
              " connections at a time: the other segments wait for one to free");
    --slot.attempts;
    // Unless the server named a time, the segment waits for a connection, not for a clock:
    // it starts the moment one of those running ends. A refusal that counted a connection we
    // let go (just cut, or not seen to go yet) holds a place a moment longer instead.
    if (t.retry_after() <= 0) {
      if (after_close || stale)
        host.hold(now);
      slot.state = Scheduler::Slot::Idle;
      return;
    }
  } else if (t.limit_sign() && after_close) {
    --slot.attempts;
  } else if (policy.tries > 0 && slot.attempts >= policy.tries) {
    if (!segment_failed_before(segment))
      error(t.text(), t.code(), segment);
    slot.state = Scheduler::Slot::Failed;
    segment_failed();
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

bool Download::Impl::segment_failed_before(std::int32_t segment) const {
  const auto &pieces = plan_.pieces();
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].segment == segment && scheduler_.slot(i).state == Scheduler::Slot::Failed)
      return true;
  return false;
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
        scheduler_.pooled(several_sources() ? t.speed_so_far(now) : t.speed());
      if (Worker *worker = t.ran_on())
        worker->left_idle(host_of(t));
      sources_.piece_done(t.source(), t.speed_so_far(now));
      break;
    case Verdict::CleanEnd:
      slot.state = Scheduler::Slot::Done;
      host_of(t)->cut(now);
      break;
    case Verdict::Transient:
      if (!source_failed(t, slot))
        retry_later(t, slot, now);
      break;
    case Verdict::Permanent:
    case Verdict::FileChanged:
    case Verdict::WrongFile:
      if (source_failed(t, slot))
        break;
      slot.state = Scheduler::Slot::Failed;
      if (!failed_for_good())
        error(t.text(), t.code(), segment);
      fail_for_good();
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

// The answers of requests started together come over several rounds when workers run them, a
// refusal often first: it is measured once the others to its host have answered (or have had a
// moment to), so that what the server took is known.
bool Download::Impl::refusal_waits(const Transfer &t, Clock_time now) const {
  constexpr std::chrono::milliseconds answer_wait{1000};
  if (!t.limit_refused())
    return false;
  const Host *host = host_of(t);
  return std::any_of(running_.begin(), running_.end(), [&](const auto &r) {
    return r.get() != &t && host_of(*r) == host && !r->finished() && !r->headers_in() &&
           now - r->started() < answer_wait;
  });
}

void Download::Impl::take_positions() {
  for (const auto &t : running_) {
    if (t->kind() != Transfer::Kind::Ranged)
      continue;
    const std::int64_t pos = t->position();
    std::int64_t &taken = t->taken_position();
    if (pos <= taken)
      continue;
    checks_.wrote(t->source(), taken, pos);
    taken = pos;
    plan_.pieces()[t->piece()].reached(pos);
  }
}

void Download::Impl::give_ends() {
  for (const auto &t : running_)
    if (t->kind() == Transfer::Kind::Ranged)
      t->set_end(plan_.pieces()[t->piece()].end);
}

void Download::Impl::stop_transfers() {
  for (auto &t : running_) {
    t->detach();
    sources_.record(t->source()).connection_closed();
    Scheduler::Slot &slot = scheduler_.slot(t->piece());
    if (slot.state == Scheduler::Slot::Running)
      slot.state = Scheduler::Slot::Idle;
  }
  // What they wrote up to their last callback is the state's.
  take_positions();
  running_.clear();
  probe_.reset();  // a HEAD asking the length
  probe_running_ = false;
  probe_step_.reset();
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
  measuring_ = false;
  plan_.make_unknown_size(options_.connections);
  if (remote_.size >= 0 && !decode)
    plan_.set_size(remote_.size);
  if (!open_storage())
    return false;
  message(why);
  return true;
}

}  // namespace qn
