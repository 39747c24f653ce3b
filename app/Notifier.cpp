#include "Notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QVariantMap>

namespace {
constexpr int kGatherMs = 1000;
constexpr int kQuietMs = 10000;
// The names a burst's notification lists; the others are counted.
constexpr int kNamesShown = 3;
}  // namespace

Notifier::Notifier(QObject *parent)
    : QObject(parent), gather_(new QTimer(this)), quiet_(new QTimer(this)) {
  gather_->setSingleShot(true);
  gather_->setInterval(kGatherMs);
  connect(gather_, &QTimer::timeout, this, &Notifier::TellCompleted);
  quiet_->setSingleShot(true);
  quiet_->setInterval(kQuietMs);
  connect(quiet_, &QTimer::timeout, this, [this] {
    burstNames_.clear();
    told_ = 0;
    burstId_ = 0;
    ++burst_;
  });
}

void Notifier::Completed(const QString &name) {
  // One that ends while notifications are off is not told once they are on again, alone or
  // in a later burst's count.
  if (!enabled_)
    return;
  burstNames_.append(name);
  quiet_->start();
  if (!gather_->isActive())
    gather_->start();
}

void Notifier::Failed(const QString &name, const QString &reason) {
  Send(QStringLiteral("Download failed"), name + QStringLiteral(": ") + reason);
}

void Notifier::TellCompleted() {
  const qsizetype count = burstNames_.size();
  if (count == 0 || count == told_)
    return;
  told_ = static_cast<int>(count);
  if (count == 1) {
    Send(QStringLiteral("Download complete"), burstNames_.front(), burstId_, burst_);
    return;
  }
  QStringList latest = burstNames_.mid(count - kNamesShown);
  QString body = latest.join(QStringLiteral(", "));
  if (count > kNamesShown)
    body = QStringLiteral("%1 and %2 more").arg(body).arg(count - kNamesShown);
  Send(QStringLiteral("%1 downloads complete").arg(count), body, burstId_, burst_);
}

void Notifier::Send(const QString &summary, const QString &body, uint replaces, int burst) {
  if (!enabled_)
    return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
  // service's default).
  call << QStringLiteral("tessel") << replaces << QStringLiteral("folder-download") << summary
       << body << QStringList() << QVariantMap() << -1;
  if (burst < 0) {
    // The error reply of a bus without the service is not waited for, nor looked at.
    bus.send(call);
    return;
  }
  auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, burst](QDBusPendingCallWatcher *answered) {
            const QDBusPendingReply<uint> reply = *answered;
            if (burst == burst_ && reply.isValid())
              burstId_ = reply.value();
            answered->deleteLater();
          });
}
