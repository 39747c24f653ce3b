// One attempt at one piece: its easy handle, the checks of the response, its writes. The Range
// asked for, the Content-Range expected and the length checks all come from the attempt
// ([next, end] when it starts), never from the segment's original range.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/plan.h"
#include "http/retry.h"
#include "internal.h"
#include "qnengine.h"
#include "session/worker.h"
#include "storage/storage.h"

namespace qn {

struct EasyDeleter {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Redirects followed per request, and by the probe in all.
constexpr int max_redirects = 10;

// The options every request of a download shares (probe and pieces): protocols, redirects,
// HTTP/1.1, credentials (those url may have, see credentials.h), proxy, TLS, time-outs,
// identity encoding unless `decode`. The list holds the extra headers and must live as long as
// the handle. A mirror is another server the user did not name for a redirect to: the port
// given for the main URL is not its own, and credentials go to it only at the main URL's origin.
HeaderList configure_request(CURL *handle, const Options &options, const std::string &url,
                             bool decode, bool mirror = false);

// A response header's value, or empty.
std::string header_value(CURL *handle, const char *name);
// Every value of a header, in order: of the last answer (request -1) or of the request-th one
// of the redirects libcurl followed (0: the first).
std::vector<std::string> header_values(CURL *handle, const char *name, int request = -1);

// The fields of an answer that Metalink/HTTP reads, and the URL it came from.
struct LinkFields {
  std::string url;
  std::vector<std::string> links;
  std::vector<std::string> digests;
  std::vector<std::string> repr_digests;
};
LinkFields link_fields(CURL *handle, const std::string &url, int request = -1);
// The validator a response carries: its strong ETag, else its Last-Modified.
bool validator_differs(CURL *handle, const std::string &etag, const std::string &last_modified);
// A Content-Encoding other than identity.
std::string content_encoding(CURL *handle);

// One source of a download as its transfers see it.
struct SourceInfo {
  std::string url;  // what its requests ask (a mirror's own final URL once it redirected)
  // The validators its ranges name and its answers are held to: each server has its own.
  std::string etag;
  std::string last_modified;
  bool mirror = false;  // not the URL the user named
  bool proven = true;   // false: its first answer must show it serves the same file
};

// What the engine lends a transfer. On a worker's thread a transfer asks only storage() and the
// rate limit; the rest is for the session's thread (start, adopt, finish), and prove_source for a
// transfer on the session's own worker.
class TransferHost {
 public:
  virtual ~TransferHost() = default;
  virtual Plan &plan() = 0;
  virtual Storage &storage() = 0;
  virtual const RemoteFile &remote() const = 0;
  virtual const Options &options() const = 0;
  // The download's rate limit: whether bytes may come in now, and those that came.
  virtual bool rate_allows() = 0;
  virtual void rate_took(std::int64_t bytes) = 0;
  // How long until the rate limit lets bytes in again.
  virtual std::chrono::milliseconds rate_wait(Clock_time now) = 0;
  // TLS sessions shared with the other requests of the session; null: none.
  virtual CURLSH *share() { return nullptr; }
  // A whole body of unknown size: the most it may bring, as the server declared it elsewhere;
  // -1: no bound known.
  virtual std::int64_t declared_length() const { return -1; }
  virtual const SourceInfo &source(std::size_t index) const = 0;
  // The first answer of an unproven source, before any byte of it is written: true when it
  // serves the download's file (the source is trusted from then on).
  virtual bool prove_source(std::size_t index, CURL *handle) = 0;
};

enum class Verdict {
  Running,
  Done,           // the piece (or the whole body) is on disk
  CleanEnd,       // the piece's end moved down under the transfer and it got there
  Transient,      // worth another try from next
  Permanent,      // ends the download: code and text say why
  FileChanged,    // the validator differs: never mix two versions
  RangesIgnored,  // a 200 with the whole file to a ranged request, validator matching
  Encoded,        // the body came with a Content-Encoding
  WrongFile,      // a source that is not proven yet serves another file: nothing of it was kept
};

class Transfer {
 public:
  enum class Kind {
    Ranged,  // one piece, by Range
    Whole,   // the whole body without a Range: no ranges, no length, or decoded
    // The download's first request, before anything is known of the file: a Range from 0 that
    // asks first_bytes. Its body waits (awaiting_plan) until the download has read the answer
    // and made its plan; adopt() then makes it Ranged or Whole.
    First,
  };

