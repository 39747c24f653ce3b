// tessel-get: the command-line front end of the segmented downloader.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Batch.h"
#include "Daemon.h"
#include "Display.h"
#include "Download.h"
#include "Metalinks.h"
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
      return url_refused(given, checked.why);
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
  bool metalink_file = false;  // a Metalink on this machine, not a URL
};

// One download of the run, or a Metalink that could not be read (run false), or a URL whose
// Metalink became the downloads after it (expanded).
struct Planned {
  std::string shown;
  Target target;
  bool run = false;
  bool expanded = false;
  DownloadResult result;
};

// --mirror adds sources to the download of one URL, and to nothing else.
std::string refused_mirrors(const Options &o, const std::vector<Entry> &entries) {
  if (o.mirrors.empty())
    return {};
  if (entries.size() != 1)
    return "option '--mirror' adds sources to one URL, not to " + std::to_string(entries.size());
  if (o.metalink || entries.front().metalink_file)
    return "option '--mirror' adds sources to a URL, not to a Metalink, which names its own";
  for (const std::string &given : o.mirrors) {
    const UrlCheck checked = check_url(has_scheme(given) ? given : "http://" + given);
    if (!checked.why.empty())
      return "the mirror '" + shown_url(given) + "' cannot be used: " + checked.why;
  }
  return {};
}

std::vector<qn::Mirror> mirrors_of(const Options &o) {
  std::vector<qn::Mirror> out;
  for (std::size_t i = 0; i < o.mirrors.size(); ++i) {
    const std::string &given = o.mirrors[i];
    // In the order given, after the main URL.
    out.push_back({check_url(has_scheme(given) ? given : "http://" + given).url,
                   static_cast<std::int32_t>(i + 1), ""});
  }
  return out;
}

std::string refused_for_several(const Options &o, const std::string &count) {
  if (o.checksum)
    return "option '--checksum' checks one file, not " + count;
  if (!o.output.empty() && o.output != "-" && !names_a_folder(o.output))
    return "option '-o' names one file, not one for each of " + count +
           ": give a folder (-o DIR/ or -d DIR)";
  return {};
}

// The files of a Metalink as downloads, or the reason it gave none. `from` is the URL that
// served it, which its files replace.
void add_metalink(std::vector<Planned> &planned, MetalinkTargets read, std::string shown,
                  Display &notes, Planned *from = nullptr) {
  if (!read.error.empty()) {
    notes.line(read.error, true);
    Planned &p = from != nullptr ? *from : planned.emplace_back();
    p.shown = shown;
    p.run = false;
    p.result.status = read.status;
    p.result.reason = read.error;
    return;
  }
  if (from != nullptr)
    from->expanded = true;
  for (Target &t : read.targets) {
    Planned p;
    p.shown = shown + ": " + t.name;
    p.run = true;
    p.target = std::move(t);
    planned.push_back(std::move(p));
  }
}

