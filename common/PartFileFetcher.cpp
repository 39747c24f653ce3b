#include "PartFileFetcher.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FileStream.h"
#include "PartJoiner.h"
#include "Text.h"
#include "Urls.h"
#include "qnlock.h"

namespace {

struct Error {
  std::string text;
  int code;
  int more = 0;  // further reports of the same kind, from other segments
};

struct Run {
  FetchEvents *events = nullptr;
  int connections = 0;
  std::vector<std::int64_t> sizes;  // each segment's declared byte count; 0 while unknown
  std::vector<Error> errors;
  std::string url, shown_url;  // the library's texts name the URL; a password never shows
  const std::atomic<bool> *stopping = nullptr;
  const HttpFileRequest *request = nullptr;
};

// A stop is passed on from the call's own callbacks (at least every 100 ms), so that stop()
// itself stays a signal-safe store and stops this fetch alone.
void pass_on_stop(const Run &run) {
  if (run.stopping->load())
    curl_qnStopHttpFileRequest(run.request);
}

// The library's figures are byte counts in doubles; anything else counts as nothing.
std::int64_t count_of(double value) {
  return std::isfinite(value) && value > 0 && value < 9.0e18 ? static_cast<std::int64_t>(value)
                                                             : 0;
}

void on_progress(void *user, double fileSize, double receivedAll, double segmentTotal,
                 double segmentReceived, double segmentSpeed, double segmentTime,
                 int32_t segmentIndex) {
  Run &run = *static_cast<Run *>(user);
  pass_on_stop(run);
  if (segmentIndex < 0 || segmentIndex >= run.connections)
    return;
  run.sizes[segmentIndex] = count_of(segmentTotal);
  ProgressReport report;
  report.file_size = fileSize >= 0 && std::isfinite(fileSize) ? count_of(fileSize) : -1;
  report.received = count_of(receivedAll);
  report.segment = segmentIndex;
  report.segment_total = run.sizes[segmentIndex];
  report.segment_received = count_of(segmentReceived);
  report.speed = std::isfinite(segmentSpeed) ? segmentSpeed : 0;
  report.seconds = std::isfinite(segmentTime) ? segmentTime : 0;
  run.events->on_report(report);
}

// The library's text as shown: without a leading blank, and the URL without its password.
std::string shown_text(const Run &run, const char *text) {
  std::string t = text != nullptr ? text : "";
  t.erase(0, t.find_first_not_of(' '));
  if (run.url != run.shown_url) {
    for (auto at = t.find(run.url); at != std::string::npos;
         at = t.find(run.url, at + run.shown_url.size()))
      t.replace(at, run.url.size(), run.shown_url);
  }
  return t;
}

void on_message(void *user, const char *text) {
  Run &run = *static_cast<Run *>(user);
  pass_on_stop(run);
  run.events->on_message(shown_text(run, text));
}

void on_source(void *user, int32_t segment, const char *source) {
  Run &run = *static_cast<Run *>(user);
  if (segment >= 0 && segment < run.connections && source != nullptr)
    run.events->on_source(segment, source);
}

void on_error(void *user, const char *text, int32_t code) {
  Run &run = *static_cast<Run *>(user);
  const std::string t = shown_text(run, text);
  // Every segment may hit the same wall; say it once.
  for (Error &e : run.errors) {
    if (e.code == code) {
      if (e.text != t)
        ++e.more;
      return;
    }
  }
  run.errors.push_back({t, code});
}

bool refused_files(const std::vector<Error> &errors) {
  for (const Error &e : errors)
    if (e.code == QN_ERR_LOCKED || e.code == QN_ERR_PART_EXISTS)
      return true;
  return false;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The bytes on disk, or -1 when a part file is missing.
double bytes_in_parts(const std::string &dest, int count) {
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (::stat(part_file_name(dest, i).c_str(), &st) != 0)
      return -1;
    sum += static_cast<double>(st.st_size);
  }
  return sum;
}

// The bytes an unprivileged user may still write in path's folder; the most there is when the
// system does not say.
std::uint64_t free_space(const std::string &path) {
  struct statvfs fs;
  if (::statvfs(tessel::text::folder_of(path).c_str(), &fs) != 0)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The Repr-Digest the server sends for url when asked, or "" (no answer, an error status, no
// digest, or a stop). The library's own probe follows and reports whatever went wrong.
struct DigestQuery {
  std::string digest;
  std::string content_type;
  FetchEvents *events = nullptr;
  const std::atomic<bool> *stopping = nullptr;
};

// The value of a header line for a field name given in lower case with its colon, trimmed;
// nothing when the line is another field's.
std::optional<std::string> header_value(const std::string &line, std::string_view name) {
  if (line.size() <= name.size() || ::strncasecmp(line.c_str(), name.data(), name.size()) != 0)
    return std::nullopt;
  std::string value = line.substr(name.size());
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t\r\n") + 1);
  return value;
}

std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
  auto &q = *static_cast<DigestQuery *>(user);
  std::string line(data, size * count);
  // Each response of a redirect chain starts over: only the last one's digest counts.
  if (line.rfind("HTTP/", 0) == 0) {
    q.digest.clear();
    q.content_type.clear();
  } else if (const auto type = header_value(line, "content-type:")) {
    q.content_type = *type;
  } else if (const auto digest = header_value(line, "repr-digest:")) {
    q.digest = *digest;
  }
  return size * count;
}

// The Repr-Digest and the Content-Type the server's HEAD answer gives, or empty ones.
DigestQuery ask_repr_digest(const std::string &url, const std::vector<std::string> &lines,
                            const RequestAccess &access, FetchEvents &events,
                            const std::atomic<bool> &stopping) {
  DigestQuery q;
  q.events = &events;
  q.stopping = &stopping;
  CURL *easy = curl_easy_init();
  CURLM *multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return q;
  }
  curl_slist *headers = curl_slist_append(nullptr, "Want-Repr-Digest: sha-256=1");
  // libcurl sends Cookie and Authorization lines of its own only to the URL's host, port and
  // scheme, never where a redirect leads, as the library's transfers do.
  for (const std::string &line : lines)
    headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Through the download's proxy, and with its login, which libcurl sends only to the URL's own
  // host, port and scheme, never where it redirects (CURLOPT_UNRESTRICTED_AUTH is off).
  if (!access.proxy.empty())
    curl_easy_setopt(easy, CURLOPT_PROXY, access.proxy.c_str());
  if (!access.proxy_user.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, access.proxy_user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, access.proxy_password.c_str());
  }
  if (!access.user.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERNAME, access.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, access.password.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only a hint: a server slow to answer it is left to the library's own probe.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &q);
  curl_multi_add_handle(multi, easy);

  // The caller's events are serviced while it waits, as during the transfers.
  bool done = false;
  bool ok = false;
  while (!done && !stopping.load()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK)
      break;
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        ok = m->data.result == CURLE_OK;
      }
    }
    if (done || running == 0)
      break;
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    events.on_idle();
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  if (!ok || status < 200 || status >= 300)
    return DigestQuery{};
  return q;
}

}  // namespace

