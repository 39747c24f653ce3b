/*
 * Builds the settings page as a column of titled groups and applies changes as they are made. The
 * proxy, headers, logins and restart choice go to Downloads and its RequestSettings; the default
 * folder and the check boxes are written straight to QSettings. A refused folder, proxy or login
 * is reported through refused(), while header problems appear under their box. The constructor
 * lays down the column and its stretch before the groups, and the input boxes get their first
 * values before their signals are connected, so that filling the page saves nothing.
 */
#include "ParametersPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Downloads.h"

namespace {

// A row's caption whose mnemonic gives the keyboard to `buddy` (a row of several boxes has
// none of its own).
QLabel *Caption(const QString &text, QWidget *buddy) {
  auto *label = new QLabel(text, buddy->parentWidget());
  label->setBuddy(buddy);
  return label;
}

QLineEdit *PasswordBox(QWidget *parent, const QString &objectName) {
  auto *box = new QLineEdit(parent);
  box->setObjectName(objectName);
  box->setEchoMode(QLineEdit::Password);
  return box;
}

}  // namespace

// QSettings can be neither copied nor moved; returning the temporary works because C++17 builds it
// in the caller's place. Objects made by separate calls share their values within the process, so
// what one sets the next one reads.
QSettings WindowSettings() {
  return QSettings(QStringLiteral("tessel"), QStringLiteral("tessel"));
}

ParametersPage::ParametersPage(Downloads &downloads, QWidget *parent)
    : QWidget(parent), downloads_(downloads) {
  setObjectName(QStringLiteral("pgParameters"));
  groups_ = new QVBoxLayout(this);
  groups_->setContentsMargins(8, 8, 8, 8);
  // Has to come before the groups: addGroup() takes the last item of the layout to be this
  // stretch.
  groups_->addStretch(1);
  addDownloadsGroup();
  addConnectionGroup();
  addHeadersGroup();
  addSitesGroup();
  addNotificationsGroup();
  addWindowGroup();
}

// A line edit lets Enter travel on to its parent after sending its own signals, so editingFinished
// and returnPressed still work. Accepting the key here ends its way up; other keys take the usual
// path.
void ParametersPage::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// With the stretch alone count() is 1, so the first group goes in at index 0; then count() is 2
// and the next goes in at index 1. The groups thus stand in the order of the calls. The returned
// layout belongs to its group box, and that to the page.
QFormLayout *ParametersPage::addGroup(const QString &title, const QString &objectName) {
  auto *group = new QGroupBox(title, this);
  group->setObjectName(objectName);
  auto *rows = new QFormLayout(group);
  // Before the stretch that keeps the groups at the top.
  groups_->insertWidget(groups_->count() - 1, group);
  return rows;
}

void ParametersPage::addDownloadsGroup() {
  QFormLayout *rows = addGroup(QStringLiteral("Downloads"), QStringLiteral("grpDownloads"));
  folder_ = new QLineEdit(WindowSettings().value(kFolderSetting).toString(), this);
  folder_->setObjectName(QStringLiteral("edtDefaultFolder"));
  folder_->setPlaceholderText(QStringLiteral("the folder tessel was started in"));
  folder_->setToolTip(QStringLiteral(
      "Where the destination box starts; each Download remembers its folder here"));
  rows->addRow(QStringLiteral("Default &folder:"), folder_);
  connect(folder_, &QLineEdit::editingFinished, this, [this] {
    // editingFinished also comes when the box merely loses the focus, hence the comparison with
    // the stored folder. Typing "/srv/files/" over a stored "/srv/files" cleans to the same path
    // and changes nothing; an empty box leaves the setting alone too.
    const QString typed = QDir::cleanPath(QDir::fromNativeSeparators(folder_->text().trimmed()));
    QSettings settings = WindowSettings();
    if (typed.isEmpty() || typed == settings.value(kFolderSetting).toString())
      return;
    if (!QFileInfo(typed).isDir()) {
      folder_->setText(settings.value(kFolderSetting).toString());
      emit refused(QStringLiteral("Not a folder: %1").arg(typed));
      return;
    }
    // Stored absolute, so that it names the same folder when the next start has another working
    // directory: "files" typed while that is /srv becomes /srv/files.
    const QString folder = QFileInfo(typed).absoluteFilePath();
    folder_->setText(folder);
    settings.setValue(kFolderSetting, folder);
    emit defaultFolderChanged(folder);
  });

  restart_ = new QComboBox(this);
  restart_->setObjectName(QStringLiteral("cbbRestart"));
  // The order is relied on below: index 0 is Continue and index 1 is Pause, both when the policy
  // is shown and when it is set.
  restart_->addItems({QStringLiteral("continue"), QStringLiteral("stay paused")});
  restart_->setCurrentIndex(downloads_.restartPolicy() == RestartPolicy::Pause ? 1 : 0);
  restart_->setToolTip(
      QStringLiteral("What the downloads running when tessel ended do when it starts again"));
  rows->addRow(QStringLiteral("&After a restart:"), restart_);
  connect(restart_, &QComboBox::currentIndexChanged, this, [this](int index) {
    downloads_.setRestartPolicy(index == 1 ? RestartPolicy::Pause : RestartPolicy::Continue);
  });
}

