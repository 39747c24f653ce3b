#include "CompletedRecord.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Destination.h"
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

std::string unescape(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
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
  entries_ = load();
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

std::vector<CompletedRecord::Entry> CompletedRecord::load() const {
  std::vector<Entry> entries;
  if (path_.empty())
    return entries;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#')
      continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');)
      fields.push_back(f);
    if (fields.size() != 7)
      continue;  // a line of another version, or cut short: forgotten
    Entry e;
    e.key = fields[0];
    try {
      e.size = std::stoll(fields[1]);
      e.mtime_ns = std::stoll(fields[2]);
    } catch (...) {
      continue;
    }
    e.etag = unescape(fields[3]);
    e.last_modified = unescape(fields[4]);
    e.wanted = unescape(fields[5]);
    e.saved = unescape(fields[6]);
    entries.push_back(std::move(e));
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
  // The newest entry of the download speaks for it; a newer entry of another download that
  // took the same path means the file is that one's now.
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (e->key != key || e->wanted != wanted)
      continue;
    if (at_wanted && e->saved != e->wanted)
      return {};
    for (auto newer = entries_.rbegin(); newer != e; ++newer)
      if (newer->saved == e->saved)
        return {};
    return unchanged(*e) ? e->saved : std::string();
  }
  return {};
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

  const auto slash = path_.rfind('/');
  make_private_folders(path_.substr(0, slash));
  // Other tessel-get processes may add theirs at the same time: one at a time appends or
  // rewrites the record, under a lock on a file that is never replaced itself.
  const int lock = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0)
    return;
  ::flock(lock, LOCK_EX);
  // A line is appended, since the newest entry of a download speaks for it; only a record grown
  // past its bound is rewritten without the entries that no longer count. Rewriting and checking
  // every entry on every add made each download of a long list pay for all the earlier ones.
  if (entries_.size() < max_entries_) {
    const int out = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      std::string text;
      struct stat st;
      if (::fstat(out, &st) == 0 && st.st_size == 0)
        text = header_line();
      text += entry_line(added);
      const bool written = ::write(out, text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size());
      ::close(out);
      if (written)
        entries_.push_back(std::move(added));
    }
    ::close(lock);
    return;
  }
  std::vector<Entry> entries = load();
  entries.push_back(added);
  std::vector<Entry> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = entries[i];
    bool superseded = false;
    for (std::size_t j = i + 1; j < entries.size() && !superseded; ++j)
      superseded = (entries[j].key == e.key && entries[j].wanted == e.wanted) ||
                   entries[j].saved == e.saved;
    if (!superseded && (&e == &entries.back() || unchanged(e)))
      kept.push_back(e);
  }
  // Half the bound after a rewrite, so that the next one is as many downloads away.
  if (kept.size() > max_entries_ / 2)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(max_entries_ / 2));

  const std::string temporary = path_ + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << header_line();
    for (const Entry &e : kept)
      out << entry_line(e);
    out.flush();
    if (!out) {
      ::unlink(temporary.c_str());
      ::close(lock);
      return;
    }
  }
  ::chmod(temporary.c_str(), 0600);
  if (::rename(temporary.c_str(), path_.c_str()) != 0)
    ::unlink(temporary.c_str());
  ::close(lock);
  entries_ = std::move(kept);
}
