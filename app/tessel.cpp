// tessel: a segmented HTTP downloader with one window.
#include <QApplication>

#include "umain.h"

int main(int argc, char *argv[]) {
  QApplication application(argc, argv);
  // The title names the program to the desktop and captions the program's error boxes.
  QApplication::setApplicationDisplayName(QStringLiteral("orvane- Tessel"));
  SubstituteFormFonts();
  TkvForm window;
  window.show();
  return application.exec();
}
