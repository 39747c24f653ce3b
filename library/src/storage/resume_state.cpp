// The resume state as a small text file:
//
//   tessel-resume 1
//   url http://host/a%25b c         without user name and password
//   url-sha256 9f86d0...             of the whole URL; older states have none
//   final-url ...
//   size 1048576
//   etag "abc"
//   last-modified ...
//   storage parts
//   data-path /home/u/file.bin
//   connections 2
//   piece 0 0 4096 524288          segment, first byte, first byte not on disk, end
//   piece 1 524288 524288 1048576
//   checksum 0123456789abcdef      FNV-1a 64 of every byte before this line
//
// A value is the rest of its line after the key and one space; '%', control characters and DEL
// are written as %XX, so a value may hold any byte and a line never breaks inside one.
#include "storage/resume_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "internal.h"
#include "qnlibcurl.h"
#include "storage/journal.h"

namespace qn {

namespace {

constexpr const char *kVersionLine = "tessel-resume 1";
constexpr const char *kMagic = "tessel-resume ";
constexpr const char *kChecksumKey = "checksum ";
// Far beyond any real state (a piece line is about 40 bytes); stops a wrong path from being read
// into memory whole.
constexpr std::size_t kMaxBytes = 64u << 20;

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hex16(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4)
    out[i] = digits[value & 15];
  return out;
}

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '%';
}

std::string escape(std::string_view value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (needs_escape(c)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Only what escape() writes is accepted back.
bool unescape(std::string_view text, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size())
        return false;
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high < 0 || low < 0 || !needs_escape(static_cast<unsigned char>(high * 16 + low)))
        return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (needs_escape(c)) {
      return false;
    } else {
      out += static_cast<char>(c);
    }
  }
  return true;
}

// Decimal digits with an optional '-', nothing else, within [low, high]. Written out rather than
// with std::from_chars: the standard library's template code would be emitted into the shared
// library as exported weak symbols (so are std::map, std::to_string and std::filesystem here).
bool parse_number(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t &value) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative)
    text.remove_prefix(1);
  if (text.empty() || text.size() > 19)
    return false;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (magnitude > (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1))
    return false;
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return value >= low && value <= high;
}

constexpr std::int64_t kMin64 = INT64_MIN, kMax64 = INT64_MAX;

bool parse_int64(std::string_view text, std::int64_t &value) {
  return parse_number(text, kMin64, kMax64, value);
}

bool parse_int32(std::string_view text, std::int32_t &value) {
  std::int64_t wide = 0;
  if (!parse_number(text, INT32_MIN, INT32_MAX, wide))
    return false;
  value = static_cast<std::int32_t>(wide);
  return true;
}

// A piece line's four numbers, one space apart.
bool parse_piece(std::string_view text, ResumePiece &piece) {
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t space = i < 3 ? text.find(' ') : std::string_view::npos;
    if (i < 3 && space == std::string_view::npos)
      return false;
    fields[i] = text.substr(0, space);
    if (i < 3)
      text.remove_prefix(space + 1);
  }
  return parse_int32(fields[0], piece.segment) && parse_int64(fields[1], piece.first) &&
         parse_int64(fields[2], piece.committed) && parse_int64(fields[3], piece.end);
}

// A text for a reason, from bytes of a file that may hold anything.
std::string shown(std::string_view text) {
  const std::size_t limit = 40;
  std::string out = escape(text.substr(0, limit));
  if (text.size() > limit)
    out += "...";
  return out;
}

