#include "MetalinkFetch.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>

#include "Urls.h"

namespace {

struct Context {
  std::atomic<bool> *tooLarge;
  const std::atomic<bool> *stop;
  const HttpFileRequest *request;
  std::string error;
};

// Also where a stop asked for before the call began reaches it: at least every 100 ms.
void OnProgress(void *user, double fileSize, double receivedAll, double, double, double, double,
                int32_t) {
  auto *context = static_cast<Context *>(user);
  if (fileSize > kMetalinkMostBytes || receivedAll > kMetalinkMostBytes)
    context->tooLarge->store(true);
  if (context->tooLarge->load() || context->stop->load())
    curl_qnStopHttpFileRequest(context->request);
}

}  // namespace

MetalinkFetch::MetalinkFetch(const QString &url, RequestAccess access, QObject *parent)
    : QObject(parent),
      url_(url),
      access_(std::move(access)),
      folder_(QDir::tempPath() + QStringLiteral("/tessel-metalink-XXXXXX")) {}

MetalinkFetch::~MetalinkFetch() {
  if (thread_.joinable()) {
    stop_.store(true);
    thread_.join();
  }
}

void MetalinkFetch::start() {
  urlText_ = url_.toStdString();
  destText_ = (folder_.path() + QStringLiteral("/document.meta4")).toStdString();
  thread_ = std::thread([this] { run(); });
}

void MetalinkFetch::run() {
  Context seen{&tooLarge_, &stop_, &request_, {}};
  request_.url = urlText_.c_str();
  request_.destPath = destText_.c_str();
  request_.segmentCount = 1;
  request_.userData = &seen;
  request_.progressProc = OnProgress;
  request_.errorProc = [](void *user, const char *text, int32_t) {
    auto *s = static_cast<Context *>(user);
    if (s->error.empty())
      s->error = text;
  };
  HttpFileRequestEx ex{};
  ex.structSize = sizeof ex;
  ex.request = &request_;
  set_request_access(ex, access_);
  const int32_t ran = folder_.isValid() ? curl_qnGetHttpFileEx(&ex) : -1;
  QString path, error;
  const QString shown = QString::fromStdString(shown_url(urlText_));
  if (stop_.load())
    return;  // going away: nobody waits for the end
  if (tooLarge_.load()) {
    error = QStringLiteral("The Metalink at %1 is refused: it is larger than a Metalink may be")
                .arg(shown);
  } else if (!folder_.isValid()) {
    error = QStringLiteral("The Metalink at %1 cannot be fetched: no temporary folder for it")
                .arg(shown);
  } else if (ran != 1 || !seen.error.empty()) {
    error = QStringLiteral("The Metalink at %1 cannot be fetched%2")
                .arg(shown, seen.error.empty()
                                ? QString()
                                : QStringLiteral(": ") + QString::fromStdString(seen.error));
  } else {
    // One segment: the whole document is its first part file.
    path = QString::fromStdString(destText_ + "0");
  }
  QMetaObject::invokeMethod(
      this, [this, path, error] { emit finished(path, error); }, Qt::QueuedConnection);
}
