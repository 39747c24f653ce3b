/*
 * Holds the proxy, the extra header lines and the logins per site that downloads are made with,
 * and carries them from one run to the next. Plain texts go to the window's settings, passwords
 * through keepPassword() to the secret service, and the constructor reads both back. setProxy()
 * and setSite() check everything before they store anything, so a refused value leaves the earlier
 * one in force. Sites are keyed in one spelling by SiteKey() and KeyOf(), which accessFor()
 * depends on to find the login for a URL.
 */
#include "RequestSettings.h"

#include <QSettings>
#include <QUrl>

#include "ParametersPage.h"
#include "SecretStore.h"

namespace {

// These names are what earlier runs stored under; after changing one, the old value is no longer
// found.
const QString kProxyKey = QStringLiteral("requests/proxy");
const QString kProxyUserKey = QStringLiteral("requests/proxyUser");
const QString kHeadersKey = QStringLiteral("requests/headers");
const QString kSitesKey = QStringLiteral("sites");
const QString kProxySecret = QStringLiteral("proxy");

// The prefix keeps a host called "proxy" ("site:proxy") apart from the proxy's own password
// ("proxy").
QString SiteSecret(const QString &site) {
  return QStringLiteral("site:") + site;
}

// "host", "host:port" or "[v6]:port" of a URL; port -1: none.
QString KeyOf(const QUrl &url, int port) {
  const QString host = url.host().toLower();
  // QUrl gives an IPv6 host without brackets; they are put back so that the port stays distinct:
  // "::1" with 8080 becomes "[::1]:8080".
  const QString name = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                       : host;
  return port < 0 ? name : name + QLatin1Char(':') + QString::number(port);
}

// A header name as HTTP allows it: printable ASCII without spaces or separators. "X-Api" passes;
// "X Api", "X(Api)" and an empty name do not.
bool IsToken(const QString &name) {
  if (name.isEmpty())
    return false;
  for (const QChar c : name)
    if (c.unicode() > 126 || c.unicode() <= 32 ||
        QStringLiteral("\"(),/:;<=>?@[\\]{}").contains(c))
      return false;
  return true;
}

}  // namespace

RequestSettings::RequestSettings() : secretsKept_(SecretStore::Available()) {
  QSettings settings = WindowSettings();
  proxy_ = settings.value(kProxyKey).toString();
  proxyLogin_.user = settings.value(kProxyUserKey).toString();
  // A password means nothing without a user, so the secret service is not asked for one.
  if (!proxyLogin_.user.isEmpty())
    proxyLogin_.password = SecretStore::Lookup(kProxySecret);
  headers_ = settings.value(kHeadersKey).toStringList();
  const int count = settings.beginReadArray(kSitesKey);
  for (int i = 0; i < count; ++i) {
    settings.setArrayIndex(i);
    // Passed through SiteKey() again, so an entry edited by hand as "Example.org" still lands
    // under "example.org"; entries that name no site or no user are skipped.
    const QString site = SiteKey(settings.value(QStringLiteral("site")).toString());
    const QString user = settings.value(QStringLiteral("user")).toString();
    if (!site.isEmpty() && !user.isEmpty())
      sites_[site] = {user, SecretStore::Lookup(SiteSecret(site))};
  }
  settings.endArray();
}

// Deals only with the service and the two members that report on it; the callers keep the password
// in memory themselves, whatever happens here.
void RequestSettings::keepPassword(const QString &name, const QString &label,
                                   const QString &password) {
  // Without a service there is nothing to tell: the tab already says none runs.
  if (!SecretStore::Available())
    return;
  QString why;
  if (SecretStore::Store(name, label, password, why)) {
    secretsKept_ = true;
    secretsProblem_.clear();
  } else {
    secretsKept_ = false;
    secretsProblem_ = why;
  }
}

bool RequestSettings::setProxy(const QString &text, const Login &login, QString &why) {
  QString url = text.trimmed();
  if (!url.isEmpty()) {
    // libcurl takes a proxy without a scheme as an http one.
    const QUrl parsed(url.contains(QLatin1String("://")) ? url : QStringLiteral("http://") + url,
                      QUrl::StrictMode);
    static const QStringList kSchemes = {"http",    "https",   "socks4",
                                         "socks4a", "socks5",  "socks5h"};
    if (!parsed.isValid() || parsed.host().isEmpty() ||
        !kSchemes.contains(parsed.scheme().toLower())) {
      why = QStringLiteral("Not a proxy: %1 (http://host:port, https://, socks4://, socks5://, "
                           "socks5h://)")
                .arg(url);
      return false;
    }
    if (!parsed.userInfo().isEmpty()) {
      why = QStringLiteral("The proxy's user and password go in their own boxes, not in its URL");
      return false;
    }
  }
  // Without a user the password is dropped as well. The user is trimmed, the password taken
  // exactly as typed.
  const Login kept = login.user.trimmed().isEmpty() ? Login{} : Login{login.user.trimmed(),
                                                                      login.password};
  QSettings settings = WindowSettings();
  settings.setValue(kProxyKey, url);
  settings.setValue(kProxyUserKey, kept.user);
  // Compared with the old login before it is replaced below, so applying unchanged settings does
  // not trouble the secret service.
  if (kept.password != proxyLogin_.password)
    keepPassword(kProxySecret, QStringLiteral("proxy password"), kept.password);
  proxy_ = url;
  proxyLogin_ = kept;
  return true;
}

