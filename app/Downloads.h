// The window's downloads: the queue (common/Queue.h) with its list on disk, the jobs that run
// its rows (at most maxRunning at once), each row's log, and the settings that govern them.
// Lives on the window's thread; every signal is sent there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "Conversions.h"
#include "DownloadJob.h"
#include "Queue.h"
#include "RequestSettings.h"

class QTimer;

class Downloads : public QObject {
  Q_OBJECT

 public:
  // The list at listPath (empty: kept nowhere), read at once; loadMessage() says whether it
  // could be.
  explicit Downloads(const QString &listPath, QObject *parent = nullptr);
  ~Downloads() override;

  // Where the window keeps its list: $XDG_DATA_HOME/tessel/downloads.list
  // (~/.local/share/tessel/downloads.list).
  static QString DefaultListPath();

  const QString &loadMessage() const { return loadMessage_; }
  const Queue &queue() const { return queue_; }
  // Every row gets a GID of its own, kept with the list, for remote clients from now on.
  void nameRows() { queue_.name_rows(); }
  const QueueItem *item(std::uint64_t id) const { return queue_.find(id); }
  const DownloadJob *job(std::uint64_t id) const;
  const QStringList &log(std::uint64_t id) const;
  bool running() const { return !jobs_.empty(); }
  // Bytes per second of the row's running download, given its figures just read: what arrived
  // of it over about the last second of readings (each call takes one, on GetTickCount()), as
  // the progress area measures its download; the segments' own speeds until half a second has
  // been seen, never above the shared limit. Those add up to more than a shared limit lets
  // through. 0 when it does not run.
  double measuredSpeed(std::uint64_t id, const JobFigures &figures);
  // Keeps timer going while a download runs, and stopped otherwise: what only a running
  // download moves wakes an idle window for nothing.
  void runWhileDownloading(QTimer &timer);
  // Some download runs or waits for its turn.
  bool busy() const;
  int runningCount() const { return static_cast<int>(jobs_.size()); }

  // Rows added while one lives are written to the list, told to the views (rowsChanged) and
  // started once, when the last one ends: pasting thousands of links costs one write and one
  // rebuild of the list, not one for each.
  class AddBatch {
   public:
    explicit AddBatch(Downloads &downloads);
    ~AddBatch();
    AddBatch(const AddBatch &) = delete;
    AddBatch &operator=(const AddBatch &) = delete;

   private:
    Downloads &downloads_;
  };

  // Adds a row and starts it when a slot is free. overwrite: the file of that name may be
  // replaced (the user agreed to it); otherwise a file in the way leaves the download a name
  // of its own.
  std::uint64_t add(const QString &url, const QString &destination, int threads,
                    bool overwrite = false);
  // Adds a row a browser handed over, its session (cookies, referrer, User-Agent as "Name:
  // value" lines) kept with it in memory only (Queue::add_from_page), and starts it when a slot
  // is free.
  std::uint64_t addFromPage(const QString &url, const QString &destination, int threads,
                            std::vector<std::string> session);
  // Adds a row for every file the Metalink document at path describes, into folder, each under
  // its own name reduced to a file name (a name another row holds becomes NAME.1, ...). The
  // document is copied first into the window's own folder of Metalinks, which the rows read
  // from then on; the copy goes with the last row that uses it. Returns the new rows' ids; none,
  // with error set naming the document, when it is refused (nothing is then added or kept).
  std::vector<std::uint64_t> addMetalink(const QString &path, const QString &folder, int threads,
                                         QString &error);
  // The window's folder of Metalink copies: beside the list ($XDG_DATA_HOME/tessel/metalinks),
  // or a temporary one for a window that keeps no list.
  const QString &metalinkFolder() const { return metalinkFolder_; }
  // The number of http and https sources a Metalink row's file has; 0 for other rows.
  int mirrorCount(std::uint64_t id) const;
  void pause(std::uint64_t id);
  void resume(std::uint64_t id);  // continue a paused row, or retry a failed one
  // Every queued and running row paused; every paused row continued (failed ones stay).
  void pauseAll();
  void resumeAll();
  // Moves a row one place up (-1) or down (1) in the order queued rows start in.
  void move(std::uint64_t id, int by);
  // Stops the row's download if it runs; with deleteFiles, what it saved or kept goes too.
  void remove(std::uint64_t id, bool deleteFiles);
  int clearCompleted();
  // Moves a row to index in the order of the others (a remote client's changePosition).
  void moveTo(std::uint64_t id, std::size_t index);
  // Stops every running download for good and waits for each: their rows stay as running in
  // the list, so that the next start continues them.
  void stopAllForClose();

  int maxRunning() const { return maxRunning_; }
  void setMaxRunning(int downloads);
  // Bytes per second for every download together; 0: none.
  std::int64_t speedLimit() const { return speedLimit_; }
  void setSpeedLimit(std::int64_t bytesPerSecond);
  RestartPolicy restartPolicy() const { return restartPolicy_; }
  void setRestartPolicy(RestartPolicy policy);
  // The proxy, header lines and logins the downloads started from now on go with.
  RequestSettings &requests() { return requests_; }

 signals:
  // Rows came, went or were reordered.
  void rowsChanged();
  // One row's state changed.
  void rowChanged(std::uint64_t id);
  void logged(std::uint64_t id, const QString &line);
  // A row's URL serves a Metalink document: the row is gone, for the document's files to be
  // added in its place.
  void metalinkServed(const QString &url);
  // A row's download ended; its job (and result) are there until the slot returns.
  void ended(std::uint64_t id, const DownloadJob &job);

 private:
  void schedule();
  // Every running row's file size into the list, once it is known.
  void keepSizes();
  // What the part files of each unfinished row hold: a killed run's list still has the figures
  // its row started with.
  void countKeptBytes();
  // Rows came: told and started now, or when the batch of adds ends.
  void rowsAdded();
  void jobFinished(std::uint64_t id);
  void start(std::uint64_t id);
  // Takes the row out of the list with what is kept beside it (its log, its Metalink copy when
  // no other row uses it); the caller tells the views.
  void drop(std::uint64_t id);
  // Removes the Metalink copy at path when no row uses it any more.
  void forgetMetalink(const std::string &path);

  Queue queue_;
  QString loadMessage_;
  struct Measured {
    std::uint64_t serial = 0;  // the job measured; another run counts afresh
    conversions::RecentSpeed speed;
  };
  std::map<std::uint64_t, Measured> measured_;
  std::map<std::uint64_t, std::unique_ptr<DownloadJob>> jobs_;
  std::map<std::uint64_t, QStringList> logs_;
  std::map<std::uint64_t, bool> overwrite_;
  mutable std::map<std::uint64_t, int> mirrors_;  // a Metalink row's source count, once listed
  std::unique_ptr<QTemporaryDir> ownMetalinks_;   // for a window that keeps no list
  QString metalinkFolder_;
  bool closing_ = false;
  int batches_ = 0;          // AddBatch objects alive
  bool batchAdded_ = false;  // rows added in them, not yet told
  int maxRunning_ = 3;
  std::int64_t speedLimit_ = 0;
  RestartPolicy restartPolicy_ = RestartPolicy::Continue;
  RequestSettings requests_;
};
