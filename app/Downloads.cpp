#include "Downloads.h"

#include <algorithm>

#include <unistd.h>

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include "qnlibcurldll.h"

namespace {

QSettings Settings() {
  return QSettings(QStringLiteral("tessel"), QStringLiteral("tessel"));
}
const QString kMaxRunningKey = QStringLiteral("downloads/atOnce");
const QString kSpeedLimitKey = QStringLiteral("downloads/speedLimit");
const QString kRestartKey = QStringLiteral("downloads/afterRestart");
constexpr int kMostAtOnce = 20;

}  // namespace

QString Downloads::DefaultListPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/tessel/downloads.list");
}

Downloads::Downloads(const QString &listPath, QObject *parent)
    : QObject(parent), queue_(listPath.toStdString()) {
  QSettings settings = Settings();
  bool ok = false;
  const int atOnce = settings.value(kMaxRunningKey).toInt(&ok);
  if (ok && atOnce >= 1 && atOnce <= kMostAtOnce)
    maxRunning_ = atOnce;
  const qlonglong limit = settings.value(kSpeedLimitKey).toLongLong(&ok);
  if (ok && limit > 0)
    speedLimit_ = limit;
  if (settings.value(kRestartKey).toString() == QLatin1String("pause"))
    restartPolicy_ = RestartPolicy::Pause;
  curl_qnSetSharedSpeedLimit(speedLimit_);
  loadMessage_ = QString::fromStdString(queue_.load(restartPolicy_));
  // The ends come as queued calls: whoever made us connects to them in time.
  schedule();
}

Downloads::~Downloads() {
  closing_ = true;
  for (auto &[id, job] : jobs_)
    job->stop();
  jobs_.clear();
}

bool Downloads::busy() const {
  if (!jobs_.empty())
    return true;
  for (const QueueItem &item : queue_.items())
    if (item.state == QueueState::Queued && !item.needs_password)
      return true;
  return false;
}

const DownloadJob *Downloads::job(std::uint64_t id) const {
  const auto at = jobs_.find(id);
  return at == jobs_.end() ? nullptr : at->second.get();
}

const QStringList &Downloads::log(std::uint64_t id) const {
  static const QStringList none;
  const auto at = logs_.find(id);
  return at == logs_.end() ? none : at->second;
}

std::uint64_t Downloads::add(const QString &url, const QString &destination, int threads,
                             bool overwrite) {
  const std::uint64_t id = queue_.add(url.toStdString(), destination.toStdString(), threads);
  overwrite_[id] = overwrite;
  emit rowsChanged();
  schedule();
  return id;
}

void Downloads::schedule() {
  if (closing_)
    return;
  for (std::uint64_t id : queue_.start_next(maxRunning_))
    start(id);
}

void Downloads::start(std::uint64_t id) {
  const QueueItem *row = queue_.find(id);
  SessionOptions options;
  options.url = row->url;
  options.output = row->destination;
  options.overwrite = overwrite_[id];
  auto job = std::make_unique<DownloadJob>(id, options, row->threads);
  connect(job.get(), &DownloadJob::logged, this, [this](std::uint64_t from, const QString &line) {
    logs_[from].append(line);
    emit logged(from, line);
  });
  connect(job.get(), &DownloadJob::finished, this, &Downloads::jobFinished);
  DownloadJob *started = job.get();
  jobs_[id] = std::move(job);
  started->start();
  emit rowChanged(id);
}

void Downloads::jobFinished(std::uint64_t id) {
  const auto at = jobs_.find(id);
  if (at == jobs_.end())
    return;
  std::unique_ptr<DownloadJob> job = std::move(at->second);
  jobs_.erase(at);
  job->wait();
  const SessionResult &result = job->result();
  const QueueItem *row = queue_.find(id);
  if (row) {
    const JobFigures figures = job->figures();
    queue_.set_progress(id, result.saved ? result.size : figures.file_size,
                        result.saved ? result.size : figures.received);
    if (result.saved) {
      if (!result.saved_as.empty() && result.saved_as != row->destination)
        queue_.set_destination(id, result.saved_as);
      queue_.set_state(id, QueueState::Complete);
    } else if (result.stopped) {
      // Paused by the user (the row says so already), or stopped for the window's close,
      // which keeps it running for the next start.
    } else {
      queue_.set_state(id, QueueState::Failed,
                       result.errors.empty() ? "the download failed" : result.errors.front());
    }
    overwrite_.erase(id);
  }
  emit rowChanged(id);
  emit ended(id, *job);
  schedule();
}

