// A session of downloads: one loop on one thread decides for every download it runs over one
// pool of connections, granting each host's connections fairly among the downloads that use it;
// the pool's workers move the bytes.
#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "qnengine.h"

namespace qn {

namespace {

// The longest the loop waits without a round: every download hears from it (on_idle) and
// stop(), shutdown() and new downloads are seen within this.
constexpr std::chrono::milliseconds tick{100};

}  // namespace

struct Session::Impl {
  explicit Impl(SessionOptions o)
      : per_host(o.max_connections_per_host), limit_rate(o.limit_rate) {
    pool.set_threads(static_cast<std::size_t>(std::max<std::int32_t>(o.threads, 0)));
  }

  struct Entry {
    Download *download;
    Job *job;
  };

  std::mutex mutex;
  std::deque<Download *> waiting;
  std::deque<std::function<void()>> tasks;
  std::atomic<bool> shut{false};
  std::atomic<std::int32_t> per_host;
  std::atomic<std::int64_t> limit_rate;
  Pool pool;
  std::int64_t applied_rate = -1;
  // Lent to every download; replaced in place when the limit changes.
  RateBudget rate{0, Clock_time{}};
  std::vector<Entry> active;
  std::size_t rotation = 0;  // where the next round starts, so that no download always goes first

  void run_tasks();
  void take_waiting();
  void apply_options(Clock_time now);
  void grant_connections(Clock_time now);
  void round(bool &busy, std::chrono::milliseconds &wait);
  void drop_ended(std::vector<Entry> &ended);
  // The downloads in this round's order.
  std::vector<Entry> order() const {
    std::vector<Entry> out;
    const std::size_t n = active.size();
    for (std::size_t k = 0; k < n; ++k)
      out.push_back(active[(rotation + k) % n]);
    return out;
  }
};

void Session::Impl::run_tasks() {
  std::unique_lock lock(mutex);
  while (!tasks.empty()) {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void Session::Impl::take_waiting() {
  std::deque<Download *> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(waiting);
  }
  for (Download *d : taken) {
    Job &job = DownloadAccess::job(*d);
    if (shut.load()) {
      // Never begun: nothing of it exists to keep.
      job.stop();
    }
    if (!job.begin(pool, &rate)) {
      job.finished();
      continue;
    }
    active.push_back({d, &job});
  }
}

void Session::Impl::apply_options(Clock_time now) {
  pool.set_budget(static_cast<std::size_t>(std::max<std::int32_t>(per_host.load(), 1)));
  const std::int64_t wanted = limit_rate.load();
  if (wanted != applied_rate) {
    applied_rate = wanted;
    rate.reset(wanted, now);
  }
}

// Each host's connections go first to the downloads below their share (the host's capacity
// over the downloads using it), then to any that can use more. A download below its share
// that waits for a connection gets one from a download above its share, one per round.
void Session::Impl::grant_connections(Clock_time now) {
  const std::size_t budget = pool.budget();
  std::map<Host *, std::vector<Job *>> users;
  for (const Entry &e : order())
    for (Host *h : e.job->hosts())
      users[h].push_back(e.job);
  for (auto &[host, jobs] : users) {
    host->widen(budget, now);
    const std::size_t cap = host->capacity(budget);
    const std::size_t share = std::max<std::size_t>(1, cap / jobs.size());
    host->active = host->closing(now);
    for (Job *job : jobs)
      host->active += job->connections(host);
    bool starved = false;
    bool below_share_waits = false;
    for (int pass = 0; pass < 2; ++pass) {
      for (Job *job : jobs) {
        const std::size_t held = job->connections(host);
        const std::size_t room = host->active < cap ? cap - host->active : 0;
        std::size_t allowance = room;
        if (pass == 0)
          allowance = held < share ? std::min(share - held, room) : 0;
        bool wants = false;
        host->active += job->start(now, host, allowance, wants);
        if (wants && pass == 1) {
          starved = true;
          if (job->connections(host) < share)
            below_share_waits = true;
        }
      }
    }
    host->starved = starved;
    if (!below_share_waits)
      continue;
    Job *richest = nullptr;
    for (Job *job : jobs)
      if (job->connections(host) > share &&
          (!richest || job->connections(host) > richest->connections(host)))
        richest = job;
    if (richest)
      richest->yield(host);
  }
}

void Session::Impl::drop_ended(std::vector<Entry> &ended) {
  for (const Entry &e : ended) {
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const Entry &a) { return a.job == e.job; }),
                 active.end());
    e.job->finished();
  }
  ended.clear();
}

