#include "SingleWindow.h"

#include <memory>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

#include "BrowserDownload.h"

namespace {

// The hand-over: one URL a line, an empty line to end; the window answers "ok".
constexpr char kAnswer[] = "ok\n";
constexpr int kWaitMs = 5000;
constexpr qsizetype kMostBytes = 4 << 20;

}  // namespace

QString SingleWindow::SocketPath() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty())
    folder = QDir::tempPath();
  return QDir(folder).filePath(QStringLiteral("tessel-window"));
}

SingleWindow::SingleWindow(QObject *parent)
    : QObject(parent), lock_(SocketPath() + QStringLiteral(".lock")) {}

SingleWindow::~SingleWindow() = default;

bool SingleWindow::HandOver(const QStringList &urls) {
  // Two programs started at once: the second waits until the first listens, and hands over.
  lock_.setStaleLockTime(0);
  lock_.tryLock(kWaitMs);
  QLocalSocket socket;
  socket.connectToServer(SocketPath());
  if (!socket.waitForConnected(kWaitMs))
    return false;
  QByteArray request;
  for (const QString &url : urls)
    request += url.toUtf8().replace('\n', ' ') + '\n';
  request += '\n';
  socket.write(request);
  if (!socket.waitForBytesWritten(kWaitMs))
    return false;
  QByteArray answer;
  while (!answer.endsWith('\n') && socket.waitForReadyRead(kWaitMs))
    answer += socket.readAll();
  lock_.unlock();
  return answer == kAnswer;
}

bool SingleWindow::Listen() {
  // A window of its own beside another (--url-box) leaves the other one its socket.
  QLocalSocket other;
  other.connectToServer(SocketPath());
  if (other.waitForConnected(kWaitMs / 10)) {
    other.abort();
    otherWindow_ = true;
    lock_.unlock();
    return false;
  }
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket left by a window that was killed answers nobody; it goes.
  QLocalServer::removeServer(SocketPath());
  const bool listening = server_->listen(SocketPath());
  if (listening)
    connect(server_, &QLocalServer::newConnection, this, &SingleWindow::Accept);
  lock_.unlock();
  return listening;
}

void SingleWindow::Accept() {
  while (QLocalSocket *socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto text = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, text] {
      *text += socket->readAll();
      // Only our own user reaches the socket, but a hand-over is a few lines, not a flood.
      if (text->size() > kMostBytes) {
        socket->abort();
        return;
      }
      // The whole request first: it ends with an empty line.
      if (!text->endsWith("\n\n") && *text != "\n")
        return;
      const QByteArray head = QByteArray(kHandOverHead) + '\n';
      if (text->startsWith(head)) {
        const QByteArray fields = text->mid(head.size());
        text->clear();
        TakeBrowserDownload(socket, fields);
        return;
      }
      QStringList urls;
      for (const QByteArray &line : text->split('\n'))
        if (!line.isEmpty())
          urls.append(QString::fromUtf8(line));
      text->clear();
      socket->write(kAnswer);
      socket->flush();
      socket->disconnectFromServer();
      emit urlsArrived(urls);
    });
  }
}

void SingleWindow::TakeBrowserDownload(QLocalSocket *socket, const QByteArray &fields) {
  QPointer<QLocalSocket> to(socket);
  auto answer = [to](bool taken, const QString &why) {
    // A host that went away may not have been noticed yet: a look at the socket now tells.
    if (to && to->state() == QLocalSocket::ConnectedState)
      to->waitForDisconnected(0);
    if (!to || to->state() != QLocalSocket::ConnectedState)
      return false;
    QByteArray line = taken ? QByteArray(kHandOverAccepted)
                            : QByteArray(kHandOverDeclined) + '\t' +
                                  why.toUtf8().replace('\n', ' ').replace('\r', ' ');
    to->write(line + '\n');
    to->flush();
    to->disconnectFromServer();
    return true;
  };
  BrowserDownload download;
  std::string why;
  if (!read_hand_over(std::string_view(fields.constData(), fields.size()), download, why))
    answer(false, QString::fromStdString(why));
  else if (!browserHandler_)
    answer(false, QStringLiteral("this tessel window takes no downloads from the browser"));
  else
    browserHandler_(download, answer);
}
