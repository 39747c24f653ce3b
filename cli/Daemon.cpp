#include "Daemon.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Aria2Options.h"
#include "Aria2Service.h"
#include "CompletedRecord.h"
#include "Destination.h"
#include "Download.h"
#include "EngineFetcher.h"
#include "FileName.h"
#include "Flushers.h"
#include "RpcServer.h"
#include "Urls.h"
#include "qnmetalink.h"

namespace {

using namespace tessel::rpc;
using Clock = std::chrono::steady_clock;

// A connection counts as busy while its segment reported within this long.
constexpr auto kRecent = std::chrono::seconds(1);
// The download speed is the bytes of the last such span.
constexpr auto kSpeedSpan = std::chrono::milliseconds(500);

// A running download's figures, written by the engine's thread, read by the server's.
class Figures : public FetchEvents {
 public:
  void on_progress(std::int64_t size, std::int64_t received, int segment, std::int64_t total,
                   std::int64_t segment_received) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    size_ = size;
    received_ = received;
    if (segment >= 0 && segment < 1024) {
      if (static_cast<std::size_t>(segment) >= segments_.size())
        segments_.resize(static_cast<std::size_t>(segment) + 1);
      segments_[static_cast<std::size_t>(segment)] = {total, segment_received, now};
    }
    if (now - span_start_ >= kSpeedSpan) {
      const double seconds = std::chrono::duration<double>(now - span_start_).count();
      speed_ =
          span_start_ == Clock::time_point()
              ? 0
              : static_cast<std::int64_t>(static_cast<double>(received - span_bytes_) / seconds);
      span_start_ = now;
      span_bytes_ = received;
    }
  }

  LiveFigures live() const {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    LiveFigures out;
    out.size = size_;
    out.received = received_;
    // No report for a while: nothing arrives now.
    out.speed = now - span_start_ > 2 * kSpeedSpan ? 0 : speed_;
    for (const Segment &s : segments_) {
      out.segments.emplace_back(s.total, s.received);
      if (now - s.at < kRecent && s.received < s.total)
        ++out.connections;
    }
    return out;
  }

 private:
  struct Segment {
    std::int64_t total = 0, received = 0;
    Clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::int64_t size_ = -1, received_ = 0, speed_ = 0, span_bytes_ = 0;
  Clock::time_point span_start_;
  std::vector<Segment> segments_;
};

// What the queue's row does not keep of a download: the client's options and the file's
// sources and checks (from a Metalink). The options and sources go with the list too (the
// row's remote text), credentials left out; the Metalink's sizes and hashes do not.
struct Extra {
  bool has_options = false;
  DownloadOptions options;
  std::vector<std::string> uris;
  std::int64_t size = -1;
  std::vector<qn::FileDigest> digests;
  qn::PieceHashList pieces;
};

struct Job {
  PreparedSession prepared;
  Figures figures;
  std::unique_ptr<EngineJob> engine;
  bool stopping = false;  // paused, removed or closing: its end is no failure
};

class Daemon : public RemoteQueue {
 public:
  explicit Daemon(const Options &o)
      : o_(o),
        base_(engine_options(o)),
        stub_(base_),
        queue_(o.save_session),
        session_(qn::SessionOptions{o.max_connections_per_host, o.limit_rate, o.threads}),
        server_(server_options(o), [this](const Request &r) {
          // The queue is written once per request, however many rows its calls change.
          queue_.defer_saves(true);
          Reply reply = service_->handle(r);
          queue_.defer_saves(false);
          return reply;
        }) {
    global_.dir = absolute_path(o.directory.empty() ? std::string(".") : o.directory);
    global_.max_concurrent_downloads = o.max_concurrent;
    global_.max_overall_download_limit = o.limit_rate;
    global_.split = o.connections;
    global_.user_agent = o.user_agent;
    service_ = std::make_unique<Aria2Service>(
        *this, o.rpc_secret, TESSEL_VERSION,
        [this](const std::string &text) { server_.broadcast(text); });
  }

