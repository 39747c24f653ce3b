// tessel-get: the command-line front end of the segmented downloader.
#include <cstdio>
#include <string>
#include <vector>

#include "Download.h"
#include "Options.h"
#include "qnlibcurl.h"

int main(int argc, char **argv) {
  ParseResult parsed = parse_options(std::vector<std::string>(argv, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "tessel-get: %s (see tessel-get --help)\n", parsed.error.c_str());
    return kExitUsage;
  }
  const Options &o = parsed.options;
  if (o.help) {
    std::fputs(usage_text().c_str(), stdout);
    return kExitOk;
  }
  if (o.version) {
    std::printf("tessel-get %s (qnlibcurl %d.%d.%d)\n", TESSEL_VERSION, QNLIBCURL_VERSION_NUM >> 16,
                (QNLIBCURL_VERSION_NUM >> 8) & 0xff, QNLIBCURL_VERSION_NUM & 0xff);
    return kExitOk;
  }
  return run_download(o);
}
