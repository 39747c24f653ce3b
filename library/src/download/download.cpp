// One download's lifecycle, run round by round by its session (session.cpp): learn the file (a
// HEAD probe, or the answer to the first request itself), make the plan and open the storage,
// run the transfers the scheduler starts on the connections the session grants, retry what
// failed for a while, and stop everything on a failure for good.
#include "download/download_impl.h"

#include <algorithm>
#include <filesystem>

namespace qn {

Job &DownloadAccess::job(Download &download) {
  return *download.impl_;
}

bool Download::Impl::measured_split() const {
  // Part files are made for a fixed number of segments before the first byte: their split
  // cannot wait for one.
  return options_.probe == ProbeKind::FirstRequest && options_.min_piece < 0 &&
         options_.storage == StorageKind::SingleFile;
}

std::int64_t Download::Impl::min_piece() const {
  if (options_.min_piece >= 0)
    return options_.min_piece;
  return options_.probe == ProbeKind::FirstRequest ? first_request_min_piece : 0;
}

// The whole file where its answer decides the split; no range once one was refused without a
// size. Else one byte past the least piece: segment 0 of the plan holds positions 0 to q, one
// more than the others, so a size of N least pieces over N connections leaves nothing of
// segment 0 beyond the first answer for a 1-byte request of its own.
std::int64_t Download::Impl::first_request_bytes() const {
  if (unranged_first_)
    return 0;
  if (measured_split())
    return open_end;
  const std::int64_t least = min_piece();
  return (least > 0 ? least : first_request_min_piece) + 1;
}

// ---------------------------------------------------------------------------------------------
// Learning the file

bool Download::Impl::begin(Pool &pool, RateBudget *shared_rate) {
  if (phase_ != Phase::Queued) {
    error("A download object runs once", QN_ERR_BAD_REQUEST, -1);
    end(Outcome::NotStarted);
    return false;
  }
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
  rate_.join(shared_rate);
  source_.url = options_.url;
  source_.host_key = host_key(options_.url, options_.port);
  source_.host = &pool.host(source_.host_key);
  sources_.start_with(source_, pool);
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
      take_link_fields(probe_->first_fields());
      probe_.reset();
      pool_->own().left_idle(source_.host);  // the probe's connection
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
  // An answer the file can be learned from; a failure without one is tried again. Headers
  // whose body broke off before its first byte tell as much as a HEAD would: the file is
  // learned from them (a size that cannot be stored is refused as such), and its first piece
  // is then asked for again like any other.
  const bool answered =
      t.awaiting_plan() ||
      (t.finished() && (t.verdict() == Verdict::Done || t.verdict() == Verdict::Encoded ||
                        (t.verdict() == Verdict::Permanent && t.code() == QN_ERR_HTTP_STATUS) ||
                        (t.verdict() == Verdict::Transient && t.headers_in())));
  if (!answered) {
    if (t.finished() && !retry_first(t, now))
      end(Outcome::NotStarted);
    return;
  }
  std::unique_ptr<Transfer> first = std::move(running_.front());
  running_.clear();
  const FirstAnswer answer = read_first_answer(*first, options_.url, first_request_bytes());
  if (answer.kind == FirstAnswer::Unsatisfiable) {
    // Such servers say the same of every range of an empty file; the answer without one says
    // what the file is. Not a retry: nothing failed yet.
    message("The first request's range was refused (HTTP status 416): asking again without one");
    unranged_first_ = true;
    --attempts_;
    retry_at_ = now;
    return;
  }
  if (answer.kind == FirstAnswer::Bad) {
    error(answer.text, answer.code, -1);
    end(Outcome::NotStarted);
    return;
  }
  remote_ = answer.remote;
  length_ask_ = LengthAsk::Pending;
  // libcurl followed the redirects: the user's URL's own answer is its first.
  take_link_fields(link_fields(first->handle(), options_.url, 0));
  events_.on_probe(remote_);
  // An answer that holds the whole rest of the file goes on alone until it shows what the file
  // needs; one the server cut shorter than asked has its pieces fixed now, as without measuring.
  measuring_ = measured_split() && answer.kind == FirstAnswer::Ranged &&
               answer.held == answer.remote.size && first->awaiting_plan();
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
    case FirstAnswer::Unsatisfiable:
      break;
  }
  if (!begin_transfers())
    return;
  phase_ = Phase::Transferring;
  // Only a held body goes on; one that ended without it leaves its piece to the scheduler.
  if ((answer.kind == FirstAnswer::Ranged || answer.kind == FirstAnswer::Whole) &&
      first->awaiting_plan())
    adopt_first(std::move(first), answer);
  else
    first->detach();
}

// A first request that failed: tried again after its back-off like a probe; false when the
// tries are used up or the failure is for good.
bool Download::Impl::retry_first(Transfer &t, Clock_time now) {
  const RetryPolicy &policy = options_.retry;
  // The probe's codes: the first request stands in for it. A broken reply keeps its own.
  std::int32_t code = t.code();
  if (code == QN_ERR_HTTP_STATUS)
    code = QN_ERR_PROBE_STATUS;
  else if (code == QN_ERR_TRANSFER || code == QN_ERR_LENGTH)
    code = QN_ERR_PROBE_FAILED;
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
  if (measuring_)
    connections = 1;
  else if (least > 0)
    connections =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(remote_.size / least, 1, segments));
  if (options_.storage == StorageKind::SingleFile)
    segments = connections;
  plan_.make_classic(remote_.size, segments);
}

