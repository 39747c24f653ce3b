// Saves a picture of the window in the middle of a download: scripts/screenshot --downloading
// runs it. The window is the program's, driven as a user would (URL, count, "Download"), from a
// rate-limited loopback server, so the gauges, the list and the labels show a download going on.
//
//   tessel_download_shot OUTPUT.png
#include <cstdio>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>

#include "Files.h"
#include "TempDir.h"
#include "TestServer.h"
#include "platform/Dialogs.h"
#include "umain.h"

int main(int argc, char *argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QApplication::setApplicationDisplayName(QStringLiteral("orvane- Tessel"));
  SubstituteFormFonts();

  tessel::test::TempDir dir;
  // The window's list of downloads goes there too, not into the user's own.
  qputenv("XDG_DATA_HOME", dir.path().string().c_str());
  tessel::test::TestServer server;
  tessel::test::Reply slow;
  slow.bytes_per_second = 1 << 20;  // per connection: five segments of 1.6 MiB take about 1.6 s
  server.serve("/tessel-demo-8M.bin", tessel::test::random_bytes(8 << 20, 1), slow);

  TkvForm form;
  form.show();
  form.cbb1->setEditText(QString::fromStdString(server.url("/tessel-demo-8M.bin")));
  form.cbb2->setEditText(QString::fromStdString((dir.path() / "tessel-demo-8M.bin").string()));

  bool saved = false;
  bool completed = false;
  SetMessageBoxHook([&](QWidget *, const QString &text, const QString &, MessageIcon icon) {
    completed = icon == MessageIcon::Information;
    if (!completed)
      std::fprintf(stderr, "tessel_download_shot: %s\n", qPrintable(text));
    return IDOK;
  });
  // Halfway through: the timer fires while the progress callback services events.
  QTimer::singleShot(800, &form, [&] { saved = form.grab().save(out, "PNG"); });
  form.btnDw->click();
  while (form.Downloading())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  SetMessageBoxHook({});

  if (!completed || !saved) {
    std::fprintf(stderr, "tessel_download_shot: %s\n",
                 !completed ? "the download failed" : "could not save the picture");
    return 1;
  }
  return 0;
}
