#include "EngineFetcher.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "PartFileFetcher.h"

namespace {

class Relay : public qn::Events {
 public:
  explicit Relay(FetchEvents &events) : events_(events) {}

  void on_probe(const qn::RemoteFile &file) override {
    remote.size = file.size;
    remote.final_url = file.final_url;
    remote.disposition_name = file.disposition_name;
    remote.repr_digest = file.repr_digest;
    events_.on_remote(remote);
  }

  void on_progress(std::int64_t fileSize, std::int64_t receivedAll,
                   const qn::SegmentProgress &segment) override {
    events_.on_progress(fileSize, receivedAll, segment.index, segment.total, segment.received);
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

  RemoteFacts remote;

 private:
  struct Error {
    std::string text;
    std::int32_t code;
    int more = 0;
  };
  FetchEvents &events_;
  std::vector<Error> errors_;
};

}  // namespace

FetchResult EngineFetcher::fetch(const FetchPlan &plan, FetchEvents &events) {
  qn::Options options = base_;
  options.url = plan.url;
  options.storage = qn::StorageKind::SingleFile;
  options.path = plan.work_path;
  options.state_path = plan.state_path;
  options.resume = plan.resume;

  Relay relay(events);
  FetchResult result;
  const bool work_was_there = ::access(plan.work_path.c_str(), F_OK) == 0;
  qn::Download download(std::move(options), relay);
  running_.store(&download);
  const qn::Outcome outcome =
      stopping_.load() ? qn::Outcome::Stopped : download.run();
  running_.store(nullptr);

  result.remote = relay.remote;
  result.errors = relay.errors();
  result.resumed = download.resumed_bytes();
  switch (outcome) {
    case qn::Outcome::Completed:
      result.outcome = FetchOutcome::Completed;
      break;
    case qn::Outcome::Failed:
      result.outcome = FetchOutcome::Failed;
      break;
    case qn::Outcome::Stopped:
      result.outcome = FetchOutcome::Stopped;
      break;
    case qn::Outcome::NotStarted:
      result.outcome = FetchOutcome::NotStarted;
      break;
  }
  // What arrived is worth keeping only with the state that vouches for it. A work file this
  // run made and no state describes is ours to take back; one that was there before belongs
  // to a state the engine handled, and stays.
  if (outcome != qn::Outcome::Completed && !relay.refused_files()) {
    const bool state = !plan.state_path.empty() && ::access(plan.state_path.c_str(), F_OK) == 0;
    const bool work = ::access(plan.work_path.c_str(), F_OK) == 0;
    result.kept = state && work;
    if (work && !state && !work_was_there)
      ::unlink(plan.work_path.c_str());
  }
  return result;
}

void EngineFetcher::stop() {
  stopping_.store(true);
  if (qn::Download *d = running_.load())
    d->stop();
}
