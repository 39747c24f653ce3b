#include "session/pool.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

namespace qn {

namespace {

// How long a learned limit on connections holds before one more is tried.
constexpr std::chrono::milliseconds limit_retry{30000};
// How long after we closed a connection a server may still count it.
constexpr std::chrono::milliseconds cut_grace{1000};
// How long the most connections a server answered at once stand as what it takes, once it
// answers fewer: longer than a busy server takes to see a close, short beside a download.
constexpr std::chrono::milliseconds served_hold{5000};
// A server that writes before it reads (a paced reply) notices a closed connection only at its
// next write or two; until then it still counts it against us.
constexpr std::chrono::milliseconds closing_grace{200};
// Idle connections kept for reuse, over every host: a server counts them as held, so few
// beyond what runs; libcurl's default (four per transfer added) would keep far more.
constexpr long idle_connections = 32;
// A worker's own: it runs a few of a download's connections, and what it keeps beyond those is
// held at the server for nothing while the next requests go where the idle ones wait.
constexpr long worker_idle_connections = 2;

}  // namespace

std::string host_key(const std::string &url, std::int32_t port) {
  UrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return {};
  std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
  std::string host = url_part(parsed.get(), CURLUPART_HOST, 0);
  for (auto &c : host)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string own_port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return scheme + "://" + host + ":" + (port != 0 ? decimal(port) : own_port);
}

// Refusals beside connections the server took are a limit of its own. Its measure is what the
// server answered at once lately, when known: the connections a refusal was seen with may count
// ones the server had not answered yet, or one it has not seen us close (a busy server notices a
// close late), which would teach it a limit higher or lower than it is. Otherwise it is the
// connections taken in the round the refusal was seen (others refused in the same round are as
// far beyond it as the first, hence <=).
bool Host::refused(std::size_t seen, std::size_t budget, Clock_time now, bool &announce,
                   bool &stale) {
  announce = false;
  stale = false;
  const bool answered = served_most_ > 0 && now - served_most_at_ < served_hold;
  const std::size_t limit = answered ? served_most_ : seen;
  if (limit == 0 || limit > capacity(budget))
    return false;
  stale = seen < limit;
  limited_at_ = now;
  if (limit < capacity(budget))
    learned_ = limit;
  if (limit < announced_) {
    announced_ = limit;
    announce = true;
  }
  return true;
}

void Host::served(Clock_time now) {
  if (round_served >= served_most_ || now - served_most_at_ >= served_hold) {
    served_most_ = round_served;
    served_most_at_ = now;
  }
}

void Host::widen(std::size_t budget, Clock_time now) {
  if (!limited_at_ || learned_ >= budget || !starved)
    return;
  if (now - *limited_at_ < limit_retry)
    return;
  ++learned_;
  limited_at_ = now;
}

void Host::cut(Clock_time now) {
  last_cut_ = now;
  cuts_.push_back(now);
}

std::size_t Host::closing(Clock_time now) {
  cuts_.erase(std::remove_if(cuts_.begin(), cuts_.end(),
                             [&](Clock_time at) { return now - at >= closing_grace; }),
              cuts_.end());
  return cuts_.size();
}

void Host::taken_ended(Clock_time now) {
  // A refusal waits at most a second for the other answers (Download::Impl::refusal_waits).
  constexpr std::chrono::milliseconds kept{2000};
  taken_ends_.erase(std::remove_if(taken_ends_.begin(), taken_ends_.end(),
                                   [&](Clock_time at) { return now - at >= kept; }),
                    taken_ends_.end());
  taken_ends_.push_back(now);
}

std::size_t Host::taken_since(Clock_time since, Clock_time now) {
  return static_cast<std::size_t>(std::count_if(
      taken_ends_.begin(), taken_ends_.end(),
      [&](Clock_time at) { return at >= since && at < now; }));
}

bool Host::just_cut(Clock_time started) const {
  return last_cut_ && started >= *last_cut_ && started - *last_cut_ < cut_grace;
}

namespace {

CURLM *new_multi(long idle) {
  CURLM *multi = curl_multi_init();
  if (!multi)
    return nullptr;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle);
  // Multiplexing would carry every segment over one HTTP/2 connection; each gets its own instead.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  return multi;
}

void lock_share(CURL *, curl_lock_data data, curl_lock_access, void *locks) {
  static_cast<std::mutex *>(locks)[data].lock();
}

void unlock_share(CURL *, curl_lock_data data, void *locks) {
  static_cast<std::mutex *>(locks)[data].unlock();
}

}  // namespace

Pool::Pool() {
  share_.reset(curl_share_init());
  if (share_) {
    CURLSH *share = share_.get();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void *>(share_locks_));
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Connections stay with each worker's multi handle: libcurl does not support a connection
    // cache shared by threads at once.
  }
  if (CURLM *multi = new_multi(idle_connections)) {
    completions_ = std::make_unique<Completions>(multi);
    own_ = std::make_unique<Worker>(multi, completions_.get(), false);
  }
  set_threads(0);
}

Pool::~Pool() = default;

void Pool::set_threads(std::size_t threads) {
  if (threads == 0) {
    // The cores this process may run on: more threads than those only take turns on them.
    cpu_set_t cores;
    const std::size_t count = sched_getaffinity(0, sizeof cores, &cores) == 0
                                  ? static_cast<std::size_t>(CPU_COUNT(&cores))
                                  : std::thread::hardware_concurrency();
    threads = std::clamp<std::size_t>(count, 1, most_default_threads);
  }
  threads_ = threads;
}

void Pool::reserve(std::size_t connections) {
  while (workers_.size() + 1 < std::min(threads_, connections)) {
    CURLM *multi = new_multi(worker_idle_connections);
    if (!multi)
      return;
    try {
      workers_.push_back(std::make_unique<Worker>(multi, completions_.get(), true));
    } catch (const std::system_error &) {
      // Without another thread (none to be had), the ones there are do.
      threads_ = workers_.size() + 1;
    }
  }
}

Worker &Pool::worker_for(const Host *host) {
  if (own_->take_idle(host))
    return *own_;
  for (const auto &w : workers_)
    if (w->take_idle(host))
      return *w;
  Worker *best = own_.get();
  for (const auto &w : workers_)
    if (w->load() < best->load())
      best = w.get();
  return *best;
}

bool Pool::perform() {
  int running = 0;
  CURLMcode code;
  do
    code = curl_multi_perform(multi(), &running);
  while (code == CURLM_CALL_MULTI_PERFORM);
  return code == CURLM_OK;
}

bool Pool::poll(std::chrono::milliseconds wait) {
  const int ms = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
  return curl_multi_poll(multi(), nullptr, 0, ms, nullptr) == CURLM_OK;
}

void Pool::wake() {
  curl_multi_wakeup(multi());
}

}  // namespace qn
