// tessel-get: the command-line front end of the segmented downloader.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Download.h"
#include "Options.h"
#include "Urls.h"
#include "qnlibcurl.h"

namespace {

int usage_error(const std::string &text) {
  std::fprintf(stderr, "tessel-get: %s (see tessel-get --help)\n", text.c_str());
  return kExitUsage;
}

// The URLs of the command line as they will be asked for (with the scheme a bare host gets),
// or a refusal of the first that cannot be one: nothing is fetched before all are known good.
std::string refused_command_line_url(const std::vector<std::string> &urls) {
  for (const std::string &given : urls) {
    const UrlCheck checked = check_url(has_scheme(given) ? given : "http://" + given);
    if (!checked.why.empty())
      return "'" + shown_url(given) + "' cannot be downloaded: " + checked.why;
  }
  return {};
}

bool names_a_folder(const std::string &output) {
  struct stat st;
  return !output.empty() &&
         (output.back() == '/' || (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
}


}  // namespace

int main(int argc, char **argv) {
  ParseResult parsed = parse_options(std::vector<std::string>(argv, argv + argc));
  if (!parsed.error.empty())
    return usage_error(parsed.error);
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


  if (const std::string refused = refused_command_line_url(o.urls); !refused.empty())
    return usage_error(refused);

  std::vector<std::string> urls = o.urls;
  if (!o.input_file.empty()) {
    std::vector<std::string> listed;
    if (o.input_file == "-") {
      listed = read_url_lines(std::cin);
    } else {
      std::ifstream in(o.input_file);
      if (!in)
        return usage_error("cannot read the URL list '" + o.input_file + "': " +
                           std::strerror(errno));
      listed = read_url_lines(in);
    }
    if (listed.empty() && urls.empty())
      return usage_error("no URL in '" + o.input_file + "'");
    urls.insert(urls.end(), listed.begin(), listed.end());
  }
  if (urls.size() > 1) {
    const std::string count = std::to_string(urls.size()) + " URLs";
    if (o.checksum)
      return usage_error("option '--checksum' checks one file, not " + count);
    if (!o.output.empty() && o.output != "-" && !names_a_folder(o.output))
      return usage_error("option '-o' names one file, not one for each of " + count +
                         ": give a folder (-o DIR/ or -d DIR)");
  }

  struct Failure {
    std::string url;
    DownloadResult result;
  };
  std::vector<Failure> failures;
  for (const std::string &given : urls) {
    std::string url = given;
    if (!has_scheme(url)) {
      url = "http://" + url;
      if (!o.quiet)
        std::fprintf(stderr, "tessel-get: no scheme in '%s'; using %s\n", shown_url(given).c_str(),
                     shown_url(url).c_str());
    }
    DownloadResult r = run_download(o, url);
    if (r.status != kExitOk)
      failures.push_back({shown_url(url), r});
    if (r.stopped)
      break;  // Ctrl-C stops the list, not just this download
  }

  if (urls.size() > 1 && !o.quiet) {
    std::string summary = std::to_string(urls.size() - failures.size()) + " of " +
                          std::to_string(urls.size()) + " downloads saved";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      summary += i == 0 ? "; failed: " : ", ";
      summary += failures[i].url + " (" + failures[i].result.reason + ")";
    }
    std::fprintf(stderr, "tessel-get: %s\n", summary.c_str());
  }
  if (const int sig = stop_signal(); sig != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return failures.empty() ? kExitOk : failures.front().result.status;
}
