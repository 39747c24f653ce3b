#include "storage/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal.h"
#include "qnlibcurl.h"
#include "storage/resume.h"

namespace qn {

namespace {

constexpr const char *kMagic = "tessel-journal 1 ";
// How often progress is recorded: a kill costs at most this much of every connection's transfer.
constexpr std::chrono::milliseconds record_interval{100};
// The journal starts anew with every save of the state, every few seconds; a run whose saves keep
// failing stops recording here rather than fill the disk.
constexpr std::int64_t kMaxJournal = 16 << 20;
// As the state file's own limit.
constexpr std::int64_t kMaxState = 64 << 20;

std::mutex boot_mutex;
std::string boot_override;
bool boot_overridden = false;
// The running boot's id does not change while the process lives: it is read once.
std::string boot_read;

// FNV-1a 64, as the state file's checksum, in 16 hex digits.
std::string checksum(std::string_view a, std::string_view b = {}) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::string_view part : {a, b})
    for (unsigned char c : part) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4)
    out[static_cast<std::size_t>(i)] = digits[hash & 15];
  return out;
}

// The whole of a small regular file, never through a symbolic link; false when it is missing,
// not one, or larger than limit.
bool read_small_file(const std::string &path, std::int64_t limit, std::string &text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
  text.clear();
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    ok = static_cast<std::int64_t>(text.size()) <= limit;
  }
  ::close(fd);
  return ok;
}

// The digest that ties a journal to the state file as it is on disk now; empty when it cannot
// be read.
std::string state_digest(const std::string &state_path) {
  std::string text;
  if (!read_small_file(state_path, kMaxState, text) || text.empty())
    return {};
  return checksum(text);
}

enum class Foreign { No, Yes, Missing };

// Whether the file at path is something else than a journal: a journal, or an empty file (a
// kill between the truncation and the header), is ours to replace or remove.
Foreign foreign_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return errno == ENOENT ? Foreign::Missing : Foreign::Yes;
  struct stat st;
  char start[32] = {};
  const std::size_t magic = std::strlen(kMagic);
  bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ours && st.st_size > 0)
    ours = ::pread(fd, start, magic, 0) == static_cast<ssize_t>(magic) &&
           std::memcmp(start, kMagic, magic) == 0;
  ::close(fd);
  return ours ? Foreign::No : Foreign::Yes;
}

std::string header_for(const std::string &boot, const std::string &digest) {
  return std::string(kMagic) + boot + " " + digest + "\n";
}

// A boot id as the kernel gives it: 36 characters of hex digits and dashes.
bool plausible_boot_id(std::string_view id) {
  return id.size() == 36 && id.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

void append_number(std::string &out, std::int64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0)
    out += digits[--n];
}

// A decimal without sign up to the next space or the end; text moves past it and its space.
bool take_number(std::string_view &text, std::int64_t &value) {
  const std::size_t end = std::min(text.find(' '), text.size());
  if (end == 0 || end > 18)
    return false;
  value = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(end < text.size() ? end + 1 : end);
  return true;
}

// The pieces of one record's line (without its newline); false when the line is not a record
// written under header.
bool parse_record(std::string_view header, std::string_view line,
                  std::vector<ResumePiece> &pieces) {
  if (line.size() < 17 || line[16] != ' ')
    return false;
  const std::string_view body = line.substr(17);
  if (line.substr(0, 16) != checksum(header, body))
    return false;
  pieces.clear();
  std::string_view rest = body;
  while (!rest.empty()) {
    std::int64_t numbers[4];
    for (std::int64_t &n : numbers)
      if (!take_number(rest, n))
        return false;
    if (numbers[0] > MAX_SEGMENTS)
      return false;
    pieces.push_back({static_cast<std::int32_t>(numbers[0]), numbers[1], numbers[2], numbers[3]});
  }
  return !pieces.empty();
}

std::int64_t committed_bytes(const std::vector<ResumePiece> &pieces) {
  std::int64_t sum = 0;
  for (const ResumePiece &p : pieces)
    sum += p.committed - p.first;
  return sum;
}

}  // namespace

std::string journal_path(const std::string &state_path) {
  return state_path + "-journal";
}

void remove_journal(const std::string &state_path) {
  const std::string path = journal_path(state_path);
  if (foreign_file(path) == Foreign::No)
    ::unlink(path.c_str());
}

std::string boot_id() {
  {
    std::lock_guard<std::mutex> lock(boot_mutex);
    if (boot_overridden)
      return boot_override;
    if (!boot_read.empty())
      return boot_read;
  }
  // A test that simulates power cuts names a file of its own: the run after a cut is another
  // boot, on the same kernel.
  const char *stand_in = std::getenv("TESSEL_BOOT_ID_FILE");
  std::string text;
  if (!read_small_file(stand_in && *stand_in ? stand_in : "/proc/sys/kernel/random/boot_id", 4096,
                       text))
    return {};
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (!plausible_boot_id(text))
    return {};
  std::lock_guard<std::mutex> lock(boot_mutex);
  boot_read = text;
  return text;
}

