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

#include "Batch.h"
#include "Display.h"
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

// One URL as the user gave it, and where: "urls.txt:3" for a list's line, empty for the
// command line.
struct Entry {
  std::string given;
  std::string where;
};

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

  std::vector<Entry> entries;
  for (const std::string &url : o.urls)
    entries.push_back({url, ""});
  if (!o.input_file.empty()) {
    std::vector<ListedUrl> listed;
    const std::string list_name = o.input_file == "-" ? "standard input" : o.input_file;
    if (o.input_file == "-") {
      listed = read_url_list(std::cin);
    } else {
      std::ifstream in(o.input_file);
      if (!in)
        return usage_error("cannot read the URL list '" + o.input_file +
                           "': " + std::strerror(errno));
      listed = read_url_list(in);
      if (in.bad())
        return usage_error("cannot read the URL list '" + o.input_file +
                           "': " + std::strerror(errno));
    }
    if (listed.empty() && entries.empty())
      return usage_error("no URL in '" + o.input_file + "'");
    for (const ListedUrl &l : listed)
      entries.push_back({l.text, list_name + ":" + std::to_string(l.line)});
  }
  if (entries.size() > 1) {
    const std::string count = std::to_string(entries.size()) + " URLs";
    if (o.checksum)
      return usage_error("option '--checksum' checks one file, not " + count);
    if (!o.output.empty() && o.output != "-" && !names_a_folder(o.output))
      return usage_error("option '-o' names one file, not one for each of " + count +
                         ": give a folder (-o DIR/ or -d DIR)");
  }

  Display display(o, entries.size() > 1, static_cast<int>(entries.size()));
  // A list's lines are all looked at before any request: a bad one is refused with its place,
  // and the others go on.
  std::vector<DownloadResult> results(entries.size());
  std::vector<std::string> urls, shown(entries.size());
  std::vector<std::size_t> fetched;  // the entries that go to the batch
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = entries[i];
    const std::string where = e.where.empty() ? "" : e.where + ": ";
    const std::string url = has_scheme(e.given) ? e.given : "http://" + e.given;
    const UrlCheck checked = check_url(url);
    if (!checked.why.empty()) {
      display.line(where + "'" + shown_url(e.given) + "' cannot be downloaded: " + checked.why,
                   true);
      results[i].status = kExitUsage;
      results[i].reason = checked.why;
      shown[i] = shown_url(e.given);
      continue;
    }
    if (url != e.given)
      display.line(where + "no scheme in '" + shown_url(e.given) + "'; using " + shown_url(url));
    shown[i] = shown_url(url);
    urls.push_back(url);
    fetched.push_back(i);
  }
  const std::vector<DownloadResult> ran = run_batch(o, urls, display);
  for (std::size_t k = 0; k < fetched.size(); ++k)
    results[fetched[k]] = ran[k];
  display.clear();

  int status = kExitOk;
  std::size_t saved = 0, already = 0, not_started = 0;
  std::string failed;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const DownloadResult &r = results[i];
    if (r.not_started) {
      ++not_started;
      continue;
    }
    if (r.status == kExitOk) {
      ++saved;
      already += r.already ? 1 : 0;
      continue;
    }
    if (status == kExitOk)
      status = r.status;
    failed += (failed.empty() ? "; failed: " : ", ") + shown[i] + " (" + r.reason + ")";
  }
  if (entries.size() > 1) {
    std::string summary =
        std::to_string(saved) + " of " + std::to_string(entries.size()) + " downloads saved";
    if (already > 0)
      summary += " (" + std::to_string(already) + " already complete)";
    summary += failed;
    if (not_started > 0)
      summary += "; " + std::to_string(not_started) + " not started";
    display.line(summary);
  }
  if (const int sig = stop_signal(); sig != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return status;
}
