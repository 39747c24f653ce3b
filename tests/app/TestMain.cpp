// The window tests share one QApplication, made before any test runs, with the program's title
// (the caption of its error boxes) and its fonts. They run on the offscreen platform unless told
// otherwise: CTest sets it per test, and test discovery gets it here.
//
// CTest runs each test in a process of its own, several at once: each process gets runtime,
// config, data, state and cache folders of its own and no session bus, so that one test's
// single-window socket and lock, settings and list of downloads (or those of another run on this
// machine) never meet another's. A message box, file dialog or menu that no test answers would
// wait for a user the suite does not have: it fails the test that showed it instead.
//
// With TESSEL_TEST_ON_XVFB set, the tests run on an X display of their own (Xvfb), where the
// desktop's services (a tray) are reached as on a real desktop.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <QApplication>

#include "ChildProcess.h"
#include "TempDir.h"
#include "platform/Dialogs.h"
#include "platform/FileChooser.h"
#include "platform/PopupMenu.h"
#include "umain.h"

namespace fs = std::filesystem;

int main(int argc, char *argv[]) {
  const tessel::test::TempDir home;
  for (const char *name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "XDG_CACHE_HOME"}) {
    const fs::path folder = home.path() / name;
    fs::create_directory(folder);
    // Qt takes a runtime folder only when no one else may enter it.
    fs::permissions(folder, fs::perms::owner_all);
    qputenv(name, QByteArray::fromStdString(folder.string()));
  }
  // No notification reaches the desktop of whoever runs the suite; the notification tests start
  // a bus of their own.
  qputenv("DBUS_SESSION_BUS_ADDRESS",
          QByteArray::fromStdString("unix:path=" + (home.path() / "no-bus").string()));
  std::unique_ptr<tessel::test::Display> display;
  if (qEnvironmentVariableIsSet("TESSEL_TEST_ON_XVFB")) {
    display = std::make_unique<tessel::test::Display>();
    if (display->name().empty()) {
      std::fputs("TestMain: Xvfb did not start\n", stderr);
      return 1;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(display->name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  SetMessageBoxHook([](QWidget *, const QString &text, const QString &, MessageIcon icon) {
    ADD_FAILURE() << "a message box that no test answers: " << text.toStdString();
    return icon == MessageIcon::Question ? IDNO : IDOK;
  });
  SetFileChooser([](QWidget *, const QString &caption, const QString &, const QString &) {
    ADD_FAILURE() << "a file dialog that no test answers: " << caption.toStdString();
    return QString();
  });
  SetPopupMenuHook([](QMenu &, const QPoint &) -> QAction * {
    ADD_FAILURE() << "a menu that no test answers";
    return nullptr;
  });

  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("orvane- Tessel"));
  SubstituteFormFonts();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