void ParametersPage::addConnectionGroup() {
  QFormLayout *rows = addGroup(QStringLiteral("Connection"), QStringLiteral("grpConnection"));
  const RequestSettings &requests = downloads_.requests();
  proxy_ = new QLineEdit(requests.proxy(), this);
  proxy_->setObjectName(QStringLiteral("edtProxy"));
  proxy_->setPlaceholderText(QStringLiteral("none (the proxy environment variables)"));
  proxy_->setToolTip(QStringLiteral(
      "http://host:port, https://, socks4://, socks5:// or socks5h:// (names resolved by the "
      "proxy); for the downloads started from now on"));
  proxyUser_ = new QLineEdit(requests.proxyLogin().user, this);
  proxyUser_->setObjectName(QStringLiteral("edtProxyUser"));
  proxyUser_->setPlaceholderText(QStringLiteral("none"));
  proxyPassword_ = PasswordBox(this, QStringLiteral("edtProxyPassword"));
  proxyPassword_->setText(requests.proxyLogin().password);
  auto *login = new QHBoxLayout;
  login->addWidget(proxyUser_, 1);
  login->addWidget(new QLabel(QStringLiteral("Password:"), this));
  login->addWidget(proxyPassword_, 1);
  rows->addRow(QStringLiteral("&Proxy:"), proxy_);
  rows->addRow(Caption(QStringLiteral("Proxy &user:"), proxyUser_), login);
  // The three boxes share one slot, since the address and its login are handed over together:
  // leaving any of them submits all three.
  for (QLineEdit *box : {proxy_, proxyUser_, proxyPassword_})
    connect(box, &QLineEdit::editingFinished, this, &ParametersPage::applyProxy);
}

void ParametersPage::applyProxy() {
  RequestSettings &requests = downloads_.requests();
  QString why;
  // On refusal the address box returns to the proxy still in force, while the login boxes keep
  // what was typed.
  if (!requests.setProxy(proxy_->text(), {proxyUser_->text(), proxyPassword_->text()}, why)) {
    proxy_->setText(requests.proxy());
    emit refused(why);
  }
  // Done after a refusal as well as a success, so that the note follows what secretsKept() and
  // secretsProblem() answer now.
  showSecretsNote();
}