  int run() {
    // The signals are taken by one thread of ours; every other thread leaves them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
      sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    queue_.name_rows();
    if (!o_.save_session.empty()) {
      if (const std::string problem = queue_.load(RestartPolicy::Continue); !problem.empty())
        std::fprintf(stderr, "tessel-get: %s\n", problem.c_str());
      for (const QueueItem &item : queue_.items()) {
        Extra extra;
        if (!item.remote.empty() && kept_download(item.remote, extra.options, extra.uris)) {
          extra.has_options = true;
          extras_[item.id] = std::move(extra);
        }
      }
    }
    std::string error;
    if (!server_.start(error)) {
      std::fprintf(stderr, "tessel-get: %s\n", error.c_str());
      return kExitGeneric;
    }
    if (!o_.quiet)
      std::fprintf(stderr, "tessel-get: serving aria2's JSON-RPC at http://%s:%d/jsonrpc\n",
                   o_.rpc_listen_all ? "0.0.0.0" : "127.0.0.1", server_.port());
    std::thread engine([this] { session_.run(qn::Session::Until::Shutdown); });
    server_.post([this] {
      for (const std::string &url : startup_urls())
        add_startup(url);
      schedule();
    });

    std::thread waiter([this, signals] {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig != SIGUSR1)
        request_stop();
    });
    {
      std::unique_lock lock(stop_mutex_);
      stop_asked_.wait(lock, [this] { return stop_; });
    }
    // The running downloads stop as a signal stops tessel-get's: each keeps its state, and its
    // row stays as running in the list, so that the next start continues it.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    server_.post([&] {
      closing_ = true;
      for (auto &[id, job] : jobs_) {
        job->stopping = true;
        job->engine->download().stop();
      }
      std::lock_guard lock(done_mutex);
      done = true;
      done_cv.notify_one();
    });
    {
      std::unique_lock lock(done_mutex);
      done_cv.wait(lock, [&] { return done; });
    }
    session_.shutdown();
    engine.join();
    // The files being flushed take their names, and their rows say so before the server ends.
    flushers_.wait();
    server_.stop();
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    return kExitOk;
  }

  // RemoteQueue, on the server's thread.
  const Queue &queue() const override { return queue_; }

  std::vector<std::uint64_t> add(const NewDownload &d, std::string &error) override {
    std::vector<std::uint64_t> ids;
    if (!d.metalink.empty()) {
      const qn::MetalinkDocument doc = qn::read_metalink(d.metalink);
      if (!doc.ok) {
        error = "The Metalink cannot be read: " + doc.error;
        return ids;
      }
      for (const qn::MetalinkEntry &file : doc.files) {
        Extra extra;
        extra.options = d.options;
        extra.has_options = true;
        for (const qn::Mirror &m : file.urls)
          extra.uris.push_back(m.url);
        extra.size = file.size;
        extra.digests = file.digests;
        extra.pieces = file.pieces;
        const std::string name = d.options.out.empty() ? plain_file_name(file.name) : d.options.out;
        ids.push_back(add_row(std::move(extra), name, d.paused));
      }
    } else {
      Extra extra;
      extra.options = d.options;
      extra.has_options = true;
      extra.uris = d.uris;
      const std::string name =
          d.options.out.empty() ? default_file_name(d.uris.front()) : d.options.out;
      ids.push_back(add_row(std::move(extra), name, d.paused));
    }
    schedule_soon();
    return ids;
  }

  void pause(std::uint64_t id) override {
    stop_job(id);
    queue_.set_state(id, QueueState::Paused);
    schedule_soon();
  }

  void resume(std::uint64_t id) override {
    queue_.set_state(id, QueueState::Queued);
    schedule_soon();
  }

  void remove(std::uint64_t id) override {
    stop_job(id);
    queue_.remove(id);
    extras_.erase(id);
    schedule_soon();
  }

  void move(std::uint64_t id, std::size_t index) override { queue_.move_to(id, index); }

  LiveFigures live(std::uint64_t id) const override {
    const auto at = jobs_.find(id);
    const auto flushed = flushing_.find(id);
    LiveFigures out = at != jobs_.end()           ? at->second->figures.live()
                      : flushed != flushing_.end() ? flushed->second->figures.live()
                                                   : LiveFigures{};
    out.sources = uris(id);
    return out;
  }

  std::vector<std::string> uris(std::uint64_t id) const override {
    const auto at = extras_.find(id);
    if (at != extras_.end() && !at->second.uris.empty())
      return at->second.uris;
    const QueueItem *item = queue_.find(id);
    return item != nullptr ? std::vector<std::string>{item->url} : std::vector<std::string>{};
  }

  std::optional<DownloadOptions> options(std::uint64_t id) const override {
    const auto at = extras_.find(id);
    if (at == extras_.end() || !at->second.has_options)
      return std::nullopt;
    return at->second.options;
  }

  bool change_options(std::uint64_t id, const DownloadOptions &options,
                      std::string &error) override {
    const QueueItem *item = queue_.find(id);
    if (item == nullptr || jobs_.count(id) != 0 || item->state == QueueState::Complete) {
      error = "The options of a download that runs or ran cannot change";
      return false;
    }
    Extra &extra = extras_[id];
    extra.options = options;
    extra.has_options = true;
    keep(id, extra);
    return true;
  }

  GlobalOptions global_options() const override { return global_; }

  void change_global_options(const GlobalOptions &options) override {
    global_ = options;
    session_.set_limit_rate(options.max_overall_download_limit);
    schedule_soon();
  }

  std::string save_session() override {
    if (o_.save_session.empty())
      return "Filename is not given.";
    // Every change is written as it happens; a failure to is what there is to tell.
    return queue_.save_error();
  }

  void shutdown(bool) override { request_stop(); }

 private:
  static ServerOptions server_options(const Options &o) {
    ServerOptions s;
    s.port = o.rpc_listen_port;
    s.listen_all = o.rpc_listen_all;
    s.allow_origin_all = o.rpc_allow_origin_all;
    s.secret_set = !o.rpc_secret.empty();
    return s;
  }

  void request_stop() {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
    stop_asked_.notify_one();
  }

  // The URLs of the command line and of an --input-file that is a list of URLs (not the list
  // --save-session keeps, which was read as the queue).
  std::vector<std::string> startup_urls() const {
    std::vector<std::string> urls = o_.urls;
    if (!o_.input_file.empty() && o_.input_file != o_.save_session) {
      std::ifstream in(o_.input_file);
      for (const ListedUrl &l : read_url_list(in))
        urls.push_back(l.text);
    }
    return urls;
  }

  void add_startup(const std::string &given) {
    const UrlCheck checked = check_url(has_scheme(given) ? given : "http://" + given);
    if (!checked.why.empty()) {
      std::fprintf(stderr, "tessel-get: '%s' cannot be downloaded: %s\n", shown_url(given).c_str(),
                   checked.why.c_str());
      return;
    }
    NewDownload d;
    d.uris = {checked.url};
    for (const std::string &m : o_.mirrors)
      d.uris.push_back(has_scheme(m) ? m : "http://" + m);
    std::string error;
    for (std::uint64_t id : add(d, error))
      service_->row_changed(id);
  }

  std::uint64_t add_row(Extra extra, const std::string &name, bool paused) {
    const DownloadOptions &o = extra.options;
    // Resolved once for a run of rows into one folder (a multicall of thousands).
    const std::string &given = o.dir.empty() ? global_.dir : o.dir;
    if (given != folder_given_) {
      folder_given_ = given;
      folder_ = absolute_path(given);
    }
    const std::string &folder = folder_;
    const int threads = o.split > 0 ? o.split : global_.split;
    const std::string url = extra.uris.front();
    const std::uint64_t id = queue_.add(url, path_in(folder, name), threads);
    if (paused)
      queue_.set_state(id, QueueState::Paused);
    keep(id, extra);
    extras_[id] = std::move(extra);
    return id;
  }

  // The client's options and the file's URIs go with the row in the list.
  void keep(std::uint64_t id, const Extra &extra) {
    bool secret = false;
    std::string text = kept_download(extra.options, extra.uris, secret);
    queue_.set_remote(id, std::move(text), secret);
  }

  void stop_job(std::uint64_t id) {
    const auto at = jobs_.find(id);
    if (at == jobs_.end())
      return;
    at->second->stopping = true;
    at->second->engine->download().stop();
  }

  // Many calls of one request (a multicall of thousands) start what they can once.
  void schedule_soon() {
    if (scheduled_)
      return;
    scheduled_ = true;
    server_.post([this] {
      scheduled_ = false;
      schedule();
    });
  }

  void schedule() {
    if (closing_)
      return;
    for (std::uint64_t id : queue_.start_next(global_.max_concurrent_downloads)) {
      if (jobs_.count(id) != 0 || flushing_.count(id) != 0) {
        // Its previous run still stops or flushes: it starts once that has ended.
        queue_.set_state(id, QueueState::Queued);
        continue;
      }
      start(id);
      service_->row_changed(id);
    }
  }

  void start(std::uint64_t id) {
    const QueueItem &item = *queue_.find(id);
    const auto extra_at = extras_.find(id);
    const Extra *extra = extra_at != extras_.end() ? &extra_at->second : nullptr;
    SessionOptions so;
    so.url = item.url;
    so.output = item.destination;
    so.resume = o_.resume;
    so.checksum =
        extra != nullptr && extra->options.checksum ? extra->options.checksum : o_.checksum;
    if (extra != nullptr && !extra->digests.empty())
      so.fetcher_checked = extra->digests.front().algorithm;
    auto job = std::make_unique<Job>();
    job->prepared = prepare_session(so, stub_);
    if (job->prepared.refused) {
      const SessionResult &r = *job->prepared.refused;
      queue_.set_state(id, QueueState::Failed, r.errors.empty() ? "refused" : r.errors.front());
      service_->row_changed(id);
      return;
    }
    qn::Options options = base_;
    options.connections = item.threads;
    if (extra != nullptr) {
      const DownloadOptions &d = extra->options;
      if (d.max_connection_per_server > 0)
        options.connections = std::min(options.connections, d.max_connection_per_server);
      options.request.headers.insert(options.request.headers.end(), d.headers.begin(),
                                     d.headers.end());
      if (!d.user_agent.empty())
        options.request.user_agent = d.user_agent;
      else if (!global_.user_agent.empty())
        options.request.user_agent = global_.user_agent;
      if (!d.referer.empty())
        options.request.referer = d.referer;
      if (!d.user.empty()) {
        options.request.user = d.user;
        options.request.password = d.password;
      }
      if (d.max_download_limit > 0)
        options.request.limit_rate = d.max_download_limit;
      for (std::size_t i = 1; i < extra->uris.size(); ++i)
        options.mirrors.push_back({extra->uris[i], static_cast<std::int32_t>(i), ""});
      options.expected_size = extra->size;
      options.digests = extra->digests;
      options.pieces = extra->pieces;
    }
    Job &j = *job;
    j.engine = std::make_unique<EngineJob>(
        options, j.prepared.plan, j.figures, [this, id](const FetchResult &fetched) {
          // The engine lets go of the download after this
          // event; only then may the job go.
          session_.post([this, id, fetched] {
            server_.post([this, id, fetched] { finished(id, fetched); });
          });
        });
    jobs_[id] = std::move(job);
    session_.add(j.engine->download());
  }

  void finished(std::uint64_t id, const FetchResult &fetched) {
    const auto at = jobs_.find(id);
    if (at == jobs_.end())
      return;
    std::shared_ptr<Job> job = std::move(at->second);
    jobs_.erase(at);
    if (queue_.find(id) == nullptr || closing_)
      return;  // removed, or the program ends: what arrived stays for the next run
    if (fetched.outcome != FetchOutcome::Completed) {
      complete(id, *job, finish_session(job->prepared, fetched));
      return;
    }
    // The flush before the file's name waits for the disk, seconds for a large file: the
    // clients' calls are answered meanwhile, and the flushes of downloads ending together
    // overlap. The row counts as running until its file has its name.
    flushing_[id] = job;
    flushers_.run([this, id, job, fetched] {
      SessionResult r = finish_session(job->prepared, fetched);
      server_.post([this, id, job, r = std::move(r)] {
        flushing_.erase(id);
        complete(id, *job, r);
      });
    });
  }

  // The end of a download whose file has its name (or failed to): its row says so.
  void complete(std::uint64_t id, const Job &job, const SessionResult &r) {
    const QueueItem *item = queue_.find(id);
    if (item == nullptr)
      return;  // removed meanwhile: the file stays
    if (r.saved) {
      if (!r.saved_as.empty() && r.saved_as != item->destination)
        queue_.set_destination(id, r.saved_as);
      queue_.set_progress(id, r.size, r.size);
      queue_.set_state(id, QueueState::Complete);
    } else {
      const LiveFigures live = job.figures.live();
      queue_.set_progress(id, live.size, live.received);
      if (!job.stopping) {
        const std::string reason = r.errors.empty() ? "stopped" : r.errors.front();
        std::fprintf(stderr, "tessel-get: %s: %s\n", shown_url(item->url).c_str(), reason.c_str());
        queue_.set_state(id, QueueState::Failed, reason);
      }
    }
    service_->row_changed(id);
    schedule();
  }

  const Options &o_;
  qn::Options base_;
  EngineFetcher stub_;  // says where the engine keeps its state; fetches nothing itself
  Queue queue_;
  qn::Session session_;
  GlobalOptions global_;
  std::map<std::uint64_t, Extra> extras_;
  std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  // Finished, and their files being flushed: their figures are still asked for.
  std::map<std::uint64_t, std::shared_ptr<Job>> flushing_;
  RpcServer server_;
  std::unique_ptr<Aria2Service> service_;
  std::string folder_given_, folder_;  // the latest folder a row was added into, and its path
  bool scheduled_ = false;
  bool closing_ = false;
  std::mutex stop_mutex_;
  std::condition_variable stop_asked_;
  bool stop_ = false;
  Flushers flushers_{8};  // last: joined before what its tasks use goes
};

}  // namespace

int run_daemon(const Options &options) {
  Daemon daemon(options);
  return daemon.run();
}
