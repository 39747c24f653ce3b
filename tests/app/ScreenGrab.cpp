// Saves what the X display shows (the whole screen) as a PNG: scripts/screenshot runs it next
// to the real program on a virtual display, so the picture is the window as a user sees it.
#include <cstdio>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char *argv[]) {
  QGuiApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "%s: could not grab the screen into %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
