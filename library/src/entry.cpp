// The C export: checks of the request, then a qn::Download that runs it, with the request's
// callbacks behind the engine's events.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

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

std::mutex calls_mutex;
std::vector<Call *> calls;  // the running calls, under calls_mutex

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

bool is_http_url(const char *url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// Refusals of the request itself, before anything else happens.
bool request_refused(const HttpFileRequest *request) {
  auto refuse = [request](const std::string &text, std::int32_t code) {
    if (request->errorProc)
      request->errorProc(request->userData, text.c_str(), code);
    return true;
  };
  if (!request->url)
    return refuse("The download request names no URL", QN_ERR_BAD_REQUEST);
  if (!request->destPath)
    return refuse("The download request names no destination path", QN_ERR_BAD_REQUEST);
  if (request->segmentCount < 1 || request->segmentCount > MAX_SEGMENTS)
    return refuse("The segment count " + decimal(request->segmentCount) + " is outside 1 to " +
                      decimal(MAX_SEGMENTS),
                  QN_ERR_SEGMENT_COUNT);
  if (!is_http_url(request->url))
    return refuse("The URL " + redact_url(request->url) + " is not an http:// or https:// URL",
                  QN_ERR_PROTOCOL);
  return false;
}

// The engine's events as the request's callbacks.
class RequestEvents final : public Events {
 public:
  RequestEvents(const HttpFileRequest &request, const Call &call, std::uint64_t round)
      : request_(request), call_(call), round_(round) {}
  void attach(Download &download) { download_ = &download; }

  void on_progress(std::int64_t size, std::int64_t all, const SegmentProgress &p) override {
    last_ = {static_cast<double>(size),       static_cast<double>(all),
             static_cast<double>(p.total),    static_cast<double>(p.received),
             p.speed,                         p.seconds,
             p.index};
    pass_on_stop();
    send_progress();
  }
  void on_message(const std::string &text) override {
    called();
    if (request_.messageProc)
      request_.messageProc(request_.userData, text.c_str());
  }
  void on_error(const std::string &text, std::int32_t code, std::int32_t) override {
    called();
    if (request_.errorProc)
      request_.errorProc(request_.userData, text.c_str(), code);
  }
  void on_idle() override {
    pass_on_stop();
    // Between reports (the probe, a retry's wait) the caller still hears from us: the latest
    // figures again, or before any, an unknown size and nothing received.
    if (std::chrono::steady_clock::now() - last_call_ >= idle_report)
      send_progress();
  }

 private:
  struct Figures {
    double size = -1, all = 0, total = 0, received = 0, speed = 0, seconds = 0;
    std::int32_t index = 0;
  };
  void pass_on_stop() {
    if (download_ && (call_.stop_asked.load() || stop_all_round.load() != round_))
      download_->stop();
  }
  void called() { last_call_ = std::chrono::steady_clock::now(); }
  void send_progress() {
    called();
    if (request_.progressProc)
      request_.progressProc(request_.userData, last_.size, last_.all, last_.total, last_.received,
                            last_.speed, last_.seconds, last_.index);
  }

  const HttpFileRequest request_;  // the caller's record, copied at the start of the call
  const Call &call_;
  const std::uint64_t round_;  // of curl_qnStopHttpFile when the call began
  Download *download_ = nullptr;
  Figures last_;
  std::chrono::steady_clock::time_point last_call_ = std::chrono::steady_clock::now();
};

std::int32_t download(const HttpFileRequest *request, const Call &call, std::uint64_t round) {
  Options options;
  options.url = request->url;
  options.port = request->port;
  options.connections = request->segmentCount;
  options.storage = StorageKind::PartFiles;
  options.path = request->destPath;
  // A stopped or failed call keeps its part files and this state; the next call of the same
  // download continues from them.
  options.state_path = std::string(request->destPath) + ".tessel-state";
  options.want_digest = false;
  options.retry = c_export_retry_policy();
  RequestEvents events(*request, call, round);
  Download job(std::move(options), events);
  events.attach(job);
  switch (job.run()) {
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

}  // namespace

}  // namespace qn

extern "C" QNLIBCURL_API int32_t curl_qnGetHttpFile(const HttpFileRequest *request) {
  if (!request || qn::request_refused(request))
    return -1;
  const std::uint64_t round = qn::stop_all_round.load();
  qn::Call call{request};
  std::int32_t result = -1;
  try {
    qn::CallScope scope(call);
    result = qn::download(request, call, round);
  } catch (...) {
    // Only an allocation can throw here; it must not cross into a C caller. The download's
    // handles and files were released on the way out.
  }
  return result;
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
