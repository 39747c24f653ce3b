#include "Queue.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Destination.h"
#include "DownloadSession.h"
#include "FileName.h"
#include "PartJoiner.h"
#include "Text.h"

namespace {

// The first line of a list: its name and the version of its format. A version above ours is a
// newer program's list, which this one must not rewrite. Version 2 adds a row's Metalink and
// file index; version 3 the flag of a row that had a browser's cookies (whose rows older
// programs would take for damaged); version 4 a row's GID and what a remote client gave it. A
// list is written in the oldest version that holds it, for the programs from before.
constexpr char kMagic[] = "tessel-downloads";
constexpr int kVersion = 4;
constexpr std::size_t kFieldsV1 = 8;
constexpr std::size_t kFieldsV2 = 10;
constexpr std::size_t kFieldsV4 = 12;
// The library's most segments (MAX_SEGMENTS); a row with more is no row of ours.
constexpr int kMostThreads = 30;
// The flags field: a password was left out of the row's URL.
constexpr char kNoFlags[] = "-";
constexpr char kPasswordLeftOut[] = "password-left-out";
// The row's browser session was left out; with a password too, both, joined by a comma.
constexpr char kPageLeftOut[] = "page-left-out";

// "Cookie: ..." and "Authorization: ..." lines: what a row cannot do without after a restart.
bool needs_session(const std::vector<std::string> &session) {
  return std::any_of(session.begin(), session.end(), [](const std::string &line) {
    for (const char *name : {"cookie:", "authorization:"})
      if (::strncasecmp(line.c_str(), name, std::strlen(name)) == 0)
        return true;
    return false;
  });
}

std::string flags_of(const QueueItem &i) {
  const bool password = i.needs_password || i.remote_secret || url_has_password(i.url);
  const bool page = i.needs_page || needs_session(i.session);
  if (password && page)
    return std::string(kPasswordLeftOut) + "," + kPageLeftOut;
  return password ? kPasswordLeftOut : page ? kPageLeftOut : kNoFlags;
}

bool read_flags(const std::string &field, int version, QueueItem &item) {
  if (field == kNoFlags)
    return true;
  for (std::size_t from = 0; from <= field.size();) {
    const std::size_t comma = std::min(field.find(',', from), field.size());
    const std::string flag = field.substr(from, comma - from);
    if (flag == kPasswordLeftOut)
      item.needs_password = true;
    else if (flag == kPageLeftOut && version >= 3)
      item.needs_page = true;
    else
      return false;
    from = comma + 1;
  }
  return true;
}

// The C export's state beside its part files (library_state_file).
constexpr char kPartStateSuffix[] = ".tessel-state";
// The library's journal of progress beside either state.
constexpr char kJournalSuffix[] = "-journal";

const char *state_word(QueueState state) {
  switch (state) {
    case QueueState::Queued:
      return "queued";
    case QueueState::Downloading:
      return "downloading";
    case QueueState::Paused:
      return "paused";
    case QueueState::Failed:
      return "failed";
    case QueueState::Complete:
      return "complete";
  }
  return "queued";
}

bool state_of(const std::string &word, QueueState &state) {
  for (QueueState s : {QueueState::Queued, QueueState::Downloading, QueueState::Paused,
                       QueueState::Failed, QueueState::Complete})
    if (word == state_word(s)) {
      state = s;
      return true;
    }
  return false;
}

// Fields are separated by tabs and rows by newlines; a field's own are escaped.
std::string escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool unescaped(const std::string &text, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size())
      return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

std::vector<std::string> split_tabs(const std::string &line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab - from));
    if (tab == std::string::npos)
      return fields;
    from = tab + 1;
  }
}

template <typename Int>
bool number_of(const std::string &text, Int &value) {
  const char *end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && at == end;
}

// Where the authority of url begins and ends ("scheme://AUTHORITY/..."); npos when it has none.
std::pair<std::size_t, std::size_t> authority_of(const std::string &url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return {std::string::npos, std::string::npos};
  const std::size_t begin = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  return {begin, end};
}

