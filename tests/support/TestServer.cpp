#include "TestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tessel::test {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string &s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos)
    return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char *reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A single "bytes=first-last" or "bytes=first-" range; suffix and multiple ranges are not needed.
bool parse_range(const std::string &value, std::uint64_t &first,
                 std::optional<std::uint64_t> &last) {
  const std::string prefix = "bytes=";
  if (value.rfind(prefix, 0) != 0)
    return false;
  const std::string spec = value.substr(prefix.size());
  const auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos)
    return false;
  try {
    first = std::stoull(spec.substr(0, dash));
    const std::string tail = spec.substr(dash + 1);
    last = tail.empty() ? std::nullopt : std::optional<std::uint64_t>(std::stoull(tail));
  } catch (const std::exception &) {
    return false;
  }
  return !last || *last >= first;
}

}  // namespace

TestServer::TestServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    throw std::system_error(err, std::generic_category(), "bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::unique_lock lock(mutex_);
    connections_cv_.wait(lock, [this] { return active_connections_ == 0; });
  }
  reap();
}

std::string TestServer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::serve(const std::string &path, std::string body, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{std::move(body), std::move(reply)};
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool TestServer::wait_until_idle(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!connections_cv_.wait_for(lock, timeout, [this] { return active_connections_ == 0; }))
      return false;
  }
  reap();
  return true;
}

void TestServer::reap() {
  std::list<Connection> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      const auto next = std::next(it);
      if (it->done)
        done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto &connection : done)
    connection.thread.join();
}

void TestServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_error = errno;
    reap();
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0)
        ::close(fd);
      return;
    }
    if (fd < 0) {
      if (accept_error == EINTR || accept_error == ECONNABORTED || accept_error == EMFILE ||
          accept_error == ENFILE)
        continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    ++active_connections_;
    // The lock is held until the entry has its thread; the thread marks it done under the lock.
    Connection &connection = connections_.emplace_back();
    connection.thread = std::thread([this, fd, &connection] {
      handle_connection(fd);
      std::lock_guard done_lock(mutex_);
      ::close(fd);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      connection.done = true;
      --active_connections_;
      // Notified under the lock: once it is released, this thread no longer touches the server.
      connections_cv_.notify_all();
    });
  }
}

// Everything the connection allocated is freed when this returns.
void TestServer::handle_connection(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0)
        return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    {
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      ReceivedRequest request;
      bool keep_alive = true;
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos)
        return;
      request.method = request_line.substr(0, sp1);
      request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      if (request_line.substr(sp2 + 1) == "HTTP/1.0")
        keep_alive = false;
      while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
          continue;
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "range")
          request.range = value;
        else if (name == "connection" && lower(value) == "close")
          keep_alive = false;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (!answer(fd, request, keep_alive))
        return;
    }
  }
}

bool TestServer::pause(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  return !stopping_cv_.wait_for(lock, how_long, [this] { return stopping_; });
}

bool TestServer::send_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TestServer::send_body(int fd, const std::string &body, std::size_t begin, std::size_t end,
                           const Reply &reply, bool misbehave) {
  std::size_t limit = end;
  if (misbehave && reply.close_after)
    limit = std::min(end, begin + *reply.close_after);
  std::size_t stall_at = end + 1;
  if (misbehave && reply.stall.count() > 0 && reply.stall_after)
    stall_at = begin + *reply.stall_after;
  // Throttled bodies go out in slices every 20 ms; others in slices of 64 KiB.
  const std::size_t slice = misbehave && reply.bytes_per_second
                                ? std::max<std::size_t>(1, reply.bytes_per_second / 50)
                                : 65536;
  std::size_t pos = begin;
  while (pos < limit) {
    if (pos == stall_at && !pause(reply.stall))
      return false;
    std::size_t n = std::min(slice, limit - pos);
    if (stall_at > pos && stall_at < pos + n)
      n = stall_at - pos;
    if (!send_all(fd, body.data() + pos, n))
      return false;
    pos += n;
    if (misbehave && reply.bytes_per_second && !pause(std::chrono::milliseconds(20)))
      return false;
  }
  return limit == end;
}

bool TestServer::answer(int fd, const ReceivedRequest &request, bool keep_alive) {
  Route route;
  bool found;
  {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(request.path);
    found = it != routes_.end();
    if (found)
      route = it->second;
  }
  const bool head = request.method == "HEAD";
  if (!found) {
    const std::string text = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n";
    return send_all(fd, text.data(), text.size()) && (head || send_all(fd, "not found", 9)) &&
           keep_alive;
  }
  const Reply &reply = route.reply;
  const std::string &body = route.body;

  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
  const bool ranged = !request.range.empty() && parse_range(request.range, first, last);
  bool misbehave = !head || reply.misbehave_on_head;
  if (reply.only_from && (!ranged || first != *reply.only_from))
    misbehave = false;

  if (misbehave && reply.stall.count() > 0 && !reply.stall_after && !pause(reply.stall))
    return false;

  if (reply.declared_length && !head)
    return false;

  std::string headers;
  std::size_t begin = 0, end = body.size();
  int status = 200;
  if (misbehave && reply.status != 0) {
    status = reply.status;
    if (!reply.location.empty())
      headers += "Location: " + reply.location + "\r\n";
  } else if (reply.declared_length) {
    headers += "Accept-Ranges: bytes\r\n";
  } else if (ranged && (reply.honour_range || !misbehave)) {
    headers += "Accept-Ranges: bytes\r\n";
    if (first >= body.size()) {
      const std::string text = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                               std::to_string(body.size()) + "\r\nContent-Length: 0\r\n\r\n";
      return send_all(fd, text.data(), text.size()) && keep_alive;
    }
    status = 206;
    begin = static_cast<std::size_t>(first);
    end = static_cast<std::size_t>(
              std::min<std::uint64_t>(last.value_or(body.size() - 1), body.size() - 1)) +
          1;
    std::string content_range = "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) +
                                "/" + std::to_string(body.size());
    if (misbehave && !reply.content_range.empty())
      content_range = reply.content_range;
    headers += "Content-Range: " + content_range + "\r\n";
  }
  if (misbehave && reply.overlong)
    end = std::min(body.size(), end + reply.overlong);
  const bool delimit_by_close = misbehave && !reply.send_length;
  if (!delimit_by_close) {
    const std::uint64_t length =
        head && reply.declared_length ? *reply.declared_length : end - begin;
    headers += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (delimit_by_close || !keep_alive)
    headers += "Connection: close\r\n";
  const std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + headers + "\r\n";
  if (!send_all(fd, text.data(), text.size()))
    return false;
  if (head)
    return keep_alive;
  return send_body(fd, body, begin, end, reply, misbehave) && !delimit_by_close && keep_alive;
}

}  // namespace tessel::test
