// The C export: checks of the request, then a qn::Download that runs in the process's shared
// session, its events passed to the caller's thread and called there as the request's callbacks.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "export/entry_metalink.h"
#include "export/shared_session.h"
#include "internal.h"
#include "qnengine.h"
#include "qnlibcurl.h"

namespace qn {

namespace {

// Bumped by curl_qnStopHttpFile; every call that began before the bump stops. A plain
// lock-free counter, so that a signal handler may bump it, and a stop asked for before a call
// began is not meant for it.
std::atomic<std::uint64_t> stop_all_round{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// One running call, as the stop by request finds it.
struct Call {
  const HttpFileRequest *request;
  std::atomic<bool> stop_asked{false};
};

// Never destroyed: a call on another thread may still end while the process exits.
std::mutex &calls_mutex = *new std::mutex;
std::vector<Call *> &calls = *new std::vector<Call *>;  // the running calls, under calls_mutex

// Lists a call for as long as it runs.
class CallScope {
 public:
  explicit CallScope(Call &call) : call_(call) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(&call);
  }
  ~CallScope() {
    std::lock_guard lock(calls_mutex);
    calls.erase(std::find(calls.begin(), calls.end(), &call_));
  }
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;

 private:
  Call &call_;
};

// Callers that service their window from the progress callback need one at least this often.
constexpr std::chrono::milliseconds idle_report{100};

// The caller's error callback, when it gave one.
void tell_error(const HttpFileRequest &request, const std::string &text, std::int32_t code) {
  if (request.errorProc)
    request.errorProc(request.userData, text.c_str(), code);
}

// Refusals of the request itself, before anything else happens. A Metalink's download takes its
// URLs from the document, not from the request.
bool request_refused(const HttpFileRequest *request, bool from_metalink = false) {
  auto refuse = [request](const std::string &text, std::int32_t code) {
    tell_error(*request, text, code);
    return true;
  };
  if (!request->url && !from_metalink)
    return refuse("The download request names no URL", QN_ERR_BAD_REQUEST);
  if (!request->destPath)
    return refuse("The download request names no destination path", QN_ERR_BAD_REQUEST);
  if (request->segmentCount < 1 || request->segmentCount > MAX_SEGMENTS)
    return refuse("The segment count " + decimal(request->segmentCount) + " is outside 1 to " +
                      decimal(MAX_SEGMENTS),
                  QN_ERR_SEGMENT_COUNT);
  if (!from_metalink && !is_http_url(request->url))
    return refuse("The URL " + redact_url(request->url) + " is not an http:// or https:// URL",
                  QN_ERR_PROTOCOL);
  return false;
}

// A download's figures as the progress callback takes them.
struct Figures {
  double size = -1, all = 0, total = 0, received = 0, speed = 0, seconds = 0;
  std::int32_t index = 0;
};

struct CallEvent {
  enum class Kind { Progress, Message, Error, Source, Probed, Finished };
  Kind kind = Kind::Progress;
  Figures figures;                        // Progress
  std::string text;                       // Message, Error, Source
  std::int32_t code = 0;                  // Error; Source: the segment
  Outcome outcome = Outcome::NotStarted;  // Finished
};

// The events of one call's download, from the session's thread to the caller's. The session
// thread only ever takes the lock for a moment: a slow callback never holds it up.
class CallQueue {
 public:
  // A segment's figures replace its own that still wait behind the last message or error, and
  // the file's figures of every report waiting there are the latest: a caller that falls behind
  // gets the latest figures, not a backlog, and in the same order with the texts.
  void push_progress(const Figures &figures) {
    std::lock_guard lock(mutex_);
    bool replaced = false;
    for (auto it = events_.rbegin(); it != events_.rend() && it->kind == CallEvent::Kind::Progress;
         ++it) {
      if (it->figures.index == figures.index) {
        it->figures = figures;
        replaced = true;
      } else {
        it->figures.size = figures.size;
        it->figures.all = figures.all;
      }
    }
    if (replaced)
      return;
    CallEvent event;
    event.figures = figures;
    events_.push_back(std::move(event));
    ready_.notify_one();
  }
  // Notified under the lock: after Finished the caller may return and destroy the queue as soon
  // as the lock is free.
  void push(CallEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    ready_.notify_one();
  }
  // Every event there, once there is one or `until` has come (then none).
  std::deque<CallEvent> take(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, until, [this] { return !events_.empty(); });
    std::deque<CallEvent> out;
    out.swap(events_);
    return out;
  }
  // Until the download's last event is there, without a callback; allocates nothing.
  void wait_finished() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] {
      return !events_.empty() && events_.back().kind == CallEvent::Kind::Finished;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CallEvent> events_;
};

bool stop_asked(const Call &call, std::uint64_t round) {
  return call.stop_asked.load() || stop_all_round.load() != round;
}

// The engine's events, on the session's thread, into the call's queue.
class QueuedEvents final : public Events {
 public:
  QueuedEvents(CallQueue &queue, const Call &call, std::uint64_t round, std::int32_t segments)
      : queue_(queue), call_(call), round_(round), segments_(segments) {}
  void attach(Download &download) { download_ = &download; }

