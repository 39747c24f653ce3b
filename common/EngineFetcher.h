// The session's download call on the engine (qnengine.h): one preallocated work file written at
// its offsets, and a state file beside it from which the next run of the same download
// continues.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "DownloadSession.h"
#include "qnengine.h"

// One fetch on the engine, to run alone (EngineFetcher) or inside a qn::Session with others.
// The events of the download go to `events`; once it has ended, `finished` is called with what
// the fetch gave, from the download's last event.
class EngineJob {
 public:
  EngineJob(const qn::Options &base, const FetchPlan &plan, FetchEvents &events,
            std::function<void(const FetchResult &)> finished = {});
  ~EngineJob();
  EngineJob(const EngineJob &) = delete;
  EngineJob &operator=(const EngineJob &) = delete;

  qn::Download &download();
  // What the fetch gave once the download ended with outcome; also for a download that a
  // session never started (NotStarted).
  FetchResult result(qn::Outcome outcome);
  // The work file and the state were there before this fetch: an earlier run's, not ours to
  // remove.
  bool work_was_there() const { return work_was_there_; }
  bool state_was_there() const { return state_was_there_; }

 private:
  class Relay;
  FetchPlan plan_;
  bool work_was_there_ = false;
  bool state_was_there_ = false;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<qn::Download> download_;
};

class EngineFetcher : public Fetcher {
 public:
  // base holds what stays the same for every download (connections, requests, retries); each
  // fetch fills in the URL, the files and the resume choice.
  explicit EngineFetcher(qn::Options base) : base_(std::move(base)) {}
  bool resumable() const override { return true; }
  FetchResult fetch(const FetchPlan &plan, FetchEvents &events) override;
  // Async-signal-safe: atomic loads and the engine's own stop.
  void stop() override;

 private:
  qn::Options base_;
  std::atomic<qn::Download *> running_{nullptr};
  std::atomic<bool> stopping_{false};
};
