// The downloads a front end keeps: their order, their states, which of them run, and the list on
// disk that survives the program (written whole on every change: a temporary file, fsync,
// rename). Qt-free; the window drives it and runs the downloads it hands out.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

enum class QueueState { Queued, Downloading, Paused, Failed, Complete };

struct QueueItem {
  std::uint64_t id = 0;  // unique within a run of the program; not saved
  // As given, credentials included, in memory only: the saved list has them left out.
  std::string url;
  std::string destination;  // the file's path, absolute
  int threads = 5;
  QueueState state = QueueState::Queued;
  std::string reason;        // why it failed (Failed only)
  std::int64_t size = -1;    // bytes; -1 while unknown
  std::int64_t received = 0;
  // Restored from the list, where the URL's password was left out: it cannot run until the URL
  // is given again with it.
  bool needs_password = false;
  // What a browser handed over with the download: its cookies, referrer and User-Agent as
  // "Name: value" lines, in memory only, and gone once the row completes.
  std::vector<std::string> session;
  // Restored from the list, which kept only that the row had the page's cookies: it cannot run
  // until the browser hands the download over again.
  bool needs_page = false;
  // A file of a Metalink: the window's own copy of the document and the file's index in it (url
  // is then the file's first URL). Empty and -1 for a plain URL.
  std::string metalink;
  int metalink_file = -1;
  // Its name for remote clients (aria2's GID), kept with the list so that a name a client saved
  // still finds it after a restart; 0: none (see Queue::name_rows).
  std::uint64_t gid = 0;
  // What a remote client gave it besides the URL (its options, further URIs), in the front end's
  // own text, kept with the list. remote_secret: the front end left credentials out of it, so
  // that a restored row waits for them as for a URL's password.
  std::string remote;
  bool remote_secret = false;

  // It cannot run until it is given what the list left out (its password, its page).
  bool waits() const { return needs_password || needs_page; }
};

// The reason of a restored row whose URL needs the password the list left out.
inline constexpr char kNeedsPassword[] =
    "needs its password again: add the URL with its password once more";

// The reason of a restored row whose download needs the browser's cookies the list left out.
inline constexpr char kNeedsPage[] =
    "needs the page again: start the download from the browser once more";

// What a row that was running when the program ended becomes when the list is read again.
enum class RestartPolicy { Continue, Pause };

// url without its password ("http://user@host/..."); url itself when it has none.
std::string url_without_password(const std::string &url);
bool url_has_password(const std::string &url);

// The work file ("NAME.tessel") beside destination whose name the window's part files and state
// take ("NAME.tessel0", "NAME.tessel-state").
std::string row_work_file(const std::string &destination);

// The files an unfinished download of the window into destination keeps for a later run (the
// library's part files of `threads` connections, its state with its journal, and the joined work
// file), whether they exist or not; the work file only while no state of tessel-get's claims it.
std::vector<std::string> leftover_files(const std::string &destination, int threads);

class Queue {
 public:
  // list_path: where the list is kept; empty: nowhere (nothing is read or written).
  explicit Queue(std::string list_path = {});

  // Reads the list. A list that cannot be read as ours (damaged, or from a newer version) is
  // renamed aside and the queue starts empty; the returned text says so (empty when all went
  // well or there was no list yet).
  std::string load(RestartPolicy policy);

  // Adds a download at the end, queued. A destination that another unfinished row already has,
  // or that a file holds (unless replace_file: the user agreed to replace it), becomes NAME.1,
  // NAME.2, ... in the same folder, so that the row has the name its file will take from the
  // start. Returns the new row's id.
  std::uint64_t add(const std::string &url, const std::string &destination, int threads,
                    const std::string &metalink = {}, int metalink_file = -1,
                    bool replace_file = false);
  // Adds a download a browser handed over, with its session (see QueueItem::session). A row
  // restored without its session, of the same URL and destination, takes it and goes on instead.
  std::uint64_t add_from_page(const std::string &url, const std::string &destination, int threads,
                              std::vector<std::string> session);
  // Some row comes from the Metalink copy at path.
  bool uses_metalink(const std::string &path) const;

  const std::vector<QueueItem> &items() const { return items_; }
  const QueueItem *find(std::uint64_t id) const;
  // From now on every row has a GID of its own (a random one, kept with the list): the rows
  // there are now, read or added later. For a front end that serves remote clients.
  void name_rows();
  const QueueItem *find_gid(std::uint64_t gid) const;
  // What a remote client gave the row (see QueueItem::remote).
  void set_remote(std::uint64_t id, std::string remote, bool secret_left_out);

  // The queued rows that may start now, first in order first, so that at most `running` rows
  // are downloading; they are marked Downloading.
  std::vector<std::uint64_t> start_next(int running);

  // Sets a row's state (and reason, for Failed). A row that needs its password or its page
  // cannot be queued: it stays as it is, and false is returned. A complete row's session goes.
  bool set_state(std::uint64_t id, QueueState state, const std::string &reason = {});
  // Sets the state of several rows at once, the list saved once; rows that need their password
  // are not queued. Returns how many changed.
  int set_states(const std::vector<std::uint64_t> &ids, QueueState state);
  // Moves a row `by` places (-1: up, 1: down) in the list's order, which is the order queued rows
  // start in; false when it is at that end already.
  bool move(std::uint64_t id, int by);
  // The figures shown in the list; saved with the next change of state.
  void set_progress(std::uint64_t id, std::int64_t size, std::int64_t received);
  // A running row's file size, once it is known: saved at once when it changes, so that the row
  // still has it after its program was killed.
  void set_size(std::uint64_t id, std::int64_t size);
  // A row's file ended up under another name (the one asked for was taken on disk). Saved with
  // the row's next state, which always follows.
  void set_destination(std::uint64_t id, const std::string &destination);
  void remove(std::uint64_t id);
  // Moves a row to index in the order of the other rows (past their end: last).
  void move_to(std::uint64_t id, std::size_t index);
  // Removes every complete row; returns how many went.
  int clear_completed();
  int count(QueueState state) const;

  // While on, changes are not written at once; turned off, what changed meanwhile is written in
  // one go (thousands of rows added together cost one write, not one each).
  void defer_saves(bool on);

  // The latest failure to write the list, or empty.
  const std::string &save_error() const { return save_error_; }
  const std::string &list_path() const { return list_path_; }

 private:
  QueueItem *item(std::uint64_t id);
  std::string free_destination(const std::string &wanted, bool replace_file) const;
  void save();
  void name(QueueItem &item);

  // Rebuilds the lookups below from items_.
  void reindex() const;

  std::string list_path_;
  std::vector<QueueItem> items_;
  // Lookups for queues of thousands of rows (a remote client adds 10,000 in one call): each
  // row's place by id, and the destinations unfinished rows hold. Kept up as rows are appended;
  // rebuilt on the next lookup after rows moved or went, or a name was freed or taken.
  mutable std::unordered_map<std::uint64_t, std::size_t> places_;
  mutable std::unordered_map<std::uint64_t, std::uint64_t> gids_;  // a GID's row id
  mutable std::unordered_multiset<std::string> held_;
  mutable bool stale_ = true;
  // At most this many rows wait for their password: none, and an added URL revives none.
  std::size_t password_rows_ = 0;
  std::uint64_t next_id_ = 1;
  std::string save_error_;
  bool deferred_ = false;
  bool named_ = false;
  bool unsaved_ = false;  // changed while saves were deferred
};
