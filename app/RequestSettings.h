// What the window's downloads ask with, set in the Parameters tab: a proxy, extra header lines,
// and a login per site. The texts are kept in tessel.conf, the passwords never: they go to the
// desktop's secret service (SecretStore) when one runs and takes them, and are otherwise kept only
// as long as the window runs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "PartFileFetcher.h"

class RequestSettings {
 public:
  struct Login {
    QString user;
    QString password;  // empty: not known (not given, or kept nowhere since the last run)
  };

  // Read from tessel.conf and the secret service.
  RequestSettings();

  const QString &proxy() const { return proxy_; }
  const Login &proxyLogin() const { return proxyLogin_; }
  // A proxy URL ("http://host:3128", "socks5h://host"; empty: the environment's) and its login.
  // False, with why set, when the URL is refused; what was set before stays.
  bool setProxy(const QString &url, const Login &login, QString &why);

  const QStringList &headers() const { return headers_; }
  // "Name: value" lines sent with every request. Lines that are not such a line, or that carry
  // credentials (Authorization, Proxy-Authorization, Cookie: they would sit in tessel.conf in
  // the clear), are left out, each named in problems; the others are taken.
  void setHeaders(const QStringList &lines, QStringList &problems);

  // By site: a host ("example.org") or a host and port ("127.0.0.1:8080"), in lower case.
  const std::map<QString, Login> &sites() const { return sites_; }
  // The site a text names, as sites() keys it; empty when it names none.
  static QString SiteKey(const QString &text);
  // False, with why set, when site names no site or user is empty.
  bool setSite(const QString &site, const Login &login, QString &why);
  void removeSite(const QString &site);

  // Where the passwords are: the secret service, or (none runs or it refused them) only here.
  bool secretsKept() const { return secretsKept_; }
  // Why the latest password was not kept by the secret service; empty when it was.
  const QString &secretsProblem() const { return secretsProblem_; }

  // What a download of url goes with: the proxy, and the login of the URL's site unless the URL
  // names a user of its own (the library sends it to that scheme, host and port only).
  RequestAccess accessFor(const std::string &url) const;
  std::vector<std::string> headerLines() const;

 private:
  // Into the secret service; failing that, the password stays in memory alone.
  void keepPassword(const QString &name, const QString &label, const QString &password);
  void saveSites() const;

  QString proxy_;
  Login proxyLogin_;
  QStringList headers_;
  std::map<QString, Login> sites_;
  bool secretsKept_;
  QString secretsProblem_;
};
