// What one download is while it runs (download.cpp: its lifecycle; download_round.cpp: what it
// does in each round of its session; download_pieces.cpp: what it does with digests), over the
// parts that are rooms of their own: its sources (download_sources.h), its piece hashes
// (piece_checks.h), what its first answer named (file_links.h), its plan and scheduler. Internal
// to the engine.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "download/download_sources.h"
#include "download/file_links.h"
#include "download/piece_checks.h"
#include "download/plan.h"
#include "download/progress.h"
#include "download/scheduler.h"
#include "download/source.h"
#include "http/first_request.h"
#include "http/probe.h"
#include "http/retry.h"
#include "http/transfer.h"
#include "internal.h"
#include "qnengine.h"
#include "qnlibcurl.h"
#include "qnlock.h"
#include "session/pool.h"
#include "session/rate.h"
#include "session/session.h"
#include "storage/state_keeper.h"
#include "storage/storage.h"

namespace qn {

// The longest the session waits without calling back: a caller that services its window from
// the events stays responsive, and stop() is seen within this.
constexpr std::chrono::milliseconds tick{100};

// The least piece for a connection of its own where a download starts with its first request
// and its split cannot wait for that answer (part files, a continued download, a first answer
// shorter than asked), and the bytes of a first answer without a length after which a HEAD asks
// what length the server declares. On loopback (nginx) one connection fetched 1 to 16 MiB as
// fast as two or eight, and 4 MiB still gives a 64 MiB file its eight.
constexpr std::int64_t first_request_min_piece = 4 << 20;

inline std::chrono::milliseconds until(Clock_time from, Clock_time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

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

  Impl(Options o, Events &e) : options_(std::move(o)), events_(e) { rng_.seed(random_seed()); }

  // TransferHost
  Plan &plan() override { return plan_; }
  Storage &storage() override { return *storage_; }
  const RemoteFile &remote() const override { return remote_; }
  const Options &options() const override { return options_; }
  bool rate_allows() override { return rate_.allows(); }
  void rate_took(std::int64_t bytes) override { rate_.took(bytes); }
  std::chrono::milliseconds rate_wait(Clock_time now) override { return rate_.wait(now); }
  CURLSH *share() override { return pool_ ? pool_->share() : nullptr; }
  std::int64_t declared_length() const override { return declared_length_; }
  const SourceInfo &source(std::size_t index) const override { return sources_.info(index); }
  bool prove_source(std::size_t index, CURL *handle) override;

  // Job
  bool begin(Pool &pool, RateBudget *shared_rate) override;
  std::vector<Host *> hosts() override;
  std::size_t connections(const Host *host) const override;
  bool prepare(Clock_time now) override;
  std::size_t start(Clock_time now, Host *host, std::size_t allowance, bool &starved) override;
  bool yield(const Host *host) override;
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
      fail_for_good();
    else
      end(Outcome::NotStarted);
  }
  void finished() override;

  // The lifecycle's steps.
  void settle_probe(Clock_time now);
  void settle_first(Clock_time now);
  bool retry_first(Transfer &t, Clock_time now);
  // Whether this download's first request asks for the whole file and its answer then decides
  // the split (judge_split), rather than a least piece fixed beforehand.
  bool measured_split() const;
  // While the first request runs alone: once its answer has shown what one connection brings,
  // gives the rest of the file the connections it needs.
  void judge_split(Clock_time now, bool &busy);
  void plan_known_file(std::int32_t segments);
  bool open_storage();
  bool begin_transfers();
  void adopt_first(std::unique_ptr<Transfer> first, const FirstAnswer &answer);
  void settle_transfers(Clock_time now, bool &busy);
  bool length_check_due() const;
  void settle_length_check();
  void handle_finished(Transfer &transfer, Clock_time now);
  void retry_later(Transfer &transfer, Scheduler::Slot &slot, Clock_time now);
  bool fall_back_to_one_connection(const std::string &why, bool decode);
  void stop_transfers();
  // The plan and the running transfers meet: each piece takes what its transfer has on disk,
  // and each transfer the end its piece has now (a cut).
  void take_positions();
  void give_ends();
  bool refusal_waits(const Transfer &t, Clock_time now) const;
  void report_progress() { progress_.report(plan_, started_, clock().now(), events_, false); }
  Outcome finish_transfers();
  void end(Outcome outcome) {
    outcome_ = outcome;
    phase_ = Phase::Ended;
  }
  // A segment that failed leaves the others going on; a failure for good stops them all.
  void segment_failed() {
    if (failure_ == Failure::None)
      failure_ = Failure::Segment;
  }
  void fail_for_good() { failure_ = Failure::ForGood; }
  bool failed_for_good() const { return failure_ == Failure::ForGood; }
  // Stopped or failed for good: the transfers end, and nothing new starts.
  bool winding_down() const { return stop_.load() || failed_for_good(); }
  bool whole() const { return mode_ != Mode::Ranges; }
  bool save_state() { return state_.save(storage_.get(), remote_, plan_, whole()); }