  void on_progress(std::int64_t size, std::int64_t all, const SegmentProgress &p) override {
    pass_on_stop();
    queue_.push_progress({static_cast<double>(size), static_cast<double>(all),
                          static_cast<double>(p.total), static_cast<double>(p.received), p.speed,
                          p.seconds, p.index});
  }
  void on_message(const std::string &text) override {
    CallEvent event;
    event.kind = CallEvent::Kind::Message;
    event.text = text;
    queue_.push(std::move(event));
  }
  void on_error(const std::string &text, std::int32_t code, std::int32_t) override {
    CallEvent event;
    event.kind = CallEvent::Kind::Error;
    event.text = text;
    event.code = code;
    queue_.push(std::move(event));
  }
  void on_source(std::int32_t segment, const std::string &url) override {
    if (!tell_sources_)
      return;
    CallEvent event;
    event.kind = CallEvent::Kind::Source;
    event.text = source_of_url(url);
    event.code = segment;
    queue_.push(std::move(event));
  }
  void tell_sources() { tell_sources_ = true; }
  void on_probe(const RemoteFile &) override {
    CallEvent event;
    event.kind = CallEvent::Kind::Probed;
    queue_.push(std::move(event));
  }
  // Also seen here, not only by the waiting caller: that one may be busy in a callback (one
  // that runs a call of its own, say) for longer than a stop may take.
  void on_idle() override { pass_on_stop(); }
  void on_finished(Outcome outcome) override {
    shared_session_finished(segments_);
    CallEvent event;
    event.kind = CallEvent::Kind::Finished;
    event.outcome = outcome;
    // The last thing done here: the caller may return at once, and this object goes with it.
    queue_.push(std::move(event));
  }

 private:
  void pass_on_stop() {
    if (download_ && stop_asked(call_, round_))
      download_->stop();
  }

  CallQueue &queue_;
  const Call &call_;
  const std::uint64_t round_;  // of curl_qnStopHttpFile when the call began
  const std::int32_t segments_;
  Download *download_ = nullptr;
  bool tell_sources_ = false;  // the caller has a source callback
};

// The caller's side: its download's events as the request's callbacks, until it has finished.
class Delivery {
 public:
  Delivery(const HttpFileRequest &request, HttpFileSourceProc source)
      : request_(request), source_(source) {}
  // Errors wait until the probe has an answer: a download that ends before it may be tried
  // from another source, and its errors then become messages (held()).
  void hold_probe_errors() { holding_ = true; }
  std::vector<CallEvent> &held() { return held_; }

  Outcome run(CallQueue &queue, Download &download, const Call &call, std::uint64_t round) {
    for (;;) {
      if (stop_asked(call, round))
        download.stop();
      std::deque<CallEvent> events = queue.take(last_call_ + idle_report);
      if (events.empty()) {
        // Between reports (the probe, a retry's wait) the caller still hears from us: the
        // latest figures again, or before any, an unknown size and nothing received.
        send_progress();
        continue;
      }
      for (std::size_t i = 0; i < events.size(); ++i) {
        CallEvent &event = events[i];
        last_call_ = std::chrono::steady_clock::now();
        switch (event.kind) {
          case CallEvent::Kind::Progress:
            last_ = event.figures;
            last_.all -= not_yet_told(events, i + 1);
            known_[static_cast<std::size_t>(last_.index) % known_.size()] = last_.received;
            send_progress();
            break;
          case CallEvent::Kind::Message:
            if (request_.messageProc)
              request_.messageProc(request_.userData, event.text.c_str());
            break;
          case CallEvent::Kind::Error:
            if (holding_)
              held_.push_back(std::move(event));
            else
              tell_error(request_, event.text, event.code);
            break;
          case CallEvent::Kind::Probed:
            holding_ = false;
            for (const CallEvent &e : held_)
              tell_error(request_, e.text, e.code);
            held_.clear();
            break;
          case CallEvent::Kind::Source:
            if (source_)
              source_(request_.userData, event.code, event.text.c_str());
            break;
          case CallEvent::Kind::Finished:
            return event.outcome;
        }
      }
    }
  }

