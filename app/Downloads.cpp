#include "Downloads.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include "FileName.h"
#include "FileStream.h"
#include "PartJoiner.h"
#include "platform/Ticks.h"
#include "qnlibcurldll.h"

namespace {

QSettings Settings() {
  return QSettings(QStringLiteral("tessel"), QStringLiteral("tessel"));
}
const QString kMaxRunningKey = QStringLiteral("downloads/atOnce");
const QString kSpeedLimitKey = QStringLiteral("downloads/speedLimit");
const QString kRestartKey = QStringLiteral("downloads/afterRestart");
constexpr int kMostAtOnce = 20;

// The library refuses a Metalink of more than 8 MiB; a file far larger (an image dropped by
// mistake) is refused here before it is read whole.
constexpr qint64 kMostMetalinkBytes = 16 << 20;

struct MetalinkListing {
  struct File {
    int index;
    std::string name;
    std::int64_t size;
    int urls;
    std::string first;
  };
  std::vector<File> files;
  QString error;
};

MetalinkListing ListMetalink(const QString &path) {
  MetalinkListing out;
  const QByteArray name = QFile::encodeName(path);
  const std::int32_t count = curl_qnReadMetalink(
      name.constData(),
      [](void *self, std::int32_t index, const char *file, std::int64_t size, std::int32_t urls,
         const char *first) {
        static_cast<MetalinkListing *>(self)->files.push_back(
            {index, file, size, urls, first ? first : ""});
      },
      [](void *self, const char *text, std::int32_t) {
        static_cast<MetalinkListing *>(self)->error = QString::fromUtf8(text);
      },
      &out);
  if (count < 0 && out.error.isEmpty())
    out.error = QStringLiteral("The Metalink file '%1' could not be read").arg(path);
  return out;
}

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
  if (listPath.isEmpty()) {
    // Its rows end with it, and so do their Metalinks.
    ownMetalinks_ = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                    QStringLiteral("/tessel-metalinks-XXXXXX"));
    metalinkFolder_ = ownMetalinks_->path();
  } else {
    metalinkFolder_ = QFileInfo(listPath).absolutePath() + QStringLiteral("/metalinks");
  }
  loadMessage_ = QString::fromStdString(queue_.load(restartPolicy_));
  countKeptBytes();
  auto *sizes = new QTimer(this);
  sizes->setInterval(1000);
  connect(sizes, &QTimer::timeout, this, &Downloads::keepSizes);
  runWhileDownloading(*sizes);
  // The ends come as queued calls: whoever made us connects to them in time.
  schedule();
}

Downloads::~Downloads() {
  closing_ = true;
  for (auto &[id, job] : jobs_)
    job->stop();
  jobs_.clear();
}

void Downloads::runWhileDownloading(QTimer &timer) {
  const auto follow = [this, &timer] {
    if (!running())
      timer.stop();
    else if (!timer.isActive())
      timer.start();
  };
  connect(this, &Downloads::rowsChanged, &timer, follow);
  connect(this, &Downloads::rowChanged, &timer, follow);
  follow();
}

void Downloads::keepSizes() {
  for (const auto &[id, job] : jobs_) {
    const JobFigures figures = job->figures();
    if (figures.reports > 0 && figures.file_size >= 0)
      queue_.set_size(id, figures.file_size);
  }
}

void Downloads::countKeptBytes() {
  for (const QueueItem &row : queue_.items()) {
    if (row.state == QueueState::Complete || row.size <= 0)
      continue;
    const std::string work = row_work_file(row.destination);
    std::int64_t held = 0;
    bool kept = false;
    for (int i = 0; i < row.threads; ++i) {
      struct stat st;
      if (::stat(part_file_name(work, i).c_str(), &st) == 0) {
        held += st.st_size;
        kept = true;
      }
    }
    if (kept)
      queue_.set_progress(row.id, row.size, std::min(held, row.size));
  }
}

bool Downloads::busy() const {
  if (!jobs_.empty())
    return true;
  for (const QueueItem &item : queue_.items())
    if (item.state == QueueState::Queued && !item.waits())
      return true;
  return false;
}

const DownloadJob *Downloads::job(std::uint64_t id) const {
  const auto at = jobs_.find(id);
  return at == jobs_.end() ? nullptr : at->second.get();
}