  // The sources (download_sources.h). The user's URL is source 0 from the start; mirrors join
  // once the file is known and comes in ranges.
  bool several_sources() const { return sources_.size() > 1 && !whole(); }
  Host *host_of(const Transfer &t) const { return sources_[t.source()].host; }
  bool source_failed(Transfer &t, Scheduler::Slot &slot) {
    return several_sources() && sources_.failed(t, slot);
  }
  // The running transfers of a dropped source end where they are.
  void end_source(std::size_t index);
  // Metalink/HTTP: mirrors, Metalinks and digests named by the answer to the user's URL.
  void take_link_fields(const LinkFields &fields);
  // The finished file against the whole-file digests given or named (the strongest); false,
  // with an error, when it differs.
  bool whole_file_matches();
  // Piece hashes (download_pieces.cpp): each piece is checked once all its bytes are on disk; a
  // bad one is fetched again from another source, and its sources lose trust. companions: the
  // whole-file digests the same document gives.
  void setup_piece_hashes(const PieceHashList &given, std::vector<Digest> companions);
  // A Metalink named by rel=describedby, fetched beside the transfers for its piece hashes.
  void start_metalink_fetch();
  void take_metalink(CURLcode result);
  bool check_pieces();  // true when a piece is fetched again
  void refetch_piece(std::int32_t i);
  // Opens the download's file, or its part files, for reading back; false when one cannot be.
  bool open_read_back(FileSpans &spans) const;
  // The least piece a connection of its own is started for; 0: none.
  std::int64_t min_piece() const;
  // The bytes the first request asks for: the first piece that is worth a connection.
  std::int64_t first_request_bytes() const;
  Transfer *launch(std::size_t piece, std::size_t source, Clock_time now);
  // Tells the segment's source when it is another than the one told last.
  void tell_source(std::int32_t segment, const std::string &url);
  // What a new request costs before its bytes flow, from the waits for a first byte seen.
  double request_seconds() const;
  void message(const std::string &text) { events_.on_message(text); }
  void error(const std::string &text, std::int32_t code, std::int32_t segment) {
    events_.on_error(text, code, segment);
  }
  double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  std::int32_t segment_of_piece(std::size_t piece) const { return plan_.pieces()[piece].segment; }
  // A piece of the segment spent its tries already (pieces cut from one segment each have
  // theirs): the segment's failure is told once.
  bool segment_failed_before(std::int32_t segment) const;

  Options options_;
  Events &events_;
  StateKeeper state_{options_, events_};
  DownloadLock lock_;  // held from begin() until its files are let go
  std::atomic<bool> stop_{false};
  Phase phase_ = Phase::Queued;
  Pool *pool_ = nullptr;
  Source source_;  // the user's URL: the probe and the first request ask it
  FileLinks links_;
  PieceChecks checks_;
  std::vector<std::string> told_sources_;  // by segment: the URL on_source told last
  RemoteFile remote_;
  Plan plan_;
  Scheduler scheduler_;
  std::unique_ptr<Storage> storage_;
  std::vector<std::unique_ptr<Transfer>> running_;
  DownloadSources sources_{options_, events_, plan_, scheduler_, running_, checks_};
  ProgressReports progress_;
  // The probe and its tries; or the first request's tries and when the next may start.
  std::unique_ptr<Probe> probe_;
  bool probe_running_ = false;
  std::optional<Probe::Step> probe_step_;
  int attempts_ = 0;
  Clock_time retry_at_{};
  bool probe_encoded_ = false;  // the probe's answer came with a Content-Encoding
  // A whole body without a length from the first request: past its first piece, a HEAD asks
  // what length the server declares, which then bounds the body.
  enum class LengthAsk {
    Never,    // the probe learned the file
    Pending,  // the first request did: asked once the body runs past its first piece
    Asked,
  } length_ask_ = LengthAsk::Never;
  std::int64_t declared_length_ = -1;
  // The first request, a range to the end, runs alone until judge_split says (at judge_at_).
  bool measuring_ = false;
  Clock_time judge_at_{};
  FirstWatch first_watch_;  // what its connection showed before the body
  // Its range was refused with a 416 that names no size: it is asked again without a range.
  bool unranged_first_ = false;
  Mode mode_ = Mode::Ranges;
  // What the round's ended transfers asked for: start over on one connection, decoded or not.
  std::optional<Mode> fall_back_;
  enum class Failure {
    None,
    Segment,  // a segment ended with an error; the others went on
    ForGood,  // everything stops
  } failure_ = Failure::None;
  Clock_time started_{};
  std::minstd_rand rng_;
  DownloadRate rate_;
  std::vector<double> answer_waits_;  // the last requests' waits for a first byte, in seconds
  Outcome outcome_ = Outcome::NotStarted;
};

}  // namespace qn