 private:
  void send_progress() {
    last_call_ = std::chrono::steady_clock::now();
    if (request_.progressProc)
      request_.progressProc(request_.userData, last_.size, last_.all, last_.total, last_.received,
                            last_.speed, last_.seconds, last_.index);
  }

  // The reports that wait beside each other carry the file's figures of the latest of them;
  // those of the segments told after this one are taken off again, so that every report's
  // figure is the sum of each segment's latest as the caller was told it.
  double not_yet_told(const std::deque<CallEvent> &events, std::size_t from) const {
    double ahead = 0;
    for (std::size_t i = from; i < events.size() && events[i].kind == CallEvent::Kind::Progress;
         ++i) {
      const Figures &f = events[i].figures;
      ahead += f.received - known_[static_cast<std::size_t>(f.index) % known_.size()];
    }
    return ahead;
  }

  const HttpFileRequest request_;  // the caller's record, copied at the start of the call
  const HttpFileSourceProc source_;
  bool holding_ = false;
  std::vector<CallEvent> held_;
  Figures last_;
  std::array<double, MAX_SEGMENTS> known_{};  // each segment's received bytes as last told
  std::chrono::steady_clock::time_point last_call_ = std::chrono::steady_clock::now();
};

// What curl_qnGetHttpFileEx adds to a request.
struct Additions {
  const MetalinkEntry *file = nullptr;  // the Metalink's file to download, or null
  HttpFileSourceProc source = nullptr;
  // What every request carries: header lines, a proxy and its login, the URL's own login.
  RequestOptions request;
  bool keep_complete_state = false;
};

std::string state_path_of(const HttpFileRequest *request) {
  return std::string(request->destPath) + ".tessel-state";
}

// One run of the download; with `held`, the errors before the probe's answer are kept there.
std::int32_t run_download(const HttpFileRequest *request, const Call &call, std::uint64_t round,
                          Options options, const Additions &additions,
                          std::vector<CallEvent> *held) {
  const HttpFileSourceProc source = additions.source;
  options.connections = request->segmentCount;
  options.storage = StorageKind::PartFiles;
  options.path = request->destPath;
  // A stopped or failed call keeps its part files and this state; the next call of the same
  // download continues from them.
  options.state_path = state_path_of(request);
  options.keep_complete_state = additions.keep_complete_state;
  options.want_digest = false;
  options.retry = c_export_retry_policy();
  Delivery delivery(*request, source);
  if (held)
    delivery.hold_probe_errors();
  CallQueue queue;
  QueuedEvents events(queue, call, round, request->segmentCount);
  if (source)
    events.tell_sources();
  Download job(std::move(options), events);
  events.attach(job);
  if (!add_to_shared_session(job, request->segmentCount)) {
    tell_error(*request, "The library is shutting down with its process", QN_ERR_INIT);
    return -1;
  }
  Outcome outcome;
  try {
    outcome = delivery.run(queue, job, call, round);
  } catch (...) {
    // The session still runs the download: it may go only after its last event.
    job.stop();
    queue.wait_finished();
    throw;
  }
  if (held)
    *held = std::move(delivery.held());
  switch (outcome) {
    case Outcome::NotStarted:
      return -1;
    case Outcome::Stopped:
      return QN_ERR_STOPPED;
    case Outcome::Completed:
    case Outcome::Failed:
      break;
  }
  return 1;
}

bool only_probe_errors(const std::vector<CallEvent> &errors) {
  return !errors.empty() && std::all_of(errors.begin(), errors.end(), [](const CallEvent &e) {
    return e.code == QN_ERR_PROBE_FAILED || e.code == QN_ERR_PROBE_STATUS;
  });
}

std::int32_t download(const HttpFileRequest *request, const Call &call, std::uint64_t round,
                      const Additions &additions) {
  if (!additions.file) {
    Options options;
    options.url = request->url;
    options.port = request->port;
    options.request = additions.request;
    return run_download(request, call, round, std::move(options), additions, nullptr);
  }
  const std::vector<Mirror> order = metalink_source_order(*additions.file, state_path_of(request));
  if (order.empty()) {
    tell_error(*request,
               "The Metalink gives no http or https URL for the file '" + additions.file->name + "'",
               QN_ERR_METALINK);
    return -1;
  }
  // The first source answers the probe; one that cannot (down, or no such file) gives its place
  // to the next before anything is written, so that one dead mirror does not end the download.
  for (std::size_t first = 0;; ++first) {
    const bool last = first + 1 == order.size();
    std::vector<CallEvent> held;
    Options options = metalink_options(*additions.file, order, first);
    options.request = additions.request;
    const std::int32_t result = run_download(request, call, round, std::move(options),
                                             additions, last ? nullptr : &held);
    if (result == -1 && only_probe_errors(held) && !stop_asked(call, round)) {
      if (request->messageProc)
        request->messageProc(
            request->userData,
            ("Source " + redact_url(order[first].url) + " left out (" + held.front().text +
             "): " + redact_url(order[first + 1].url) + " is asked first")
                .c_str());
      continue;
    }
    for (const CallEvent &e : held)
      tell_error(*request, e.text, e.code);
    return result;
  }
}

std::int32_t get_file(const HttpFileRequest *request, const Additions &additions) {
  const std::uint64_t round = stop_all_round.load();
  Call call{request};
  std::int32_t result = -1;
  try {
    CallScope scope(call);
    result = download(request, call, round, additions);
  } catch (...) {
    // Only an allocation can throw here; it must not cross into a C caller. The download's
    // handles and files were released on the way out.
  }
  return result;
}

}  // namespace
}  // namespace qn

