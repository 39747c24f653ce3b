// The download engine's C++ interface. tessel-get and the tests use it directly; the C export
// curl_qnGetHttpFile (qnlibcurl.h) is a thin wrapper over it. Not part of the shared library's
// C ABI: programs link the static qnengine library for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// What every request of a download carries (probe and segments alike).
struct RequestOptions {
  std::vector<std::string> headers;  // extra "Name: value" lines
  std::string user_agent;            // empty: "tessel/VERSION libcurl/VERSION"
  std::string referer;
  std::string user;  // empty: none (credentials in the URL still apply)
  std::string password;
  // Take the entry of the URL's host in $HOME/.netrc when the URL and user give none.
  bool netrc = false;
  // The user, password, netrc, URL credentials and Authorization and Cookie headers go only to
  // the URL's own scheme, host and port. true: to wherever it redirects as well (dangerous: any
  // host it names gets them), except from HTTPS to plain HTTP.
  bool location_trusted = false;
  std::string proxy;  // empty: libcurl's defaults (the proxy environment variables)
  std::string proxy_user;  // what the proxy is told; empty: nothing
  std::string proxy_password;
  bool insecure = false;
  std::string ca_file;  // empty: the system's certificate authorities
  std::chrono::milliseconds connect_timeout{30000};
  std::int64_t limit_rate = 0;  // bytes per second for the whole download; 0: none
};

struct RetryPolicy {
  int tries = 5;                                  // per segment, the first included; 0: unlimited
  std::chrono::milliseconds first_wait{500};      // back-off before the second try; doubles
  std::chrono::milliseconds max_wait{30000};      // cap of the back-off
  std::chrono::milliseconds max_retry_after{60000};  // cap of a server's Retry-After
};

// Where the bytes go.
enum class StorageKind {
  PartFiles,   // path followed by the segment index; a segment's bytes at their offset in it
  SingleFile,  // one preallocated file at path; every byte at its offset in the file
};

// Another URL of the same file.
struct Mirror {
  std::string url;
  std::int32_t priority = 999999;  // lower first (a Metalink's priority, a Link's pri)
  std::string location;            // a country code, when known
};

// A digest of the whole file: an algorithm ("sha-256", "sha-512", "sha-1", "md5") and its bytes.
struct FileDigest {
  std::string algorithm;
  std::string bytes;  // raw, not hex
};

// Hashes of consecutive pieces of one length (the last may be shorter).
struct PieceHashList {
  std::string algorithm;    // empty: none
  std::int64_t length = 0;  // bytes per piece
  std::vector<std::string> hashes;  // raw bytes, one per piece
};

// How a download learns the size, range support and validators of the file.
enum class ProbeKind {
  Head,          // a HEAD request first (the C export: its callers rely on it)
  FirstRequest,  // the first piece's own GET: its answer tells, and its bytes are kept
};

struct Options {
  std::string url;
  std::int32_t port = 0;  // 0: the URL's own
  std::int32_t connections = 5;  // 1 to MAX_SEGMENTS
  // run(): the threads its session uses (SessionOptions::threads); 0: as many as help.
  std::int32_t threads = 0;
  StorageKind storage = StorageKind::PartFiles;
  std::string path;  // part-file prefix, or the single file
  // The resume state file; empty: none is kept and nothing is resumed.
  std::string state_path;
  bool resume = true;  // continue from a matching state file; false: start over
  // A complete download leaves its state for the caller, who removes it (remove_state) once
  // the file has its final name: a power cut in between then finds the work file with the state
  // that vouches for it, never a work file that no state claims.
  bool keep_complete_state = false;
  // Smallest piece a re-split leaves on either side; 0: measured, what a free connection
  // fetches in twice what a new request costs, from 64 KiB to 1 MiB.
  std::int64_t min_split = 0;
  // The least a connection of its own is started for: a file of less than twice this comes
  // over one connection, one of n times it over at most n. -1: the engine's choice (with
  // ProbeKind::FirstRequest and SingleFile, the first request asks for the whole file and its
  // first bytes decide how many connections the rest gets; 4 MiB with FirstRequest otherwise;
  // none with Head, whose callers count on one connection per segment); 0: none. With
  // SingleFile the plan has as many segments as connections.
  std::int64_t min_piece = -1;
  bool want_digest = true;           // ask for Repr-Digest (sha-256) of the whole file
  ProbeKind probe = ProbeKind::Head;
  RequestOptions request;
  RetryPolicy retry;

  // More sources of the same file besides url (mirrors), in the order of preference. A source
  // must prove it serves the same file (size, and a strong digest where both give one) before
  // any byte of it is kept; one that disagrees is dropped with a message.
  std::vector<Mirror> mirrors;
  // Take mirrors from the first answer's Link: rel=duplicate headers, a rel=describedby
  // Metalink's piece hashes, and check its Digest/Repr-Digest values.
  bool metalink_http = false;
  // What a Metalink or the user says of the file: its size (-1: unknown), whole-file digests
  // and piece hashes. Every piece is checked as it completes; a bad one is fetched again from
  // another source.
  std::int64_t expected_size = -1;
  std::vector<FileDigest> digests;
  PieceHashList pieces;
};

