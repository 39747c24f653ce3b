// tessel: a segmented HTTP downloader with one window.
//
//   tessel [URL...]
#include <cstdio>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>

#include "BrowserRows.h"
#include "SingleWindow.h"
#include "umain.h"

namespace {

void DescribeCommandLine(QCommandLineParser &parser) {
  parser.setApplicationDescription(
      QStringLiteral("Downloads a file over several connections at once."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(
      QStringLiteral("URL"),
      QStringLiteral("Files to download, added to the window's list (to the list of the window "
                     "already open, if there is one). A Metalink file (.meta4), or a URL of one, "
                     "adds the files it describes."),
      QStringLiteral("[URL...]"));
  parser.addOption(QCommandLineOption(
      {QStringLiteral("u"), QStringLiteral("url-box")},
      QStringLiteral("Put <url> into the URL box, for Download to start, instead of adding it."),
      QStringLiteral("url")));
}

// A Metalink file named by a relative path: the window that takes it (perhaps one started
// elsewhere) finds it by its whole path.
QStringList WithWholePaths(QStringList arguments) {
  for (QString &argument : arguments)
    if (!argument.contains(QLatin1String("://")) &&
        argument.endsWith(QLatin1String(".meta4"), Qt::CaseInsensitive) &&
        QFileInfo(argument).isFile())
      argument = QFileInfo(argument).absoluteFilePath();
  return arguments;
}

// --help and --version answer without a display to connect to.
bool AsksOnlyForText(int argc, char *argv[]) {
  for (int i = 1; i < argc; ++i)
    for (const char *option : {"-h", "--help", "--help-all", "-v", "--version"})
      if (std::strcmp(argv[i], option) == 0)
        return true;
  return false;
}

// The window comes to the front as the user left it: a maximized one stays maximized, and only a
// minimized one is shown again at its size.
void BringToFront(QWidget &window) {
  if (window.isMinimized())
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

int main(int argc, char *argv[]) {
  std::unique_ptr<QCoreApplication> application;
  if (AsksOnlyForText(argc, argv))
    application = std::make_unique<QCoreApplication>(argc, argv);
  else
    application = std::make_unique<QApplication>(argc, argv);
  QCoreApplication::setApplicationVersion(QStringLiteral(TESSEL_VERSION));

  QCommandLineParser parser;
  DescribeCommandLine(parser);
  parser.process(*application);  // help, version and unknown options end the program here
  const QStringList urls = WithWholePaths(parser.positionalArguments());

  // A window is open already: it takes the URLs and comes to the front, and we are done.
  SingleWindow single;
  if (!parser.isSet(QStringLiteral("url-box")) && single.HandOver(urls))
    return 0;

  // The title names the program to the desktop and captions the program's error boxes.
  QApplication::setApplicationDisplayName(QStringLiteral("orvane- Tessel"));
  SubstituteFormFonts();
  if (!single.Listen())
    std::fputs("tessel: later starts hand their URLs to another window, not to this one\n",
               stderr);
  if (single.OtherWindowOpen())
    std::fputs("tessel: the window already open keeps the list of downloads; this one's is not "
               "kept\n",
               stderr);
  TkvForm window(nullptr, !single.OtherWindowOpen());
  QObject::connect(&single, &SingleWindow::urlsArrived, &window, [&window](const QStringList &more) {
    BringToFront(window);
    if (!more.isEmpty())
      window.AddUrls(more);
  });
  // Downloads from the browser's extension, through its host.
  (new BrowserRows(window))->Serve(single);
  if (parser.isSet(QStringLiteral("url-box")))
    window.TakeUrl(parser.value(QStringLiteral("url-box")));
  window.show();
  if (!urls.isEmpty())
    window.AddUrls(urls);
  return application->exec();
}
