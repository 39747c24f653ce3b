#include "Download.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "Display.h"
#include "ProgressLine.h"

namespace {

int exit_status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::File:
      return kExitFileIo;
    case ErrorKind::Network:
      return kExitNetwork;
    case ErrorKind::Server:
      return kExitServer;
    case ErrorKind::Usage:
      return kExitUsage;
    case ErrorKind::Checksum:
      return kExitChecksum;
    case ErrorKind::Busy:
      return kExitBusy;
    case ErrorKind::Other:
      break;
  }
  return kExitGeneric;
}

// "saved 'f.bin' (50.0 MiB) in 6.41 s, 7.8 MiB/s". After a resume the time and speed are this
// run's, so they go with this run's bytes: "saved 'f.bin' (50.0 MiB): 27.0 MiB in 3.40 s,
// 7.9 MiB/s (23.0 MiB were already here)".
std::string status_line(const std::string &what, double size, double resumed, double took) {
  const double fetched = size - resumed;
  char text[64];
  std::snprintf(text, sizeof text, " in %.2f s, ", took);
  const std::string speed = format_bytes(took > 0 ? fetched / took : 0) + "/s";
  if (resumed <= 0)
    return what + " (" + format_bytes(size) + ")" + text + speed;
  return what + " (" + format_bytes(size) + "): " + format_bytes(fetched) + text + speed + " (" +
         format_bytes(resumed) + (resumed == 1 ? " was" : " were") + " already here)";
}

}  // namespace

qn::Options engine_options(const Options &o) {
  qn::Options e;
  e.connections = o.connections;
  e.threads = o.threads;
  e.min_split = o.min_split;
  e.want_digest = true;
  // The first GET tells the size itself and its bytes are kept: small files save a round trip.
  e.probe = qn::ProbeKind::FirstRequest;
  // Mirror networks name their mirrors and a Metalink in Link headers of the first answer.
  e.metalink_http = !o.no_mirrors;
  e.request.headers = o.headers;
  e.request.user_agent = o.user_agent;
  e.request.referer = o.referer;
  e.request.user = o.user;
  e.request.password = o.password;
  e.request.netrc = o.netrc;
  e.request.location_trusted = o.location_trusted;
  e.request.proxy = o.proxy;
  e.request.insecure = o.insecure;
  e.request.ca_file = o.ca_certificate;
  e.request.connect_timeout = std::chrono::milliseconds(std::llround(o.connect_timeout * 1000));
  // The session holds the rate for every running download together; no one download may take
  // more than all of them, so its own cap is the same figure.
  e.request.limit_rate = o.limit_rate;
  e.retry.tries = o.tries;
  e.retry.first_wait = std::chrono::milliseconds(std::llround(o.retry_wait * 1000));
  return e;
}

DownloadResult report_result(const Options &o, const SessionResult &r, double seconds,
                             Display &display) {
  DownloadResult result;
  if (!r.saved) {
    for (const std::string &e : r.errors)
      display.line(e, true);
    result.status = exit_status_for(r.kind);
    result.reason = r.errors.empty() ? "stopped" : r.errors.front();
    result.stopped = r.stopped;
    if (o.output == "-" && r.kind == ErrorKind::File && !r.stopped && !r.errors.empty() &&
        r.errors.front().find(r.work_path) != std::string::npos) {
      // The file is put together before it goes out in order: where is not obvious.
      const auto slash = r.work_path.rfind('/');
      display.line(
          "standard output gets the file once it is whole, put together in '" +
              (slash == std::string::npos ? std::string(".") : r.work_path.substr(0, slash)) +
              "' first: set TMPDIR to a folder with room for it",
          true);
    }
    if (r.kept)
      display.line("what arrived is kept in '" + r.work_path +
                   "': the same command continues the download");
    return result;
  }
  const std::string saved =
      r.saved_as.empty() ? "wrote standard output" : "saved '" + r.saved_as + "'";
  std::string line = status_line(saved, static_cast<double>(r.size),
                                 static_cast<double>(std::min(r.resumed, r.size)), seconds);
  if (!r.checked.empty())
    line += ", " + r.checked + " verified";
  if (!r.wanted.empty())
    line += "; '" + r.wanted + "' was there already (--overwrite replaces it)";
  display.line(line);
  return result;
}
