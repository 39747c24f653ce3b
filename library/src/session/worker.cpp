#include "session/worker.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

#include "http/transfer.h"

namespace qn {

namespace {

// A worker's poll waits at most this without a held transfer: libcurl's own timers, a command
// or a socket end it sooner.
constexpr std::chrono::milliseconds worker_idle{1000};
// While its transfers run, a worker has the session look at their figures this often: the
// silences, speeds and cuts are decided from them, and a round of the session costs little.
constexpr std::chrono::milliseconds figures_every{20};

}  // namespace

void Completions::nudge() {
  curl_multi_wakeup(wake_);
}

void Completions::push(std::vector<Completion> &done) {
  if (done.empty())
    return;
  {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), done.begin(), done.end());
  }
  done.clear();
  curl_multi_wakeup(wake_);
}

std::vector<Completion> Completions::take() {
  std::vector<Completion> out;
  std::lock_guard lock(mutex_);
  out.swap(queue_);
  return out;
}

std::optional<CURLcode> Completions::forget(CURL *easy) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const Completion &c) { return c.easy == easy; });
  if (it == queue_.end())
    return std::nullopt;
  const CURLcode result = it->result;
  queue_.erase(it);
  return result;
}

Worker::Worker(CURLM *multi, Completions *completions, bool threaded)
    : multi_(multi), completions_(completions), threaded_(threaded) {
  if (!threaded_)
    return;
  // The application's signals go to its own threads: this one never runs its code.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    curl_multi_cleanup(multi_);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_setname_np(thread_.native_handle(), "qn-worker");
}

Worker::~Worker() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  curl_multi_cleanup(multi_);
}

bool Worker::add(Transfer &t) {
  if (!threaded()) {
    if (curl_multi_add_handle(multi_, t.handle()) != CURLM_OK)
      return false;
    attached_.push_back(&t);
  } else {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back({&t, true, nullptr});
    }
    curl_multi_wakeup(multi_);
  }
  ++load_;
  return true;
}

std::optional<CURLcode> Worker::remove(Transfer &t) {
  --load_;
  if (!threaded()) {
    detach_here(t);
    return completions_->forget(t.handle());
  }
  bool done = false;
  {
    std::unique_lock lock(mutex_);
    commands_.push_back({&t, false, &done});
    curl_multi_wakeup(multi_);
    removed_.wait(lock, [&] { return done; });
  }
  return completions_->forget(t.handle());
}

void Worker::detach_here(Transfer &t) {
  const auto it = std::find(attached_.begin(), attached_.end(), &t);
  if (it == attached_.end())
    return;
  attached_.erase(it);
  curl_multi_remove_handle(multi_, t.handle());
}

void Worker::left_idle(const Host *host) {
  // libcurl keeps no more than this many idle (CURLMOPT_MAXCONNECTS); the oldest go first.
  constexpr std::size_t kept = 32;
  if (idle_.size() == kept)
    idle_.erase(idle_.begin());
  idle_.push_back(host);
}

bool Worker::take_idle(const Host *host) {
  const auto it = std::find(idle_.rbegin(), idle_.rend(), host);
  if (it == idle_.rend())
    return false;
  idle_.erase(std::next(it).base());
  return true;
}

void Worker::write_held() {
  for (Transfer *t : attached_)
    t->write_held();
}

std::chrono::milliseconds Worker::release_held(Clock_time now, std::chrono::milliseconds idle) {
  if (attached_.empty())
    return idle;
  bool held = false;
  auto wait = idle;
  std::vector<Transfer *> ended;
  // Each call starts one transfer further on: the first one let go may spend the whole budget.
  const std::size_t first = release_from_++ % attached_.size();
  for (std::size_t k = 0; k < attached_.size(); ++k) {
    Transfer *t = attached_[(first + k) % attached_.size()];
    if (!t->rate_paused() || t->verdict() != Verdict::Running)
      continue;
    if (t->rate_allows() && !t->resume_receiving(now)) {
      ended.push_back(t);
      continue;
    }
    if (t->rate_paused()) {
      held = true;
      wait = std::min(wait, std::max(t->rate_wait(now), std::chrono::milliseconds(1)));
    }
  }
  std::vector<Completion> done;
  for (Transfer *t : ended) {
    detach_here(*t);
    done.push_back({t->handle(), CURLE_WRITE_ERROR});
  }
  completions_->push(done);
  return held ? wait : idle;
}

void Worker::run() {
  std::vector<Command> commands;
  std::vector<Completion> done;
  Clock_time nudged{};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (quit_)
        return;
      commands.swap(commands_);
    }
    bool removed = false;
    for (const Command &c : commands) {
      if (!c.add) {
        detach_here(*c.transfer);
        removed = true;
        continue;
      }
      if (curl_multi_add_handle(multi_, c.transfer->handle()) == CURLM_OK)
        attached_.push_back(c.transfer);
      else
        done.push_back({c.transfer->handle(), CURLE_FAILED_INIT});
    }
    // A refused add is handed back before a remove of the same transfer returns.
    completions_->push(done);
    if (removed) {
      {
        std::lock_guard lock(mutex_);
        for (const Command &c : commands)
          if (!c.add)
            *c.done = true;
      }
      removed_.notify_all();
    }
    commands.clear();
    int running = 0;
    const bool performed = curl_multi_perform(multi_, &running) == CURLM_OK;
    write_held();
    CURLMsg *msg;
    int queued;
    while ((msg = curl_multi_info_read(multi_, &queued)))
      if (msg->msg == CURLMSG_DONE)
        done.push_back({msg->easy_handle, msg->data.result});
    // libcurl failed the whole loop: every transfer of it ends.
    if (!performed)
      for (Transfer *t : attached_)
        done.push_back({t->handle(), CURLE_FAILED_INIT});
    for (const Completion &c : done) {
      const auto it = std::find_if(attached_.begin(), attached_.end(),
                                   [&](const Transfer *t) { return t->handle() == c.easy; });
      if (it != attached_.end()) {
        attached_.erase(it);
        curl_multi_remove_handle(multi_, c.easy);
      }
    }
    const bool ended = !done.empty();
    completions_->push(done);
    const Clock_time now = clock().now();
    if (!ended && !attached_.empty() && now - nudged >= figures_every) {
      completions_->nudge();
      nudged = now;
    }
    auto wait = release_held(now, worker_idle);
    if (!attached_.empty())
      wait = std::min(wait, figures_every);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace qn