// The ':' that starts the password in url's user information, or npos.
std::size_t password_colon(const std::string &url) {
  const auto [begin, end] = authority_of(url);
  if (begin == std::string::npos)
    return std::string::npos;
  const std::size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < begin)
    return std::string::npos;
  const std::size_t colon = url.find(':', begin);
  return colon < at ? colon : std::string::npos;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

std::string url_without_password(const std::string &url) {
  const std::size_t colon = password_colon(url);
  if (colon == std::string::npos)
    return url;
  const std::size_t at = url.rfind('@', authority_of(url).second - 1);
  return url.substr(0, colon) + url.substr(at);
}

bool url_has_password(const std::string &url) {
  return password_colon(url) != std::string::npos;
}

std::string row_work_file(const std::string &destination) {
  return work_file_for(tessel::text::folder_of(destination), tessel::text::base_name(destination));
}

std::vector<std::string> leftover_files(const std::string &destination, int threads) {
  const std::string work = row_work_file(destination);
  // The C export's state, with the journal of a run that was killed beside it, and its parts.
  std::vector<std::string> files = {work + kPartStateSuffix,
                                    work + kPartStateSuffix + kJournalSuffix};
  for (int i = 0; i < threads; ++i)
    files.push_back(part_file_name(work, i));
  // The work file is the join's, unless tessel-get's state (NAME.tessel-state) is beside it: then
  // it is tessel-get's download of the same file, stopped or finishing, and never the window's.
  if (!exists(state_file_for(work)))
    files.push_back(work);
  return files;
}

Queue::Queue(std::string list_path) : list_path_(std::move(list_path)) {}

std::string Queue::load(RestartPolicy policy) {
  items_.clear();
  stale_ = true;
  password_rows_ = 0;
  if (list_path_.empty())
    return {};
  std::ifstream in(list_path_, std::ios::binary);
  if (!in)
    return {};
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();

  std::vector<QueueItem> read;
  std::string problem;
  std::istringstream lines(text);
  std::string line;
  int version = 0;
  if (!std::getline(lines, line) || line.rfind(std::string(kMagic) + " ", 0) != 0 ||
      !number_of(line.substr(sizeof kMagic), version) || version < 1) {
    problem = "it is not a download list";
  } else if (version > kVersion) {
    problem = "it comes from a newer version of tessel";
  } else {
    int row = 1;
    while (problem.empty() && std::getline(lines, line)) {
      ++row;
      const std::vector<std::string> fields = split_tabs(line);
      QueueItem item;
      const std::size_t wanted = version == 1 ? kFieldsV1 : version < 4 ? kFieldsV2 : kFieldsV4;
      if (fields.size() != wanted || !state_of(fields[0], item.state) ||
          !number_of(fields[1], item.threads) || item.threads < 1 || item.threads > kMostThreads ||
          !number_of(fields[2], item.size) || item.size < -1 ||
          !number_of(fields[3], item.received) || item.received < 0 ||
          !read_flags(fields[4], version, item) || !unescaped(fields[5], item.url) ||
          item.url.empty() || !unescaped(fields[6], item.destination) || item.destination.empty() ||
          !unescaped(fields[7], item.reason)) {
        problem = "line " + std::to_string(row) + " is damaged";
        break;
      }
      if (version >= 2 && (!unescaped(fields[8], item.metalink) ||
                           (item.metalink.empty() ? fields[9] != "-1"
                                                  : !number_of(fields[9], item.metalink_file) ||
                                                        item.metalink_file < 0))) {
        problem = "line " + std::to_string(row) + " is damaged";
        break;
      }
      // A GID: 16 hex digits, never 0; "-" for none.
      if (version >= 4 && ((fields[10] != "-" &&
                            (!tessel::text::hex16_value(fields[10], item.gid) || item.gid == 0)) ||
                           !unescaped(fields[11], item.remote))) {
        problem = "line " + std::to_string(row) + " is damaged";
        break;
      }
      read.push_back(std::move(item));
    }
    if (problem.empty() && !text.empty() && text.back() != '\n')
      problem = "it ends in the middle of a line";
  }

  if (!problem.empty()) {
    std::string aside = list_path_ + ".unreadable";
    for (int n = 1; exists(aside); ++n)
      aside = list_path_ + ".unreadable." + std::to_string(n);
    std::string message = "The download list " + list_path_ + " could not be read (" + problem +
                          ")";
    if (::rename(list_path_.c_str(), aside.c_str()) == 0)
      message += "; it was kept as " + aside + " and the list starts empty.";
    else
      message += " and could not be moved aside (" + errno_text(errno) +
                 "); the list starts empty and is not saved.";
    if (exists(list_path_))
      list_path_.clear();  // never overwrite what could not be moved aside
    return message;
  }

  for (QueueItem &item : read) {
    item.id = next_id_++;
    // The list never holds a password: such a row waits for its URL to be given again.
    if (item.needs_password && item.state != QueueState::Complete) {
      item.state = QueueState::Failed;
      item.reason = kNeedsPassword;
    } else if (item.needs_page && item.state != QueueState::Complete) {
      item.state = QueueState::Failed;
      item.reason = kNeedsPage;
    }
    if (item.state == QueueState::Downloading)
      item.state = policy == RestartPolicy::Continue ? QueueState::Queued : QueueState::Paused;
    password_rows_ += item.needs_password ? 1 : 0;
    items_.push_back(std::move(item));
  }
  if (named_)
    name_rows();
  return {};
}

