// One window per user: a program started while a window is open hands its URLs to that window
// over a local socket in the user's runtime folder and ends; the first one listens there.
#pragma once

#include <functional>

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;
struct BrowserDownload;

class SingleWindow : public QObject {
  Q_OBJECT

 public:
  explicit SingleWindow(QObject *parent = nullptr);
  ~SingleWindow() override;

  // The socket's path: $XDG_RUNTIME_DIR/tessel-window (Qt's runtime folder otherwise).
  static QString SocketPath();

  // Hands urls to a running window, which raises itself: true when one took them. Otherwise
  // this program is the window, and listens for the next ones (Listen).
  bool HandOver(const QStringList &urls);
  // Takes the socket for this program's window; false (and nothing else) when another window
  // holds it or it cannot be made.
  bool Listen();
  // Listen() found another window answering on the socket: that one keeps the list.
  bool OtherWindowOpen() const { return otherWindow_; }

  // A download the browser's host handed over (host/BrowserDownload.h), and how to tell the
  // host whether the window takes it: once, perhaps after the user was asked; false when the
  // host no longer waits (it then told the browser to keep the download). Without a handler
  // every one is declined, and the browser keeps its download.
  using BrowserAnswer = std::function<bool(bool taken, const QString &why)>;
  using BrowserHandler = std::function<void(const BrowserDownload &, BrowserAnswer)>;
  void SetBrowserHandler(BrowserHandler handler) { browserHandler_ = std::move(handler); }

 signals:
  // Another program handed these over (possibly none: it only wants the window raised).
  void urlsArrived(const QStringList &urls);

 private:
  bool otherWindow_ = false;
  void Accept();
  void TakeBrowserDownload(QLocalSocket *socket, const QByteArray &fields);

  BrowserHandler browserHandler_;

  QLockFile lock_;  // held from the hand-over's try to the listen, against a start beside us
  QLocalServer *server_ = nullptr;
};
