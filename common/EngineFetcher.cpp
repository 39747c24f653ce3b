#include "EngineFetcher.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "qnlibcurl.h"

namespace {

FetchOutcome fetch_outcome(qn::Outcome outcome) {
  switch (outcome) {
    case qn::Outcome::Completed:
      return FetchOutcome::Completed;
    case qn::Outcome::Failed:
      return FetchOutcome::Failed;
    case qn::Outcome::Stopped:
      return FetchOutcome::Stopped;
    case qn::Outcome::NotStarted:
      break;
  }
  return FetchOutcome::NotStarted;
}

}  // namespace

class EngineJob::Relay : public qn::Events {
 public:
  Relay(FetchEvents &events, std::function<void(qn::Outcome)> finished)
      : events_(events), finished_(std::move(finished)) {}

  void on_probe(const qn::RemoteFile &file) override {
    remote.size = file.size;
    remote.final_url = file.final_url;
    remote.disposition_name = file.disposition_name;
    remote.repr_digest = file.repr_digest;
    remote.content_type = file.content_type;
    remote.etag = file.etag;
    remote.last_modified = file.last_modified;
    events_.on_remote(remote);
  }

  void on_progress(std::int64_t fileSize, std::int64_t receivedAll,
                   const qn::SegmentProgress &segment) override {
    events_.on_progress(fileSize, receivedAll, segment.index, segment.total, segment.received);
  }

  void on_source(std::int32_t segment, const std::string &url) override {
    events_.on_source(segment, url);
  }

  // The engine numbers its steps for the C export's callers ("1. ...", "END. ..."); the
  // messages a user needs (retries, fallbacks) are the others.
  void on_message(const std::string &text) override {
    const bool step = text.rfind("END. ", 0) == 0 ||
                      (text.size() > 2 && text[0] >= '0' && text[0] <= '9' && text[1] == '.');
    if (!step)
      events_.on_message(text);
  }

  void on_error(const std::string &text, std::int32_t code, std::int32_t) override {
    // Every segment may hit the same wall; say it once.
    for (Error &e : errors_) {
      if (e.code == code) {
        if (e.text != text)
          ++e.more;
        return;
      }
    }
    errors_.push_back({text, code});
  }

  // Refused for files that are not this run's: another run holds them, or they are no
  // download's. They are left alone, and nothing of them is this run's to keep.
  bool refused_files() const {
    for (const Error &e : errors_)
      if (e.code == QN_ERR_LOCKED || e.code == QN_ERR_PART_EXISTS)
        return true;
    return false;
  }

  std::vector<FetchError> errors() const {
    std::vector<FetchError> out;
    for (const Error &e : errors_) {
      out.push_back({e.more == 0 ? e.text
                                 : e.text + " (and " + std::to_string(e.more) + " more segment" +
                                       (e.more == 1 ? "" : "s") + " alike)",
                     error_kind_for(e.code)});
    }
    return out;
  }

  void on_finished(qn::Outcome outcome) override {
    if (finished_)
      finished_(outcome);
  }

  RemoteFacts remote;

 private:
  struct Error {
    std::string text;
    std::int32_t code;
    int more = 0;
  };
  FetchEvents &events_;
  std::function<void(qn::Outcome)> finished_;
  std::vector<Error> errors_;
};

EngineJob::EngineJob(const qn::Options &base, const FetchPlan &plan, FetchEvents &events,
                     std::function<void(const FetchResult &)> finished)
    : plan_(plan) {
  qn::Options options = base;
  options.url = plan.url;
  options.storage = qn::StorageKind::SingleFile;
  options.path = plan.work_path;
  options.state_path = plan.state_path;
  options.resume = plan.resume;
  options.keep_complete_state = !plan.state_path.empty();
  work_was_there_ = ::access(plan.work_path.c_str(), F_OK) == 0;
  state_was_there_ = !plan.state_path.empty() && ::access(plan.state_path.c_str(), F_OK) == 0;
  std::function<void(qn::Outcome)> relay_finished;
  if (finished)
    relay_finished = [this, finished](qn::Outcome o) { finished(result(o)); };
  relay_ = std::make_unique<Relay>(events, std::move(relay_finished));
  download_ = std::make_unique<qn::Download>(std::move(options), *relay_);
}

EngineJob::~EngineJob() = default;

qn::Download &EngineJob::download() {
  return *download_;
}

FetchResult EngineJob::result(qn::Outcome outcome) {
  FetchResult result;
  result.remote = relay_->remote;
  result.errors = relay_->errors();
  result.resumed = download_->resumed_bytes();
  result.outcome = fetch_outcome(outcome);
  if (outcome == qn::Outcome::Completed && !plan_.state_path.empty())
    result.forget_state = [path = plan_.state_path] { qn::remove_state(path); };
  // What arrived is worth keeping only with the state that vouches for it. A work file this
  // run made and no state describes is ours to take back; one that was there before belongs
  // to a state the engine handled, and stays.
  if (outcome != qn::Outcome::Completed && !relay_->refused_files()) {
    const bool state = !plan_.state_path.empty() && ::access(plan_.state_path.c_str(), F_OK) == 0;
    const bool work = ::access(plan_.work_path.c_str(), F_OK) == 0;
    result.kept = state && work;
    if (work && !state && !work_was_there_)
      ::unlink(plan_.work_path.c_str());
  }
  return result;
}

FetchResult EngineFetcher::fetch(const FetchPlan &plan, FetchEvents &events) {
  EngineJob job(base_, plan, events);
  running_.store(&job.download());
  const qn::Outcome outcome = stopping_.load() ? qn::Outcome::Stopped : job.download().run();
  running_.store(nullptr);
  return job.result(outcome);
}

void EngineFetcher::stop() {
  stopping_.store(true);
  if (qn::Download *d = running_.load())
    d->stop();
}
