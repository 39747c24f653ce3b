// The desktop's secret service (org.freedesktop.secrets: GNOME Keyring, KWallet, KeePassXC) through
// libsecret. The window's passwords go there, never into tessel.conf: each is an item of the
// schema "org.tessel.Secret" found by its attribute "name" ("site:HOST", "proxy", "rpc").
#pragma once

#include <QString>

namespace SecretStore {

// Whether a secret service answers on the session bus; asked once, at the first use. Without a
// session bus none is asked (D-Bus would otherwise try to start a bus of its own).
bool Available();
// The secret kept under name; empty when there is none, or no service.
QString Lookup(const QString &name);
// Keeps secret under name, labelled for the service's own window ("tessel: ..."); an empty
// secret removes the item. False, with why set, when no service took it.
bool Store(const QString &name, const QString &label, const QString &secret, QString &why);

}  // namespace SecretStore