  // Whole: `piece` is ignored and every byte of the body goes to the segment holding its
  // position (size known) or to segment 0 (size unknown); bytes before `skip_to` are on disk.
  // source: the download's source it asks (0 is the URL the user named; First asks that one).
  Transfer(TransferHost &host, Kind kind, std::size_t piece, bool decode, std::int64_t skip_to,
           std::size_t source = 0);
  ~Transfer();
  Transfer(const Transfer &) = delete;
  Transfer &operator=(const Transfer &) = delete;

  // Creates the easy handle and hands it to worker; false when libcurl cannot.
  bool start(Worker &worker, Clock_time now);
  // First: the bytes its Range asks for; open_end: all from byte 0 ("0-"); 0: no Range at all.
  void set_first_bytes(std::int64_t bytes) { first_bytes_ = bytes; }
  // First: the answer is in and its body held back.
  bool awaiting_plan() const { return awaiting_plan_; }
  // The headers of a 2xx answer came in full, whatever became of its body.
  bool headers_in() const { return headers_in_.load(); }
  // First: goes on as a transfer of `piece` of the plan now made: Ranged up to asked_end (one
  // past the last byte the answer holds), or Whole.
  void adopt(Kind kind, std::size_t piece, std::int64_t asked_end);
  // First: lets the held body in (after adopt).
  void go_on(Clock_time now);
  // Takes the handle back from its worker (the destructor does it too): no callback of it runs
  // from then on.
  void detach();
  // Ranged: the end of its piece as the session has it now.
  void set_end(std::int64_t end) {
    std::lock_guard lock(cut_mutex_);
    end_ = end;
  }
  // Ranged, running: its piece is cut at `at` (a multiple of align when that is not 0) for
  // another connection. A worker may have taken on bytes beyond `at` already: the cut then
  // moves up past them. Where the piece now ends, or none when nothing is left beyond.
  std::optional<std::int64_t> cut(std::int64_t at, std::int64_t align);
  // Ranged: the position up to which its bytes are on disk, last handed to the plan; the session
  // moves it as it takes the position into its piece.
  std::int64_t &taken_position() { return taken_; }
  // libcurl finished it: the verdict from its result and what arrived.
  void finish(CURLcode result);
  // The rate limit of its download, asked by the worker that holds it back.
  bool rate_allows() { return host_.rate_allows(); }
  std::chrono::milliseconds rate_wait(Clock_time now) { return host_.rate_wait(now); }
  // Ends it from outside as a stall (transient).
  void fail_stalled(std::chrono::milliseconds silence);
  // Ends it from outside as CleanEnd: another connection fetches the rest of its piece. False
  // when it had ended by itself just before (on a worker): that end is handled as any other.
  bool end_cleanly();
  // Moves the speed marks once a window has passed since the last move; speed() is measured
  // since the older mark, so it is recent yet never taken over less than one window.
  // early: before half a window, a speed from what came since the first byte (see early_span).
  void sample(Clock_time now, std::chrono::milliseconds window, bool early = false);
  // Bytes per second: measured once half a window has passed, else the speed it is expected to
  // have (0: not known).
  double speed() const { return speed_; }
  void expect_speed(double bytes_per_second) { speed_ = bytes_per_second; }
  // speed(), or for a transfer too short to have been sampled, what it fetched since its first
  // byte: the speed a connection that just completed its piece is expected to have next.
  double speed_so_far(Clock_time now) const;
  // The least time after the first byte before a speed is taken from what came since.
  static constexpr std::chrono::milliseconds early_span{100};

  CURL *handle() const { return handle_.get(); }
  // The worker it was started on (also once it ended).
  Worker *ran_on() const { return ran_on_; }
  Kind kind() const { return kind_; }
  std::size_t piece() const { return piece_; }
  std::size_t source() const { return source_; }
  // Bytes not yet counted for the source's speed; counting them resets it.
  std::int64_t take_uncounted() {
    const std::int64_t bytes = attempt_bytes();
    const std::int64_t n = bytes - counted_;
    counted_ = bytes;
    return n;
  }
  // Another piece of the same segment, holding its position.
  void set_piece(std::size_t piece) { piece_ = piece; }
  Verdict verdict() const { return verdict_.load(); }
  // libcurl let go of it (finish was called) or the engine ended it (fail_stalled).
  bool finished() const { return finished_; }
  std::int32_t code() const { return code_; }
  const std::string &text() const { return text_; }      // the error, should this end the segment
  const std::string &reason() const { return reason_; }  // Transient: a few words for a message
  bool limit_sign() const { return limit_sign_; }
  // Refused for now in a way that looks like the server's limit of connections per client.
  bool limit_refused() const { return verdict() == Verdict::Transient && limit_sign(); }
  curl_off_t retry_after() const { return retry_after_; }
  long status() const { return status_; }
  std::int64_t attempt_bytes() const { return attempt_bytes_.load(); }
  std::int64_t position() const { return pos_.load(); }
  Clock_time last_activity() const { return last_activity_.load(); }
  Clock_time started() const { return started_; }
  // When the first byte of the body came; nullopt before it did.
  std::optional<Clock_time> answered() const {
    if (!answered_.load())
      return std::nullopt;
    return answered_at_.load();
  }
  // How long the request waited for the first byte of its body, given once: nullopt before it
  // came and after it was taken.
  std::optional<std::chrono::duration<double>> take_answer_wait() {
    if (!answered_.load() || wait_taken_)
      return std::nullopt;
    wait_taken_ = true;
    return answered_at_.load() - started_;
  }
  // Held back by the rate limit: libcurl keeps what it read until resume_receiving().
  bool rate_paused() const { return rate_paused_.load(); }
  // False when it ended in there: the one that drives it ends it.
  bool resume_receiving(Clock_time now);
  // Ranged, on the thread that drives it: writes the bytes its callbacks took on and hold (see
  // hold), so that its position shows them. Called once libcurl's calls of it return; false
  // when the write failed (the verdict says so).
  bool write_held();