extern "C" QNLIBCURL_API int32_t curl_qnGetHttpFile(const HttpFileRequest *request) {
  if (!request || qn::request_refused(request))
    return -1;
  return qn::get_file(request, {});
}

extern "C" QNLIBCURL_API int32_t curl_qnGetHttpFileEx(const HttpFileRequestEx *ex) {
  if (!ex || !ex->request)
    return -1;
  const HttpFileRequest *request = ex->request;
  auto refuse = [request](const std::string &text, std::int32_t code) {
    qn::tell_error(*request, text, code);
    return -1;
  };
  // The record as the first version of this call knew it; fields after it are read only when
  // the caller's record holds them.
  constexpr std::size_t kFirstSize = offsetof(HttpFileRequestEx, headers);
  if (ex->structSize < static_cast<std::int32_t>(kFirstSize))
    return refuse("The download request's record is of an unknown size", QN_ERR_BAD_REQUEST);
  const bool metalink = ex->metalinkPath != nullptr;
  if (qn::request_refused(request, metalink))
    return -1;
  // Whether the caller's record holds the field that ends `end` bytes into it.
  const auto holds = [ex](std::size_t end) {
    return static_cast<std::size_t>(ex->structSize) >= end;
  };
#define QN_HOLDS(field) holds(offsetof(HttpFileRequestEx, field) + sizeof ex->field)
  qn::Additions additions;
  additions.source = ex->sourceProc;
  try {
    qn::RequestOptions &r = additions.request;
    if (QN_HOLDS(headers) && ex->headers != nullptr)
      for (const char *const *line = ex->headers; *line != nullptr; ++line)
        r.headers.emplace_back(*line);
    const auto text = [](const char *value) { return std::string(value ? value : ""); };
    if (QN_HOLDS(password)) {
      r.proxy = text(ex->proxy);
      r.proxy_user = text(ex->proxyUser);
      r.proxy_password = text(ex->proxyPassword);
      r.user = text(ex->user);
      r.password = text(ex->password);
    }
  } catch (...) {
    return -1;  // out of memory; nothing may cross into a C caller
  }
  additions.keep_complete_state = QN_HOLDS(keepCompleteState) && ex->keepCompleteState != 0;
#undef QN_HOLDS
  if (!metalink)
    return qn::get_file(request, additions);
  try {
    qn::MetalinkDocument document;
    std::string error;
    if (!qn::load_metalink_file(ex->metalinkPath, document, error))
      return refuse(error, QN_ERR_METALINK);
    if (ex->metalinkFile < 0 || static_cast<std::size_t>(ex->metalinkFile) >= document.files.size())
      return refuse("The Metalink file '" + std::string(ex->metalinkPath) + "' has no file " +
                        qn::decimal(ex->metalinkFile) + " (it describes " +
                        qn::decimal(static_cast<std::int64_t>(document.files.size())) + ")",
                    QN_ERR_METALINK);
    additions.file = &document.files[static_cast<std::size_t>(ex->metalinkFile)];
    return qn::get_file(request, additions);
  } catch (...) {
    return -1;
  }
}

extern "C" QNLIBCURL_API void curl_qnStopHttpFile(void) {
  qn::stop_all_round.fetch_add(1);
}

extern "C" QNLIBCURL_API void curl_qnStopHttpFileRequest(const HttpFileRequest *request) {
  std::lock_guard lock(qn::calls_mutex);
  for (qn::Call *call : qn::calls)
    if (call->request == request)
      call->stop_asked.store(true);
}

extern "C" QNLIBCURL_API void curl_qnSetSharedSpeedLimit(int64_t bytesPerSecond) {
  qn::set_shared_limit_rate(bytesPerSecond);
}
