// The threads that move bytes. Each worker drives its transfers' easy handles with a multi
// handle of its own, and every write callback of them runs there: the bytes are received,
// decrypted and written on the worker's thread. What to fetch stays the session's choice: it
// starts a transfer on a worker, hears of its end through the pool's completions, and takes it
// back (remove) to cut it short. One worker is the session's own multi handle, driven by the
// session's loop on its thread: the probe, the first request and a source not proven yet run
// there, and with one thread everything does.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal.h"

namespace qn {

class Host;
class Transfer;

// libcurl ended easy with result on a worker's thread.
struct Completion {
  CURL *easy;
  CURLcode result;
};

// What the workers hand back to the session: pushed from any thread, taken on the session's.
class Completions {
 public:
  // wake: the session's multi handle, whose poll a push ends.
  explicit Completions(CURLM *wake) : wake_(wake) {}
  void push(std::vector<Completion> &done);
  // Has the session look at the figures of the transfers (a round) without an end to take.
  void nudge();
  std::vector<Completion> take();
  // Takes back what waits for easy, if anything.
  std::optional<CURLcode> forget(CURL *easy);

 private:
  std::mutex mutex_;
  std::vector<Completion> queue_;
  CURLM *wake_;
};

class Worker {
 public:
  // multi: the handle it drives (it takes ownership); completions: where the ends it sees
  // itself go. threaded: on a thread of its own; else the session's, whose loop drives it.
  Worker(CURLM *multi, Completions *completions, bool threaded);
  ~Worker();  // every transfer has been taken back by then
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  bool threaded() const { return threaded_; }
  CURLM *multi() const { return multi_; }
  // Transfers it drives, as the session counts them.
  std::size_t load() const { return load_; }

  // The session's thread. add: t's handle joins (false when libcurl refuses it at once; on a
  // worker's own thread a refusal ends t as a completion). remove: t's handle leaves; from the
  // return on no callback of t runs and no completion of t waits. The result libcurl ended it
  // with just before, if that completion had not been taken yet.
  bool add(Transfer &t);
  std::optional<CURLcode> remove(Transfer &t);
  // t's completion was taken: the worker has let go of it already.
  void released() { --load_; }
  // A request to host ended whole here: its connection waits in this worker's cache, and the
  // next request to that host should run here rather than open one more beside it (a server
  // counts the idle one as held). take_idle: true, and forgotten, when one waits.
  void left_idle(const Host *host);
  bool take_idle(const Host *host);

  // On the thread that drives it, after libcurl's perform: its transfers write the bytes they
  // hold, before their figures are read or their ends handed on.
  void write_held();
  // On the thread that drives it: lets transfers held by a rate limit go on as it allows; how
  // long until more may (none held: `idle`).
  std::chrono::milliseconds release_held(Clock_time now, std::chrono::milliseconds idle);

 private:
  struct Command {
    Transfer *transfer;
    bool add;
    bool *done;  // remove: set once it is out
  };
  void run();
  void detach_here(Transfer &t);

  CURLM *multi_;
  Completions *completions_;
  bool threaded_;
  std::size_t load_ = 0;               // the session's thread only
  std::vector<const Host *> idle_;     // the session's thread only, the oldest first
  std::vector<Transfer *> attached_;   // the driving thread only
  std::size_t release_from_ = 0;       // see release_held
  std::mutex mutex_;
  std::condition_variable removed_;
  std::vector<Command> commands_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace qn