 private:
  static size_t on_data(char *data, size_t size, size_t count, void *self);
  static size_t on_header(char *data, size_t size, size_t count, void *self);
  bool check_response();
  // First: lets libcurl go on with the body held for the plan (on the session's thread).
  void unpause();
  // Counts bytes against the progress floor; false (and a verdict) once below it.
  bool above_floor(size_t bytes, Clock_time now);
  size_t write_ranged(const char *data, size_t bytes);
  // Keeps bytes that follow the held ones, writing each run once it reaches its end.
  bool hold(const char *data, size_t bytes);
  size_t write_whole(const char *data, size_t bytes);
  void set(Verdict verdict, std::int32_t code, std::string text);
  std::string name() const;

  // Fixed while a worker drives it: what its callbacks need of the download, taken at start
  // (and at adopt) on the session's thread.
  void take_fixed();

  TransferHost &host_;
  Worker *worker_ = nullptr;  // the one that drives it; null once taken back
  Worker *ran_on_ = nullptr;
  std::optional<CURLcode> ended_unseen_;  // a completion taken back with it (see detach)
  std::int32_t segment_ = 0;
  std::string url_;  // what name() shows
  SourceInfo info_;
  std::int64_t size_ = -1;
  // The piece's end and how far the transfer has taken on bytes to write: a cut and a write
  // meet here, so that no byte is written beyond a cut. Held for a few instructions only.
  std::mutex cut_mutex_;
  std::int64_t end_ = 0;
  std::int64_t reserved_ = 0;
  std::int64_t taken_ = 0;
  Kind kind_;
  std::size_t piece_;
  std::size_t source_;
  std::int64_t counted_ = 0;
  bool decode_;
  EasyHandle handle_;
  HeaderList headers_;
  std::string range_;
  std::int64_t start_ = 0;      // the attempt's first position
  std::int64_t asked_end_ = 0;  // one past the last position the attempt may bring
  // Written by the thread that drives it, read by the session's at any time.
  std::atomic<std::int64_t> pos_{0};  // the next position of the body
  std::atomic<std::int64_t> attempt_bytes_{0};
  std::atomic<bool> rate_paused_{false};
  std::atomic<Verdict> verdict_{Verdict::Running};
  std::atomic<Clock_time> last_activity_{};
  std::atomic<bool> answered_{false};  // the first byte of the body came, at answered_at_
  std::atomic<Clock_time> answered_at_{};
  // The thread that drives it: bytes taken on past pos_, not written yet.
  std::unique_ptr<char[]> held_data_;
  std::size_t held_capacity_ = 0;
  std::size_t held_ = 0;
  std::int64_t skip_to_ = 0;
  bool checked_ = false;
  bool finished_ = false;
  HeaderTrace trace_;
  Clock_time paused_at_{};
  ProgressFloor floor_;
  bool awaiting_plan_ = false;
  std::atomic<bool> headers_in_{false};
  std::int64_t first_bytes_ = 0;
  std::int32_t code_ = 0;
  std::string text_;
  std::string reason_;
  bool limit_sign_ = false;
  curl_off_t retry_after_ = 0;
  long status_ = 0;
  Clock_time started_{};
  bool wait_taken_ = false;
  Clock_time mark_time_{}, old_time_{};
  std::int64_t mark_bytes_ = 0, old_bytes_ = 0;
  double speed_ = 0;
  bool measured_speed_ = false;  // speed_ is this attempt's own, not an expectation
  char curl_error_[CURL_ERROR_SIZE] = "";
};

}  // namespace qn