void Session::Impl::round(bool &busy, std::chrono::milliseconds &wait) {
  std::vector<Entry> ended;
  Clock_time now = clock().now();
  const bool stopping = shut.load();
  for (const Entry &e : order()) {
    if (stopping)
      e.job->stop();
    if (!e.job->prepare(now))
      ended.push_back(e);
  }
  drop_ended(ended);
  if (active.empty())
    return;
  grant_connections(now);
  // Also without a limit: the process's may be lifted while transfers wait for it, and they go
  // on at once. The workers release their own.
  wait = std::min(wait, pool.own().release_held(now, tick));
  const bool performed = pool.perform();
  pool.own().write_held();
  const auto hand_to_job = [&](CURL *easy, CURLcode result) {
    for (const Entry &e : active)
      if (e.job->ended(easy, result))
        break;
  };
  CURLMsg *msg;
  int queued;
  while ((msg = curl_multi_info_read(pool.multi(), &queued)))
    if (msg->msg == CURLMSG_DONE)
      hand_to_job(msg->easy_handle, msg->data.result);
  for (const Completion &c : pool.take_completions())
    hand_to_job(c.easy, c.result);
  now = clock().now();
  for (const Entry &e : active) {
    if (!performed)
      e.job->broke();
    e.job->check(now);
  }
  for (auto &[key, host] : pool.hosts())
    host.round_accepted = host.round_served = 0;
  for (const Entry &e : active)
    e.job->count_accepted();
  for (auto &[key, host] : pool.hosts())
    host.served(now);
  for (const Entry &e : order())
    if (!e.job->settle(now, busy))
      ended.push_back(e);
  if (!ended.empty())
    busy = true;
  drop_ended(ended);
  for (const Entry &e : active)
    if (const auto at = e.job->wake())
      wait =
          std::min(wait, std::max(std::chrono::milliseconds(0),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(*at - now) +
                                      std::chrono::milliseconds(1)));
  ++rotation;
}

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>(options)) {}

Session::~Session() {
  shutdown();
}

void Session::add(Download &download) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiting.push_back(&download);
  }
  impl_->pool.wake();
}

void Session::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->pool.wake();
}

void Session::shutdown() {
  // Only an atomic store: a signal handler may call this. The loop sees it within a tick.
  impl_->shut.store(true);
}

void Session::set_limit_rate(std::int64_t bytes_per_second) {
  impl_->limit_rate.store(bytes_per_second);
}

void Session::set_max_connections_per_host(std::int32_t connections) {
  impl_->per_host.store(connections);
}

void Session::run(Until until) {
  Impl &s = *impl_;
  for (;;) {
    s.run_tasks();
    s.take_waiting();
    s.apply_options(clock().now());
    if (s.active.empty()) {
      if (s.shut.load())
        return;
      bool idle;
      {
        std::lock_guard lock(s.mutex);
        idle = s.waiting.empty() && s.tasks.empty();
      }
      if (idle && until == Until::Idle)
        return;
      if (s.pool.ok())
        s.pool.poll(tick);
      else
        std::this_thread::sleep_for(tick);
      continue;
    }
    bool busy = false;
    auto wait = tick;
    s.round(busy, wait);
    if (busy || s.active.empty())
      continue;
    if (!s.pool.poll(wait)) {
      for (const Impl::Entry &e : s.active)
        e.job->broke();
    }
  }
}

}  // namespace qn
