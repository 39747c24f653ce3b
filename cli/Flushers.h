// Finished downloads' flushes and renames, off the thread that runs the transfers or answers
// the clients: a flush waits for the disk, and the flushes of downloads ending together overlap
// (the file system commits them at once) instead of queueing.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that run tasks in the order given, several at once. Joined on destruction,
// after the tasks given so far. The stop signals never reach them: those are the program's.
class Flushers {
 public:
  explicit Flushers(int count) {
    // A thread starts with the mask of the one that made it.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
      sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    for (int n = 0; n < count; ++n)
      threads_.emplace_back([this] { serve(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~Flushers() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
      t.join();
  }
  void run(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      ++unfinished_;
    }
    wake_.notify_one();
  }
  // Returns once every task given so far has ended.
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return unfinished_ == 0; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
      if (tasks_.empty())
        return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      if (--unfinished_ == 0)
        done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::function<void()>> tasks_;
  int unfinished_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};
