#include "Batch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "CompletedRecord.h"
#include "Destination.h"
#include "Display.h"
#include "EngineFetcher.h"
#include "FileName.h"
#include "Flushers.h"
#include "Text.h"
#include "Urls.h"
#include "qnmetalink.h"

namespace {

// The session a signal stops, and the signal that did, for the exit status.
qn::Session *g_session = nullptr;
volatile sig_atomic_t g_stop_signal = 0;

// Ctrl-C stops every download, each keeping what has arrived for the next run; a second one
// ends the program at once (the state on disk stays consistent either way).
void on_signal(int sig) {
  g_stop_signal = sig;
  if (g_session != nullptr)
    g_session->shutdown();
}

void guard(qn::Session &session) {
  g_session = &session;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One download's events, passed to the display under its id. A URL that serves a Metalink
// tells on_metalink, once, from its first answer.
class ItemEvents : public FetchEvents {
 public:
  ItemEvents(Display &display, int id, std::string prefix, std::function<void()> on_metalink,
             std::function<void()> on_more)
      : display_(display),
        id_(id),
        prefix_(std::move(prefix)),
        on_metalink_(std::move(on_metalink)),
        on_more_(std::move(on_more)) {}
  void on_remote(const RemoteFacts &remote) override {
    if (on_metalink_ && qn::is_metalink_type(remote.content_type)) {
      on_metalink_();
      on_metalink_ = nullptr;
    }
  }
  void on_progress(std::int64_t fileSize, std::int64_t received, int segment,
                   std::int64_t segmentTotal, std::int64_t segmentReceived) override {
    display_.progress(id_, fileSize, received, segment, segmentTotal, segmentReceived);
  }
  void on_message(const std::string &text) override { display_.line(prefix_ + text); }
  void on_idle() override { display_.tick(); }
  // A connection of the download starts a request besides its first.
  void on_source(int, const std::string &) override {
    if (on_more_)
      on_more_();
    on_more_ = nullptr;
  }

 private:
  Display &display_;
  int id_;
  std::string prefix_;
  std::function<void()> on_metalink_;
  std::function<void()> on_more_;
};

void remove_file(const std::string &path) {
  if (!path.empty())
    ::unlink(path.c_str());
}

class Batch {
 public:
  Batch(const Options &o, const std::vector<Target> &targets, Display &display)
      : o_(o),
        targets_(targets),
        display_(display),
        base_(engine_options(o)),
        stub_(base_),
        record_(CompletedRecord::default_path()),
        session_(qn::SessionOptions{o.max_connections_per_host, o.limit_rate, o.threads}),
        items_(targets.size()),
        results_(targets.size()) {}

  std::vector<DownloadResult> run() {
    // A reader that goes away (tessel-get ... 2>&1 | head) must not kill us before the files
    // are removed: the write fails instead, and the exit status still tells what happened.
    ::signal(SIGPIPE, SIG_IGN);
    guard(session_);
    start_more();
    // The session may go idle while finished downloads are still being flushed: their ends
    // start the next ones, and the session runs again.
    for (;;) {
      session_.run(qn::Session::Until::Idle);
      if (flushing_ == 0)
        break;
      flushers_.wait();
      complete_flushed();
    }
    // A session that is shut down may end before the downloads it had did: each still gets its
    // result, from what it left.
    for (std::size_t i = 0; i < items_.size(); ++i) {
      Item &item = items_[i];
      if (item.job && !item.done) {
        const qn::Outcome outcome = item.job->download().outcome();
        if (outcome == qn::Outcome::NotStarted && g_stop_signal != 0) {
          // Its turn had not come: nothing of it exists, and nothing failed.
          item.done = true;
          display_.finish(item.id, false, 0);
          results_[i].not_started = true;
        } else {
          finish(i, item.job->result(outcome));
        }
      } else if (!item.started) {
        results_[i].not_started = true;
      }
    }
    flushers_.wait();
    complete_flushed(false);
    g_session = nullptr;
    return results_;
  }

 private:
  struct Item {
    PreparedSession prepared;
    std::unique_ptr<ItemEvents> events;
    std::unique_ptr<EngineJob> job;
    int id = -1;
    bool started = false, done = false;
    bool holds = false;  // it went on past its first request: it counts against -j
    bool metalink = false;  // it serves a Metalink, and was stopped for it
  };

  bool list() const { return targets_.size() > 1; }

  void start_more() {
    while (room() && next_ < items_.size() && g_stop_signal == 0)
      start(next_++);
  }

  bool room() const {
    // Standard output takes the files whole and in the list's order: one at a time.
    if (o_.output == "-")
      return running_ < 1;
    if (o_.max_concurrent_given)
      return running_ < o_.max_concurrent;
    // A download whole within its first request (most of a list of small files) holds no place
    // of the default's beyond that request: while it runs it is one of the connections a server
    // gets, and those bound how many such requests start at once.
    return holding_ < o_.max_concurrent && running_ < o_.max_connections_per_host;
  }

  // The planned name of every download in this run is its own: a second entry that would
  // write the same file (or work file) gets the next free number. Every entry of a run names
  // its folder alike (-d, -o DIR/), so the folder's text is enough to compare.
  int claim_number(const SessionOptions &so) {
    const Destination dest = session_destination(so);
    if (dest.kind != Destination::kFile)
      return 0;
    const std::size_t limit = file_name_limit(dest.folder);
    for (int n = 0;; ++n) {
      const std::string name = n == 0 ? dest.name : numbered_file_name(dest.name, n, limit);
      if (claimed_.insert(path_in(dest.folder, name)).second)
        return n;
    }
  }

  void start(std::size_t i) {
    Item &item = items_[i];
    item.started = true;
    const Target &t = targets_[i];
    SessionOptions so;
    so.url = t.url;
    so.name = t.name;
    // The engine checks the strongest of them on the finished file (they come strongest first).
    if (!t.digests.empty())
      so.fetcher_checked = t.digests.front().algorithm;
    so.output = o_.output;
    so.directory = o_.directory;
    so.overwrite = o_.overwrite;
    so.resume = o_.resume;
    so.checksum = o_.checksum;
    so.name_number = claim_number(so);
    item.prepared = prepare_session(so, stub_);
    const PreparedSession &p = item.prepared;
    if (p.refused) {
      item.done = true;
      results_[i] = report_result(o_, *p.refused, 0, display_);
      return;
    }
    if (!p.folder.empty() && o_.resume && !exists(p.plan.state_path)) {
      const std::string wanted = absolute_path(path_in(p.folder, p.name));
      const std::string found = record_.find(p.options.url, wanted, o_.overwrite);
      if (!found.empty()) {
        item.done = true;
        results_[i].already = true;
        display_.line(tessel::text::base_name(found) + ": already complete, not fetched again");
        return;
      }
    }
    const std::string shown = p.name.empty() ? default_file_name(so.url) : p.name;
    item.id = display_.add(shown, o_.connections);
    std::function<void()> on_metalink;
    if (!t.from_metalink) {
      // Its bytes are no file of the user's: stopped at once, and the Metalink read instead.
      on_metalink = [this, i] {
        items_[i].metalink = true;
        items_[i].job->download().stop();
      };
    }
    item.events = std::make_unique<ItemEvents>(
        display_, item.id, list() ? shown + ": " : std::string(), std::move(on_metalink),
        [this, i] {
          items_[i].holds = true;
          ++holding_;
        });
    qn::Options options = base_;
    options.mirrors = t.mirrors;
    options.expected_size = t.size;
    options.digests = t.digests;
    options.pieces = t.pieces;
    item.job = std::make_unique<EngineJob>(options, p.plan, *item.events,
                                           [this, i](const FetchResult &f) { finish(i, f); });
    ++running_;
    session_.add(item.job->download());
  }

  void finish(std::size_t i, const FetchResult &fetched) {
    Item &item = items_[i];
    if (item.done)
      return;
    item.done = true;
    --running_;
    if (item.holds)
      --holding_;
    const PreparedSession &p = item.prepared;
    if (item.metalink) {
      // The document, whole or not, is no file of the user's and no download to continue (a
      // short one may have arrived whole before the stop); files an earlier run left stay.
      if (!item.job->work_was_there())
        remove_file(p.plan.work_path);
      if (!item.job->state_was_there())
        remove_file(p.plan.state_path);
      display_.finish(item.id, false, 0);
      results_[i].metalink = true;
      display_.line(shown_url(p.options.url) + " is a Metalink: reading it");
      release(i);
      start_more();
      return;
    }
    if (p.folder.empty()) {
      // Standard output, or a file given by path, takes it here, in the list's order.
      complete(i, finish_session(p, fetched));
      start_more();
      return;
    }
    // Flushing the file before it takes its name, and its entry in the record after, wait for
    // the disk: the flushes of downloads that end together overlap (the file system commits
    // them at once) instead of queueing on this thread, which moves the other downloads' bytes
    // and starts the next ones meanwhile. The rest of its end comes back here.
    ++flushing_;
    flushers_.run([this, i, fetched] {
      SessionResult r = finish_session(items_[i].prepared, fetched);
      remember(items_[i].prepared, r, fetched.remote);
      {
        std::lock_guard lock(flushed_mutex_);
        flushed_.push_back({i, std::move(r)});
      }
      session_.post([this] { complete_flushed(); });
    });
    start_more();
  }

  // A file that has taken its name in a folder of downloads is remembered in the record before
  // it is told as saved.
  void remember(const PreparedSession &p, const SessionResult &r, const RemoteFacts &remote) {
    if (r.saved) {
      record_.add({p.options.url, absolute_path(path_in(p.folder, p.name)),
                   absolute_path(r.saved_as), remote.etag, remote.last_modified});
    }
  }

  // The end of a download whose file has its name (or failed to), shown.
  void complete(std::size_t i, const SessionResult &r) {
    const double seconds = display_.seconds(items_[i].id);
    display_.finish(items_[i].id, r.saved, static_cast<double>(r.size));
    results_[i] = report_result(o_, r, seconds, display_);
    release(i);
  }

  void complete_flushed(bool more = true) {
    std::vector<Flushed> done;
    {
      std::lock_guard lock(flushed_mutex_);
      done.swap(flushed_);
    }
    for (const Flushed &f : done) {
      --flushing_;
      complete(f.index, f.result);
    }
    if (more)
      start_more();
  }

  // What a finished download still holds (its handles, their connections) goes at once, not at
  // the end of a long list; not from inside its own last event, though.
  void release(std::size_t i) {
    session_.post([this, i] {
      items_[i].job.reset();
      items_[i].events.reset();
    });
  }

  const Options &o_;
  const std::vector<Target> &targets_;
  Display &display_;
  qn::Options base_;
  EngineFetcher stub_;  // says where the engine keeps its state; fetches nothing itself
  CompletedRecord record_;
  qn::Session session_;
  std::vector<Item> items_;
  std::vector<DownloadResult> results_;
  std::set<std::string> claimed_;
  std::size_t next_ = 0;
  int running_ = 0;
  int holding_ = 0;  // running downloads that hold a place of the default -j
  struct Flushed {
    std::size_t index;
    SessionResult result;
  };
  int flushing_ = 0;  // finished downloads given to the flushers and not yet completed
  std::mutex flushed_mutex_;
  std::vector<Flushed> flushed_;  // flushed, and waiting to be completed on this thread
  Flushers flushers_{8};  // last: joined before what its tasks use goes
};

}  // namespace

std::vector<DownloadResult> run_batch(const Options &o, const std::vector<Target> &targets,
                                      Display &display) {
  Batch batch(o, targets, display);
  return batch.run();
}

int stop_signal() {
  return g_stop_signal;
}
