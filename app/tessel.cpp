// tessel: a segmented HTTP downloader with one window.
#include <QApplication>
#include <QFont>

#include "umain.h"

int main(int argc, char *argv[]) {
  QApplication application(argc, argv);
  // The title names the program to the desktop and captions the program's error boxes.
  QApplication::setApplicationDisplayName(QStringLiteral("orvane- Tessel"));
  // The form's fonts were chosen for their narrow metrics; where they are missing, narrow faces
  // keep the captions inside the places the form gives them.
  for (const char *family : {"Tahoma", "MS Sans Serif", "Small Font"})
    QFont::insertSubstitutions(
        QString::fromLatin1(family),
        {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow"),
         QStringLiteral("Liberation Sans")});
  TkvForm window;
  window.show();
  return application.exec();
}