void set_boot_id_for_testing(const char *id) {
  std::lock_guard<std::mutex> lock(boot_mutex);
  boot_overridden = id != nullptr;
  boot_override = id ? id : "";
}

void ProgressJournal::end() {
  waiting_ = false;
  if (fd_ < 0)
    return;
  // Only while the name is still this journal's: a later run may have made its own.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
    ::unlink(path_.c_str());
  close();
}

void ProgressJournal::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  waiting_ = false;
}

void ProgressJournal::restart(const std::string &state_path) {
  const std::string boot = boot_id();
  const std::string digest = boot.empty() ? std::string() : state_digest(state_path);
  if (digest.empty()) {
    drop(state_path);
    return;
  }
  if (fd_ >= 0 && path_ != journal_path(state_path))
    close();
  header_ = header_for(boot, digest);
  state_path_ = state_path;
  noted_ = -1;
  next_ = clock().now() + record_interval;
  if (fd_ < 0) {
    path_ = journal_path(state_path);
    const Foreign there = foreign_file(path_);
    if (there == Foreign::Yes)
      return;  // someone's file of that name: no journal for this run
    if (there == Foreign::Missing) {
      // Made with the first record: a download that ends before one is due never writes one.
      waiting_ = true;
      return;
    }
    if (!open_file(false))
      return;
  }
  write_header(state_path);
}

bool ProgressJournal::open_file(bool create) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0),
               0666);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close();
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

bool ProgressJournal::write_header(const std::string &state_path) {
  // A kill between the two calls leaves an empty journal, which extends nothing.
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, header_.data(), header_.size(), 0) != static_cast<ssize_t>(header_.size())) {
    drop(state_path);
    return false;
  }
  size_ = static_cast<std::int64_t>(header_.size());
  return true;
}

void ProgressJournal::note(Clock_time now, const Plan &plan) {
  if ((fd_ < 0 && !waiting_) || now < next_)
    return;
  next_ = now + record_interval;
  const std::int64_t received = plan.received();
  if (received == noted_)
    return;
  if (waiting_) {
    waiting_ = false;
    // A file of the name that appeared since is not ours to write over.
    if (!open_file(true))
      return;
    if (!write_header(state_path_))
      return;
  }
  std::string body;
  body.reserve(plan.pieces().size() * 40);
  for (const ResumePiece &p : resume_pieces(plan)) {
    if (!body.empty())
      body += ' ';
    append_number(body, p.segment);
    body += ' ';
    append_number(body, p.first);
    body += ' ';
    append_number(body, p.committed);
    body += ' ';
    append_number(body, p.end);
  }
  const std::string line = journal_record(header_, body);
  const auto length = static_cast<std::int64_t>(line.size());
  // A record that does not go whole is the journal's end: the next save starts it anew.
  if (size_ + length > kMaxJournal ||
      ::pwrite(fd_, line.data(), line.size(), static_cast<off_t>(size_)) != length) {
    close();
    return;
  }
  size_ += length;
  noted_ = received;
}

void ProgressJournal::drop(const std::string &state_path) {
  // Whichever run wrote it: a journal beside this state may count bytes the flush could not keep.
  remove_journal(state_path);
  close();
}

std::string journal_header(const std::string &boot, const std::string &state_digest) {
  return header_for(boot, state_digest);
}

std::string journal_record(const std::string &header, const std::string &body) {
  return checksum(header, body) + " " + body + "\n";
}

bool last_fitting_record(std::string_view text, const std::string &header, const ResumeState &state,
                         std::vector<ResumePiece> &pieces) {
  if (text.substr(0, header.size()) != header)
    return false;
  // The last record before the first that is torn or does not fit the state.
  ResumeState candidate = state;
  std::vector<ResumePiece> best, read;
  for (std::size_t pos = header.size(); pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos || !parse_record(header, text.substr(pos, end - pos), read))
      break;
    candidate.pieces = read;
    Plan plan;
    std::string why;
    if (!resume_state_inconsistency(candidate).empty() || !restore_plan(candidate, plan, why))
      break;
    best.swap(read);
    pos = end + 1;
  }
  if (best.empty())
    return false;
  pieces = std::move(best);
  return true;
}

bool recorded_progress(const std::string &state_path, const ResumeState &state,
                       ResumeState &extended) {
  const std::string boot = boot_id();
  if (boot.empty())
    return false;
  std::string text;
  if (!read_small_file(journal_path(state_path), kMaxJournal, text))
    return false;
  const std::string digest = state_digest(state_path);
  std::vector<ResumePiece> pieces;
  if (digest.empty() || !last_fitting_record(text, header_for(boot, digest), state, pieces) ||
      committed_bytes(pieces) <= committed_bytes(state.pieces))
    return false;
  extended = state;
  extended.pieces = std::move(pieces);
  return true;
}

}  // namespace qn