void Downloads::pause(std::uint64_t id) {
  const QueueItem *row = queue_.find(id);
  if (!row || (row->state != QueueState::Downloading && row->state != QueueState::Queued))
    return;
  queue_.set_state(id, QueueState::Paused);
  if (const auto at = jobs_.find(id); at != jobs_.end())
    at->second->stop();
  emit rowChanged(id);
}

void Downloads::resume(std::uint64_t id) {
  const QueueItem *row = queue_.find(id);
  // A paused row whose stop has not yet ended waits for it: its files are still in use.
  if (!row || jobs_.count(id) ||
      (row->state != QueueState::Paused && row->state != QueueState::Failed))
    return;
  if (queue_.set_state(id, QueueState::Queued))
    emit rowChanged(id);
  schedule();
}

void Downloads::remove(std::uint64_t id, bool deleteFiles) {
  const QueueItem *row = queue_.find(id);
  if (!row)
    return;
  if (const auto at = jobs_.find(id); at != jobs_.end()) {
    // Its thread must have let go of the files before they can go.
    at->second->stop();
    at->second->wait();
    jobs_.erase(at);
  }
  if (deleteFiles) {
    // Only what is this row's goes: a finished file that a later row has not taken over since,
    // and unfinished files that a state of a download vouches for (not the files of a name the
    // row was refused for, nor those of a run that never began).
    const std::string &dest = row->destination;
    const bool shared = std::any_of(queue_.items().begin(), queue_.items().end(),
                                    [&](const QueueItem &other) {
                                      return other.id != id && other.destination == dest;
                                    });
    if (row->state == QueueState::Complete) {
      if (!shared)
        ::unlink(dest.c_str());
    } else if (!shared) {
      const std::vector<std::string> files = leftover_files(dest, row->threads);
      const bool vouched = std::any_of(files.begin(), files.end(), [](const std::string &f) {
        return f.size() > 13 && f.compare(f.size() - 13, 13, ".tessel-state") == 0 &&
               ::access(f.c_str(), F_OK) == 0;
      });
      if (vouched)
        for (const std::string &file : files)
          ::unlink(file.c_str());
    }
  }
  queue_.remove(id);
  logs_.erase(id);
  overwrite_.erase(id);
  emit rowsChanged();
  schedule();
}

int Downloads::clearCompleted() {
  const int gone = queue_.clear_completed();
  if (gone > 0)
    emit rowsChanged();
  return gone;
}

void Downloads::stopAllForClose() {
  closing_ = true;
  for (auto &[id, job] : jobs_)
    job->stop();
  for (auto &[id, job] : jobs_)
    job->wait();
  jobs_.clear();
}

void Downloads::setMaxRunning(int downloads) {
  downloads = std::clamp(downloads, 1, kMostAtOnce);
  if (downloads == maxRunning_)
    return;
  maxRunning_ = downloads;
  Settings().setValue(kMaxRunningKey, downloads);
  // Fewer slots leave the running ones running; more start the next in order.
  schedule();
}

void Downloads::setSpeedLimit(std::int64_t bytesPerSecond) {
  speedLimit_ = std::max<std::int64_t>(0, bytesPerSecond);
  Settings().setValue(kSpeedLimitKey, static_cast<qlonglong>(speedLimit_));
  curl_qnSetSharedSpeedLimit(speedLimit_);
}

void Downloads::setRestartPolicy(RestartPolicy policy) {
  restartPolicy_ = policy;
  Settings().setValue(kRestartKey, policy == RestartPolicy::Pause ? QStringLiteral("pause")
                                                                  : QStringLiteral("continue"));
}
