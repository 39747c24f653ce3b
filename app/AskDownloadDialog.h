// The small box a download from the browser shows first when the user asked for it: the name
// the browser suggested and the window's folder, both to change, then Download or Cancel.
#pragma once

#include <functional>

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
  // What Download shows instead of closing the box when the name and folder cannot be used.
  QLabel *problemLabel() const { return problem_; }

  // Download asks check first: a reason (a folder that cannot be written, too little room) keeps
  // the box open with the reason in it, for the user to mend; empty lets it close.
  void setCheck(std::function<QString(const QString &folder, const QString &name)> check) {
    check_ = std::move(check);
  }
  void accept() override;

 private:
  void browse();

  QLineEdit *name_ = nullptr;
  QLineEdit *folder_ = nullptr;
  QLabel *problem_ = nullptr;
  std::function<QString(const QString &, const QString &)> check_;
};
