// A Metalink document named by a URL, fetched for the window before its files become rows: one
// connection through the library, into a temporary folder of its own, and stopped once it grows
// past what a Metalink may be. Runs on a thread of its own; its end reaches the window's thread
// as a queued signal.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include "PartFileFetcher.h"
#include "qnlibcurldll.h"

class MetalinkFetch : public QObject {
  Q_OBJECT

 public:
  // access: the proxy and the login of the URL's site the document is fetched with.
  MetalinkFetch(const QString &url, RequestAccess access, QObject *parent = nullptr);
  // Stops the fetch and waits for its thread; the temporary folder goes with it.
  ~MetalinkFetch() override;
  MetalinkFetch(const MetalinkFetch &) = delete;
  MetalinkFetch &operator=(const MetalinkFetch &) = delete;

  const QString &url() const { return url_; }
  void start();

 signals:
  // path: the fetched document, valid until this object goes; empty with error on failure.
  void finished(const QString &path, const QString &error);

 private:
  void run();

  const QString url_;
  const RequestAccess access_;
  std::string urlText_, destText_;
  QTemporaryDir folder_;
  HttpFileRequest request_{};
  std::atomic<bool> tooLarge_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The most bytes a Metalink document fetched from a URL may have: the library's limit.
inline constexpr double kMetalinkMostBytes = 8 << 20;