void ParametersPage::addHeadersGroup() {
  QFormLayout *rows = addGroup(QStringLiteral("Requests"), QStringLiteral("grpRequests"));
  RequestSettings &requests = downloads_.requests();
  headers_ = new QPlainTextEdit(requests.headers().join(QLatin1Char('\n')), this);
  headers_->setObjectName(QStringLiteral("edtHeaders"));
  headers_->setPlaceholderText(QStringLiteral("Name: value, one a line"));
  headers_->setToolTip(QStringLiteral(
      "Header lines sent with every request of the downloads started from now on"));
  // Tab would otherwise type a tab character into the header lines and hold the keyboard in this
  // box.
  headers_->setTabChangesFocus(true);
  headers_->setFixedHeight(headers_->fontMetrics().lineSpacing() * 4 + 12);
  headersProblems_ = new QLabel(this);
  headersProblems_->setObjectName(QStringLiteral("lblHeaders"));
  headersProblems_->setWordWrap(true);
  headersProblems_->hide();
  rows->addRow(QStringLiteral("Extra &headers:"), headers_);
  rows->addRow(headersProblems_);
  // Runs at each edit, so a half-typed line may be listed as a problem until it is finished. The
  // text itself is left as typed, as rewriting it here would disturb the typing. An empty box
  // passes one empty line, not an empty list.
  connect(headers_, &QPlainTextEdit::textChanged, this, [this] {
    QStringList problems;
    downloads_.requests().setHeaders(headers_->toPlainText().split(QLatin1Char('\n')), problems);
    headersProblems_->setText(problems.join(QLatin1Char('\n')));
    headersProblems_->setVisible(!problems.isEmpty());
  });
}

void ParametersPage::addSitesGroup() {
  QFormLayout *rows = addGroup(QStringLiteral("Sites"), QStringLiteral("grpSites"));
  site_ = new QLineEdit(this);
  site_->setObjectName(QStringLiteral("edtSite"));
  site_->setPlaceholderText(QStringLiteral("host, or host:port"));
  site_->setToolTip(QStringLiteral(
      "The login is sent to this site alone, never to where it redirects"));
  siteUser_ = new QLineEdit(this);
  siteUser_->setObjectName(QStringLiteral("edtSiteUser"));
  sitePassword_ = PasswordBox(this, QStringLiteral("edtSitePassword"));
  siteSet_ = new QPushButton(QStringLiteral("S&et"), this);
  siteSet_->setObjectName(QStringLiteral("btnSiteSet"));
  siteRemove_ = new QPushButton(QStringLiteral("Remo&ve"), this);
  siteRemove_->setObjectName(QStringLiteral("btnSiteRemove"));
  sites_ = new QTreeWidget(this);
  sites_->setObjectName(QStringLiteral("lvSites"));
  sites_->setRootIsDecorated(false);
  sites_->setHeaderLabels(
      {QStringLiteral("Site"), QStringLiteral("User"), QStringLiteral("Password")});
  sites_->header()->setStretchLastSection(true);
  sites_->setFixedHeight(sites_->fontMetrics().lineSpacing() * 5 + 12);
  secretsNote_ = new QLabel(this);
  secretsNote_->setObjectName(QStringLiteral("lblSecrets"));
  secretsNote_->setWordWrap(true);
  auto *login = new QHBoxLayout;
  login->addWidget(site_, 2);
  login->addWidget(new QLabel(QStringLiteral("User:"), this));
  login->addWidget(siteUser_, 1);
  login->addWidget(new QLabel(QStringLiteral("Password:"), this));
  login->addWidget(sitePassword_, 1);
  login->addWidget(siteSet_);
  login->addWidget(siteRemove_);
  rows->addRow(Caption(QStringLiteral("&Login for:"), site_), login);
  rows->addRow(sites_);
  rows->addRow(secretsNote_);

  // A refusal keeps all three boxes for correction. After a success the password box is emptied,
  // and the list is rebuilt to show the new entry.
  connect(siteSet_, &QPushButton::clicked, this, [this] {
    QString why;
    if (!downloads_.requests().setSite(site_->text(),
                                       {siteUser_->text(), sitePassword_->text()}, why)) {
      emit refused(why);
      return;
    }
    sitePassword_->clear();
    showSites();
    showSecretsNote();
  });
  // Enter in a box of the login sets it, as in a login form: the page keeps Enter from reaching
  // the window's Download button, so it would otherwise do nothing and leave the login unset.
  for (QLineEdit *box : {site_, siteUser_, sitePassword_})
    connect(box, &QLineEdit::returnPressed, siteSet_, &QPushButton::click);
  // The site to remove is the one in the box, not the row chosen in the list; choosing a row has
  // already copied its site there.
  connect(siteRemove_, &QPushButton::clicked, this, [this] {
    downloads_.requests().removeSite(RequestSettings::SiteKey(site_->text()));
    showSites();
  });
  // A site chosen in the list fills the boxes, to change or remove its login.
  connect(sites_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *row) {
    // row is null when the list is left without a current item.
    if (!row)
      return;
    const auto &sites = downloads_.requests().sites();
    // The first column doubles as the key: showSites() fills it with the map's own key, so a
    // change to how the site is displayed would break this lookup.
    const auto at = sites.find(row->text(0));
    if (at == sites.end())
      return;
    site_->setText(at->first);
    siteUser_->setText(at->second.user);
    sitePassword_->setText(at->second.password);
  });
  showSites();
  showSecretsNote();
}

