#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessel::test {

// How a path answers. The default is a well-behaved HTTP/1.1 server: HEAD gives the length,
// GET honours a single byte range with 206 and a correct Content-Range.
struct Reply {
  // false: every GET gets 200 with the whole body, Range or not.
  bool honour_range = true;
  // false: no Content-Length; the body ends when the connection closes.
  bool send_length = true;
  // Declares this length in HEAD replies instead of the body's; GETs are answered by closing
  // the connection. Enough to see which ranges a client asks for in a file it cannot store.
  std::optional<std::uint64_t> declared_length;
  // Non-zero: answer every request with this status and the body (HEAD: headers only).
  int status = 0;
  // With a 3xx status: the Location header.
  std::string location;
  // Close the connection after this many body bytes, whatever the headers promised.
  std::optional<std::size_t> close_after;
  // Send nothing for this long: before the headers, or after stall_after body bytes.
  std::chrono::milliseconds stall{0};
  std::optional<std::size_t> stall_after;
  // Non-zero: send the body at about this many bytes per second.
  std::size_t bytes_per_second = 0;
  // Non-empty: the Content-Range value of 206 replies, in place of the right one.
  std::string content_range;
  // Send this many bytes of the body past the end of the range (the headers still name the range).
  std::size_t overlong = 0;
  // Everything above applies to GETs only, unless this is set (a redirect or an error status
  // usually wants it); and only to GETs whose range starts at only_from, when that is given.
  bool misbehave_on_head = false;
  std::optional<std::uint64_t> only_from;
};

// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string range;  // the Range header's value, empty when there was none
};

// An HTTP/1.1 server on 127.0.0.1 and an ephemeral port, running on threads of its own from
// construction to destruction. Unknown paths get 404.
class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer &) = delete;
  TestServer &operator=(const TestServer &) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;

  void serve(const std::string &path, std::string body, Reply reply = {});
  std::vector<ReceivedRequest> requests() const;
  void clear_requests();
  // Waits until every connection the server accepted is closed and its thread has ended; false
  // on time-out. Server threads close their end a moment after the client, and a thread frees
  // its last memory only as it ends, so counts of descriptors or heap taken in the same process
  // must wait for this first.
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Route {
    std::string body;
    Reply reply;
  };

  struct Connection {
    std::thread thread;
    bool done = false;
  };

  void accept_loop();
  void handle_connection(int fd);
  // Joins the threads of connections that are done.
  void reap();
  // Returns false when the connection must close after this reply.
  bool answer(int fd, const ReceivedRequest &request, bool client_keeps_alive);
  bool send_all(int fd, const char *data, std::size_t size);
  bool send_body(int fd, const std::string &body, std::size_t begin, std::size_t end,
                 const Reply &reply, bool misbehave);
  bool pause(std::chrono::milliseconds how_long);  // false once the server stops

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> open_fds_;
  // One thread per connection, joined once done: by the acceptor, by wait_until_idle and by
  // the destructor.
  std::list<Connection> connections_;
  int active_connections_ = 0;
  std::condition_variable connections_cv_;
  std::thread acceptor_;
};

}  // namespace tessel::test
