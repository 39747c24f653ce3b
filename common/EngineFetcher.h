// The session's download call on the engine (qnengine.h): one preallocated work file written at
// its offsets, and a state file beside it from which the next run of the same download
// continues.
#pragma once

#include <atomic>

#include "DownloadSession.h"
#include "qnengine.h"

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
