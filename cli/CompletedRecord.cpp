#include "CompletedRecord.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>

#include "Destination.h"
#include "FileName.h"
#include "FileStream.h"
#include "Text.h"
#include "qnengine.h"

namespace {

std::string url_key(const std::string &url) {
  return qn::sha256_hex(url);
}

// Fields are separated by tabs and entries by line breaks; a folder may hold either.
std::string escape(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// A whole decimal number, or false.
bool read_number(std::string_view text, std::int64_t &value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The whole file in one piece: a record of thousands of lines is read at every start.
bool read_file(const std::string &path, std::string &text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  std::size_t length = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    text.resize(static_cast<std::size_t>(st.st_size));
    while (length < text.size()) {
      const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      length += static_cast<std::size_t>(n);
    }
  }
  text.resize(length);  // what another run appends meanwhile is its own
  ::close(fd);
  return true;
}

std::string header_line() {
  return "# tessel-get: the files it completed (URL hash, size, mtime ns, ETag, Last-Modified, "
         "planned path, saved path)\n";
}

}  // namespace

std::string CompletedRecord::entry_line(const Entry &e) {
  return e.key + '\t' + std::to_string(e.size) + '\t' + std::to_string(e.mtime_ns) + '\t' +
         escape(e.etag) + '\t' + escape(e.last_modified) + '\t' + escape(e.wanted) + '\t' +
         escape(e.saved) + '\n';
}

namespace {

bool stat_file(const std::string &path, std::int64_t &size, std::int64_t &mtime_ns) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  size = st.st_size;
  mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return true;
}

void make_private_folders(const std::string &folder) {
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    path = folder.substr(0, pos);
    if (!path.empty())
      ::mkdir(path.c_str(), 0700);
  }
}

}  // namespace

std::string absolute_path(const std::string &path) {
  const std::string folder = tessel::text::folder_of(path);
  const std::string name = tessel::text::base_name(path);
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr)
    return path;
  return path_in(resolved, name);
}

CompletedRecord::CompletedRecord(std::string path, std::size_t max_entries)
    : path_(std::move(path)), max_entries_(std::max<std::size_t>(max_entries, 2)) {
  // Only the lines of the URLs asked for are ever parsed, and the newest first.
  if (path_.empty() || !read_file(path_, text_))
    return;
  // A line cut short by a crash has no line break: it is forgotten like any broken one.
  text_.resize(text_.rfind('\n') + 1);
  for (const char *p = text_.data(), *end = p + text_.size(); p < end;) {
    const char *eol = static_cast<const char *>(std::memchr(p, '\n', end - p));
    if (*p != '#' && p != eol)
      ++read_lines_;
    p = eol + 1;
  }
}

std::string CompletedRecord::default_path() {
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/')
    return std::string(state) + "/tessel/completed";
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.local/state/tessel/completed";
  return {};
}

std::string_view CompletedRecord::line_before(std::size_t &end) const {
  const std::size_t stop = end - 1;  // the line break that ends it
  const void *previous = stop == 0 ? nullptr : ::memrchr(text_.data(), '\n', stop);
  end = previous == nullptr ? 0 : static_cast<const char *>(previous) - text_.data() + 1;
  return std::string_view(text_).substr(end, stop - end);
}

std::string_view CompletedRecord::field(std::string_view line, int index) {
  for (; index > 0; --index)
    line.remove_prefix(line.find('\t') + 1);
  return line.substr(0, line.find('\t'));
}

std::optional<CompletedRecord::Entry> CompletedRecord::parse(std::string_view line) {
  // Seven fields, or a line of another version (or the header, or a comment).
  if (std::count(line.begin(), line.end(), '\t') != 6)
    return std::nullopt;
  Entry e;
  if (!read_number(field(line, 1), e.size) || !read_number(field(line, 2), e.mtime_ns))
    return std::nullopt;
  e.key = std::string(field(line, 0));
  e.etag = percent_decode(field(line, 3));
  e.last_modified = percent_decode(field(line, 4));
  e.wanted = percent_decode(field(line, 5));
  e.saved = percent_decode(field(line, 6));
  return e;
}

std::vector<CompletedRecord::Entry> CompletedRecord::load() const {
  std::vector<Entry> entries;
  std::string text;
  if (path_.empty() || !read_file(path_, text))
    return entries;
  std::string_view rest(text);
  for (std::size_t eol; (eol = rest.find('\n')) != std::string_view::npos;) {
    if (auto e = parse(rest.substr(0, eol)))
      entries.push_back(std::move(*e));
    rest.remove_prefix(eol + 1);
  }
  return entries;
}

bool CompletedRecord::unchanged(const Entry &e) {
  std::int64_t size = 0, mtime = 0;
  return stat_file(e.saved, size, mtime) && size == e.size && mtime == e.mtime_ns;
}

