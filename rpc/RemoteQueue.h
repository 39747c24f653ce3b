// What a front end lets remote clients do with its queue (common/Queue.h). The daemon of
// tessel-get and the window each implement it over their one queue; the protocol's adapter
// (Aria2Service.h) turns calls into these and owns no download of its own. Called on the
// thread that owns the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Checksum.h"
#include "Queue.h"

namespace tessel::rpc {

// The options of one download that a client may give (aria2's names in the comments). Unset
// ones take the front end's own.
struct DownloadOptions {
  std::string dir;                         // dir
  std::string out;                         // out: the file's name in dir
  int split = 0;                           // split: connections; 0: the front end's
  int max_connection_per_server = 0;       // max-connection-per-server; 0: no further cap
  std::vector<std::string> headers;        // header
  std::string user_agent;                  // user-agent
  std::string referer;                     // referer
  std::string user, password;              // http-user, http-passwd
  std::optional<ExpectedDigest> checksum;  // checksum, as TYPE=HEX
  std::int64_t max_download_limit = 0;     // max-download-limit, bytes per second; 0: none
};

// The options that hold for every download, and the queue's own.
struct GlobalOptions {
  std::string dir;
  int max_concurrent_downloads = 5;
  std::int64_t max_overall_download_limit = 0;
  int split = 5;
  std::string user_agent;
};

// A download as a client asks for it.
struct NewDownload {
  std::vector<std::string> uris;  // one file's: the first is asked first, the others are mirrors
  std::string metalink;           // addMetalink: the document; its files are the downloads
  DownloadOptions options;
  bool paused = false;
};

// What only the running download knows.
struct LiveFigures {
  std::int64_t size = -1;  // bytes of the file; -1 while unknown
  std::int64_t received = 0;
  std::int64_t speed = 0;  // bytes per second
  int connections = 0;
  // The plan's segments in the file's order: their bytes and how many of them arrived.
  std::vector<std::pair<std::int64_t, std::int64_t>> segments;
  std::vector<std::string> sources;  // the URLs its connections read from now
};

class RemoteQueue {
 public:
  virtual ~RemoteQueue() = default;
  virtual const Queue &queue() const = 0;
  // The ids of the new rows (one for a URL, one per file of a Metalink), at the end of the
  // queue; none, with error set, when the download is refused.
  virtual std::vector<std::uint64_t> add(const NewDownload &download, std::string &error) = 0;
  virtual void pause(std::uint64_t id) = 0;   // a queued or running row waits until resumed
  virtual void resume(std::uint64_t id) = 0;  // a paused row is queued again
  // The row leaves the queue; a running download stops first, and what arrived stays on disk.
  virtual void remove(std::uint64_t id) = 0;
  // Moves the row to index in the queue's whole order.
  virtual void move(std::uint64_t id, std::size_t index) = 0;
  virtual LiveFigures live(std::uint64_t id) const = 0;
  // Every URL of the row's file, the first one asked first.
  virtual std::vector<std::string> uris(std::uint64_t id) const = 0;
  // The row's own options; nullopt when it has none beyond the global ones.
  virtual std::optional<DownloadOptions> options(std::uint64_t id) const = 0;
  // New options for a row that has not started; false with error when they cannot apply.
  virtual bool change_options(std::uint64_t id, const DownloadOptions &options,
                              std::string &error) = 0;
  virtual GlobalOptions global_options() const = 0;
  virtual void change_global_options(const GlobalOptions &options) = 0;
  // Writes the queue where it is kept; the error, or empty.
  virtual std::string save_session() = 0;
  // Ends the front end: force stops the running downloads at once, otherwise they stop as a
  // signal stops them, each keeping its state.
  virtual void shutdown(bool force) = 0;
};

}  // namespace tessel::rpc
