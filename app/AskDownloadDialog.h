// The small box a download from the browser shows first when the user asked for it: the name
// the browser suggested and the window's folder, both to change, then Download or Cancel.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QLabel;

class AskDownloadDialog : public QDialog {
  Q_OBJECT

 public:
  AskDownloadDialog(const QString &url, const QString &name, const QString &folder,
                    QWidget *parent = nullptr);

  QString name() const;
  QString folder() const;
  QLineEdit *nameEdit() const { return name_; }
  QLineEdit *folderEdit() const { return folder_; }

 private:
  void browse();

  QLineEdit *name_ = nullptr;
  QLineEdit *folder_ = nullptr;
};