bool Download::Impl::begin_transfers() {
  if (options_.expected_size >= 0 && remote_.size >= 0 && remote_.size != options_.expected_size) {
    error(redact_url(remote_.final_url) + " serves " + decimal(remote_.size) +
              " bytes where the file has " + decimal(options_.expected_size),
          QN_ERR_CHECKSUM, -1);
    end(Outcome::NotStarted);
    return false;
  }
  sources_.add(remote_, whole(), links_.mirrors(), links_.digests());
  state_.prepare(remote_, whole(), plan_);
  // A state that appeared meanwhile is continued with its own plan: nothing is measured.
  if (state_.reused())
    measuring_ = false;
  if (!open_storage()) {
    if (state_.fresh())
      state_.remove();
    end(Outcome::NotStarted);
    return false;
  }
  setup_piece_hashes(options_.pieces, given_digests(options_));
  start_metalink_fetch();
  // A continued download may count bytes an earlier run wrote but never flushed: this flush is
  // what makes them durable, and a download it fails for has nothing it can vouch for.
  if (!state_.begin(storage_.get(), remote_, plan_, whole()))
    fail_for_good();
  message("2. Easy handles parameters initialized Proprely!Begin download ...");
  message("3. Begin download ...");
  rate_.reset(options_.request.limit_rate, clock().now());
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
  sources_.record(0).connection_opened();
  Scheduler::Slot &slot = scheduler_.slot(0);
  slot.state = Scheduler::Slot::Running;
  slot.attempts = 1;
  first_watch_ = watch_first(*first);
  first->go_on(clock().now());
  judge_at_ = clock().now();
  running_.push_back(std::move(first));
}

bool Download::Impl::open_storage() {
  StorageResult opened;
  if (options_.storage == StorageKind::SingleFile) {
    opened = open_single_file(options_.path, plan_.size(), state_.reused(), state_.deferred());
    if (opened.unnamed_refused) {
      state_.save_fresh(remote_, plan_);
      opened = open_single_file(options_.path, plan_.size(), false);
    }
  } else
    opened = open_part_files(options_.path, plan_.firsts(), state_.reused());
  if (!opened.storage) {
    error(opened.error_text, opened.code, -1);
    return false;
  }
  storage_ = std::move(opened.storage);
  std::size_t cap = 1;
  if (!whole()) {
    cap = static_cast<std::size_t>(options_.connections);
    if (measuring_)
      cap = 1;  // until judge_split
    else if (min_piece() > 0)
      cap = static_cast<std::size_t>(
          std::clamp<std::int64_t>(plan_.size() / min_piece(), 1, options_.connections));
  }
  scheduler_.reset(plan_, cap, !whole());
  progress_.reset(plan_, clock().now());
  return true;
}

Outcome Download::Impl::finish_transfers() {
  stop_transfers();
  links_.stop();
  // Pieces completed in the last round count for the state too.
  if (checks_.active() && !failed_for_good())
    check_pieces();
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
      fail_for_good();
    }
  }
  // A whole file made without a name gets it now; it never needed a state.
  if (plan_.complete() && failure_ == Failure::None && storage_->unnamed()) {
    if (const std::int32_t code = storage_->give_names(); code != 0) {
      error(storage_->error_text(), code, -1);
      storage_->close();
      return Outcome::Failed;
    }
  }
  const bool closed = storage_->close();
  if (!closed && failure_ == Failure::None) {
    error(storage_->error_text(), QN_ERR_PART_WRITE, -1);
    return Outcome::Failed;
  }
  if (stop_.load() && !plan_.complete())
    return Outcome::Stopped;
  if (failure_ != Failure::None || !plan_.complete())
    return Outcome::Failed;
  const bool matches = whole_file_matches();
  if (state_.keeps(whole()) && (!matches || !options_.keep_complete_state))
    state_.remove();
  if (!matches)
    return Outcome::Failed;
  message("END. Download succesfully finished !");
  return Outcome::Completed;
}

// ---------------------------------------------------------------------------------------------
// Its sources and the session

bool Download::Impl::prove_source(std::size_t index, CURL *handle) {
  const std::string asked = sources_[index].url;
  if (!sources_.prove(index, handle))
    return false;
  if (const std::string &url = sources_[index].url; url != asked)
    for (const auto &t : running_)
      if (t->source() == index && t->kind() == Transfer::Kind::Ranged)
        tell_source(segment_of_piece(t->piece()), url);
  return true;
}

std::vector<Host *> Download::Impl::hosts() {
  std::vector<Host *> out = sources_.hosts();
  if (links_.fetching() && std::find(out.begin(), out.end(), links_.host()) == out.end())
    out.push_back(links_.host());
  return out;
}

std::size_t Download::Impl::connections(const Host *host) const {
  std::size_t n = probe_running_ && host == source_.host ? 1 : 0;
  if (links_.fetching() && host == links_.host())
    ++n;
  for (const auto &t : running_)
    if (sources_[t->source()].host == host)
      ++n;
  return n;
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
  alone.threads = impl_->options_.threads;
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