void Queue::name(QueueItem &item) {
  if (item.gid != 0)
    return;
  if (stale_)
    reindex();
  std::uint64_t gid = 0;
  while (gid == 0 || gids_.count(gid) != 0) {
    if (::getrandom(&gid, sizeof gid, 0) != sizeof gid)
      gid = next_id_ * 0x9e3779b97f4a7c15ull;  // no randomness: still unique in the list
  }
  item.gid = gid;
  gids_[gid] = item.id;
}

void Queue::name_rows() {
  named_ = true;
  bool named = false;
  for (QueueItem &i : items_)
    if (i.gid == 0) {
      name(i);
      named = true;
    }
  if (named)
    save();
}

const QueueItem *Queue::find_gid(std::uint64_t gid) const {
  if (stale_)
    reindex();
  const auto at = gids_.find(gid);
  return at != gids_.end() ? find(at->second) : nullptr;
}

void Queue::set_remote(std::uint64_t id, std::string remote, bool secret_left_out) {
  QueueItem *i = item(id);
  if (i == nullptr)
    return;
  i->remote = std::move(remote);
  i->remote_secret = secret_left_out;
  save();
}

std::uint64_t Queue::add(const std::string &url, const std::string &destination, int threads,
                         const std::string &metalink, int metalink_file, bool replace_file) {
  // The URL of a row that lost its password, given again with it: that row goes on.
  for (QueueItem &i : items_) {
    if (password_rows_ == 0)
      break;
    if (i.needs_password && i.url == url_without_password(url) && url_has_password(url) &&
        i.destination == destination && i.threads == threads) {
      i.url = url;
      i.needs_password = false;
      --password_rows_;
      if (i.state != QueueState::Complete)
        i.state = QueueState::Queued;
      i.reason.clear();
      save();
      return i.id;
    }
  }
  QueueItem item;
  item.id = next_id_++;
  item.url = url;
  item.destination = free_destination(destination, replace_file);
  item.threads = threads;
  item.metalink = metalink;
  item.metalink_file = metalink.empty() ? -1 : metalink_file;
  if (named_)
    name(item);
  if (!stale_) {
    places_[item.id] = items_.size();
    held_.insert(item.destination);
  }
  items_.push_back(item);
  save();
  return item.id;
}

