#include "DownloadJob.h"

#include <algorithm>

#include <QDateTime>
#include <QMetaObject>

#include "PartFileFetcher.h"
#include "platform/Ticks.h"

double JobFigures::speed() const {
  double sum = 0;
  for (const Segment &s : segments)
    if (s.total == 0 || s.received < s.total)
      sum += s.speed;
  return sum;
}

double LimitedSpeed(double speed, std::int64_t limit) {
  return limit > 0 ? std::min(speed, static_cast<double>(limit)) : speed;
}

namespace {
// "application/metalink4+xml", with parameters or not, in any case.
bool IsMetalinkType(const std::string &type) {
  const QString media = QString::fromStdString(type).section(QLatin1Char(';'), 0, 0).trimmed();
  return media.compare(QLatin1String("application/metalink4+xml"), Qt::CaseInsensitive) == 0;
}

std::uint64_t NextSerial() {
  static std::uint64_t next = 0;
  return ++next;
}
}  // namespace

QString LogLine(const QString &text) {
  return QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss ")) + text;
}

// The session's events on the download's thread: figures into the snapshot, messages queued to
// the window's thread.
class DownloadJob::Events : public FetchEvents {
 public:
  explicit Events(DownloadJob &job) : job_(job) {}
  void on_remote(const RemoteFacts &remote) override {
    if (job_.metalink_.empty() && IsMetalinkType(remote.content_type)) {
      job_.servesMetalink_.store(true);
      job_.stop();
    }
  }
  void on_report(const ProgressReport &r) override {
    std::lock_guard lock(job_.mutex_);
    JobFigures &f = job_.figures_;
    ++f.reports;
    f.file_size = r.file_size;
    f.received = r.received;
    if (r.segment < 0 || r.segment >= static_cast<int>(f.segments.size()))
      return;
    JobFigures::Segment &s = f.segments[static_cast<std::size_t>(r.segment)];
    s = {r.segment_total, r.segment_received, r.speed, f.reports};
    f.last_segment = r.segment;
  }
  void on_message(const std::string &text) override { job_.post_log(text); }
  void on_source(int segment, const std::string &source) override {
    std::lock_guard lock(job_.mutex_);
    JobFigures &f = job_.figures_;
    if (segment < 0 || segment >= static_cast<int>(f.sources.size()))
      return;
    f.sources[static_cast<std::size_t>(segment)] = source;
    ++f.reports;
  }

 private:
  DownloadJob &job_;
};

DownloadJob::DownloadJob(std::uint64_t id, SessionOptions options, int threads,
                         std::string metalink, int metalinkFile, QObject *parent)
    : QObject(parent),
      id_(id),
      serial_(NextSerial()),
      options_(std::move(options)),
      threads_(threads),
      metalink_(std::move(metalink)),
      metalinkFile_(metalinkFile) {
  figures_.segments.resize(static_cast<std::size_t>(std::max(threads, 0)));
  figures_.sources.resize(figures_.segments.size());
}

DownloadJob::~DownloadJob() {
  stop();
  wait();
}

void DownloadJob::start() {
  startTick_ = GetTickCount();
  thread_ = std::thread([this] { run(); });
}

void DownloadJob::stop() {
  stop_.store(true);
  std::lock_guard lock(fetcher_mutex_);
  if (fetcher_)
    fetcher_->stop();
}

void DownloadJob::wait() {
  if (thread_.joinable())
    thread_.join();
}

JobFigures DownloadJob::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

void DownloadJob::post_log(const std::string &text) {
  QMetaObject::invokeMethod(
      this, [this, line = LogLine(QString::fromStdString(text))] { emit logged(id_, line); },
      Qt::QueuedConnection);
}

void DownloadJob::run() {
  SessionResult result;
  PartFileFetcher fetcher(threads_);
  if (!metalink_.empty())
    fetcher.set_metalink(metalink_, metalinkFile_);
  fetcher.set_headers(session_);
  fetcher.set_access(access_);
  {
    std::lock_guard lock(fetcher_mutex_);
    fetcher_ = &fetcher;
  }
  if (stop_.load()) {
    result.stopped = true;
  } else {
    Events events(*this);
    try {
      result = run_session(options_, fetcher, events);
    } catch (const std::exception &e) {
      result.errors.push_back(e.what());
    } catch (...) {
      result.errors.push_back("the download ended unexpectedly");
    }
  }
  {
    std::lock_guard lock(fetcher_mutex_);
    fetcher_ = nullptr;
  }
  HttpFileRequest request = fetcher.request();
  for (const std::string &error : result.errors)
    post_log(error);
  // Handed over on the window's thread, which reads them only after finished().
  QMetaObject::invokeMethod(
      this,
      [this, result = std::move(result), request] {
        result_ = result;
        urlText_ = QByteArray::fromStdString(options_.url);
        workText_ = QByteArray::fromStdString(result_.work_path);
        request_ = request;
        request_.url = urlText_.constData();
        request_.destPath = workText_.constData();
        request_.userData = nullptr;
        emit finished(id_);
      },
      Qt::QueuedConnection);
}
