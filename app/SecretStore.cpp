// libsecret's headers come first: GLib names members "signals", which Qt defines as a macro.
#include <libsecret/secret.h>

#include "SecretStore.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Lookup, Store and the clearing in Store all match items by this schema's name and its one
// attribute, so changing either would leave secrets already kept unfindable. It is static so that
// the pointer stays good after the return.
const SecretSchema *Schema() {
  static const SecretSchema schema = {
      "org.tessel.Secret",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

bool HasSessionBus() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    return true;
  // Without the variable, a bus may still listen at its usual place, the socket "bus" in the
  // user's runtime folder.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

QString TakeError(GError *&error) {
  // The text is copied before the error that owns it is freed. A call can fail without setting an
  // error, hence the fallback text.
  const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("no answer");
  g_clear_error(&error);
  return text;
}

}  // namespace

namespace SecretStore {

bool Available() {
  // The lambda runs once and its answer holds until the program ends, so a service that starts
  // later goes unnoticed until the next start.
  static const bool available = [] {
    if (!HasSessionBus())
      return false;
    GError *error = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!service)
      return false;
    g_object_unref(service);
    return true;
  }();
  return available;
}

QString Lookup(const QString &name) {
  if (!Available())
    return {};
  GError *error = nullptr;
  // A named variable keeps the UTF-8 bytes alive while libsecret reads the bare pointer. The
  // attribute list is variadic and ends at the null pointer.
  const QByteArray key = name.toUtf8();
  gchar *secret = secret_password_lookup_sync(Schema(), nullptr, &error, "name", key.constData(),
                                              static_cast<char *>(nullptr));
  g_clear_error(&error);
  if (!secret)
    return {};
  const QString text = QString::fromUtf8(secret);
  secret_password_free(secret);
  return text;
}

bool Store(const QString &name, const QString &label, const QString &secret, QString &why) {
  if (!Available()) {
    why = QStringLiteral("no secret service runs");
    return false;
  }
  GError *error = nullptr;
  const QByteArray key = name.toUtf8();
  if (secret.isEmpty()) {
    // Only an error counts as failure here: when no item matched, nothing is removed and the
    // result is still true.
    secret_password_clear_sync(Schema(), nullptr, &error, "name", key.constData(),
                               static_cast<char *>(nullptr));
    if (!error)
      return true;
    why = TakeError(error);
    return false;
  }
  const QByteArray title = QStringLiteral("tessel: %1").arg(label).toUtf8();
  const QByteArray value = secret.toUtf8();
  if (secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, title.constData(),
                                 value.constData(), nullptr, &error, "name", key.constData(),
                                 static_cast<char *>(nullptr)))
    return true;
  why = TakeError(error);
  return false;
}

}  // namespace SecretStore