double Downloads::measuredSpeed(std::uint64_t id, const JobFigures &figures) {
  const DownloadJob *running = job(id);
  if (running == nullptr) {
    measured_.erase(id);
    return 0;
  }
  Measured &measured = measured_[id];
  if (measured.serial != running->serial()) {
    measured.serial = running->serial();
    measured.speed.reset();
  }
  measured.speed.add(GetTickCount(), figures.received);
  return LimitedSpeed(measured.speed.speed().value_or(figures.speed()), speedLimit_);
}

const QStringList &Downloads::log(std::uint64_t id) const {
  static const QStringList none;
  const auto at = logs_.find(id);
  return at == logs_.end() ? none : at->second;
}

std::uint64_t Downloads::add(const QString &url, const QString &destination, int threads,
                             bool overwrite) {
  const std::uint64_t id =
      queue_.add(url.toStdString(), destination.toStdString(), threads, {}, -1, overwrite);
  overwrite_[id] = overwrite;
  rowsAdded();
  return id;
}

Downloads::AddBatch::AddBatch(Downloads &downloads) : downloads_(downloads) {
  if (downloads_.batches_++ == 0)
    downloads_.queue_.defer_saves(true);
}

Downloads::AddBatch::~AddBatch() {
  if (--downloads_.batches_ > 0)
    return;
  downloads_.queue_.defer_saves(false);
  if (downloads_.batchAdded_) {
    downloads_.batchAdded_ = false;
    downloads_.rowsAdded();
  }
}

void Downloads::rowsAdded() {
  if (batches_ > 0) {
    batchAdded_ = true;
    return;
  }
  emit rowsChanged();
  schedule();
}

std::uint64_t Downloads::addFromPage(const QString &url, const QString &destination, int threads,
                                     std::vector<std::string> session) {
  const std::uint64_t id = queue_.add_from_page(url.toStdString(), destination.toStdString(),
                                                threads, std::move(session));
  emit rowsChanged();
  schedule();
  return id;
}

std::vector<std::uint64_t> Downloads::addMetalink(const QString &path, const QString &folder,
                                                  int threads, QString &error) {
  error.clear();
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("The Metalink file '%1' cannot be read: %2").arg(path, in.errorString());
    return {};
  }
  if (in.size() > kMostMetalinkBytes) {
    error = QStringLiteral("The Metalink file '%1' is refused: it is larger than a Metalink may be")
                .arg(path);
    return {};
  }
  const QByteArray document = in.read(kMostMetalinkBytes + 1);
  in.close();
  // Read as given first, so that a refusal names the user's file; the rows then read the copy.
  const MetalinkListing given = ListMetalink(path);
  if (!given.error.isEmpty()) {
    error = given.error;
    return {};
  }
  const QString copy =
      metalinkFolder_ + QLatin1Char('/') +
      QString::fromLatin1(QCryptographicHash::hash(document, QCryptographicHash::Sha256).toHex()) +
      QStringLiteral(".meta4");
  if (!QFileInfo::exists(copy)) {
    QSaveFile out(copy);
    if (!QDir().mkpath(metalinkFolder_) || !out.open(QIODevice::WriteOnly) ||
        out.write(document) != document.size() || !out.commit()) {
      error = QStringLiteral("The Metalink file '%1' could not be kept in %2: %3")
                  .arg(path, metalinkFolder_, out.errorString());
      return {};
    }
    // The rows name the copy: its name on disk too, before the list that names it.
    SyncFolder(QFile::encodeName(metalinkFolder_).toStdString());
  }
  const MetalinkListing listed = ListMetalink(copy);
  QStringList unusable;
  std::vector<std::uint64_t> ids;
  for (const MetalinkListing::File &file : listed.files) {
    const std::string name = plain_file_name(file.name);
    if (file.urls <= 0 || name.empty()) {
      unusable.append(QString::fromStdString(file.name));
      continue;
    }
    const std::uint64_t id =
        queue_.add(file.first, QDir(folder).filePath(QString::fromStdString(name)).toStdString(),
                   threads, copy.toStdString(), file.index);
    mirrors_[id] = file.urls;
    ids.push_back(id);
  }
  if (!listed.error.isEmpty() || ids.empty()) {
    error = !listed.error.isEmpty()
                ? listed.error
                : QStringLiteral(
                      "The Metalink file '%1' gives no http or https URL for any of "
                      "its files")
                      .arg(path);
    forgetMetalink(copy.toStdString());
    return {};
  }
  if (!unusable.isEmpty())
    error =
        QStringLiteral("Not added from the Metalink file '%1', without an http or https URL: %2")
            .arg(path, unusable.join(QStringLiteral(", ")));
  rowsAdded();
  return ids;
}

