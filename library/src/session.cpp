// A session of downloads. For now the downloads of a session run one after another, each on a
// multi handle of its own; the shared loop, the connection pool and the per-host budget replace
// this.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qnengine.h"

namespace qn {

struct Session::Impl {
  explicit Impl(SessionOptions o) : options(o) {}
  SessionOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Download *> waiting;
  std::deque<std::function<void()>> tasks;
  Download *current = nullptr;
  std::atomic<bool> shut{false};

  void run_tasks() {
    std::unique_lock lock(mutex);
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
};

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>(options)) {}

Session::~Session() {
  shutdown();
}

void Session::add(Download &download) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiting.push_back(&download);
  }
  impl_->wake.notify_all();
}

void Session::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->wake.notify_all();
}

void Session::shutdown() {
  impl_->shut.store(true);
  // Not under the mutex: a signal handler may call this.
  if (Download *d = impl_->current)
    d->stop();
}

void Session::set_limit_rate(std::int64_t bytes_per_second) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.limit_rate = bytes_per_second;
}

void Session::set_max_connections_per_host(std::int32_t connections) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.max_connections_per_host = connections;
}

void Session::run(Until until) {
  for (;;) {
    impl_->run_tasks();
    if (impl_->shut.load())
      return;
    Download *next = nullptr;
    {
      std::unique_lock lock(impl_->mutex);
      if (impl_->waiting.empty()) {
        if (until == Until::Idle && impl_->tasks.empty())
          return;
        impl_->wake.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      next = impl_->waiting.front();
      impl_->waiting.pop_front();
      impl_->current = next;
    }
    next->run();
    std::lock_guard lock(impl_->mutex);
    impl_->current = nullptr;
  }
}

}  // namespace qn