// What the probe learned of the remote file.
struct RemoteFile {
  std::int64_t size = -1;  // -1: unknown (the body is read to its end over one connection)
  bool ranges = false;     // byte ranges work: segments can be fetched apart
  std::string final_url;   // after redirects; every segment fetches it
  std::string etag;        // a strong ETag, or empty
  std::string last_modified;
  std::string disposition_name;  // the file name of Content-Disposition (raw; callers sanitise)
  std::string repr_digest;       // the Repr-Digest header's value as sent, or empty
  std::string content_type;
};

// One segment of the plan, as the progress display shows it: its whole range, whichever
// connections fetched its bytes.
struct SegmentProgress {
  std::int32_t index = 0;
  std::int64_t total = 0;     // bytes of the segment; 0 while unknown
  std::int64_t received = 0;  // bytes of the segment on disk; never goes backwards
  double speed = 0;           // bytes per second, recent
  double seconds = 0;         // since the download started
  bool done = false;
};

enum class Outcome {
  Completed,   // every byte is on disk and checked
  Failed,      // errors were reported; what arrived is kept when a state file is kept
  Stopped,     // stop() was called
  NotStarted,  // refused before any file was created (bad options, probe failed, ...)
};

class Events {
 public:
  virtual ~Events() = default;
  virtual void on_probe(const RemoteFile &) {}
  // One segment's figures changed; fileSize is -1 while unknown.
  virtual void on_progress(std::int64_t /*fileSize*/, std::int64_t /*receivedAll*/,
                           const SegmentProgress &) {}
  virtual void on_message(const std::string &) {}
  // A failure that ends a segment or the download; segment is -1 when it is not one segment's.
  virtual void on_error(const std::string & /*text*/, std::int32_t /*code*/,
                        std::int32_t /*segment*/) {}
  // The source that a segment's latest connection reads from: its URL as asked (after the
  // redirects of the first answer). Called when a connection of the segment starts on a source
  // other than the one told last, and when that source turns out to redirect.
  virtual void on_source(std::int32_t /*segment*/, const std::string & /*url*/) {}
  // Called at least every 100 ms while the download runs (waits included).
  virtual void on_idle() {}
  // The download's last event: it has ended and let go of its files.
  virtual void on_finished(Outcome) {}
};

class Download {
 public:
  Download(Options options, Events &events);
  ~Download();
  Download(const Download &) = delete;
  Download &operator=(const Download &) = delete;

  // Runs the download alone, in a session of its own, on the caller's thread; every event is
  // called from inside it. A download runs once, alone or in a Session.
  Outcome run();
  // How it ended; NotStarted until it has.
  Outcome outcome() const;
  // Asks the running download to stop within 100 ms. Safe from any thread, from an event and
  // from a signal handler (a lock-free atomic store).
  void stop();

  const RemoteFile &remote() const;
  std::vector<SegmentProgress> segments() const;
  // The bytes an earlier run had left that this one continued from; 0 when it started afresh
  // (or started over after all).
  std::int64_t resumed_bytes() const;

 private:
  friend struct DownloadAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What every download that runs in a session shares.
struct SessionOptions {
  // At most this many connections to one host (scheme, name, port) at a time, across every
  // running download; the segments of each download share them.
  std::int32_t max_connections_per_host = 16;
  std::int64_t limit_rate = 0;  // bytes per second for every running download together; 0: none
  // Threads that receive and write the bytes, the session's own among them (1: that one only);
  // 0: as many as help, the cores up to eight, never more than there are connections (a file
  // under 8 MiB stays on the one).
  std::int32_t threads = 0;
};

// Runs any number of downloads at once: one thread decides for all of them, and the bytes
// come in on that thread and on workers of the session. They share connections (kept alive and
// reused by the next request to the same host, whichever download makes it), DNS, TLS
// sessions, the per-host connection budget, the limits learned of a server, and one rate
// limit. A download's stop, failure or retries never disturb the others.
class Session {
 public:
  explicit Session(SessionOptions options = {});
  ~Session();  // stops whatever still runs, as shutdown() does
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  enum class Until {
    Idle,      // run() returns once every added download has ended
    Shutdown,  // run() returns after shutdown(), and waits for more downloads until then
  };
  // Thread-safe. The download starts at the session's next round; its events are called on
  // the thread that runs the session, on_finished last. It must outlive that event.
  void add(Download &download);
  // Runs the downloads on the caller's thread.
  void run(Until until = Until::Idle);
  // Thread-safe: task runs on the session's thread within one round (100 ms).
  void post(std::function<void()> task);
  // Stops every running download (each keeps its state as its stop() does) and makes run()
  // return. Thread-safe and async-signal-safe.
  void shutdown();
  // Thread-safe; applies from the next round.
  void set_limit_rate(std::int64_t bytes_per_second);
  void set_max_connections_per_host(std::int32_t connections);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One rate limit for every download of the process together, whichever session or thread runs
// it, on top of each download's and session's own; 0: none (the start). Thread-safe.
void set_shared_limit_rate(std::int64_t bytes_per_second);

// The libcurl-style User-Agent the engine sends by default.
std::string default_user_agent();

// Removes the state file at path and the journal beside it (see keep_complete_state).
void remove_state(const std::string &path);

// url with any password replaced by "***" ("http://user:***@host/..."), for every shown text.
std::string redact_url(const std::string &url);
// The SHA-256 of a short text, in lowercase hex: how a URL is known where its text, which may
// hold credentials, is not kept (a resume state, tessel-get's record of completed files).
std::string sha256_hex(std::string_view text);

}  // namespace qn