int Downloads::mirrorCount(std::uint64_t id) const {
  if (const auto at = mirrors_.find(id); at != mirrors_.end())
    return at->second;
  const QueueItem *row = queue_.find(id);
  if (!row || row->metalink.empty())
    return 0;
  // A row restored from the list: its copy is read once, for every row restored from it.
  const MetalinkListing listed = ListMetalink(QString::fromStdString(row->metalink));
  for (const QueueItem &other : queue_.items()) {
    if (other.metalink != row->metalink)
      continue;
    int count = 0;
    for (const MetalinkListing::File &file : listed.files)
      if (file.index == other.metalink_file)
        count = file.urls;
    mirrors_.try_emplace(other.id, count);
  }
  return mirrors_[id];
}

void Downloads::forgetMetalink(const std::string &path) {
  // Only a copy of our own: never a document of the user's.
  if (path.empty() || queue_.uses_metalink(path) ||
      QFileInfo(QString::fromStdString(path)).absolutePath() !=
          QFileInfo(metalinkFolder_).absoluteFilePath())
    return;
  QFile::remove(QString::fromStdString(path));
}

void Downloads::moveTo(std::uint64_t id, std::size_t index) {
  queue_.move_to(id, index);
  emit rowsChanged();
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
  auto job =
      std::make_unique<DownloadJob>(id, options, row->threads, row->metalink, row->metalink_file);
  // The Parameters tab's lines first: a browser's own (its User-Agent, its Referer) win.
  std::vector<std::string> lines = requests_.headerLines();
  lines.insert(lines.end(), row->session.begin(), row->session.end());
  job->setSession(std::move(lines));
  RequestAccess access = requests_.accessFor(row->url);
  // A Metalink's file comes from many sites: none of them gets a login meant for one.
  if (!row->metalink.empty())
    access.user = access.password = {};
  job->setAccess(std::move(access));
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
  measured_.erase(id);
  job->wait();
  const SessionResult &result = job->result();
  const QueueItem *row = queue_.find(id);
  if (row && job->servesMetalink() && !result.saved) {
    // Stopped before the library was called: nothing of the row is on disk.
    const QString url = QString::fromStdString(row->url);
    drop(id);
    emit rowsChanged();
    emit metalinkServed(url);
    schedule();
    return;
  }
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

void Downloads::pauseAll() {
  std::vector<std::uint64_t> ids;
  for (const QueueItem &row : queue_.items())
    if (row.state == QueueState::Downloading || row.state == QueueState::Queued)
      ids.push_back(row.id);
  if (queue_.set_states(ids, QueueState::Paused) == 0)
    return;
  for (const std::uint64_t id : ids)
    if (const auto at = jobs_.find(id); at != jobs_.end())
      at->second->stop();
  emit rowsChanged();
}

void Downloads::resumeAll() {
  std::vector<std::uint64_t> ids;
  // A row whose stop has not yet ended waits for it, as resume() has it.
  for (const QueueItem &row : queue_.items())
    if (row.state == QueueState::Paused && !jobs_.count(row.id))
      ids.push_back(row.id);
  if (queue_.set_states(ids, QueueState::Queued) == 0)
    return;
  emit rowsChanged();
  schedule();
}

void Downloads::move(std::uint64_t id, int by) {
  if (queue_.move(id, by))
    emit rowsChanged();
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
  drop(id);
  emit rowsChanged();
  schedule();
}

void Downloads::drop(std::uint64_t id) {
  const QueueItem *row = queue_.find(id);
  if (!row)
    return;
  const std::string metalink = row->metalink;
  queue_.remove(id);
  forgetMetalink(metalink);
  logs_.erase(id);
  overwrite_.erase(id);
  mirrors_.erase(id);
}

int Downloads::clearCompleted() {
  std::vector<std::string> metalinks;
  for (const QueueItem &item : queue_.items())
    if (item.state == QueueState::Complete && !item.metalink.empty())
      metalinks.push_back(item.metalink);
  const int gone = queue_.clear_completed();
  for (const std::string &metalink : metalinks)
    forgetMetalink(metalink);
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
