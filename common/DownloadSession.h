// What a front end does around one download, whatever runs the transfers: the destination
// checked before anything is fetched, the work file beside it, the errors collected, what is
// kept for a later run and what is removed, the final check of the bytes, and the finished file
// taking its name without replacing anything unasked. Qt-free, so that the window and
// tessel-get cannot diverge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Checksum.h"
#include "Destination.h"

// What the transfers learned of the remote file.
struct RemoteFacts {
  std::int64_t size = -1;        // -1: unknown
  std::string final_url;         // after redirects; empty: the URL asked for
  std::string disposition_name;  // Content-Disposition's file name (or its whole value), raw
  std::string repr_digest;       // the Repr-Digest header's value, or empty
  std::string content_type;
  std::string etag;  // validators, when the fetcher learns them
  std::string last_modified;
};

// What a failure was about, for a front end's exit status or icon. Busy: another run (of this
// program or another process) is downloading the same file.
enum class ErrorKind { Other, File, Network, Server, Usage, Checksum, Busy };
// What a QN_ERR_ code of the library is about.
ErrorKind error_kind_for(int code);

struct FetchError {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

enum class FetchOutcome { Completed, Failed, Stopped, NotStarted };

struct FetchPlan {
  std::string url;
  std::string work_path;   // the whole file goes here; the fetch creates it
  std::string state_path;  // empty: keep no resume state
  bool resume = true;      // continue from a matching state; false: start over
};

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::NotStarted;
  // The work file and its state stay for a later run to continue from; otherwise the fetch
  // removed everything it made.
  bool kept = false;
  RemoteFacts remote;
  std::vector<FetchError> errors;  // each kind of failure once, in order
  std::int64_t resumed = 0;        // bytes an earlier run had left, which this one continued
  // A completed fetch whose state stays until the file has its name: removes it. finish_session
  // calls it once the file took its name or was given up.
  std::function<void()> forget_state;
};

// One progress report with the figures a window shows besides the counts.
struct ProgressReport {
  std::int64_t file_size = -1;  // -1 while unknown
  std::int64_t received = 0;    // in all segments
  int segment = 0;
  std::int64_t segment_total = 0;  // 0 while unknown
  std::int64_t segment_received = 0;
  double speed = 0;    // the segment's bytes per second
  double seconds = 0;  // since the segment started
};

class FetchEvents {
 public:
  virtual ~FetchEvents() = default;
  virtual void on_remote(const RemoteFacts &) {}
  // fileSize is -1 while unknown; segmentTotal 0 while unknown.
  virtual void on_progress(std::int64_t /*fileSize*/, std::int64_t /*received*/, int /*segment*/,
                           std::int64_t /*segmentTotal*/, std::int64_t /*segmentReceived*/) {}
  // Fetchers that know a segment's speed report here; by default the counts go on.
  virtual void on_report(const ProgressReport &r) {
    on_progress(r.file_size, r.received, r.segment, r.segment_total, r.segment_received);
  }
  // Called at least every 100 ms while a fetch waits for something other than the transfers.
  virtual void on_idle() {}
  // The arrived parts are being joined: partsDone of count so far, 0 at the start.
  virtual void on_join(int /*partsDone*/, int /*count*/) {}
  virtual void on_message(const std::string &) {}
  // The source a segment's connection reads from now, from fetchers that know it: its host, and
  // port when not the scheme's own (the C export), or its URL (the engine, which tells it for
  // each connection besides the first request's).
  virtual void on_source(int /*segment*/, const std::string & /*source*/) {}
  // The files the fetch is about to make and does not keep for a later run: a front end that
  // must end at once (a signal) without stopping the fetch may remove them.
  virtual void on_files(const std::vector<std::string> &) {}
};

std::string state_file_for(const std::string &work_file);

// The download call itself.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // true when an interrupted fetch keeps what arrived under plan.state_path: the work file
  // then needs a name that the next run of the same download finds again.
  virtual bool resumable() const = 0;
  // Where a resumable fetch keeps its state for a work file.
  virtual std::string state_path_for(const std::string &work_path) const {
    return state_file_for(work_path);
  }
  virtual FetchResult fetch(const FetchPlan &plan, FetchEvents &events) = 0;
  // Asks a running fetch to end soon with FetchOutcome::Stopped; async-signal-safe. Fetchers
  // that cannot stop ignore it.
  virtual void stop() {}
};

struct SessionOptions {
  std::string url;        // with its scheme
  std::string output;     // a file, a folder ("dir/" or an existing one) or "-"; empty: none
  std::string directory;  // the folder a relative output or the file's own name goes into
  bool overwrite = false;
  bool resume = true;
  std::optional<ExpectedDigest> checksum;
  // A Metalink's name of the file, for when the user names none: reduced to a plain file name,
  // and no server's name replaces it.
  std::string name;
  // A digest the fetcher itself checked on the finished file ("sha-256"; a Metalink's): named
  // among those verified, not hashed again.
  std::string fetcher_checked;
  bool check_repr_digest = true;  // verify a Repr-Digest the server sends
  // Above 0: the file's own name is taken by another download of the same run, so this one's
  // planned name (and its work file) is NAME.number. A name from the server still wins.
  int name_number = 0;
};

struct SessionResult {
  bool saved = false;
  bool stopped = false;
  bool kept = false;  // what arrived stays in work_path for the same download to continue
  ErrorKind kind = ErrorKind::Other;
  std::vector<std::string> errors;  // the first is the reason, for a summary
  std::string saved_as;             // the file's path; "" for standard output
  std::string wanted;               // the path it would have taken when that was not free
  std::int64_t size = 0;
  std::int64_t resumed = 0;  // of size, the bytes an earlier run had left
  std::string work_path;
  std::string checked;  // "sha-256" (or "sha-512 and sha-256") when digests were verified
};

// The work and state files of a download into folder/name that can be resumed: the same
// names on every run ("NAME.tessel", "NAME.tessel-state"), short enough for the folder.
std::string work_file_for(const std::string &folder, const std::string &name);

// The name a finished download takes when nothing named it: the server's Content-Disposition
// name, else the final URL's, else `planned` (the URL's own).
std::string name_from_server(const RemoteFacts &remote, const std::string &url,
                             const std::string &planned, std::size_t limit);

// The steps around the fetch, for front ends that run many fetches at once and cannot wait on
// each: prepare before the fetch, finish after it; run_session is the two around one fetch.
struct PreparedSession {
  SessionOptions options;
  std::string folder;  // a file's folder; empty for standard output and devices
  std::string name;    // the planned name in folder
  bool named = false;  // the user named the file: the server's name does not replace it
  FetchPlan plan;
  // The destination could not be prepared: nothing is to be fetched, and this is the result.
  std::optional<SessionResult> refused;
};

// Where a download goes: -o and -d as plan_destination reads them, with the name of options
// when the user gave none.
Destination session_destination(const SessionOptions &options);

PreparedSession prepare_session(const SessionOptions &options, const Fetcher &fetcher);
SessionResult finish_session(const PreparedSession &prepared, const FetchResult &fetched);

SessionResult run_session(const SessionOptions &options, Fetcher &fetcher, FetchEvents &events);
