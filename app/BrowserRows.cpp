#include "BrowserRows.h"

#include <QDir>
#include <QFileInfo>
#include <QStatusBar>
#include <QStorageInfo>

#include "AskDownloadDialog.h"
#include "BrowserDownload.h"
#include "Downloads.h"
#include "FileName.h"
#include "umain.h"

BrowserRows::BrowserRows(TkvForm &window) : QObject(&window), window_(window) {}

void BrowserRows::Serve(SingleWindow &single) {
  single.SetBrowserHandler(
      [this](const BrowserDownload &download, SingleWindow::BrowserAnswer answer) {
        Take(download, std::move(answer));
      });
}

void BrowserRows::Take(const BrowserDownload &download, SingleWindow::BrowserAnswer answer) {
  std::string name = plain_file_name(download.name);
  if (name.empty())
    name = default_file_name(download.fetched_url());
  const QString folder = window_.DownloadFolder();
  if (!download.ask) {
    Add(download, folder, QString::fromStdString(name), answer);
    return;
  }
  auto *dialog = new AskDownloadDialog(QString::fromStdString(download.fetched_url()),
                                       QString::fromStdString(name), folder, &window_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // A folder or name that cannot be taken is told in the box, which stays for the user to
  // mend it: closed, the download would go back to the browser without a word in the window.
  dialog->setCheck([download](const QString &folder, const QString &typed) {
    return Refusal(download, folder, QString::fromStdString(plain_file_name(typed.toStdString())));
  });
  connect(dialog, &QDialog::finished, this, [this, dialog, download, answer](int result) {
    if (result != QDialog::Accepted) {
      answer(false, QStringLiteral("the download was declined in the tessel window"));
      return;
    }
    // What the user typed is a name, never a path elsewhere.
    Add(download, dialog->folder(),
        QString::fromStdString(plain_file_name(dialog->name().toStdString())), answer);
  });
  window_.showNormal();
  window_.raise();
  window_.activateWindow();
  dialog->open();
}

QString BrowserRows::Refusal(const BrowserDownload &download, const QString &folder,
                             const QString &name) {
  const QFileInfo place(folder);
  if (name.isEmpty())
    return QStringLiteral("the file has no name to be saved under");
  if (!place.isDir() || !place.isWritable())
    return QStringLiteral("the folder %1 cannot be written").arg(folder);
  const QStorageInfo storage(place.absoluteFilePath());
  if (download.size > 0 && storage.isValid() && storage.bytesAvailable() >= 0 &&
      storage.bytesAvailable() < download.size)
    return QStringLiteral("the folder %1 has room for %2 bytes, not the %3 of the file")
        .arg(folder)
        .arg(storage.bytesAvailable())
        .arg(download.size);
  return {};
}

void BrowserRows::Add(const BrowserDownload &download, const QString &folder, const QString &name,
                      const SingleWindow::BrowserAnswer &answer) {
  const QString why = Refusal(download, folder, name);
  if (!why.isEmpty()) {
    answer(false, why);
    return;
  }
  // A host that stopped waiting (the box stood open too long) told the browser to keep the
  // download: a row of it now would fetch the file twice.
  if (!answer(true, {}))
    return;
  const QFileInfo place(folder);
  const std::uint64_t id = window_.downloads().addFromPage(
      QString::fromStdString(download.fetched_url()), QDir(place.absoluteFilePath()).filePath(name),
      window_.Threads(), download.header_lines());
  window_.ShowAdded(id);
  window_.statusBar()->showMessage(QStringLiteral("From the browser: %1").arg(name), 5000);
}
