// The window tests share one QApplication, made before any test runs, with the program's title
// (the caption of its error boxes) and its fonts. They run on the offscreen platform unless told otherwise:
// CTest sets it per test, and test discovery gets it here.
#include <gtest/gtest.h>

#include <QApplication>

#include "umain.h"

int main(int argc, char *argv[]) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("orvane- Tessel"));
  SubstituteFormFonts();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
