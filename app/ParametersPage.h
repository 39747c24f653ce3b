// The "Parameters ..." tab: the window's settings, a group box each, a label and its control a
// row, kept in tessel.conf. Each group is one function of ParametersPage.cpp that builds its rows
// with addGroup and wires them to what they govern; a new group is such a function and one line
// in the constructor.
#pragma once

#include <QSettings>
#include <QString>
#include <QWidget>

class QCheckBox;
class QFormLayout;
class QLineEdit;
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
  explicit ParametersPage(QWidget *parent = nullptr);

  // A titled group of settings at the end of the page; its rows go into the layout returned.
  QFormLayout *addGroup(const QString &title, const QString &objectName);
  // A check box row of a group for a setting that is on unless turned off (or, byDefault false,
  // off unless turned on), kept as it is set.
  QCheckBox *addSwitch(QFormLayout *rows, const QString &text, const QString &objectName,
                       const QString &setting, bool byDefault = true);

  QLineEdit *folderBox() const { return folder_; }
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
  void addNotificationsGroup();
  void addWindowGroup();

  QVBoxLayout *groups_;
  QLineEdit *folder_ = nullptr;
  QCheckBox *notify_ = nullptr;
  QCheckBox *rememberWindow_ = nullptr;
  QCheckBox *closeToTray_ = nullptr;
};