// Rebuilds the list from the stored logins; clear() deletes the old items and the tree owns the
// new ones. The password column tells only whether one is at hand: a login with a user but an
// empty password reads "needed again".
void ParametersPage::showSites() {
  sites_->clear();
  for (const auto &[site, login] : downloads_.requests().sites())
    sites_->addTopLevelItem(new QTreeWidgetItem(
        {site, login.user,
         login.password.isEmpty() ? QStringLiteral("needed again") : QStringLiteral("kept")}));
}

// The order of the tests picks the message: kept secrets win, then a reported problem with its
// reason, and with neither the note says that no service runs.
void ParametersPage::showSecretsNote() {
  const RequestSettings &requests = downloads_.requests();
  if (requests.secretsKept())
    secretsNote_->setText(QStringLiteral(
        "Passwords are kept in the desktop's secret service, never in tessel.conf."));
  else if (!requests.secretsProblem().isEmpty())
    secretsNote_->setText(
        QStringLiteral("The secret service did not keep the password (%1): passwords are kept "
                       "only until tessel ends, and nowhere on disk.")
            .arg(requests.secretsProblem()));
  else
    secretsNote_->setText(QStringLiteral(
        "No secret service runs: passwords are kept only until tessel ends, and nowhere on "
        "disk."));
}

// byDefault counts only while the setting has no stored value. The box is set before its signal is
// connected, so showing a default does not store it; the first toggle does.
QCheckBox *ParametersPage::addSwitch(QFormLayout *rows, const QString &text,
                                     const QString &objectName, const QString &setting,
                                     bool byDefault) {
  auto *box = new QCheckBox(text, this);
  box->setObjectName(objectName);
  box->setChecked(WindowSettings().value(setting, byDefault).toBool());
  rows->addRow(box);
  // The lambda holds a copy of the setting's name, because the reference passed in need not
  // outlive this call.
  connect(box, &QCheckBox::toggled, this,
          [setting](bool on) { WindowSettings().setValue(setting, on); });
  return box;
}

void ParametersPage::addNotificationsGroup() {
  QFormLayout *rows = addGroup(QStringLiteral("Notifications"), QStringLiteral("grpNotifications"));
  notify_ = addSwitch(rows, QStringLiteral("Tell the desktop when downloads &complete or fail"),
                      QStringLiteral("chkNotify"), kNotifySetting);
  // Connected after the slot in addSwitch(), and Qt calls slots in the order they were connected:
  // whoever hears notificationsChanged already finds the new value stored.
  connect(notify_, &QCheckBox::toggled, this, &ParametersPage::notificationsChanged);
}

void ParametersPage::addWindowGroup() {
  QFormLayout *rows = addGroup(QStringLiteral("Window"), QStringLiteral("grpWindow"));
  rememberWindow_ =
      addSwitch(rows, QStringLiteral("&Remember the window's size, place and maximized state"),
                QStringLiteral("chkRememberWindow"), kRememberWindowSetting);
  // Switching off also forgets the geometry saved so far, so that switching on again later does
  // not bring back an old size and place.
  connect(rememberWindow_, &QCheckBox::toggled, this, [](bool on) {
    if (!on)
      WindowSettings().remove(kWindowGeometrySetting);
  });
  // Passes false, so the switch stays off until the user turns it on.
  closeToTray_ = addSwitch(rows, QStringLiteral("Close to the &tray while downloads run"),
                           QStringLiteral("chkCloseToTray"), kCloseToTraySetting, false);
}