// Replaces the whole list rather than adding to it. Messages are appended to problems, which is
// not cleared first.
void RequestSettings::setHeaders(const QStringList &lines, QStringList &problems) {
  QStringList taken;
  for (const QString &raw : lines) {
    const QString line = raw.trimmed();
    if (line.isEmpty())
      continue;
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    const QString name = colon < 0 ? QString() : line.left(colon).trimmed();
    if (!IsToken(name)) {
      problems.append(QStringLiteral("Not a \"Name: value\" line, left out: %1").arg(line));
      continue;
    }
    // Header names ignore case, so "COOKIE" must be caught like "Cookie".
    const QString lower = name.toLower();
    if (lower == QLatin1String("authorization") || lower == QLatin1String("proxy-authorization") ||
        lower == QLatin1String("cookie")) {
      problems.append(QStringLiteral("%1 lines are not kept (tessel.conf is not the place for "
                                     "secrets): give the site's user and password under Sites")
                          .arg(name));
      continue;
    }
    // Rebuilt in one form: "X-A :b" is kept as "X-A: b".
    taken.append(name + QStringLiteral(": ") + line.mid(colon + 1).trimmed());
  }
  headers_ = taken;
  WindowSettings().setValue(kHeadersKey, headers_);
}

QString RequestSettings::SiteKey(const QString &text) {
  const QString t = text.trimmed();
  if (t.isEmpty())
    return {};
  const QUrl url(t.contains(QLatin1String("://")) ? t : QStringLiteral("http://") + t,
                 QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
      (!url.path().isEmpty() && url.path() != QLatin1String("/")))
    return {};
  return KeyOf(url, url.port());
}

bool RequestSettings::setSite(const QString &text, const Login &login, QString &why) {
  const QString site = SiteKey(text);
  if (site.isEmpty()) {
    why = QStringLiteral("Not a site: %1 (a host, or a host and port)").arg(text.trimmed());
    return false;
  }
  const QString user = login.user.trimmed();
  if (user.isEmpty()) {
    why = QStringLiteral("A login for %1 needs a user").arg(site);
    return false;
  }
  const auto at = sites_.find(site);
  // A new site always has its password passed on; a known one only when the password differs, so
  // changing just the user rewrites only the settings.
  if (at == sites_.end() || at->second.password != login.password)
    keepPassword(SiteSecret(site), QStringLiteral("password for %1").arg(site), login.password);
  sites_[site] = {user, login.password};
  saveSites();
  return true;
}

// Expects the key as sites() spells it: "Example.org" would match nothing and leave everything as
// it was.
void RequestSettings::removeSite(const QString &site) {
  if (sites_.erase(site) == 0)
    return;
  QString unused;
  SecretStore::Store(SiteSecret(site), {}, {}, unused);
  saveSites();
}

void RequestSettings::saveSites() const {
  QSettings settings = WindowSettings();
  // The old array is cleared first, because writing two sites over three would leave the third's
  // keys behind. Only the site and user are written, never the password.
  settings.remove(kSitesKey);
  settings.beginWriteArray(kSitesKey, static_cast<int>(sites_.size()));
  int i = 0;
  for (const auto &[site, login] : sites_) {
    settings.setArrayIndex(i++);
    settings.setValue(QStringLiteral("site"), site);
    settings.setValue(QStringLiteral("user"), login.user);
  }
  settings.endArray();
}

RequestAccess RequestSettings::accessFor(const std::string &text) const {
  RequestAccess access;
  access.proxy = proxy_.toStdString();
  access.proxy_user = proxyLogin_.user.toStdString();
  access.proxy_password = proxyLogin_.password.toStdString();
  const QUrl url(QString::fromStdString(text));
  // A URL with its own user gets the proxy but no site login.
  if (!url.isValid() || !url.userName().isEmpty())
    return access;
  const int port = url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
  for (const QString &site : {KeyOf(url, port), KeyOf(url, -1)}) {
    if (const auto at = sites_.find(site); at != sites_.end()) {
      access.user = at->second.user.toStdString();
      access.password = at->second.password.toStdString();
      break;
    }
  }
  return access;
}

std::vector<std::string> RequestSettings::headerLines() const {
  std::vector<std::string> lines;
  for (const QString &line : headers_)
    lines.push_back(line.toStdString());
  return lines;
}
