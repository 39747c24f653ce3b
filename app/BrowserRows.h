// The downloads a browser hands over (through its host and the window's socket) made rows of
// the window's list: under the name the browser suggested, in the window's folder, or where the
// user says when the extension asks to be asked first. The page's cookies, referrer and
// User-Agent go with the row in memory only (Downloads::addFromPage). When the row cannot be
// made, the host is told why, and the browser keeps the download.
#pragma once

#include <QObject>
#include <QString>

#include "SingleWindow.h"

class TkvForm;

class BrowserRows : public QObject {
  Q_OBJECT

 public:
  explicit BrowserRows(TkvForm &window);

  // Takes the downloads handed over on single's socket.
  void Serve(SingleWindow &single);
  void Take(const BrowserDownload &download, SingleWindow::BrowserAnswer answer);

 private:
  // Why the download cannot be saved into folder under name; empty when it can.
  static QString Refusal(const BrowserDownload &download, const QString &folder,
                         const QString &name);
  // Answers the host, and adds the row saving into folder under name when it can be and the
  // host still waits.
  void Add(const BrowserDownload &download, const QString &folder, const QString &name,
           const SingleWindow::BrowserAnswer &answer);

  TkvForm &window_;
};