std::uint64_t Queue::add_from_page(const std::string &url, const std::string &destination,
                                   int threads, std::vector<std::string> session) {
  for (QueueItem &i : items_) {
    if (i.needs_page && i.url == url_without_password(url) && i.destination == destination) {
      i.session = std::move(session);
      i.needs_page = false;
      if (i.state != QueueState::Complete && !i.needs_password) {
        i.state = QueueState::Queued;
        i.reason.clear();
      }
      save();
      return i.id;
    }
  }
  const std::uint64_t id = add(url, destination, threads);
  if (QueueItem *i = item(id)) {
    i->session = std::move(session);
    save();  // the row's flag, now that it has its cookies
  }
  return id;
}

bool Queue::uses_metalink(const std::string &path) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const QueueItem &i) { return !path.empty() && i.metalink == path; });
}

std::string Queue::free_destination(const std::string &wanted, bool replace_file) const {
  // Unfinished rows hold their name for the files they make and keep beside it; a file on disk
  // (a complete row's, or anyone's) is never replaced unasked, so the session would name the
  // download after another free name at its end: the row has that name from the start.
  if (stale_)
    reindex();
  auto taken = [&](const std::string &path) {
    struct stat st;
    return held_.count(path) > 0 ||
           (!(replace_file && path == wanted) && ::lstat(path.c_str(), &st) == 0);
  };
  if (!taken(wanted))
    return wanted;
  const std::string folder = tessel::text::folder_of(wanted);
  const std::string name = tessel::text::base_name(wanted);
  for (int n = 1;; ++n) {
    const std::string candidate = path_in(folder, numbered_file_name(name, n));
    if (!taken(candidate))
      return candidate;
  }
}

const QueueItem *Queue::find(std::uint64_t id) const {
  if (stale_)
    reindex();
  const auto at = places_.find(id);
  return at == places_.end() ? nullptr : &items_[at->second];
}

void Queue::reindex() const {
  places_.clear();
  gids_.clear();
  held_.clear();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    places_[items_[i].id] = i;
    if (items_[i].gid != 0)
      gids_[items_[i].gid] = items_[i].id;
    if (items_[i].state != QueueState::Complete)
      held_.insert(items_[i].destination);
  }
  stale_ = false;
}

QueueItem *Queue::item(std::uint64_t id) {
  return const_cast<QueueItem *>(find(id));
}

std::vector<std::uint64_t> Queue::start_next(int running) {
  std::vector<std::uint64_t> started;
  int now = count(QueueState::Downloading);
  for (QueueItem &i : items_) {
    if (now >= running)
      break;
    if (i.state == QueueState::Queued && !i.waits()) {
      i.state = QueueState::Downloading;
      i.reason.clear();
      started.push_back(i.id);
      ++now;
    }
  }
  if (!started.empty())
    save();
  return started;
}

bool Queue::set_state(std::uint64_t id, QueueState state, const std::string &reason) {
  QueueItem *i = item(id);
  if (!i)
    return false;
  if (i->waits() && (state == QueueState::Queued || state == QueueState::Downloading))
    return false;
  // A complete row's file no longer holds its name among the rows, and a row made complete
  // again (none is, today) would hold it.
  if ((i->state == QueueState::Complete) != (state == QueueState::Complete))
    stale_ = true;
  i->state = state;
  i->reason = state == QueueState::Failed ? reason : std::string();
  if (state == QueueState::Complete)
    i->session.clear();
  save();
  return true;
}

int Queue::set_states(const std::vector<std::uint64_t> &ids, QueueState state) {
  int changed = 0;
  for (const std::uint64_t id : ids) {
    QueueItem *i = item(id);
    if (!i || i->state == state ||
        (i->needs_password && (state == QueueState::Queued || state == QueueState::Downloading)))
      continue;
    if ((i->state == QueueState::Complete) != (state == QueueState::Complete))
      stale_ = true;
    i->state = state;
    i->reason.clear();
    ++changed;
  }
  if (changed > 0)
    save();
  return changed;
}

