/*
 * Finds the login for one host in the user's netrc file. netrc_file_entry locates the home folder,
 * reads the file into memory up to a limit and hands the text to netrc_entry, which pulls words
 * from a Tokens object and stops once the first matching entry ends. The caller's login and
 * password are written only on success.
 */
#include "http/netrc.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qn {

namespace {

// Far beyond any real netrc; a wrong file is not read whole.
constexpr std::size_t kMaxBytes = 1 << 20;

// The line break is left out because Tokens must notice it: comments and macro bodies depend on
// where lines begin.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

bool same_host(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Splits the text in a single forward pass. It holds only a view, so the text must outlive it.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  bool next(std::string &token) {
    for (;;) {
      while (pos_ < text_.size() && (blank(text_[pos_]) || text_[pos_] == '\n')) {
        if (text_[pos_] == '\n')
          line_start_ = true;
        ++pos_;
      }
      if (pos_ >= text_.size())
        return false;
      // A '#' starts a comment only before the first token of a line; later on, as in "password
      // #x", it belongs to the token.
      if (!line_start_ || text_[pos_] != '#')
        break;
      skip_line();
    }
    line_start_ = false;
    token.clear();
    if (text_[pos_] != '"') {
      while (pos_ < text_.size() && !blank(text_[pos_]) && text_[pos_] != '\n')
        token += text_[pos_++];
      return true;
    }
    // Blanks and line breaks inside quotes are kept. A quote that is never closed runs to the end
    // of the text and still yields a token.
    for (++pos_; pos_ < text_.size() && text_[pos_] != '"';) {
      char c = text_[pos_++];
      if (c == '\\' && pos_ < text_.size()) {
        const char escaped = text_[pos_++];
        c = escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped;
      }
      token += c;
    }
    if (pos_ < text_.size())
      ++pos_;  // the closing quote
    return true;
  }

  // A macro's body: the lines after its name, up to an empty line.
  void skip_macro() {
    skip_line();
    while (pos_ < text_.size()) {
      ++pos_;  // the line break
      std::size_t end = pos_;
      while (end < text_.size() && text_[end] == '\r')
        ++end;
      // Stops on the empty line's own break, which next() then skips. Carriage returns are passed
      // over first, so "\r\n" lines count as empty too.
      if (end >= text_.size() || text_[end] == '\n')
        break;
      skip_line();
    }
    line_start_ = true;
  }

 private:
  void skip_line() {
    while (pos_ < text_.size() && text_[pos_] != '\n')
      ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool line_start_ = true;  // no token yet on this line
};

std::string home_folder() {
  const char *home = std::getenv("HOME");
  if (home && *home)
    return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd *found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return {};
  // The name points into buffer, so it is copied into the returned string before buffer goes away.
  return found->pw_dir;
}

}  // namespace

bool netrc_entry(std::string_view text, const std::string &host, std::string &login,
                 std::string &password) {
  Tokens tokens(text);
  std::string token, value, user, secret;
  bool matching = false, has_login = false;
  while (tokens.next(token)) {
    if (token == "machine" || token == "default") {
      if (matching)
        break;  // the entry that matched has ended
      // "default" fits every host, so one placed ahead of a machine entry wins over it.
      matching = token == "default" || (tokens.next(value) && same_host(value, host));
    } else if (token == "login" || token == "password" || token == "account") {
      // The value is consumed even in entries that do not match; otherwise a password spelled
      // "machine" would be taken for a new entry.
      if (!tokens.next(value))
        break;
      if (matching && token == "login") {
        user = value;
        has_login = !value.empty();  // login "" names nobody
      } else if (matching && token == "password") {
        secret = value;
      }
    } else if (token == "macdef") {
      tokens.skip_macro();
    }
  }
  if (!matching || !has_login)
    return false;
  login = user;
  password = secret;
  return true;
}

bool netrc_file_entry(const std::string &host, std::string &login, std::string &password) {
  const std::string home = home_folder();
  if (home.empty())
    return false;
  const int fd = ::open((home + "/.netrc").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file of exactly 1048576 bytes passes; a larger one is refused outright, not cut, since a
    // cut could split an entry.
    if (text.size() > kMaxBytes) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return netrc_entry(text, host, login, password);
}

}  // namespace qn
