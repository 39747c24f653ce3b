#include "PartFileFetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "FileStream.h"
#include "PartJoiner.h"
#include "Urls.h"
#include "qnlibcurl.h"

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
};

void on_progress(void *user, double fileSize, double receivedAll, double segmentTotal,
                 double segmentReceived, double, double, int32_t segmentIndex) {
  Run &run = *static_cast<Run *>(user);
  if (segmentIndex < 0 || segmentIndex >= run.connections)
    return;
  std::int64_t &size = run.sizes[segmentIndex];
  size = static_cast<std::int64_t>(segmentTotal);
  run.events->on_progress(fileSize > 0 ? static_cast<std::int64_t>(fileSize) : -1,
                          static_cast<std::int64_t>(receivedAll), segmentIndex, size,
                          static_cast<std::int64_t>(segmentReceived));
}

void on_error(void *user, const char *text, int32_t code) {
  Run &run = *static_cast<Run *>(user);
  std::string t = text != nullptr ? text : "";
  // The library's texts may start with a blank.
  t.erase(0, t.find_first_not_of(' '));
  if (run.url != run.shown_url) {
    for (auto at = t.find(run.url); at != std::string::npos; at = t.find(run.url, at))
      t.replace(at, run.url.size(), run.shown_url);
  }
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

}  // namespace

ErrorKind error_kind_for(int code) {
  switch (code) {
    case QN_ERR_PROBE_FAILED:
    case QN_ERR_TRANSFER:
    case QN_ERR_DOWNLOAD_PROCESS:
      return ErrorKind::Network;
    case QN_ERR_SIZE_UNKNOWN:
    case QN_ERR_PROBE_STATUS:
    case QN_ERR_HTTP_STATUS:
    case QN_ERR_RANGES_UNSUPPORTED:
    case QN_ERR_CONTENT_RANGE:
    case QN_ERR_LENGTH:
    case QN_ERR_FILE_CHANGED:
      return ErrorKind::Server;
    case QN_ERR_PART_CREATE:
    case QN_ERR_PART_WRITE:
    case QN_ERR_PART_EXISTS:
      return ErrorKind::File;
    case QN_ERR_PROTOCOL:
    case QN_ERR_SEGMENT_COUNT:
    case QN_ERR_BAD_REQUEST:
      return ErrorKind::Usage;
    default:
      return ErrorKind::Other;
  }
}

FetchResult PartFileFetcher::fetch(const FetchPlan &plan, FetchEvents &events) {
  FetchResult result;
  auto fail = [&](ErrorKind kind, const std::string &text) {
    result.outcome = result.outcome == FetchOutcome::NotStarted ? FetchOutcome::NotStarted
                                                                : FetchOutcome::Failed;
    result.errors.push_back({text, kind});
    return result;
  };

  // The work file is made exclusively, so that the join replaces only a file of ours.
  const int fd = ::open(plan.work_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(ErrorKind::File, "Cannot create file \"" + ExpandFileName(plan.work_path) +
                                     "\". " + std::strerror(errno));
  }
  ::close(fd);

  Run run;
  run.events = &events;
  run.connections = connections_;
  run.sizes.assign(connections_, 0);
  run.url = plan.url;
  run.shown_url = shown_url(plan.url);

  std::vector<std::string> files{plan.work_path};
  for (int i = 0; i < connections_; ++i)
    files.push_back(part_file_name(plan.work_path, i));
  events.on_files(files);

  HttpFileRequest request{};
  request.url = plan.url.c_str();
  request.port = 0;  // the URL's own port
  request.destPath = plan.work_path.c_str();
  request.segmentCount = connections_;
  request.progressProc = on_progress;
  // The library's messages only number its steps: nothing a user needs.
  request.errorProc = on_error;
  request.userData = &run;
  const int ran = curl_qnGetHttpFile(&request);
  if (ran == 1)
    result.outcome = FetchOutcome::Failed;  // until the checks below pass

  // Every way out below removes what this fetch made and nothing else: the library leaves
  // part files only when it ran the transfers.
  auto clean_up = [&] {
    if (ran == 1)
      remove_part_files(plan.work_path, connections_);
    ::unlink(plan.work_path.c_str());
  };

  if (!run.errors.empty()) {
    for (const Error &e : run.errors) {
      result.errors.push_back(
          {e.more == 0 ? e.text
                       : e.text + " (and " + std::to_string(e.more) + " more segment" +
                             (e.more == 1 ? "" : "s") + " alike)",
           error_kind_for(e.code)});
    }
    clean_up();
    return result;
  }
  if (ran != 1) {
    clean_up();
    return result;
  }
  // The library reports what it sees go wrong; the bytes on disk are the final word.
  const double on_disk = bytes_in_parts(plan.work_path, connections_);
  std::int64_t size = 0;
  for (std::int64_t s : run.sizes)
    size += s;
  if (size > 0 && on_disk != static_cast<double>(size)) {
    char text[160];
    std::snprintf(text, sizeof text, "incomplete download: %.0f of %lld bytes arrived",
                  on_disk < 0 ? 0 : on_disk, static_cast<long long>(size));
    clean_up();
    return fail(ErrorKind::Other, text);
  }
  try {
    join_part_files(plan.work_path, connections_);
  } catch (const EStreamError &e) {
    clean_up();
    return fail(ErrorKind::File, e.what());
  }
  result.outcome = FetchOutcome::Completed;
  result.remote.size = static_cast<std::int64_t>(on_disk);
  return result;
}
