#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessel::test {

struct ReceivedRequest;
class TestServer;

// The connection a raw reply writes to, byte by byte: for answers that no well-formed reply
// gives (a header without an end, a length of 2^62, one byte every few seconds).
class RawConnection {
 public:
  RawConnection(TestServer &server, int fd, ReceivedRequest &request, std::uint64_t serial)
      : server_(server), fd_(fd), request_(request), serial_(serial) {}
  const ReceivedRequest &request() const { return request_; }
  // false once the client has gone or the server stops; the bytes count as body bytes.
  bool send(const std::string &bytes);
  // false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds how_long);
  // The status the record shows for this reply.
  void set_status(int status);

 private:
  TestServer &server_;
  int fd_;
  ReceivedRequest &request_;
  std::uint64_t serial_;
};

// How a path answers. The default is a well-behaved HTTP/1.1 server: HEAD gives the length and
// "Accept-Ranges: bytes", GET honours a single byte range with 206 and a correct Content-Range.
//
// The knobs come in two kinds. Faults (the first group) apply to the requests they are aimed
// at: GETs, HEADs too with misbehave_on_head, only ranges starting at only_from or at min_from
// and beyond when those are given, and only the first fail_first of those when that is non-zero. Properties of the
// resource (the second group) apply to every request of the path.
struct Reply {
  // --- Faults ---

  // false: every GET gets 200 with the whole body, Range or not, and HEAD claims no ranges.
  bool honour_range = true;
  // false: no Content-Length; the body ends when the connection closes.
  bool send_length = true;
  // Declares this length in HEAD replies instead of the body's; GETs are answered by closing
  // the connection. Enough to see which ranges a client asks for in a file it cannot store.
  std::optional<std::uint64_t> declared_length;
  // Non-zero: answer with this status and the body, or error_body when that is set (HEAD:
  // headers only).
  int status = 0;
  std::optional<std::string> error_body;
  // With a status: a Retry-After header of this value ("1", or an HTTP date), when not empty.
  std::string retry_after;
  // With a 3xx status: the Location header.
  std::string location;
  // Close the connection after this many body bytes of the reply, whatever the headers
  // promised; or after this fraction of the reply's body (0.5: half-way), picked evenly between
  // close_at_fraction and close_at_fraction_max when both are given.
  std::optional<std::size_t> close_after;
  std::optional<double> close_at_fraction;
  std::optional<double> close_at_fraction_max;
  // End a connection that close_after or close_at_fraction cuts with a TCP reset (SO_LINGER 0)
  // instead of a clean close, once the bytes before the cut have left the server. Without a
  // cut: reset the connection as soon as the request has arrived, before any header.
  bool reset = false;
  // Send nothing for this long: before the headers, or after stall_after body bytes.
  std::chrono::milliseconds stall{0};
  std::optional<std::size_t> stall_after;
  // Non-zero: send the body at about this many bytes per second.
  std::size_t bytes_per_second = 0;
  // Non-empty: the Content-Range value of 206 replies, in place of the right one.
  std::string content_range;
  // Send this many bytes of the body past the end of the range (the headers still name the range).
  std::size_t overlong = 0;
  // Set: the reply is whatever this writes, status line and headers included, and the
  // connection closes once it returns.
  std::function<void(RawConnection &)> raw;
  // Which requests the faults above are aimed at (see the top). fail_first counts the requests
  // that got a fault, over the life of the route: 3 means the first three faulty replies, then
  // good ones (a server that recovers).
  bool misbehave_on_head = false;
  std::optional<std::uint64_t> only_from;
  // 1: every ranged request but those from the first byte, which downloaders also send as probes.
  std::optional<std::uint64_t> min_from;
  int fail_first = 0;

  // --- Properties of the resource ---

  // Non-zero: HEAD is answered with this status (403, 405, 501...) and no body while GET works.
  int head_status = 0;
  // HEAD replies carry no Content-Length (as apache's for an empty file).
  bool head_without_length = false;
  // Validators sent with every reply when not empty, exactly as given: an ETag with its quotes
  // ("\"v1\"", or weak "W/\"v1\""), a Last-Modified date.
  std::string etag;
  std::string last_modified;
  // A ranged GET with an If-Range that does not match (a strong ETag compared strongly, or the
  // exact Last-Modified date) gets 200 and the whole body. true: If-Range is not looked at.
  bool ignore_if_range = false;
  // After this many requests to the path (any method), the path serves next_body with
  // next_etag and next_last_modified from then on: the file was replaced on the server.
  std::optional<std::size_t> change_after;
  std::string next_body;
  std::string next_etag;
  std::string next_last_modified;
  // Without any length: Transfer-Encoding: chunked, a proper chunked body and its terminator.
  bool chunked = false;
  // Non-empty: every GET gets 200, "Content-Encoding: <content_encoding>" and these bytes (the
  // body given to serve(), encoded by the test), Range ignored, as a server compressing on the
  // fly. The length follows chunked and send_length.
  std::string encoded_body;
  std::string content_encoding = "gzip";
  // Every GET whose range starts at a key of this map is sent at that many bytes per second,
  // whatever the faults: one slow connection among fast ones.
  std::map<std::uint64_t, std::size_t> pace_from;
  // Non-zero: every GET body without a fault is sent at about this many bytes per second (unless
  // pace_from says otherwise), so that a test sees how far the others got when one failed.
  std::size_t pace = 0;
  // A range that covers the whole body ("bytes=0-") gets 200 and the body, Accept-Ranges still
  // saying bytes, as some servers answer it; other ranges get their 206.
  bool whole_range_as_200 = false;
  // A range past the end of the body is refused with a 416 that has neither a Content-Range nor
  // a body, as npm's http-server does for every range of an empty file.
  bool bare_416 = false;
  // Sent with every reply of the path, e.g. {"Content-Disposition", "attachment"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Non-empty: a request whose Authorization header is not exactly this value ("Basic
  // dXNlcjpwYXNz") gets 401 with "WWW-Authenticate: Basic"; with as_proxy, a request whose
  // Proxy-Authorization is not gets 407 with "Proxy-Authenticate: Basic" (a path served as
  // "http://host:port/f" answers a client that takes this server for its proxy).
  std::string authorization;
  bool as_proxy = false;
};

