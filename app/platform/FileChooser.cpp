/*
 * Asks the user for a file or folder: both questions go to the chooser kept in Chooser() when one
 * is set, and otherwise open Qt's own dialog.
 */
#include "platform/FileChooser.h"

#include <utility>

#include <QFileDialog>

namespace {

// Made at first use, so SetFileChooser can be called at any time.
FileChooser &Chooser() {
  static FileChooser chooser;
  return chooser;
}

}  // namespace

QString ChooseFileToOpen(QWidget *owner, const QString &caption, const QString &folder,
                         const QString &filter) {
  if (Chooser())
    return Chooser()(owner, caption, folder, filter);
  return QFileDialog::getOpenFileName(owner, caption, folder, filter);
}

QString ChooseFolder(QWidget *owner, const QString &caption, const QString &folder) {
  if (Chooser())
    return Chooser()(owner, caption, folder, QString());
  return QFileDialog::getExistingDirectory(owner, caption, folder);
}

FileChooser SetFileChooser(FileChooser chooser) {
  return std::exchange(Chooser(), std::move(chooser));
}