// Why a state cannot be trusted, or empty. Saving checks the same, so that no run writes a state
// that the next one refuses.
std::string inconsistency(const ResumeState &state) {
  if (state.url.empty())
    return "it names no URL";
  if (state.data_path.empty())
    return "it names no data file";
  if (state.storage != "parts" && state.storage != "single")
    return "its storage kind \"" + shown(state.storage) + "\" is unknown";
  if (state.size < 0)
    return "the file's size is unknown";
  if (state.connections < 1 || state.connections > MAX_SEGMENTS)
    return "its connection count " + decimal(state.connections) + " is outside 1 to " +
           decimal(MAX_SEGMENTS);
  for (std::size_t i = 0; i < state.pieces.size(); ++i) {
    const ResumePiece &p = state.pieces[i];
    const std::string name = "piece " + decimal(static_cast<std::int64_t>(i) + 1);
    if (p.segment < 0 || p.segment >= state.connections)
      return name + " names segment " + decimal(p.segment) + ", outside 0 to " +
             decimal(state.connections - 1);
    if (p.first < 0 || p.first > p.end || p.end > state.size)
      return name + " [" + decimal(p.first) + ", " + decimal(p.end) +
             ") does not lie in the file's " + decimal(state.size) + " bytes";
    if (p.committed < p.first || p.committed > p.end)
      return name + " has its bytes on disk up to " + decimal(p.committed) + ", outside [" +
             decimal(p.first) + ", " + decimal(p.end) + "]";
  }
  std::vector<ResumePiece> sorted = state.pieces;
  std::sort(sorted.data(), sorted.data() + sorted.size(),
            [](const ResumePiece &a, const ResumePiece &b) {
              if (a.first != b.first)
                return a.first < b.first;
              if (a.end != b.end)
                return a.end < b.end;
              return a.segment < b.segment;
            });
  std::int64_t covered = 0;
  std::int32_t segment = 0;
  for (const ResumePiece &p : sorted) {
    if (p.first == p.end)
      continue;  // a segment without bytes (more connections than bytes)
    if (p.first < covered)
      return "its pieces overlap at byte " + decimal(p.first);
    if (p.first > covered)
      return "bytes " + decimal(covered) + " to " + decimal(p.first - 1) + " belong to no piece";
    // Part files are joined in segment order, so the segments must follow in that order too.
    if (state.storage == "parts" && p.segment < segment)
      return "segment " + decimal(p.segment) + " follows segment " + decimal(segment) +
             " in the file, but its part file would be joined before it";
    covered = p.end;
    segment = p.segment;
  }
  if (covered != state.size)
    return "bytes " + decimal(covered) + " to " + decimal(state.size - 1) + " belong to no piece";
  return {};
}

std::string text_of(const ResumeState &state) {
  std::string out = std::string(kVersionLine) + "\n";
  auto line = [&out](const char *key, std::string_view value) {
    out += key;
    out += ' ';
    out += value;
    out += '\n';
  };
  line("url", escape(state.url));
  if (!state.url_sha256.empty())
    line("url-sha256", escape(state.url_sha256));
  line("final-url", escape(state.final_url));
  line("size", decimal(state.size));
  line("etag", escape(state.etag));
  line("last-modified", escape(state.last_modified));
  line("storage", escape(state.storage));
  line("data-path", escape(state.data_path));
  line("connections", decimal(state.connections));
  for (const ResumePiece &p : state.pieces)
    line("piece", decimal(p.segment) + " " + decimal(p.first) + " " + decimal(p.committed) + " " +
                      decimal(p.end));
  if (!state.verified.empty())
    line("verified", escape(state.verified));
  out += kChecksumKey + hex16(fnv1a64(out)) + "\n";
  return out;
}

// Reads and checks; empty on success, else the reason.
std::string parse(const std::string &text, ResumeState &state) {
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string::npos)
    return "it is truncated";
  const std::string_view first_line(text.data(), first_end);
  if (first_line != kVersionLine) {
    if (first_line.starts_with(kMagic))
      return "it was written in format " + shown(first_line.substr(std::strlen(kMagic))) +
             ", which this version does not read";
    return "it is not a resume state file";
  }
  if (text.back() != '\n')
    return "it is truncated";
  const std::size_t last_start = text.rfind('\n', text.size() - 2) + 1;
  const std::string_view last_line(text.data() + last_start, text.size() - 1 - last_start);
  if (!last_line.starts_with(kChecksumKey))
    return "it is truncated";
  if (last_line.substr(std::strlen(kChecksumKey)) !=
      hex16(fnv1a64(std::string_view(text.data(), last_start))))
    return "its checksum does not match its contents (the file is damaged)";

  enum Key {
    Url,
    UrlSha256,
    FinalUrl,
    Size,
    Etag,
    LastModified,
    Storage,
    DataPath,
    Connections,
    Verified,
    KeyCount
  };
  static const char *const keys[KeyCount] = {
      "url",           "url-sha256", "final-url", "size",        "etag",
      "last-modified", "storage",    "data-path", "connections", "verified"};
  std::string values[KeyCount];
  bool seen[KeyCount] = {};
  std::size_t pos = first_end + 1;
  while (pos < last_start) {
    const std::size_t end = text.find('\n', pos);
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
      return "it has a line \"" + shown(line) + "\" without a value";
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "piece") {
      ResumePiece piece;
      if (!parse_piece(value, piece))
        return "it has a piece \"" + shown(value) + "\" that is not four numbers";
      state.pieces.push_back(piece);
      continue;
    }
    int k = 0;
    while (k < KeyCount && key != keys[k])
      ++k;
    if (k == KeyCount)
      return "it has an unknown line \"" + shown(key) + "\"";
    if (seen[k])
      return "it has two lines \"" + std::string(key) + "\"";
    if (!unescape(value, values[k]))
      return "its " + std::string(key) + " is badly escaped";
    seen[k] = true;
  }
  for (int k = 0; k < KeyCount; ++k)
    if (!seen[k] && k != UrlSha256 && k != Verified)
      return std::string("it has no line \"") + keys[k] + "\"";
  if (!parse_int64(values[Size], state.size))
    return "its size \"" + shown(values[Size]) + "\" is not a number";
  if (!parse_int32(values[Connections], state.connections))
    return "its connection count \"" + shown(values[Connections]) + "\" is not a number";
  state.url = std::move(values[Url]);
  state.url_sha256 = std::move(values[UrlSha256]);
  state.final_url = std::move(values[FinalUrl]);
  state.etag = std::move(values[Etag]);
  state.last_modified = std::move(values[LastModified]);
  state.storage = std::move(values[Storage]);
  state.data_path = std::move(values[DataPath]);
  state.verified = std::move(values[Verified]);
  return inconsistency(state);
}

