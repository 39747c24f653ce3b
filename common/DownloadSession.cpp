#include "DownloadSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Destination.h"
#include "FileName.h"
#include "FileStream.h"
#include "Urls.h"
#include "qnlibcurl.h"

namespace {

constexpr char kWorkSuffix[] = ".tessel";
constexpr char kStateSuffix[] = "-state";
// Room the work file's name leaves: its suffix, the longest state suffix (the C export's
// ".tessel-state") with its temporary ".tmp-PID", or two digits of a part file's index.
constexpr std::size_t kSuffixRoom = 32;

std::string temporary_folder() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The file's bytes and times on disk before it takes its name: a rename onto a free name
// carries no data with it, and a power cut would leave the name with holes behind it. Empty
// when done, else why not.
std::string flush_to_disk(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0)
      ::close(fd);
    return "Flushing '" + path + "' to disk failed: " + std::strerror(error);
  }
  ::close(fd);
  return {};
}

// A work file for a download that is not continued later: hidden, with a random part, and not
// there yet (the fetch creates it exclusively).
std::string fresh_work_file(const std::string &folder, const std::string &name) {
  const std::size_t limit = file_name_limit(folder);
  std::random_device seed;
  std::mt19937 rng(seed());
  std::string path;
  do {
    const std::string suffix = ".tessel-" + std::to_string(rng() % 1000000000);
    path = path_in(folder, "." + plain_file_name(name, limit - kSuffixRoom) + suffix);
  } while (exists(path));
  return path;
}

// The folder takes new files: checked before a byte is fetched, so that a long download never
// ends in "cannot create".
void check_writable(const std::string &folder, const std::string &destination) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw EFCreateError("Cannot create file \"" + ExpandFileName(destination) + "\". " +
                        std::strerror(errno));
  }
}

void add_error(SessionResult &r, ErrorKind kind, const std::string &text) {
  if (r.errors.empty())
    r.kind = kind;
  r.errors.push_back(text);
}

// The digests the finished file must have: the user's, else those of the server's Repr-Digest
// that we can check.
std::vector<ExpectedDigest> expected_digests(const SessionOptions &o, const RemoteFacts &remote,
                                             std::string &whose) {
  if (o.checksum) {
    whose = "the checksum given";
    return {*o.checksum};
  }
  if (o.check_repr_digest && !remote.repr_digest.empty()) {
    whose = "the server's Repr-Digest";
    return parse_repr_digests(remote.repr_digest);
  }
  return {};
}

}  // namespace

std::string work_file_for(const std::string &folder, const std::string &name) {
  const std::size_t limit = file_name_limit(folder);
  return path_in(folder, plain_file_name(name, limit - kSuffixRoom) + kWorkSuffix);
}

std::string state_file_for(const std::string &work_file) {
  return work_file + kStateSuffix;
}

std::string name_from_server(const RemoteFacts &remote, const std::string &url,
                             const std::string &planned, std::size_t limit) {
  if (!remote.disposition_name.empty()) {
    std::string raw = disposition_file_name(remote.disposition_name);
    // The engine hands on the name alone, which may hold a "=" or a ";" ("a=b.txt"); a whole
    // value holds both, its parameters after its type.
    if (raw.empty() && (remote.disposition_name.find('=') == std::string::npos ||
                        remote.disposition_name.find(';') == std::string::npos))
      raw = remote.disposition_name;
    const std::string name = plain_file_name(raw, limit);
    if (!name.empty())
      return name;
  }
  if (!remote.final_url.empty() && remote.final_url != url)
    return default_file_name(remote.final_url, limit);
  return planned;
}

Destination session_destination(const SessionOptions &o) {
  Destination dest = plan_destination(o.output, o.directory, o.url);
  if (dest.kind == Destination::kFile && !dest.named && !o.name.empty()) {
    // Only the last part of a path with folders: the file lands in the folder asked for.
    const std::string name = plain_file_name(o.name, file_name_limit(dest.folder));
    if (!name.empty()) {
      dest.name = name;
      dest.named = true;
    }
  }
  return dest;
}

PreparedSession prepare_session(const SessionOptions &given, const Fetcher &fetcher) {
  PreparedSession p;
  // A URL pasted from a page may hold spaces or letters beyond ASCII, which go encoded as a
  // browser sends them; one that cannot be asked for is refused before any request.
  const UrlCheck checked = check_url(given.url);
  if (!checked.why.empty()) {
    SessionResult r;
    add_error(r, ErrorKind::Usage, url_refused(given.url, checked.why));
    p.options = given;
    p.refused = r;
    return p;
  }
  p.options = given;
  p.options.url = checked.url;
  const SessionOptions &o = p.options;
  Destination dest = session_destination(o);
  const bool to_file = dest.kind == Destination::kFile;
  if (to_file && o.name_number > 0)
    dest.name = numbered_file_name(dest.name, o.name_number, file_name_limit(dest.folder));

  FetchPlan &plan = p.plan;
  plan.url = o.url;
  plan.resume = o.resume;
  try {
    if (to_file) {
      make_folders(dest.folder);
      check_writable(dest.folder, path_in(dest.folder, dest.name));
      if (fetcher.resumable()) {
        plan.work_path = work_file_for(dest.folder, dest.name);
        plan.state_path = fetcher.state_path_for(plan.work_path);
      } else {
        plan.work_path = fresh_work_file(dest.folder, dest.name);
      }
      p.folder = dest.folder;
    } else {
      // Standard output or a device gets the bytes in order once they are all here; nothing of
      // it can be continued later.
      const std::string folder = temporary_folder();
      check_writable(folder, path_in(folder, "tessel"));
      plan.work_path = fresh_work_file(folder, default_file_name(o.url));
    }
  } catch (const EStreamError &e) {
    SessionResult r;
    add_error(r, ErrorKind::File, e.what());
    p.refused = r;
    return p;
  }
  p.name = dest.name;
  p.named = dest.named;
  if (dest.kind == Destination::kStream)
    p.name.clear();
  return p;
}

