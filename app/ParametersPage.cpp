#include "ParametersPage.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>

QSettings WindowSettings() {
  return QSettings(QStringLiteral("tessel"), QStringLiteral("tessel"));
}

ParametersPage::ParametersPage(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pgParameters"));
  groups_ = new QVBoxLayout(this);
  groups_->setContentsMargins(8, 8, 8, 8);
  groups_->addStretch(1);
  addDownloadsGroup();
  addNotificationsGroup();
  addWindowGroup();
}

void ParametersPage::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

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
    const QString typed = QDir::cleanPath(QDir::fromNativeSeparators(folder_->text().trimmed()));
    QSettings settings = WindowSettings();
    if (typed.isEmpty() || typed == settings.value(kFolderSetting).toString())
      return;
    if (!QFileInfo(typed).isDir()) {
      folder_->setText(settings.value(kFolderSetting).toString());
      emit refused(QStringLiteral("Not a folder: %1").arg(typed));
      return;
    }
    const QString folder = QFileInfo(typed).absoluteFilePath();
    folder_->setText(folder);
    settings.setValue(kFolderSetting, folder);
    emit defaultFolderChanged(folder);
  });
}

QCheckBox *ParametersPage::addSwitch(QFormLayout *rows, const QString &text,
                                     const QString &objectName, const QString &setting,
                                     bool byDefault) {
  auto *box = new QCheckBox(text, this);
  box->setObjectName(objectName);
  box->setChecked(WindowSettings().value(setting, byDefault).toBool());
  rows->addRow(box);
  connect(box, &QCheckBox::toggled, this,
          [setting](bool on) { WindowSettings().setValue(setting, on); });
  return box;
}

void ParametersPage::addNotificationsGroup() {
  QFormLayout *rows = addGroup(QStringLiteral("Notifications"), QStringLiteral("grpNotifications"));
  notify_ = addSwitch(rows, QStringLiteral("Tell the desktop when downloads &complete or fail"),
                      QStringLiteral("chkNotify"), kNotifySetting);
  connect(notify_, &QCheckBox::toggled, this, &ParametersPage::notificationsChanged);
}

void ParametersPage::addWindowGroup() {
  QFormLayout *rows = addGroup(QStringLiteral("Window"), QStringLiteral("grpWindow"));
  rememberWindow_ =
      addSwitch(rows, QStringLiteral("&Remember the window's size, place and maximized state"),
                QStringLiteral("chkRememberWindow"), kRememberWindowSetting);
  connect(rememberWindow_, &QCheckBox::toggled, this, [](bool on) {
    if (!on)
      WindowSettings().remove(kWindowGeometrySetting);
  });
  closeToTray_ = addSwitch(rows, QStringLiteral("Close to the &tray while downloads run"),
                           QStringLiteral("chkCloseToTray"), kCloseToTraySetting, false);
}
