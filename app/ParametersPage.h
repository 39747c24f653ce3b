// The "Parameters ..." tab: the window's settings, a group box each, a label and its control a
// row, kept in tessel.conf. Each group is one function of ParametersPage.cpp that builds its rows
// with addGroup and wires them to what they govern; a new group is such a function and one line
// in the constructor.
#pragma once

#include <QSettings>
#include <QString>
#include <QWidget>

class Downloads;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QVBoxLayout;

// What the window remembers between runs ($XDG_CONFIG_HOME/tessel/tessel.conf).
QSettings WindowSettings();
// The folder of the last download, where the destination box starts.
inline const QString kFolderSetting = QStringLiteral("destinationFolder");
// Whether desktop notifications are sent (true unless turned off).
inline const QString kNotifySetting = QStringLiteral("notifications");
// Whether the window's size, place and maximized state come back at the next start (true
// unless turned off), and what they were.
inline const QString kRememberWindowSetting = QStringLiteral("rememberWindow");
inline const QString kWindowGeometrySetting = QStringLiteral("windowGeometry");
// Whether closing the window while downloads run hides it in the tray (false unless turned on).
inline const QString kCloseToTraySetting = QStringLiteral("closeToTray");

class ParametersPage : public QWidget {
  Q_OBJECT

 public:
  // downloads: whose restart choice, proxy, header lines and logins the page sets.
  explicit ParametersPage(Downloads &downloads, QWidget *parent = nullptr);

  // A titled group of settings at the end of the page; its rows go into the layout returned.
  QFormLayout *addGroup(const QString &title, const QString &objectName);
  // A check box row of a group for a setting that is on unless turned off (or, byDefault false,
  // off unless turned on), kept as it is set.
  QCheckBox *addSwitch(QFormLayout *rows, const QString &text, const QString &objectName,
                       const QString &setting, bool byDefault = true);

  QLineEdit *folderBox() const { return folder_; }
  QComboBox *restartBox() const { return restart_; }
  QLineEdit *proxyBox() const { return proxy_; }
  QLineEdit *proxyUserBox() const { return proxyUser_; }
  QLineEdit *proxyPasswordBox() const { return proxyPassword_; }
  QPlainTextEdit *headersBox() const { return headers_; }
  QLabel *headersProblems() const { return headersProblems_; }
  QLineEdit *siteBox() const { return site_; }
  QLineEdit *siteUserBox() const { return siteUser_; }
  QLineEdit *sitePasswordBox() const { return sitePassword_; }
  QPushButton *siteSetButton() const { return siteSet_; }
  QPushButton *siteRemoveButton() const { return siteRemove_; }
  QTreeWidget *sitesList() const { return sites_; }
  // Where the passwords are kept: the secret service, or nowhere but the running window.
  QLabel *secretsNote() const { return secretsNote_; }
  QCheckBox *notifyBox() const { return notify_; }
  QCheckBox *rememberWindowBox() const { return rememberWindow_; }
  QCheckBox *closeToTrayBox() const { return closeToTray_; }

 signals:
  // A folder that exists was set as the default one.
  void defaultFolderChanged(const QString &folder);
  // A text that names no folder was refused; the box shows the default folder again.
  void refused(const QString &why);
  void notificationsChanged(bool on);

 protected:
  // Enter in a box of this page sets that box, and presses no button of the window.
  void keyPressEvent(QKeyEvent *event) override;

 private:
  void addDownloadsGroup();
  void addConnectionGroup();
  void addHeadersGroup();
  void addSitesGroup();
  void addNotificationsGroup();
  void addWindowGroup();
  void applyProxy();
  void showSites();
  void showSecretsNote();

  Downloads &downloads_;
  QVBoxLayout *groups_;
  QLineEdit *folder_ = nullptr;
  QComboBox *restart_ = nullptr;
  QLineEdit *proxy_ = nullptr;
  QLineEdit *proxyUser_ = nullptr;
  QLineEdit *proxyPassword_ = nullptr;
  QPlainTextEdit *headers_ = nullptr;
  QLabel *headersProblems_ = nullptr;
  QLineEdit *site_ = nullptr;
  QLineEdit *siteUser_ = nullptr;
  QLineEdit *sitePassword_ = nullptr;
  QPushButton *siteSet_ = nullptr;
  QPushButton *siteRemove_ = nullptr;
  QTreeWidget *sites_ = nullptr;
  QLabel *secretsNote_ = nullptr;
  QCheckBox *notify_ = nullptr;
  QCheckBox *rememberWindow_ = nullptr;
  QCheckBox *closeToTray_ = nullptr;
};