bool Queue::move(std::uint64_t id, int by) {
  const auto at =
      std::find_if(items_.begin(), items_.end(), [id](const QueueItem &i) { return i.id == id; });
  if (at == items_.end())
    return false;
  const auto from = at - items_.begin();
  const auto to = from + by;
  if (by == 0 || to < 0 || to >= static_cast<std::ptrdiff_t>(items_.size()))
    return false;
  std::swap(items_[static_cast<std::size_t>(from)], items_[static_cast<std::size_t>(to)]);
  stale_ = true;
  save();
  return true;
}

void Queue::set_progress(std::uint64_t id, std::int64_t size, std::int64_t received) {
  if (QueueItem *i = item(id)) {
    i->size = size;
    i->received = received;
  }
}

void Queue::set_size(std::uint64_t id, std::int64_t size) {
  if (QueueItem *i = item(id); i != nullptr && i->size != size) {
    i->size = size;
    save();
  }
}

void Queue::set_destination(std::uint64_t id, const std::string &destination) {
  if (QueueItem *i = item(id)) {
    i->destination = destination;
    stale_ = true;
  }
}

void Queue::remove(std::uint64_t id) {
  const auto at =
      std::find_if(items_.begin(), items_.end(), [id](const QueueItem &i) { return i.id == id; });
  if (at == items_.end())
    return;
  items_.erase(at);
  stale_ = true;
  save();
}

void Queue::move_to(std::uint64_t id, std::size_t index) {
  const auto at =
      std::find_if(items_.begin(), items_.end(), [id](const QueueItem &i) { return i.id == id; });
  if (at == items_.end())
    return;
  QueueItem moved = std::move(*at);
  items_.erase(at);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())),
                std::move(moved));
  stale_ = true;
  save();
}

int Queue::clear_completed() {
  const auto before = items_.size();
  std::erase_if(items_, [](const QueueItem &i) { return i.state == QueueState::Complete; });
  const int gone = static_cast<int>(before - items_.size());
  stale_ = stale_ || gone > 0;
  if (gone > 0)
    save();
  return gone;
}

int Queue::count(QueueState state) const {
  return static_cast<int>(
      std::count_if(items_.begin(), items_.end(), [state](const QueueItem &i) {
        return i.state == state;
      }));
}

void Queue::defer_saves(bool on) {
  deferred_ = on;
  if (!on && unsaved_) {
    unsaved_ = false;
    save();
  }
}

void Queue::save() {
  if (list_path_.empty())
    return;
  if (deferred_) {
    unsaved_ = true;
    return;
  }
  const bool metalinks = std::any_of(items_.begin(), items_.end(),
                                     [](const QueueItem &i) { return !i.metalink.empty(); });
  const bool pages = std::any_of(items_.begin(), items_.end(), [](const QueueItem &i) {
    return i.needs_page || needs_session(i.session);
  });
  const bool remote = std::any_of(items_.begin(), items_.end(), [](const QueueItem &i) {
    return i.gid != 0 || !i.remote.empty();
  });
  const int version = remote ? 4 : pages ? 3 : metalinks ? 2 : 1;
  std::string text = std::string(kMagic) + " " + std::to_string(version) + "\n";
  for (const QueueItem &i : items_) {
    text += state_word(i.state);
    text += '\t' + std::to_string(i.threads) + '\t' + std::to_string(i.size) + '\t' +
            std::to_string(i.received) + '\t' + flags_of(i) + '\t' +
            escaped(url_without_password(i.url)) + '\t' + escaped(i.destination) + '\t' +
            escaped(i.reason);
    if (version >= 2)
      text += '\t' + escaped(i.metalink) + '\t' + std::to_string(i.metalink_file);
    if (version >= 4)
      text += '\t' + (i.gid != 0 ? tessel::text::hex16(i.gid) : std::string("-")) + '\t' +
              escaped(i.remote);
    text += '\n';
  }
  std::string error;
  save_error_ = write_atomically(list_path_, text, error) ? std::string() : error;
}
