#include "Metalinks.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Display.h"
#include "Download.h"
#include "EngineFetcher.h"
#include "Urls.h"
#include "qnmetalink.h"

namespace {

std::string temporary_folder() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

MetalinkTargets failed(int status, const std::string &text) {
  MetalinkTargets out;
  out.status = status;
  out.error = text;
  return out;
}

// The downloads of a read document: each file from the URLs we can ask for, the first as the
// main one. `what` names the document in messages.
MetalinkTargets targets_of(const std::string &document, const std::string &what, int bad_status) {
  const qn::MetalinkDocument read = qn::read_metalink(document);
  if (!read.ok)
    return failed(bad_status, what + ": " + read.error);
  MetalinkTargets out;
  for (const qn::MetalinkEntry &file : read.files) {
    Target t;
    t.from_metalink = true;
    t.name = file.name;
    t.size = file.size;
    t.digests = file.digests;
    t.pieces = file.pieces;
    for (const qn::Mirror &m : file.urls) {
      const UrlCheck checked = check_url(m.url);
      if (!checked.why.empty())
        continue;  // ftp and the like: the other URLs serve the same file
      if (t.url.empty())
        t.url = checked.url;
      else
        t.mirrors.push_back({checked.url, m.priority, m.location});
    }
    if (t.url.empty())
      return failed(bad_status, what + ": no http or https URL for the file '" + file.name + "'");
    out.targets.push_back(std::move(t));
  }
  return out;
}

// Ends the fetch of a document that grows past what a Metalink may hold: a server that calls
// a disk image a Metalink must not fill the temporary folder.
class DocumentEvents : public FetchEvents {
 public:
  explicit DocumentEvents(Fetcher &fetcher) : fetcher_(fetcher) {}
  void on_progress(std::int64_t fileSize, std::int64_t received, int, std::int64_t,
                   std::int64_t) override {
    const auto max = static_cast<std::int64_t>(qn::metalink_max_bytes());
    if (!too_big && (fileSize > max || received > max)) {
      too_big = true;
      fetcher_.stop();
    }
  }
  bool too_big = false;

 private:
  Fetcher &fetcher_;
};

// A signal while a document comes stops its fetch, so that its temporary folder goes, and then
// ends the program by that signal as it would end a download.
Fetcher *g_document = nullptr;
volatile sig_atomic_t g_document_signal = 0;

void on_document_signal(int sig) {
  g_document_signal = sig;
  if (g_document != nullptr)
    g_document->stop();
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

bool is_metalink_file_argument(const Options &o, const std::string &argument) {
  if (o.metalink) {
    struct stat st;
    return ::stat(argument.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  return !has_scheme(argument) && qn::is_metalink_name(argument);
}

MetalinkTargets read_metalink_file(const std::string &path) {
  const std::string what = "the Metalink file '" + path + "'";
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return failed(kExitUsage, "cannot read " + what + ": " + std::strerror(errno));
  // One byte past the limit is enough for the reader to refuse it as too large.
  std::string text(qn::metalink_max_bytes() + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad())
    return failed(kExitUsage, "cannot read " + what + ": " + std::strerror(errno));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return targets_of(text, what, kExitUsage);
}

MetalinkTargets fetch_metalink(const Options &o, const std::string &url, Display &display) {
  const std::string what = "the Metalink at " + shown_url(url);
  std::string folder = temporary_folder() + "/tessel-metalink-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr)
    return failed(kExitFileIo, "cannot make a folder in '" + temporary_folder() + "' for " + what +
                                   ": " + std::strerror(errno));
  const std::string path = folder + "/document.meta4";

  qn::Options engine = engine_options(o);
  engine.connections = 1;
  // The document is not the file: no mirrors of its own, no size or digests of the file.
  engine.metalink_http = false;
  EngineFetcher fetcher(engine);
  DocumentEvents events(fetcher);
  SessionOptions so;
  so.url = url;
  so.output = path;
  so.overwrite = true;
  so.resume = false;
  struct sigaction sa {
  }, before[3];
  sa.sa_handler = on_document_signal;
  sigemptyset(&sa.sa_mask);
  g_document = &fetcher;
  for (int k = 0; k < 3; ++k)
    ::sigaction(kStopSignals[k], &sa, &before[k]);
  SessionResult r = run_session(so, fetcher, events);
  g_document = nullptr;
  for (int k = 0; k < 3; ++k)
    ::sigaction(kStopSignals[k], &before[k], nullptr);
  if (const int sig = g_document_signal; sig != 0) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }

  MetalinkTargets out;
  if (events.too_big) {
    out = failed(kExitServer, what + " is larger than a Metalink may be");
  } else if (!r.saved) {
    r.kept = false;  // the folder goes: nothing of it is continued
    const DownloadResult d = report_result(o, r, 0, display);
    out = failed(d.status, "cannot fetch " + what);
  } else {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out = targets_of(text, what, kExitServer);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return out;
}