std::string CompletedRecord::find(const std::string &url, const std::string &wanted,
                                  bool at_wanted) const {
  const std::string key = url_key(url);
  std::lock_guard lock(mutex_);
  const std::string prefix = key + '\t';
  // The newest entry of the download speaks for it: the entries added in this run, newest
  // first, then the record's lines from its end. Only the lines of this URL are parsed whole.
  std::optional<Entry> found;
  std::size_t newer_added = 0;
  while (newer_added < added_.size() && !found) {
    const Entry &e = added_[added_.size() - 1 - newer_added];
    if (e.key == key && e.wanted == wanted)
      found = e;
    else
      ++newer_added;
  }
  std::size_t past_found = text_.size();  // where the lines newer than the one found begin
  for (std::size_t end = text_.size(); !found && end > 0;) {
    past_found = end;
    const std::string_view line = line_before(end);
    if (line.substr(0, prefix.size()) == prefix)
      if ((found = parse(line)) && found->wanted != wanted)
        found.reset();
  }
  if (!found || (at_wanted && found->saved != found->wanted))
    return {};
  // A newer entry of another download that took the same path means the file is that one's now.
  for (std::size_t i = 0; i < newer_added; ++i)
    if (added_[added_.size() - 1 - i].saved == found->saved)
      return {};
  for (std::size_t end = text_.size(); end > past_found;) {
    const std::optional<Entry> newer = parse(line_before(end));
    if (newer && newer->saved == found->saved)
      return {};
  }
  return unchanged(*found) ? found->saved : std::string();
}

void CompletedRecord::add(const CompletedFile &file) {
  if (path_.empty())
    return;
  Entry added;
  added.key = url_key(file.url);
  added.wanted = file.wanted;
  added.saved = file.saved;
  added.etag = file.etag;
  added.last_modified = file.last_modified;
  if (!stat_file(file.saved, added.size, added.mtime_ns))
    return;
  std::unique_lock lock(mutex_);
  pending_.push_back(std::move(added));
  const std::uint64_t mine = ++queued_;
  // One call writes what every waiting one gave, while those wait for it.
  while (done_ < mine) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Entry> entries;
    entries.swap(pending_);
    const std::uint64_t upto = queued_;
    lock.unlock();
    Written w = write(entries);
    lock.lock();
    if (w.rewritten) {
      text_.clear();
      read_lines_ = 0;
      added_ = std::move(*w.rewritten);
    } else if (w.appended) {
      added_.insert(added_.end(), std::make_move_iterator(entries.begin()),
                    std::make_move_iterator(entries.end()));
    }
    writing_ = false;
    done_ = upto;
    written_.notify_all();
  }
}

CompletedRecord::Written CompletedRecord::write(const std::vector<Entry> &added) const {
  Written w;
  const auto slash = path_.rfind('/');
  make_private_folders(path_.substr(0, slash));
  // Other tessel-get processes may add theirs at the same time: one at a time appends or
  // rewrites the record, under a lock on a file that is never replaced itself.
  const int lock = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0)
    return w;
  ::flock(lock, LOCK_EX);
  // Lines are appended, since the newest entry of a download speaks for it; only a record grown
  // past its bound is rewritten without the entries that no longer count. Rewriting and checking
  // every entry on every add made each download of a long list pay for all the earlier ones.
  if (added_.size() + added.size() + read_lines_ <= max_entries_) {
    const int out = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      std::string text;
      struct stat st;
      char last = '\n';
      const bool fresh = ::fstat(out, &st) == 0 && st.st_size == 0;
      if (fresh)
        text = header_line();
      else if (::pread(out, &last, 1, st.st_size - 1) == 1 && last != '\n')
        text = "\n";  // a line cut short by a crash stays a line of its own, forgotten
      for (const Entry &e : added)
        text += entry_line(e);
      // On disk before the next download: an entry a power cut took back would have the same
      // command fetch the whole file again into a NAME.1 copy.
      w.appended = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fdatasync(out) == 0;
      ::close(out);
      // A new record's name too (the folders above it were made at the same time).
      if (w.appended && fresh)
        SyncFolder(path_.substr(0, slash));
    }
    ::close(lock);
    return w;
  }
  std::vector<Entry> entries = load();
  entries.insert(entries.end(), added.begin(), added.end());
  // Newest first: an entry is superseded by a newer one of the same download or the same file.
  // (Comparing each entry with all the newer ones took seconds at the bound.)
  std::vector<Entry> kept;
  std::set<std::pair<std::string, std::string>> newer_downloads;
  std::set<std::string> newer_files;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    const bool first_of_download = newer_downloads.emplace(e->key, e->wanted).second;
    const bool first_of_file = newer_files.insert(e->saved).second;
    const bool just_added = static_cast<std::size_t>(e - entries.rbegin()) < added.size();
    if (first_of_download && first_of_file && (just_added || unchanged(*e)))
      kept.push_back(std::move(*e));
  }
  std::reverse(kept.begin(), kept.end());
  // Half the bound after a rewrite, so that the next one is as many downloads away.
  if (kept.size() > max_entries_ / 2)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(max_entries_ / 2));

  std::string text = header_line();
  for (const Entry &e : kept)
    text += entry_line(e);
  // A power cut leaves the old record or the new one, never the name over data the disk did not
  // get (every entry lost, and their files fetched again into copies).
  std::string error;
  const bool written = write_atomically(path_, text, error);
  ::close(lock);
  if (written)
    w.rewritten = std::move(kept);
  return w;
}
