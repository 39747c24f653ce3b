// What tessel-get remembers of the downloads it completed, so that the same command run again
// (a list after Ctrl-C) knows the files that are already whole as its own instead of fetching
// them again into NAME.1 copies.
//
// One record per user, $XDG_STATE_HOME/tessel/completed (~/.local/state/tessel/completed), not
// a file in every download folder: a folder of downloads holds the downloads alone, and the
// record survives a folder's being cleaned. An entry is trusted only while the file it names
// has the size and modification time it had when it took its name; the URL is kept as a hash,
// since URLs carry tokens and passwords.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CompletedFile {
  std::string url;     // as downloaded (with its scheme); stored hashed
  std::string wanted;  // the absolute path the download planned before it learned any name
  std::string saved;   // the absolute path the file took
  std::string etag, last_modified;  // the server's validators, for a later check
};

class CompletedRecord {
 public:
  // path empty: nothing is remembered.
  // max_entries: the most lines before the record is rewritten without those that no longer
  // count, keeping half as many (enough for a few years of downloads).
  explicit CompletedRecord(std::string path, std::size_t max_entries = 10000);

  // $XDG_STATE_HOME/tessel/completed, else ~/.local/state/tessel/completed; empty without either.
  static std::string default_path();

  // The file that a complete download of url planned at wanted left, when it is still as it
  // was; empty otherwise. at_wanted: only a file that took the wanted name itself counts (with
  // --overwrite the download is to sit at that name).
  std::string find(const std::string &url, const std::string &wanted, bool at_wanted) const;

  // Remembers a file that has just taken its name: its entry speaks for the download from now
  // on. A record grown past its bound forgets the entries that no longer count (superseded, or
  // whose files are gone or changed). Failures are silent: the record saves work, and a
  // download never fails for it. Returns once the entry is on disk. Several threads may add at
  // once, and find meanwhile: the entries that meet go to disk together, in one write and one
  // flush, so that files ending together do not queue for the disk one by one.
  void add(const CompletedFile &file);

 private:
  struct Entry {
    std::string key;  // hash of the URL
    std::string wanted, saved, etag, last_modified;
    std::int64_t size = 0, mtime_ns = 0;
  };
  // Writes entries to the record (the only writer at a time); what becomes of this object's
  // memory of the record once they are in, applied under mutex_ by the caller.
  struct Written {
    bool appended = false;  // the entries were appended
    std::optional<std::vector<Entry>> rewritten;  // the record was rewritten to these
  };
  Written write(const std::vector<Entry> &entries) const;
  std::vector<Entry> load() const;
  std::string_view line_before(std::size_t &end) const;
  static std::string_view field(std::string_view line, int index);
  static std::optional<Entry> parse(std::string_view line);
  static bool unchanged(const Entry &e);
  static std::string entry_line(const Entry &e);

  std::string path_;
  std::size_t max_entries_;
  std::string text_;            // the record's whole lines as they were at construction
  std::size_t read_lines_ = 0;  // how many of them are not comments
  std::vector<Entry> added_;             // added since, oldest first

  // text_, read_lines_ and added_ change under it; find reads them under it.
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::vector<Entry> pending_;      // given to add and not yet written
  std::uint64_t queued_ = 0;        // how many entries were ever given to add
  std::uint64_t done_ = 0;          // how many of those are on disk (or failed to be)
  bool writing_ = false;            // a call of add is writing for every waiting one
};

// The absolute form of path (the folder resolved when it exists), as the record keys it.
std::string absolute_path(const std::string &path);
