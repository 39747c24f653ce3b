// One download of the window's list, run on a thread of its own through the download session
// (common/DownloadSession.h) over the library's C export. The thread never touches a widget:
// its figures go into a snapshot that the window reads at its own pace, and its messages and
// its end reach the window's thread as queued calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "DownloadSession.h"
#include "PartFileFetcher.h"
#include "qnlibcurldll.h"

// What the window shows of a running download, as the latest reports left it.
struct JobFigures {
  struct Segment {
    std::int64_t total = 0;  // 0 while unknown
    std::int64_t received = 0;
    double speed = 0;           // bytes per second
    std::uint64_t changed = 0;  // the report count when this segment last changed
  };
  std::int64_t file_size = -1;  // -1 while unknown
  std::int64_t received = 0;
  std::vector<Segment> segments;
  std::vector<std::string> sources;  // by segment: the host it reads from now; empty: not told
  int last_segment = -1;        // the segment of the latest report
  std::uint64_t reports = 0;    // every report counts one
  // The sum of the segments' recent speeds.
  double speed() const;
};

// speed (bytes per second), never more than a speed limit of `limit` bytes per second (0: none)
// lets through.
double LimitedSpeed(double speed, std::int64_t limit);

class DownloadJob : public QObject {
  Q_OBJECT

 public:
  // metalink, metalinkFile: the row's file of a Metalink (the copy the window keeps); empty for
  // a plain URL.
  DownloadJob(std::uint64_t id, SessionOptions options, int threads, std::string metalink = {},
              int metalinkFile = -1, QObject *parent = nullptr);
  // Stops the download and waits for its thread.
  ~DownloadJob() override;
  DownloadJob(const DownloadJob &) = delete;
  DownloadJob &operator=(const DownloadJob &) = delete;

  std::uint64_t id() const { return id_; }
  // Unique among the jobs of a run of the program: tells a row's runs apart.
  std::uint64_t serial() const { return serial_; }
  int threads() const { return threads_; }
  const SessionOptions &options() const { return options_; }

  // What a browser handed over with the row (QueueItem::session), sent with its requests.
  void setSession(std::vector<std::string> lines) { session_ = std::move(lines); }
  // The proxy and login its requests go with.
  void setAccess(RequestAccess access) { access_ = std::move(access); }
  void start();
  // The window's tick count when start() was called.
  std::uint32_t startTick() const { return startTick_; }
  // Asks the download to end soon; finished() follows. Any thread.
  void stop();
  // Blocks until the thread has ended (its finished() may still be queued).
  void wait();

  JobFigures figures() const;

  // Set once finished() was sent.
  const SessionResult &result() const { return result_; }
  // The URL turned out to serve a Metalink document (application/metalink4+xml): the download
  // stopped before anything was fetched, for the document's files to be added instead.
  bool servesMetalink() const { return servesMetalink_.load(); }
  // The request the library was handed, its texts kept by this job.
  const HttpFileRequest &request() const { return request_; }

 signals:
  // A message or an error of the download, with the time it came.
  void logged(std::uint64_t id, const QString &line);
  void finished(std::uint64_t id);

 private:
  class Events;
  void run();
  // Queues a line to the log on the window's thread.
  void post_log(const std::string &text);

  const std::uint64_t id_;
  const std::uint64_t serial_;
  const SessionOptions options_;
  const int threads_;
  const std::string metalink_;
  const int metalinkFile_;
  std::vector<std::string> session_;
  RequestAccess access_;
  std::thread thread_;
  std::uint32_t startTick_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> servesMetalink_{false};
  std::mutex fetcher_mutex_;
  Fetcher *fetcher_ = nullptr;  // under fetcher_mutex_: the running fetch, for a stop
  mutable std::mutex mutex_;
  JobFigures figures_;  // under mutex_
  SessionResult result_;
  HttpFileRequest request_{};
  QByteArray urlText_, workText_;
};

// "hh:mm:ss text": a line of a download's log.
QString LogLine(const QString &text);