// Runs the downloads of planned from `from` on, as one list.
void run_planned(const Options &o, std::vector<Planned> &planned, std::size_t from) {
  std::vector<Target> targets;
  std::vector<std::size_t> index;
  for (std::size_t i = from; i < planned.size(); ++i) {
    if (planned[i].run) {
      targets.push_back(planned[i].target);
      index.push_back(i);
    }
  }
  if (targets.empty())
    return;
  Display display(o, targets.size() > 1, static_cast<int>(targets.size()));
  const std::vector<DownloadResult> ran = run_batch(o, targets, display);
  for (std::size_t k = 0; k < index.size(); ++k)
    planned[index[k]].result = ran[k];
  display.clear();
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
  if (o.enable_rpc) {
    // Other users may read a process's arguments: the secret leaves them once it is known.
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg.starts_with("--rpc-secret=")) {
        std::fill(argv[i] + 13, argv[i] + arg.size(), 'x');
      } else if (arg == "--rpc-secret" && i + 1 < argc) {
        std::fill(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]), 'x');
      }
    }
    return run_daemon(o);
  }

  // Metalink files on this machine are no URLs to check.
  std::vector<std::string> command_urls;
  for (const std::string &given : o.urls)
    if (!is_metalink_file_argument(o, given))
      command_urls.push_back(given);
  if (const std::string refused = refused_command_line_url(command_urls); !refused.empty())
    return usage_error(refused);

  std::vector<Entry> entries;
  for (const std::string &url : o.urls)
    entries.push_back({url, "", is_metalink_file_argument(o, url)});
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
      entries.push_back({l.text, list_name + ":" + std::to_string(l.line), false});
  }
  if (const std::string refused = refused_mirrors(o, entries); !refused.empty())
    return usage_error(refused);
  if (entries.size() > 1) {
    if (const std::string refused =
            refused_for_several(o, std::to_string(entries.size()) + " URLs");
        !refused.empty())
      return usage_error(refused);
  }

  // A list's lines are all looked at before any request: a bad one is refused with its place,
  // and the others go on. Metalinks named on the command line are read now, into the
  // downloads of their files.
  std::vector<Planned> planned;
  {
    Display notes(o, false, 0);
    for (const Entry &e : entries) {
      const std::string where = e.where.empty() ? "" : e.where + ": ";
      if (e.metalink_file) {
        add_metalink(planned, read_metalink_file(e.given), e.given, notes);
        continue;
      }
      const std::string url = has_scheme(e.given) ? e.given : "http://" + e.given;
      const UrlCheck checked = check_url(url);
      if (!checked.why.empty()) {
        notes.line(where + url_refused(e.given, checked.why), true);
        Planned refused;
        refused.shown = shown_url(e.given);
        refused.result.status = kExitUsage;
        refused.result.reason = checked.why;
        planned.push_back(std::move(refused));
        continue;
      }
      if (url != e.given)
        notes.line(where + "no scheme in '" + shown_url(e.given) + "'; using " + shown_url(url));
      if (o.metalink) {
        add_metalink(planned, fetch_metalink(o, url, notes), shown_url(url), notes);
        continue;
      }
      Planned p;
      p.shown = shown_url(url);
      p.run = true;
      p.target.url = url;
      p.target.mirrors = mirrors_of(o);
      planned.push_back(std::move(p));
    }
  }
  if (planned.size() > entries.size()) {
    if (const std::string refused =
            refused_for_several(o, std::to_string(planned.size()) + " files");
        !refused.empty())
      return usage_error(refused);
  }

  run_planned(o, planned, 0);
  // URLs that served a Metalink: their files are downloaded next, as one more list.
  const std::size_t first_round = planned.size();
  for (std::size_t i = 0; i < first_round && stop_signal() == 0; ++i) {
    if (!planned[i].result.metalink)
      continue;
    Display notes(o, false, 0);
    if (!o.mirrors.empty())
      notes.line("the --mirror sources are not used: the Metalink names the sources of its files");
    MetalinkTargets read = fetch_metalink(o, planned[i].target.url, notes);
    if (read.error.empty() && read.targets.size() > 1) {
      const std::string refused = refused_for_several(
          o, std::to_string(read.targets.size()) + " files of the Metalink at " + planned[i].shown);
      if (!refused.empty()) {
        read = {};
        read.status = kExitUsage;
        read.error = refused;
      }
    }
    planned[i].result = {};
    const std::size_t from = planned.size();
    add_metalink(planned, std::move(read), planned[i].shown, notes, &planned[i]);
    run_planned(o, planned, from);
  }

  int status = kExitOk;
  std::size_t saved = 0, already = 0, not_started = 0, counted = 0;
  std::string failed;
  for (const Planned &p : planned) {
    const DownloadResult &r = p.result;
    if (p.expanded)
      continue;  // its files count instead
    ++counted;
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
    failed += (failed.empty() ? "; failed: " : ", ") + p.shown + " (" + r.reason + ")";
  }
  if (counted > 1) {
    std::string summary =
        std::to_string(saved) + " of " + std::to_string(counted) + " downloads saved";
    if (already > 0)
      summary += " (" + std::to_string(already) + " already complete)";
    summary += failed;
    if (not_started > 0)
      summary += "; " + std::to_string(not_started) + " not started";
    Display(o, false, 0).line(summary);
  }
  if (const int sig = stop_signal(); sig != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return status;
}
