#include "Notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

void Notifier::Notify(const QString &summary, const QString &body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
  // service's default).
  call << QStringLiteral("tessel") << 0u << QStringLiteral("folder-download") << summary << body
       << QStringList() << QVariantMap() << -1;
  // The error reply of a bus without the service is not waited for, nor looked at.
  bus.send(call);
}
