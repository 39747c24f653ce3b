// The C export's process-wide session and its thread. The thread runs the session while some
// call's download is in it, keeps it (and its idle connections) a moment after the last one for
// the next call to reuse, then lets it go and sleeps until the next call.
#include "export/shared_session.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "internal.h"

namespace qn {

namespace {

// How long the session and its kept-alive connections outlive the last call: the next download
// of a queue starts within milliseconds and takes them, and a server need not count idle
// connections of ours for long once nothing runs.
constexpr std::chrono::seconds linger{2};

// Connections to one host across every call, unless a call asks for more segments than this.
constexpr std::int32_t default_per_host = 16;

std::atomic<std::int32_t> per_host_override{0};

class SharedSession {
 public:
  bool add(Download &download, std::int32_t segments);
  void finished(std::int32_t segments);
  // Stops every download, waits for the thread to end and closes the connections.
  void quit();
  // Waits until no call runs and the lingering session has let its connections go.
  bool wait_until_released(std::chrono::milliseconds timeout);

 private:
  void start_thread();
  void loop();
  void apply_budget();  // under mutex_

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_run_;
  std::condition_variable released_;
  std::unique_ptr<Session> session_;
  Clock *session_clock_ = nullptr;       // the clock the session's times were read from
  std::multiset<std::int32_t> running_;  // the segment counts of the calls in the session
  bool in_run_ = false;                  // the thread is inside session_->run()
  bool quitting_ = false;
  std::thread thread_;

 public:
  SharedSession *older = nullptr;  // in a forked child: the parent's, kept as it was
};

bool SharedSession::add(Download &download, std::int32_t segments) {
  // Declared before the lock: a session let go of here closes its connections after it.
  std::unique_ptr<Session> stale;
  std::unique_lock lock(mutex_);
  if (quitting_)
    return false;
  // Times the session kept (learned limits, closing connections) mean nothing on another clock;
  // only tests change it, between downloads. The last download's run ends at once.
  if (session_ && running_.empty() && session_clock_ != &clock()) {
    left_run_.wait(lock, [this] { return !in_run_ || !running_.empty(); });
    if (running_.empty() && !quitting_)
      stale = std::move(session_);
  }
  if (quitting_)
    return false;
  if (!session_) {
    session_ = std::make_unique<Session>();
    session_clock_ = &clock();
  }
  if (!thread_.joinable())
    start_thread();
  running_.insert(segments);
  try {
    session_->add(download);
  } catch (...) {
    running_.erase(running_.find(segments));
    throw;
  }
  apply_budget();
  wake_.notify_one();
  return true;
}

void SharedSession::finished(std::int32_t segments) {
  std::lock_guard lock(mutex_);
  if (const auto it = running_.find(segments); it != running_.end())
    running_.erase(it);
  apply_budget();
}

void SharedSession::apply_budget() {
  if (!session_)
    return;
  std::int32_t budget = per_host_override.load();
  if (budget <= 0)
    budget = running_.empty() ? default_per_host : std::max(default_per_host, *running_.rbegin());
  session_->set_max_connections_per_host(budget);
}

void SharedSession::start_thread() {
  // The application's signals go to its own threads: this one never runs its code.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_setname_np(thread_.native_handle(), "qn-session");
}

void SharedSession::loop() {
  std::unique_lock lock(mutex_);
  const auto called = [this] { return quitting_ || !running_.empty(); };
  for (;;) {
    if (!running_.empty()) {
      // Every download added so far has ended when run() returns; one added since is in the
      // session's queue and running_, and the next turn runs it.
      Session &session = *session_;
      in_run_ = true;
      lock.unlock();
      session.run(Session::Until::Idle);
      lock.lock();
      in_run_ = false;
      left_run_.notify_all();
      continue;
    }
    if (quitting_)
      return;
    if (!session_) {
      wake_.wait(lock, called);
      continue;
    }
    if (!wake_.wait_for(lock, linger, called)) {
      std::unique_ptr<Session> idle = std::move(session_);
      lock.unlock();
      idle.reset();
      lock.lock();
      released_.notify_all();
    }
  }
}

bool SharedSession::wait_until_released(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return released_.wait_for(lock, timeout, [this] { return !session_ && running_.empty(); });
}

void SharedSession::quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    if (session_)
      session_->shutdown();
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
  std::unique_ptr<Session> last;
  std::lock_guard lock(mutex_);
  last = std::move(session_);
}

// Never deleted: a call that races the process's exit must still find it (and be refused).
std::mutex instance_mutex;
SharedSession *instance = nullptr;
SharedSession *abandoned = nullptr;  // the sessions of the parents of a forked child

void quit_at_exit() {
  SharedSession *session;
  {
    std::lock_guard lock(instance_mutex);
    session = instance;
  }
  if (session)
    session->quit();
}

void before_fork() {
  instance_mutex.lock();
}
void after_fork_in_parent() {
  instance_mutex.unlock();
}
// The thread does not live on in a child, and the parent's session (its connections, its locks
// as they were at the fork) is not the child's: its first call starts one of its own.
void after_fork_in_child() {
  if (instance) {
    instance->older = abandoned;
    abandoned = instance;
  }
  instance = nullptr;
  instance_mutex.unlock();
}

SharedSession &shared() {
  std::lock_guard lock(instance_mutex);
  if (!instance) {
    // Registered at the first call, after every static the thread uses was made, and after
    // libcurl's TLS library registered its own clean-up: the exit handler runs before both.
    static const bool registered = [] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
      std::atexit(quit_at_exit);
      return true;
    }();
    static_cast<void>(registered);
    instance = new SharedSession;
  }
  return *instance;
}

}  // namespace

bool add_to_shared_session(Download &download, std::int32_t segments) {
  return shared().add(download, segments);
}

void shared_session_finished(std::int32_t segments) {
  shared().finished(segments);
}

bool wait_until_c_export_released(std::chrono::milliseconds timeout) {
  return shared().wait_until_released(timeout);
}

void set_c_export_connections_per_host(std::int32_t connections) {
  per_host_override.store(connections);
}

}  // namespace qn
