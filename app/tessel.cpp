// tessel: a segmented HTTP downloader with one window.
//
//   tessel [URL]
#include <cstdio>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>

#include "umain.h"

namespace {

void DescribeCommandLine(QCommandLineParser &parser) {
  parser.setApplicationDescription(
      QStringLiteral("Downloads a file over several connections at once."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("URL"),
                               QStringLiteral("The file to download, put into the URL box."),
                               QStringLiteral("[URL]"));
}

// --help and --version answer without a display to connect to.
bool AsksOnlyForText(int argc, char *argv[]) {
  for (int i = 1; i < argc; ++i)
    for (const char *option : {"-h", "--help", "--help-all", "-v", "--version"})
      if (std::strcmp(argv[i], option) == 0)
        return true;
  return false;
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
  const QStringList urls = parser.positionalArguments();
  if (urls.size() > 1) {
    std::fputs("tessel: one URL at most; see tessel --help\n", stderr);
    return 2;
  }

  // The title names the program to the desktop and captions the program's error boxes.
  QApplication::setApplicationDisplayName(QStringLiteral("orvane- Tessel"));
  SubstituteFormFonts();
  TkvForm window;
  if (!urls.isEmpty())
    window.TakeUrl(urls.first());
  window.show();
  return application->exec();
}