void set_request_access(HttpFileRequestEx &ex, const RequestAccess &access) {
  const auto text = [](const std::string &value) {
    return value.empty() ? nullptr : value.c_str();
  };
  ex.proxy = text(access.proxy);
  ex.proxyUser = text(access.proxy_user);
  ex.proxyPassword = text(access.proxy_password);
  ex.user = text(access.user);
  ex.password = text(access.password);
}

std::string library_state_file(const std::string &dest) {
  return dest + ".tessel-state";
}

std::string PartFileFetcher::state_path_for(const std::string &work_path) const {
  return library_state_file(work_path);
}

void PartFileFetcher::stop() {
  stopping_.store(true);
}

FetchResult PartFileFetcher::fetch(const FetchPlan &plan, FetchEvents &events) {
  FetchResult result;
  const std::string &dest = plan.work_path;
  const std::string state = library_state_file(dest);

  // One lock per destination, whichever program downloads it: the one tessel-get's engine takes
  // for the same work file, held from before the first request until the join has made the work
  // file. (The library's call takes its own as well, for the part files.)
  qn::DownloadLock destination_lock;
  if (!plan.state_path.empty()) {
    std::string text;
    if (const std::int32_t code =
            destination_lock.take(state_file_for(dest), dest, text)) {
      result.errors.push_back({text, error_kind_for(code)});
      return result;
    }
    // A work file already there is another run's: tessel-get's unfinished download, or one it
    // finished and has not named yet. The join would replace it. Unless it is this download's
    // own join, which a crash cut off before the state went: the library's state still beside
    // it (it goes only after the final name) and none of tessel-get's. The join flushes the file
    // before it takes this name, so it is whole, and nothing is fetched again. The parts a cut
    // left beside it go: the file holds their bytes, even where the cut took theirs.
    struct stat joined;
    if (exists(dest) && exists(state) && !exists(state_file_for(dest)) &&
        ::stat(dest.c_str(), &joined) == 0 && S_ISREG(joined.st_mode)) {
      for (int i = 0; i < connections_; ++i)
        ::unlink(part_file_name(dest, i).c_str());
      events.on_join(connections_, connections_);
      result.outcome = FetchOutcome::Completed;
      result.resumed = joined.st_size;
      result.remote.size = joined.st_size;
      result.forget_state = [state] { ::unlink(state.c_str()); };
      return result;
    }
    if (exists(dest)) {
      result.errors.push_back({"The file " + dest +
                                   " already exists and is not part of this download; move it "
                                   "away or choose another destination",
                               ErrorKind::File});
      return result;
    }
  }

  // Starting over drops what the state of an earlier run vouches for, and nothing else.
  if (!plan.resume && exists(state)) {
    remove_part_files(dest, connections_);
    ::unlink(state.c_str());
  }

  // A Metalink's digest is the library's to check, on whichever sources the bytes came from.
  if (want_digest_ && metalink_.empty()) {
    const DigestQuery asked = ask_repr_digest(plan.url, headers_, access_, events, stopping_);
    result.remote.repr_digest = asked.digest;
    result.remote.content_type = asked.content_type;
    // What the file is, before any of it comes: a front end may take it another way (a
    // Metalink's files) and stop this fetch.
    if (!asked.content_type.empty())
      events.on_remote(result.remote);
  }
  if (stopping_.load()) {
    result.outcome = FetchOutcome::Stopped;
    return result;
  }

  // The part files that were there before: the library takes them only when its state vouches
  // for them, so they are never ours to remove unless it ran on them.
  std::vector<bool> there_before(connections_);
  for (int i = 0; i < connections_; ++i)
    there_before[i] = exists(part_file_name(dest, i));

  Run run;
  run.events = &events;
  run.connections = connections_;
  run.sizes.assign(connections_, 0);
  run.url = plan.url;
  run.shown_url = shown_url(plan.url);
  run.stopping = &stopping_;
  run.request = &request_;

  url_ = plan.url;
  dest_ = dest;
  request_ = HttpFileRequest{};
  request_.url = url_.c_str();
  request_.port = 0;  // the URL's own port
  request_.destPath = dest_.c_str();
  request_.segmentCount = connections_;
  request_.progressProc = on_progress;
  // Its steps, retries and waits, for a front end's log.
  request_.messageProc = on_message;
  request_.errorProc = on_error;
  request_.userData = &run;
  HttpFileRequestEx ex{};
  ex.structSize = sizeof ex;
  ex.request = &request_;
  ex.metalinkPath = metalink_.empty() ? nullptr : metalink_.c_str();
  ex.metalinkFile = metalink_file_;
  ex.sourceProc = on_source;
  std::vector<const char *> header_lines;
  for (const std::string &line : headers_)
    header_lines.push_back(line.c_str());
  header_lines.push_back(nullptr);
  ex.headers = header_lines.data();
  ex.keepCompleteState = 1;
  set_request_access(ex, access_);
  const int ran = curl_qnGetHttpFileEx(&ex);
  request_.userData = nullptr;
  const bool transfers_ran = ran == 1 || ran == QN_ERR_STOPPED;

  for (const Error &e : run.errors) {
    result.errors.push_back(
        {e.more == 0 ? e.text
                     : e.text + " (and " + std::to_string(e.more) + " more segment" +
                           (e.more == 1 ? "" : "s") + " alike)",
         error_kind_for(e.code)});
  }

  // Once the transfers ran, the part files are this download's: with the library's state they
  // stay for the next call to continue from; without it (or when no later run is wanted) they
  // are taken back.
  auto end_unfinished = [&](FetchOutcome outcome) {
    result.outcome = outcome;
    // Refused for files that are not this run's (another run holds them, or they are no
    // download's): they are left as they are, and nothing of them is this run's to keep.
    if (refused_files(run.errors))
      return result;
    const bool state_kept = exists(state);
    if (state_kept && !plan.state_path.empty()) {
      result.kept = true;
      return result;
    }
    for (int i = 0; i < connections_; ++i)
      if (transfers_ran || !there_before[i])
        ::unlink(part_file_name(dest, i).c_str());
    if (state_kept && transfers_ran)
      ::unlink(state.c_str());
    return result;
  };

  if (ran == QN_ERR_STOPPED)
    return end_unfinished(FetchOutcome::Stopped);
  if (ran != 1)
    return end_unfinished(FetchOutcome::NotStarted);
  if (!result.errors.empty())
    return end_unfinished(FetchOutcome::Failed);

  // The library reports what it sees go wrong; the bytes on disk are the final word.
  const double on_disk = bytes_in_parts(dest, connections_);
  std::int64_t size = 0;
  for (std::int64_t s : run.sizes)
    size += s;
  if (size > 0 && on_disk != static_cast<double>(size)) {
    char text[160];
    std::snprintf(text, sizeof text, "incomplete download: %.0f of %lld bytes arrived",
                  on_disk < 0 ? 0 : on_disk, static_cast<long long>(size));
    result.errors.push_back({text, ErrorKind::Other});
    return end_unfinished(FetchOutcome::Failed);
  }

  // The join copies several parts into a file of their size beside them, and removes them only
  // once it is whole: a disk without room for that copy keeps the parts and the state, which
  // hold the whole download, for the next call to join once there is room.
  const auto no_room = [&] {
    const std::uint64_t free_bytes = free_space(dest);
    if (connections_ < 2 || on_disk <= 0 || free_bytes >= static_cast<std::uint64_t>(on_disk))
      return false;
    char text[320];
    std::snprintf(text, sizeof text,
                  "Not enough room to join the %d parts in %s: the join needs %.1f MB free "
                  "beside them, and %.1f MB are",
                  connections_, tessel::text::folder_of(dest).c_str(), on_disk / 1048576.0,
                  static_cast<double>(free_bytes) / 1048576.0);
    result.errors.push_back({text, ErrorKind::File});
    return true;
  };
  if (no_room())
    return end_unfinished(FetchOutcome::Failed);
  // Any other failed join leaves neither the work file nor the parts nor the state: a half-made
  // file is of no use. The library left its state for this moment (keepCompleteState): until
  // the file has its name, a crash leaves part files that the state claims.
  try {
    events.on_join(0, connections_);
    join_part_files(dest, connections_,
                    [&](int parts_done) { events.on_join(parts_done, connections_); });
  } catch (const EStreamError &e) {
    // Others may have filled the disk while the join ran.
    if (no_room())
      return end_unfinished(FetchOutcome::Failed);
    remove_part_files(dest, connections_);
    ::unlink(state.c_str());
    result.outcome = FetchOutcome::Failed;
    result.errors.push_back({e.what(), ErrorKind::File});
    return result;
  }
  result.outcome = FetchOutcome::Completed;
  result.remote.size = static_cast<std::int64_t>(on_disk);
  result.forget_state = [state] { ::unlink(state.c_str()); };
  return result;
}