// This process's temporary name for a save of path.
std::string own_temporary(const std::string &path) {
  return path + ".tmp-" + decimal(::getpid());
}

// The pid in a temporary name of path ("path.tmp-PID"), or 0 when the name is not one.
pid_t temporary_pid(const std::string &base, const char *name) {
  const std::string prefix = base + ".tmp-";
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
    return 0;
  const std::string_view digits(name + prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  std::int64_t pid = 0;
  return parse_number(digits, 1, INT32_MAX, pid) ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files a crash left beside path; with only_dead, those of processes that
// are gone, so that a run never takes away a save in progress elsewhere.
void sweep_temporaries(const std::string &path, bool only_dead) {
  const std::string folder = folder_of(path);
  const std::string base = base_name(path);
  DIR *dir = ::opendir(folder.c_str());
  if (!dir)
    return;
  while (const dirent *entry = ::readdir(dir)) {
    const pid_t pid = temporary_pid(base, entry->d_name);
    if (pid == 0)
      continue;
    if (only_dead && (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH))
      continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

bool write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_folder(const std::string &folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

}  // namespace

std::string resume_state_inconsistency(const ResumeState &state) {
  return inconsistency(state);
}

bool save_resume_state(const std::string &path, const ResumeState &state, std::string &error,
                       Sweep sweep) {
  const std::string why = inconsistency(state);
  if (!why.empty()) {
    error = "The resume state for " + path + " was not written: " + why;
    return false;
  }
  const std::string text = text_of(state);
  if (text.size() > kMaxBytes) {
    error = "The resume state for " + path + " was not written: it would be too large";
    return false;
  }
  const std::string temporary = own_temporary(path);
  auto failed = [&](const std::string &step, int fd) {
    const int cause = errno;
    if (fd >= 0)
      ::close(fd);
    ::unlink(temporary.c_str());
    error = "The resume state file " + path + " could not be " + step + ": " + std::strerror(cause);
    return false;
  };
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Ours by its name: left by this process's failed save or an earlier one with our pid.
    ::unlink(temporary.c_str());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    const int cause = errno;
    error = "The resume state file " + path + " could not be written: " + std::strerror(cause);
    return false;
  }
  if (!write_all(fd, text))
    return failed("written", fd);
  if (::fsync(fd) != 0)
    return failed("flushed to disk", fd);
  if (::close(fd) != 0)
    return failed("written", -1);
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return failed("replaced", -1);
  if (!sync_folder(folder_of(path))) {
    error = "The folder of the resume state file " + path +
            " could not be flushed to disk: " + std::strerror(errno);
    return false;
  }
  if (sweep == Sweep::Yes)
    sweep_temporaries(path, true);
  return true;
}

LoadStatus load_resume_state(const std::string &path, ResumeState &state, std::string &why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return LoadStatus::Missing;
    why = std::string("it could not be read: ") + std::strerror(errno);
    return LoadStatus::Invalid;
  }
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "it is not a regular file";
    return LoadStatus::Invalid;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      why = std::string("it could not be read: ") + std::strerror(errno);
      ::close(fd);
      return LoadStatus::Invalid;
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxBytes) {
      ::close(fd);
      why = "it is too large to be a resume state file";
      return LoadStatus::Invalid;
    }
  }
  ::close(fd);
  ResumeState read;
  why = parse(text, read);
  if (!why.empty())
    return LoadStatus::Invalid;
  state = std::move(read);
  return LoadStatus::Loaded;
}

std::string resume_state_text(const ResumeState &state) {
  return text_of(state);
}

std::string parse_resume_state(const std::string &text, ResumeState &state) {
  ResumeState read;
  std::string why = parse(text, read);
  if (why.empty())
    state = std::move(read);
  return why;
}

void remove_resume_state(const std::string &path, Sweep sweep) {
  // The journal first: without the state it extends, it counts for nothing.
  remove_journal(path);
  ::unlink(path.c_str());
  if (sweep == Sweep::Yes)
    sweep_temporaries(path, false);
  else
    ::unlink(own_temporary(path).c_str());
}

}  // namespace qn