SessionResult finish_session(const PreparedSession &p, const FetchResult &fetched) {
  if (p.refused)
    return *p.refused;
  const SessionOptions &o = p.options;
  const FetchPlan &plan = p.plan;
  SessionResult r;
  r.work_path = plan.work_path;
  r.resumed = fetched.resumed;
  for (const FetchError &e : fetched.errors)
    add_error(r, e.kind, e.text);
  if (fetched.outcome != FetchOutcome::Completed) {
    r.stopped = fetched.outcome == FetchOutcome::Stopped;
    r.kept = fetched.kept && !plan.state_path.empty() && exists(plan.state_path);
    if (r.errors.empty() && !r.stopped)
      add_error(r, ErrorKind::Other, "the download of '" + shown_url(o.url) + "' did not start");
    return r;
  }

  // The state goes only after the file has its name or is gone, whichever way this ends.
  struct ForgetState {
    const std::function<void()> &forget;
    ~ForgetState() {
      if (forget)
        forget();
    }
  } forget_state{fetched.forget_state};

  // From here on the work file is complete and ours: every failure removes it, and nothing
  // else is touched.
  auto give_up = [&](ErrorKind kind, const std::string &text) {
    ::unlink(plan.work_path.c_str());
    add_error(r, kind, text);
    return r;
  };
  struct stat st;
  if (::stat(plan.work_path.c_str(), &st) != 0)
    return give_up(ErrorKind::File, "the finished download '" + plan.work_path + "' is gone");
  r.size = st.st_size;

  std::string whose;
  for (const ExpectedDigest &expected : expected_digests(o, fetched.remote, whose)) {
    std::vector<unsigned char> got;
    try {
      got = file_digest(plan.work_path, expected.algorithm);
    } catch (const EStreamError &e) {
      return give_up(ErrorKind::File, e.what());
    }
    if (got != expected.bytes) {
      return give_up(ErrorKind::Checksum,
                     "checksum mismatch for '" + shown_url(o.url) +
                         "': " + digest_name(expected.algorithm) + " is " + to_hex(got) + ", " +
                         whose + " says " + to_hex(expected.bytes) + "; the download was removed");
    }
    r.checked += (r.checked.empty() ? "" : " and ") + digest_name(expected.algorithm);
  }
  if (!o.fetcher_checked.empty() && r.checked.find(o.fetcher_checked) == std::string::npos)
    r.checked += (r.checked.empty() ? "" : " and ") + o.fetcher_checked;

  if (!p.folder.empty())
    if (const std::string why = flush_to_disk(plan.work_path); !why.empty())
      return give_up(ErrorKind::File, why);
  try {
    if (!p.folder.empty()) {
      const std::string wanted =
          p.named ? p.name
                  : name_from_server(fetched.remote, o.url, p.name, file_name_limit(p.folder));
      const std::string name = commit_file(plan.work_path, p.folder, wanted, o.overwrite);
      r.saved_as = path_in(p.folder, name);
      if (name != wanted)
        r.wanted = path_in(p.folder, wanted);
    } else if (p.name.empty()) {
      // Named as a path, as every stream error names one.
      copy_file_to(plan.work_path, STDOUT_FILENO, "/dev/stdout");
      ::unlink(plan.work_path.c_str());
    } else {
      const int fd = ::open(p.name.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        throw EFCreateError("Cannot create file \"" + ExpandFileName(p.name) + "\". " +
                            std::strerror(errno));
      }
      try {
        copy_file_to(plan.work_path, fd, p.name);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      ::unlink(plan.work_path.c_str());
      r.saved_as = p.name;
    }
  } catch (const EStreamError &e) {
    return give_up(ErrorKind::File, e.what());
  }
  r.saved = true;
  return r;
}

SessionResult run_session(const SessionOptions &o, Fetcher &fetcher, FetchEvents &events) {
  const PreparedSession prepared = prepare_session(o, fetcher);
  if (prepared.refused)
    return *prepared.refused;
  return finish_session(prepared, fetcher.fetch(prepared.plan, events));
}

ErrorKind error_kind_for(int code) {
  switch (code) {
    case QN_ERR_CHECKSUM:
      return ErrorKind::Checksum;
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
    case QN_ERR_BAD_REPLY:
      return ErrorKind::Server;
    case QN_ERR_PART_CREATE:
    case QN_ERR_PART_WRITE:
    case QN_ERR_PART_EXISTS:
      return ErrorKind::File;
    case QN_ERR_LOCKED:
      return ErrorKind::Busy;
    case QN_ERR_PROTOCOL:
      // The session refuses a URL of another scheme before any fetch: here it is a redirect's.
      return ErrorKind::Server;
    case QN_ERR_SEGMENT_COUNT:
    case QN_ERR_BAD_REQUEST:
      return ErrorKind::Usage;
    default:
      return ErrorKind::Other;
  }
}
