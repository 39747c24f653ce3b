/*
 * Answers HTTP requests on a loopback port with bodies and faults set per path, and keeps a log of
 * what was asked and sent. accept_loop gives a connection a thread running handle_connection,
 * which parses one request head after another, records it and passes it to answer, or to refuse
 * when its client is over the limit. mutex_ guards the routes, the log and the connection counts;
 * answer copies what it needs under it, so sending holds no lock. A record is found by its serial
 * number, and its status and byte count follow the reply as it goes out. Teardown marks the server
 * as stopping, ends the accept thread and then waits for the connections to finish.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>

namespace tessel::test {

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strips a trailing carriage return as well as blanks; a string of blanks alone gives an empty
// one.
std::string trim(const std::string &s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos)
    return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A status not listed still gets a phrase, so a test can use any code and the status line stays
// well formed.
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
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// A single "bytes=first-last" or "bytes=first-" range; suffix and multiple ranges are not needed.
bool parse_range(const std::string &value, std::uint64_t &first,
                 std::optional<std::uint64_t> &last) {
  const std::string prefix = "bytes=";
  // "bytes=100-199" gives first 100 and last 199; "bytes=100-" leaves last empty; "bytes=-5"
  // fails, its dash being at index 0.
  if (value.rfind(prefix, 0) != 0)
    return false;
  const std::string spec = value.substr(prefix.size());
  const auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos)
    return false;
  // std::stoull throws on text without leading digits and on overflow. first may already be
  // written when the result is false, so callers must test the result before using it.
  try {
    first = std::stoull(spec.substr(0, dash));
    const std::string tail = spec.substr(dash + 1);
    last = tail.empty() ? std::nullopt : std::optional<std::uint64_t>(std::stoull(tail));
  } catch (const std::exception &) {
    return false;
  }
  return !last || *last >= first;
}

bool has_fault(const Reply &r) {
  // Only these fields make a reply count as misbehaving. Others, such as pace, chunked or headers,
  // shape good replies too and do not use up fail_first.
  return !r.honour_range || !r.send_length || r.declared_length || r.status != 0 || r.close_after ||
         r.close_at_fraction || r.reset || r.stall.count() > 0 || r.bytes_per_second != 0 ||
         !r.content_range.empty() || r.overlong != 0 || r.raw;
}

// RFC 9110 13.1.5: an entity tag matches only strongly, a date only exactly.
bool if_range_matches(const std::string &value, const Reply &reply) {
  if (value.rfind("W/", 0) == 0)
    return false;
  // A leading quote marks an entity tag; anything else is compared as a date, character by
  // character.
  if (!value.empty() && value.front() == '"')
    return !reply.etag.empty() && reply.etag.rfind("W/", 0) != 0 && value == reply.etag;
  return !reply.last_modified.empty() && value == reply.last_modified;
}

// The port is left out, so that all connections from one address share one entry in per_client_. A
// family other than IPv4 or IPv6 gives an empty string.
std::string peer_address(const sockaddr_storage &addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(addr).sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(addr).sin6_addr, text,
                sizeof text);
  return text;
}

}  // namespace

bool RawConnection::send(const std::string &bytes) {
  std::size_t sent = 0;
  const bool ok = server_.send_all(fd_, bytes.data(), bytes.size(), &sent);
  // Whatever a raw reply sends counts here, its head included, and a failed send still adds the
  // bytes that went out.
  request_.body_bytes += sent;
  server_.update(serial_, request_);
  return ok;
}

bool RawConnection::pause(std::chrono::milliseconds how_long) {
  return server_.pause(how_long);
}

// Raw replies bypass send_head, so the status in the log is whatever the handler sets here.
void RawConnection::set_status(int status) {
  request_.status = status;
  server_.update(serial_, request_);
}

std::string ReceivedRequest::header(const std::string &name) const {
  // handle_connection stores names in lower case, hence the lookup by lower(name). A missing
  // header and an empty one both give an empty string.
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

TestServer::TestServer(const std::string &address) : address_(address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    throw std::invalid_argument("TestServer: not a loopback address: " + address);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(listen_fd_);
    throw std::system_error(err, std::generic_category(), "bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  // The server is used once its thread has started: a thread's start-up allocates under the
  // sanitizer allocator's lock, and a test that forks in the middle of it leaves its child that
  // lock held for good (the child hangs at its first thread).
  std::promise<void> started;
  std::future<void> running = started.get_future();
  acceptor_ = std::thread([this, &started] {
    started.set_value();
    accept_loop();
  });
  running.wait();
}

TestServer::~TestServer() {
  {
    // Setting the flag and shutting the sockets down under one lock leaves no gap: a connection
    // accepted meanwhile is either in open_fds_ already, or accept_loop sees stopping_ and closes
    // it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the count is awaited, so that no connection can be added afterwards, and before
  // listen_fd_ is closed, so that accept4 never runs on a descriptor number that has been reused.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::unique_lock lock(mutex_);
    connections_cv_.wait(lock, [this] { return active_connections_ == 0; });
  }
  reap();
}

std::string TestServer::host() const {
  return address_ + ":" + std::to_string(port_);
}

std::string TestServer::url(const std::string &path) const {
  return "http://" + host() + path;
}

void TestServer::serve(const std::string &path, std::string body, Reply reply) {
  Route route;
  // Shared and constant, so that a request copies a pointer rather than the bytes, and a reply in
  // progress keeps its body when the route is replaced.
  route.body = std::make_shared<const std::string>(std::move(body));
  if (!reply.encoded_body.empty())
    route.encoded = std::make_shared<const std::string>(std::move(reply.encoded_body));
  route.next = std::make_shared<const std::string>(std::move(reply.next_body));
  // The bodies now live in the route; answer copies the whole Reply for each request, so they
  // should not be left in it.
  reply.encoded_body.clear();
  reply.next_body.clear();
  route.reply = std::move(reply);
  std::lock_guard lock(mutex_);
  // The route is replaced whole, so its counts of requests and faults start again.
  routes_[path] = std::move(route);
}

void TestServer::replace(const std::string &path, std::string body, std::string etag,
                         std::string last_modified) {
  std::lock_guard lock(mutex_);
  // Unlike serve, this keeps the other reply settings and the counts. A path not served before
  // gets a default route.
  Route &route = routes_[path];
  route.body = std::make_shared<const std::string>(std::move(body));
  route.reply.etag = std::move(etag);
  route.reply.last_modified = std::move(last_modified);
}

void TestServer::limit_connections(ConnectionLimit limit) {
  std::lock_guard lock(mutex_);
  limit_ = std::move(limit);
}

int TestServer::peak_connections() const {
  std::lock_guard lock(mutex_);
  return peak_connections_;
}

int TestServer::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_connections_;
}

void TestServer::reset_peak_connections() {
  std::lock_guard lock(mutex_);
  // The peak is the highest count for any single client, not the total. It restarts from what is
  // open now: a client with three connections open makes it 3.
  peak_connections_ = 0;
  for (const auto &[client, count] : per_client_)
    peak_connections_ = std::max(peak_connections_, count);
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  // Both vectors are cleared together because they share indexes. next_serial_ runs on, so a reply
  // still being sent cannot write into the record of a later request.
  requests_.clear();
  serials_.clear();
}

std::uint64_t TestServer::record(const ReceivedRequest &request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  serials_.push_back(next_serial_);
  return next_serial_++;
}

void TestServer::update(std::uint64_t serial, const ReceivedRequest &request) {
  std::lock_guard lock(mutex_);
  // Searched from the back, where the requests in progress usually are. A serial that
  // clear_requests removed is not found, and the update is dropped.
  for (std::size_t i = serials_.size(); i-- > 0;)
    if (serials_[i] == serial) {
      requests_[i] = request;
      return;
    }
}

bool TestServer::wait_until_idle(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    // A connection kept alive counts as active until the client closes it, so an idle client that
    // holds one open makes this time out.
    if (!connections_cv_.wait_for(lock, timeout, [this] { return active_connections_ == 0; }))
      return false;
  }
  reap();
  return true;
}

void TestServer::reap() {
  // Finished entries are moved out under the lock and joined after it is released, so that other
  // connections are not held up. splice moves the nodes without copying them, so the thread's
  // reference to its Connection stays valid.
  std::list<Connection> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, after which it belongs to the other list.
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
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
    // Kept at once, since reap and the lock may change errno.
    const int accept_error = errno;
    reap();
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0)
        ::close(fd);
      return;
    }
    if (fd < 0) {
      // These failures concern one connection or a passing shortage of descriptors, so accepting
      // goes on; any other ends the loop.
      if (accept_error == EINTR || accept_error == ECONNABORTED || accept_error == EMFILE ||
          accept_error == ENFILE)
        continue;
      return;
    }
    // Small writes, such as chunk size lines, go out at once instead of waiting to be merged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    ++active_connections_;
    ++accepted_connections_;
    const std::string client = peer_address(peer);
    // With max 2, a client's third simultaneous connection is over the limit; max 0 means no
    // limit.
    const bool over_limit = limit_.max > 0 && per_client_[client] >= limit_.max;
    // Refused connections are not counted here, so the thread must not count them down either;
    // over_limit guards both places.
    if (!over_limit)
      peak_connections_ = std::max(peak_connections_, ++per_client_[client]);
    // The lock is held until the entry has its thread; the thread marks it done under the lock.
    Connection &connection = connections_.emplace_back();
    const auto counted_after_close = limit_.counted_after_close;
    connection.thread = std::thread([this, fd, over_limit, client, counted_after_close,
                                     &connection] {
      handle_connection(fd, over_limit);
      // The connection keeps its place in the client's count, and its descriptor, for this long
      // after the handler returns, or until the server stops.
      if (!over_limit && counted_after_close.count() > 0)
        pause(counted_after_close);
      // Closing and forgetting the descriptor are one step under the lock; otherwise the
      // destructor could shut down a number the kernel had given to something else.
      std::lock_guard done_lock(mutex_);
      ::close(fd);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      if (!over_limit && --per_client_[client] == 0)
        per_client_.erase(client);
      connection.done = true;
      --active_connections_;
      // Notified under the lock: once it is released, this thread no longer touches the server.
      connections_cv_.notify_all();
    });
  }
}

// Everything the connection allocated is freed when this returns.
void TestServer::handle_connection(int fd, bool over_limit) {
  // Kept across requests, because one recv may bring the start of the next head along with the
  // current one.
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // The peer closed, an error occurred, or the destructor shut the socket down.
      if (n <= 0)
        return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    request.head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    const std::string &head = request.head;
    bool keep_alive = true;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    // A request line without two spaces ends the connection, with no reply and no record.
    if (sp1 == std::string::npos || sp2 == std::string::npos)
      return;
    request.method = request_line.substr(0, sp1);
    request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (request_line.substr(sp2 + 1) == "HTTP/1.0")
      keep_alive = false;
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string value = trim(line.substr(colon + 1));
      // Repeated headers are joined, "a" and "b" becoming "a, b", while range and if_range keep
      // the last value alone.
      std::string &stored = request.headers[name];
      stored += stored.empty() ? value : ", " + value;
      if (name == "range")
        request.range = value;
      else if (name == "if-range")
        request.if_range = value;
      else if (name == "connection" && lower(value) == "close")
        keep_alive = false;
    }
    const std::uint64_t serial = record(request);
    const After after =
        over_limit ? refuse(fd, request, serial) : answer(fd, request, serial, keep_alive);
    update(serial, request);
    if (after == After::reset) {
      // Lingering for zero seconds makes the later close send a reset and discard unsent data,
      // instead of ending the connection in order.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (after != After::keep)
      return;
  }
}

bool TestServer::pause(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  // True when the whole time passed, false when the server is stopping, in which case callers give
  // up their reply.
  return !stopping_cv_.wait_for(lock, how_long, [this] { return stopping_; });
}

void TestServer::drain(int fd) {
  // A reset throws away what is still queued, so this waits until the peer has acknowledged
  // everything, for 5000 rounds of 1 ms at most, about five seconds.
  for (int i = 0; i < 5000; ++i) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0 || !pause(std::chrono::milliseconds(1)))
      return;
  }
}

bool TestServer::send_all(int fd, const char *data, std::size_t size, std::size_t *sent) {
  if (sent)
    *sent = 0;
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    if (sent)
      *sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The record is written before the bytes go, so that a client holding the reply never reads
// an older record; a failed send corrects it.
bool TestServer::send_head(int fd, const std::string &text, int status, ReceivedRequest &request,
                           std::uint64_t serial) {
  request.status = status;
  update(serial, request);
  if (send_all(fd, text.data(), text.size()))
    return true;
  request.status = 0;
  update(serial, request);
  return false;
}

bool TestServer::send_body(int fd, const std::string &body, std::size_t begin, std::size_t end,
                           std::size_t cut_at, std::optional<std::size_t> stall_at,
                           std::size_t rate, bool chunked, std::chrono::milliseconds stall,
                           ReceivedRequest &request, std::uint64_t serial) {
  // The range [begin, end) is what the head promised and cut_at is where sending stops. A false
  // result means the connection must not be reused, whether a send failed or the cut was intended.
  const std::size_t limit = std::min(end, cut_at);
  // Paced bodies go out in slices every 20 ms; others in slices of 64 KiB.
  const std::size_t slice = rate ? std::max<std::size_t>(1, rate / 50) : 65536;
  std::size_t pos = begin;
  while (pos < limit) {
    if (stall_at && pos == *stall_at && !pause(stall))
      return false;
    std::size_t n = std::min(slice, limit - pos);
    // Shortens the slice so that the stall falls on its exact offset: from 0 with a stall at
    // 100000, slices of 65536 and 34464 bytes go out before the pause.
    if (stall_at && *stall_at > pos && *stall_at < pos + n)
      n = *stall_at - pos;
    if (chunked) {
      char size_line[32];
      const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      if (!send_all(fd, size_line, static_cast<std::size_t>(len)))
        return false;
    }
    // Counted before sending, so that a client holding the bytes never reads a smaller count. If
    // only 400 of 1000 bytes go out, the other 600 are taken back below.
    request.body_bytes += n;
    update(serial, request);
    std::size_t sent = 0;
    if (!send_all(fd, body.data() + pos, n, &sent)) {
      request.body_bytes -= n - sent;
      update(serial, request);
      return false;
    }
    if (chunked && !send_all(fd, "\r\n", 2))
      return false;
    pos += n;
    if (rate && !pause(std::chrono::milliseconds(20)))
      return false;
  }
  // A cut body gets no closing chunk, so the client can tell that it is incomplete.
  if (limit != end)
    return false;
  return !chunked || send_all(fd, "0\r\n\r\n", 5);
}

TestServer::After TestServer::refuse(int fd, ReceivedRequest &request, std::uint64_t serial) {
  ConnectionLimit limit;
  {
    std::lock_guard lock(mutex_);
    limit = limit_;
  }
  // Status 0 drops the connection without a reply.
  if (limit.status == 0)
    return After::close;
  const std::string text = std::string(reason(limit.status)) + "\n";
  std::string reply = "HTTP/1.1 " + std::to_string(limit.status) + " " + reason(limit.status) +
                      "\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nConnection: close\r\n";
  if (!limit.retry_after.empty())
    reply += "Retry-After: " + limit.retry_after + "\r\n";
  reply += "\r\n";
  // A HEAD reply announces the length but carries no body.
  if (request.method != "HEAD")
    reply += text;
  send_head(fd, reply, limit.status, request, serial);
  return After::close;
}

TestServer::After TestServer::answer(int fd, ReceivedRequest &request, std::uint64_t serial,
                                     bool keep_alive) {
  const After done = keep_alive ? After::keep : After::close;
  const bool head = request.method == "HEAD";
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
  // A range that cannot be parsed is treated as absent, and the whole file is served.
  const bool range_asked = !request.range.empty() && parse_range(request.range, first, last);

  std::shared_ptr<const std::string> body_ptr, encoded;
  Reply reply;
  bool misbehave = false;
  double fraction = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(request.path);
    if (it != routes_.end()) {
      Route &route = it->second;
      ++route.requests;
      // With change_after 2, the first two requests get the old body and the third gets the new
      // one. The reset makes this happen once, which it must, as the next validators have been
      // moved from.
      if (route.reply.change_after && route.requests > *route.reply.change_after) {
        route.body = route.next;
        route.reply.etag = std::move(route.reply.next_etag);
        route.reply.last_modified = std::move(route.reply.next_last_modified);
        route.reply.change_after.reset();
      }
      const Reply &r = route.reply;
      // The fault applies only if this request meets every condition set. fail_first counts the
      // faulty replies, not the requests: with 2, the first two that qualify fail and later ones
      // are served well; 0 sets no end.
      misbehave = has_fault(r) && (!head || r.misbehave_on_head) &&
                  (!r.only_from || (range_asked && first == *r.only_from)) &&
                  (!r.min_from || (range_asked && first >= *r.min_from)) &&
                  (r.fail_first == 0 || route.faults < r.fail_first);
      if (misbehave)
        ++route.faults;
      if (misbehave && r.close_at_fraction) {
        // Drawn while the lock is held, because the connection threads share random_. The inner
        // max keeps the bounds in order when the upper one is set below the lower.
        fraction = *r.close_at_fraction;
        if (r.close_at_fraction_max)
          fraction = std::uniform_real_distribution<double>(
              fraction, std::max(fraction, *r.close_at_fraction_max))(random_);
      }
      body_ptr = route.body;
      encoded = route.encoded;
      reply = r;
    }
  }
  if (!body_ptr) {
    std::string text = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n";
    if (!head)
      text += "not found";
    return send_head(fd, text, 404, request, serial) ? done : After::close;
  }
  request.faulty = misbehave;
  update(serial, request);
  if (!reply.authorization.empty() &&
      request.header(reply.as_proxy ? "Proxy-Authorization" : "Authorization") !=
          reply.authorization) {
    const int status = reply.as_proxy ? 407 : 401;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                       (reply.as_proxy ? "Proxy-Authenticate" : "WWW-Authenticate") +
                       ": Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n";
    return send_head(fd, text, status, request, serial) ? done : After::close;
  }
  if (misbehave && reply.raw) {
    // The handler writes the reply itself, so where it ends is unknown and the connection is
    // closed afterwards.
    RawConnection connection(*this, fd, request, serial);
    reply.raw(connection);
    return After::close;
  }
  // A reset with a cut point sends part of the body first; without one, the connection is reset
  // before any reply.
  const bool cut_asked = misbehave && (reply.close_after || reply.close_at_fraction);
  if (misbehave && reply.reset && !cut_asked)
    return After::reset;
  // Without stall_after the wait comes before the head, and the reply then goes on as usual.
  if (misbehave && reply.stall.count() > 0 && !reply.stall_after && !pause(reply.stall))
    return After::close;
  // A declared length is announced to HEAD alone; other methods get a closed connection.
  if (reply.declared_length && !head)
    return After::close;

  const std::string &file = *body_ptr;
  const std::string *payload = &file;
  std::string headers;
  for (const auto &[name, value] : reply.headers)
    headers += name + ": " + value + "\r\n";
  std::size_t begin = 0, end = file.size();
  int status = 200;
  bool validators = true;
  if (misbehave && reply.status != 0) {
    status = reply.status;
    // Redirects and errors carry no validators, as those would describe the file.
    validators = status < 300;
    if (!reply.location.empty())
      headers += "Location: " + reply.location + "\r\n";
    if (!reply.retry_after.empty())
      headers += "Retry-After: " + reply.retry_after + "\r\n";
    if (reply.error_body) {
      payload = &*reply.error_body;
      end = payload->size();
    }
  } else if (head && reply.head_status != 0) {
    const std::string text = "HTTP/1.1 " + std::to_string(reply.head_status) + " " +
                             reason(reply.head_status) + "\r\n" + headers +
                             "Content-Length: 0\r\n\r\n";
    return send_head(fd, text, reply.head_status, request, serial) ? done : After::close;
  } else if (encoded) {
    // This branch comes before the range handling, so an encoded body is always sent whole.
    payload = encoded.get();
    end = payload->size();
    headers += "Content-Encoding: " + reply.content_encoding + "\r\n";
  } else if (reply.declared_length || (head && reply.honour_range)) {
    headers += "Accept-Ranges: bytes\r\n";
  } else if (range_asked && (reply.honour_range || !misbehave) &&
             (request.if_range.empty() || reply.ignore_if_range ||
              if_range_matches(request.if_range, reply))) {
    headers += "Accept-Ranges: bytes\r\n";
    // For a file of 100 bytes, "bytes=100-" gets a 416. So does any range of an empty file, which
    // keeps file.size() - 1 below from wrapping around.
    if (first >= file.size()) {
      const std::string text =
          "HTTP/1.1 416 Range Not Satisfiable\r\n" + headers +
          (reply.bare_416 ? "" : "Content-Range: bytes */" + std::to_string(file.size()) + "\r\n") +
          "Content-Length: 0\r\n\r\n";
      return send_head(fd, text, 416, request, serial) ? done : After::close;
    }
    status = 206;
    begin = static_cast<std::size_t>(first);
    // end is exclusive and limited to the file: of 100 bytes, "bytes=10-19" gives 10 to 20, and
    // "bytes=90-500" gives 90 to 100.
    end = static_cast<std::size_t>(
              std::min<std::uint64_t>(last.value_or(file.size() - 1), file.size() - 1)) +
          1;
    std::string content_range = "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) +
                                "/" + std::to_string(file.size());
    // Only the header changes; the bytes sent are still those asked for.
    if (misbehave && !reply.content_range.empty())
      content_range = reply.content_range;
    if (reply.whole_range_as_200 && begin == 0 && end == file.size())
      status = 200;
    else
      headers += "Content-Range: " + content_range + "\r\n";
  }
  if (validators && !reply.etag.empty())
    headers += "ETag: " + reply.etag + "\r\n";
  if (validators && !reply.last_modified.empty())
    headers += "Last-Modified: " + reply.last_modified + "\r\n";
  // Extends the body past the range but not past the payload. Content-Length follows while
  // Content-Range does not: "bytes=10-19" with overlong 5 sends up to 15 bytes.
  if (misbehave && reply.overlong)
    end = std::min(payload->size(), end + reply.overlong);

  // With neither a length nor chunks, the end of the connection is what ends the body.
  const bool delimit_by_close = misbehave && !reply.send_length;
  const bool chunked = reply.chunked && !delimit_by_close;
  if (chunked) {
    headers += "Transfer-Encoding: chunked\r\n";
  } else if (!delimit_by_close && !(head && reply.head_without_length)) {
    const std::uint64_t length =
        head && reply.declared_length ? *reply.declared_length : end - begin;
    headers += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (delimit_by_close || !keep_alive)
    headers += "Connection: close\r\n";
  const std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + headers + "\r\n";
  if (!send_head(fd, text, status, request, serial))
    return After::close;
  if (head)
    return done;

  std::size_t cut_at = end;
  // Both cuts are relative to the start of the range: for bytes 100 to 200, close_after 30 stops
  // at 130 and a fraction of 0.5 at 150.
  if (misbehave && reply.close_after)
    cut_at = begin + std::min(*reply.close_after, end - begin);
  else if (misbehave && reply.close_at_fraction)
    cut_at = begin + static_cast<std::size_t>(std::clamp(fraction, 0.0, 1.0) *
                                              static_cast<double>(end - begin));
  std::optional<std::size_t> stall_at;
  if (misbehave && reply.stall.count() > 0 && reply.stall_after)
    stall_at = begin + *reply.stall_after;
  std::size_t rate = misbehave ? reply.bytes_per_second : 0;
  if (!misbehave)
    rate = reply.pace;
  // A pace set for this starting offset overrides either rate, but only for a reply sent as 206.
  if (const auto paced = reply.pace_from.find(first);
      range_asked && status == 206 && paced != reply.pace_from.end())
    rate = paced->second;

  if (!send_body(fd, *payload, begin, end, cut_at, stall_at, rate, chunked, reply.stall, request,
                 serial)) {
    // The client should receive the bytes before the cut, so they are drained before the reset.
    if (cut_at < end && reply.reset) {
      drain(fd);
      return After::reset;
    }
    return After::close;
  }
  return delimit_by_close ? After::close : done;
}

}  // namespace tessel::test