// One request as the server received it, and what it got.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string range;     // the Range header's value, empty when there was none
  std::string if_range;  // the If-Range header's value, empty when there was none
  // Every header, by lower-case name; repeated headers joined with ", ".
  std::map<std::string, std::string> headers;
  std::string head;     // the request line and headers as received
  int status = 0;       // the status sent; 0 when the connection ended before a status line
  bool faulty = false;  // a fault of the route was applied to it
  // Body bytes of the reply that left the server, until the reply ended or the connection went.
  std::uint64_t body_bytes = 0;

  // The value of a header by any spelling of its name, empty when absent.
  std::string header(const std::string &name) const;
};

// How many connections one client (one peer address) may hold at once, and what the server
// does with those beyond: answers their first request with status (503, 429...) and
// retry_after when not empty, then closes; or with status 0 closes them without a reply.
struct ConnectionLimit {
  int max = 0;  // 0: no limit
  int status = 503;
  std::string retry_after;
  // A connection within the limit still counts this long after it closed: a server whose
  // worker notices a client's close late.
  std::chrono::milliseconds counted_after_close{0};
};

// An HTTP/1.1 server on a loopback address (127.0.0.1 unless told another of 127.0.0.0/8, which
// a client takes for another host) and an ephemeral port, running on threads of its own from
// construction to destruction. Unknown paths get 404.
class TestServer {
 public:
  explicit TestServer(const std::string &address = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer &) = delete;
  TestServer &operator=(const TestServer &) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;
  // Address and port, as a URL of this server names them.
  std::string host() const;

  void serve(const std::string &path, std::string body, Reply reply = {});
  // Replaces a served path's body and validators while the server runs; its knobs stay.
  // Requests already being answered finish with the old bytes.
  void replace(const std::string &path, std::string body, std::string etag,
               std::string last_modified = {});
  void limit_connections(ConnectionLimit limit);
  // The most connections one client held at once within the limit, since the start or the
  // last reset.
  int peak_connections() const;
  void reset_peak_connections();
  // Every connection accepted since the start, over the limit or not.
  int accepted_connections() const;
  std::vector<ReceivedRequest> requests() const;
  void clear_requests();
  // Waits until every connection the server accepted is closed and its thread has ended; false
  // on time-out. Server threads close their end a moment after the client, and a thread frees
  // its last memory only as it ends, so counts of descriptors or heap taken in the same process
  // must wait for this first.
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  friend class RawConnection;
  struct Route {
    std::shared_ptr<const std::string> body;
    // The reply's encoded_body and next_body, held here so that answers do not copy them.
    std::shared_ptr<const std::string> encoded, next;
    Reply reply;
    std::size_t requests = 0;  // requests seen, for change_after
    int faults = 0;            // faulty replies sent, for fail_first
  };

  struct Connection {
    std::thread thread;
    bool done = false;
  };

  // How an answer leaves the connection.
  enum class After { keep, close, reset };

  void accept_loop();
  void handle_connection(int fd, bool over_limit);
  // Joins the threads of connections that are done.
  void reap();
  After answer(int fd, ReceivedRequest &request, std::uint64_t serial, bool client_keeps_alive);
  After refuse(int fd, ReceivedRequest &request, std::uint64_t serial);
  // sent: how many bytes went, also when it fails.
  bool send_all(int fd, const char *data, std::size_t size, std::size_t *sent = nullptr);
  // Sends a status line and headers (and a small body after them) for the record's status.
  bool send_head(int fd, const std::string &text, int status, ReceivedRequest &request,
                 std::uint64_t serial);
  // Sends body[begin, end) as the reply's body; false when the connection failed or the body was
  // cut short on purpose (cut_at: the byte before which to stop).
  bool send_body(int fd, const std::string &body, std::size_t begin, std::size_t end,
                 std::size_t cut_at, std::optional<std::size_t> stall_at, std::size_t rate,
                 bool chunked, std::chrono::milliseconds stall, ReceivedRequest &request,
                 std::uint64_t serial);
  // Waits until the kernel has passed every queued byte of fd to the peer (bounded).
  void drain(int fd);
  std::uint64_t record(const ReceivedRequest &request);  // returns its serial
  void update(std::uint64_t serial, const ReceivedRequest &request);
  bool pause(std::chrono::milliseconds how_long);  // false once the server stops

  int listen_fd_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::vector<ReceivedRequest> requests_;
  std::uint64_t next_serial_ = 0;
  std::vector<std::uint64_t> serials_;  // of requests_, to update an entry after its answer
  std::vector<int> open_fds_;
  ConnectionLimit limit_;
  std::map<std::string, int> per_client_;  // connections within the limit, by peer address
  int peak_connections_ = 0;
  int accepted_connections_ = 0;
  std::mt19937 random_{20261222};
  // One thread per connection, joined once done: by the acceptor, by wait_until_idle and by
  // the destructor.
  std::list<Connection> connections_;
  int active_connections_ = 0;
  std::condition_variable connections_cv_;
  std::thread acceptor_;
};

}  // namespace tessel::test
