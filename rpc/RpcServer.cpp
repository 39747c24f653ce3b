/*
 * Listens on IPv4 and IPv6, hands JSON-RPC requests to the handler and sends its replies back on
 * the same connection. Accepted sockets start in an HttpSession; on an upgrade it passes the
 * socket, and its place in the connection count, to a WsSession. Both put their requests through
 * when_heard(), run() and judged(), so wrong secrets slow a peer down on either transport. Pending
 * operations keep their session alive through shared pointers. Once start() has launched the
 * thread, the sessions and the gate are touched on that thread alone; broadcast(), post() and
 * stop() reach it by posting.
 */
#include "RpcServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <set>
#include <thread>

#include "SecretGate.h"

namespace tessel::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A client that sends nothing for this long is let go; a request's header has this long to
// arrive whole.
constexpr std::chrono::seconds kIdle{60};
constexpr std::uint32_t kMaxHeader = 16 * 1024;

// Compared whole and as spelled, so a host that merely begins with localhost does not match. The
// IPv6 form has its brackets, which origin_allowed() leaves on.
bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Whether a browser page of this origin may drive the server. Without --rpc-allow-origin-all
// and without a secret, any page the user visits could add downloads through a request the
// browser sends unasked (a plain POST, or a WebSocket, which no CORS rule guards); only the
// pages of this machine and browser extensions may then call.
bool origin_allowed(std::string_view origin, bool allow_all, bool secret_set) {
  if (origin.empty() || allow_all || secret_set)
    return true;
  const std::size_t scheme = origin.find("://");
  // Refuses the origin null too, which browsers send for sandboxed pages, for one.
  if (scheme == std::string_view::npos)
    return false;
  const std::string_view name = origin.substr(0, scheme);
  if (name.ends_with("-extension"))  // chrome-extension://, moz-extension://
    return true;
  if (name != "http" && name != "https")
    return false;
  // With the scheme http, the separator is found at 4 and the host starts at 7; localhost:8080
  // then loses its port. [::1]:8080 is cut after the bracket instead, since the address itself
  // holds colons. Without a closing bracket, npos + 1 wraps to 0 and the empty host is refused.
  std::string_view host = origin.substr(scheme + 3);
  if (host.starts_with("["))
    host = host.substr(0, host.find(']') + 1);
  else
    host = host.substr(0, host.find(':'));
  return loopback_host(host);
}

// Whom a wrong secret is held against: the address, or for IPv6 its /64, which one machine
// usually holds whole.
std::string peer_of(const tcp::socket &socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec)
    return {};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4())
    return address.to_string();
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  // Keeps the first 8 of the 16 bytes, so a client that changes the lower half of its address
  // still meets the same wait.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

struct RpcServer::Impl : std::enable_shared_from_this<RpcServer::Impl> {
  class HttpSession;
  class WsSession;

  ServerOptions options;
  Handler handler;
  asio::io_context io{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;
  int port = 0;
  std::size_t connections = 0;
  std::set<std::shared_ptr<WsSession>> sockets;  // open WebSockets, for the notifications
  // Raw pointers, so the set keeps no session alive: an HttpSession adds itself when built and
  // takes itself out when destroyed.
  std::set<HttpSession *> requests;              // open HTTP connections, for the stop
  bool stopping = false;

  Impl(ServerOptions o, Handler h) : options(o), handler(std::move(h)) {}

  SecretGate gate;

  void accept(tcp::acceptor &acceptor);
  // A standard exception from the handler becomes a 500 reply with a null id; if it escaped, it
  // would leave io.run() and end the program.
  Reply run(const Request &request) {
    try {
      return handler(request);
    } catch (const std::exception &e) {
      return {500, json::serialize(error_reply(nullptr, {kMethodError, e.what()})), nullptr};
    }
  }
  // Runs answer once peer may be heard: at once, or when a wait for its wrong secret is over
  // (the timer's, which the connection's close cancels).
  template <typename Answer>
  void when_heard(const std::string &peer, asio::steady_timer &timer, Answer answer) {
    const auto wait = gate.wait(peer, SecretGate::Clock::now());
    if (wait == SecretGate::Clock::duration::zero()) {
      answer();
      return;
    }
    // peer and timer are references into the session, which answer keeps alive through the self it
    // captured. After the wait the gate is asked again, because another connection of the same
    // peer may have sent a wrong secret meanwhile and moved the time on. When the timer is
    // cancelled or the server is stopping, answer is dropped without being run.
    timer.expires_after(wait);
    timer.async_wait([this, &peer, &timer, answer = std::move(answer)](beast::error_code ec) {
      if (!ec && !stopping)
        when_heard(peer, timer, std::move(answer));
    });
  }
  Reply judged(const std::string &peer, Reply reply) {
    if (reply.secret == SecretSeen::wrong)
      gate.wrong(peer, SecretGate::Clock::now());
    else if (reply.secret == SecretSeen::right)
      gate.right(peer);
    return reply;
  }
};

// One upgraded connection. It reads the next request only once the reply to the last has been
// passed to send(), so a single timer and buffer are enough. Replies and broadcasts share queue_,
// which is written one message after another, in order.
class RpcServer::Impl::WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Impl> server, tcp::socket socket, std::string peer)
      : server_(std::move(server)), ws_(std::move(socket)), peer_(std::move(peer)),
        timer_(ws_.get_executor()) {}
  ~WsSession() { --server_->connections; }

  void start(http::request<http::string_body> request) {
    ws_.read_message_max(server_->options.max_request);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Joins the set before the handshake ends, so broadcasts from here on are queued for it; open_
    // holds them back until the accept completes.
    server_->sockets.insert(shared_from_this());
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->close();
        return;
      }
      self->open_ = true;
      if (!self->queue_.empty())
        self->write();
      self->read();
    });
  }

  // after: what must wait until the text has gone (a shutdown's).
  void send(std::shared_ptr<const std::string> text, std::function<void()> after = nullptr) {
    if (closed_) {
      if (after)
        after();
      return;
    }
    // The message being written still counts, as it leaves the queue only when its write ends:
    // with a limit of 4096, the 4097th unsent message closes the connection.
    if (queue_.size() >= server_->options.max_queued_messages) {
      // It reads too slowly to keep up: its memory is bounded, its place freed.
      close();
      if (after)
        after();
      return;
    }
    // As the front entry stays queued while it is written, a size of 1 after this push means no
    // write is under way. Otherwise that write's handler, or the one in start(), picks the message
    // up.
    queue_.push_back({std::move(text), std::move(after)});
    // While the handshake's answer is being written, what comes waits for it: two writes at
    // once on the socket would interleave their bytes.
    if (queue_.size() == 1 && open_)
      write();
  }

  // Callers hold their own shared pointer, from a handler or a copy of the set, since the erase
  // below can drop the set's. The queue stays filled, because an unfinished write still uses the
  // front text and its handler reads the front entry.
  void close() {
    if (closed_)
      return;
    // Set before the callbacks run, so that a send() or close() made from one of them finds the
    // session closed and does not walk the queue again.
    closed_ = true;
    // What waited for replies that will not go waits no more.
    for (Outgoing &o : queue_)
      if (std::function<void()> after = std::exchange(o.after, nullptr))
        after();
    server_->sockets.erase(shared_from_this());
    timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      auto text = std::make_shared<std::string>(beast::buffers_to_string(self->buffer_.data()));
      // The text has been copied out, so the buffer can be emptied; async_read would otherwise
      // append the next message to this one.
      self->buffer_.consume(self->buffer_.size());
      self->server_->when_heard(self->peer_, self->timer_, [self, text] {
        Reply reply = self->server_->judged(self->peer_, self->server_->run(parse_request(*text)));
        self->send(std::make_shared<const std::string>(std::move(reply.body)),
                   std::move(reply.after));
        self->read();
      });
    });
  }

  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front().text),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (std::function<void()> after = std::move(self->queue_.front().after))
                        after();
                      if (ec) {
                        self->close();
                        return;
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty())
                        self->write();
                    });
  }

  std::shared_ptr<Impl> server_;
  websocket::stream<beast::tcp_stream> ws_;
  const std::string peer_;
  asio::steady_timer timer_;  // a wait for a wrong secret
  beast::flat_buffer buffer_;
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    std::function<void()> after;
  };
  std::deque<Outgoing> queue_;
  bool open_ = false;  // the handshake is done: the queue may be written
  bool closed_ = false;
};

// One HTTP connection, serving its requests in turn: read(), on_header(), read_body(), on_read(),
// then finish(), which reads again if the connection is kept. When no operation is pending, the
// last shared pointer goes, and destruction closes the socket and frees the place.
class RpcServer::Impl::HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Impl> server, tcp::socket socket)
      : server_(std::move(server)), peer_(peer_of(socket)), stream_(std::move(socket)),
        timer_(stream_.get_executor()) {
    server_->requests.insert(this);
  }
  ~HttpSession() {
    server_->requests.erase(this);
    if (!upgraded_)
      --server_->connections;
  }

  void close() {
    timer_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  void read() {
    // A parser serves one message, so each request gets a fresh one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(server_->options.max_request);
    parser_->header_limit(kMaxHeader);
    // Set once per request and not renewed, so the same 60 seconds also cover the body and the
    // write of the reply.
    stream_.expires_after(kIdle);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

 private:
  // A client that sends a large body (libcurl past 1 MiB) asks first whether it may, and waits
  // a second for the answer before it sends anyway.
  void on_header(beast::error_code ec) {
    if (ec) {
      on_read(ec);
      return;
    }
    const auto expect = parser_->get()[http::field::expect];
    if (!beast::iequals(expect, "100-continue")) {
      read_body();
      return;
    }
    auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *go_on,
                      [self = shared_from_this(), go_on](beast::error_code e, std::size_t) {
                        if (e)
                          return;
                        self->read_body();
                      });
  }

  void read_body() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      respond_plain(http::status::payload_too_large, "The request is too large.\n", false);
      return;
    }
    if (ec)
      return;  // closed, timed out, or no HTTP: the connection just ends
    http::request<http::string_body> request = parser_->release();
    const std::string_view target(request.target().data(), request.target().size());
    // /jsonrpc?id=1 splits at 8 into /jsonrpc and id=1. Without a question mark the path is the
    // whole target and the query is empty.
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view query =
        path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    const auto origin = request[http::field::origin];
    const std::string_view origin_text(origin.data(), origin.size());
    // Checked ahead of the path and the upgrade, so a refused page reaches neither the handler nor
    // a WebSocket, which no later step would check for its origin.
    if (!origin_allowed(origin_text, server_->options.allow_origin_all,
                        server_->options.secret_set)) {
      respond_plain(http::status::forbidden,
                    "This origin may not call: start the server with a secret or "
                    "--rpc-allow-origin-all.\n",
                    false);
      return;
    }
    if (path != "/jsonrpc") {
      respond_plain(http::status::not_found, "Not found: the interface is at /jsonrpc.\n",
                    request.keep_alive());
      return;
    }
    if (websocket::is_upgrade(request)) {
      // From here the WsSession has the socket and the place in connections; the flag keeps this
      // session's destructor from giving that place back a second time.
      upgraded_ = true;
      std::make_shared<WsSession>(server_, stream_.release_socket(), peer_)
          ->start(std::move(request));
      return;
    }
    if (request.method() == http::verb::options) {
      respond_plain(http::status::ok, "", request.keep_alive());
      return;
    }
    if (request.method() != http::verb::post && request.method() != http::verb::get) {
      respond_plain(http::status::method_not_allowed, "POST, GET or a WebSocket.\n", false);
      return;
    }
    std::string query_text(query);  // before the request moves: a view into it
    auto asked = std::make_shared<http::request<http::string_body>>(std::move(request));
    server_->when_heard(peer_, timer_, [self = shared_from_this(), asked, query_text = std::move(query_text)] {
      const Request parsed = asked->method() == http::verb::post ? parse_request(asked->body())
                                                                 : parse_get_query(query_text);
      Reply reply = self->server_->judged(self->peer_, self->server_->run(parsed));
      auto response = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(reply.status), asked->version());
      response->set(http::field::content_type, "application/json-rpc");
      response->body() = std::move(reply.body);
      self->finish(response, asked->keep_alive(), std::move(reply.after));
    });
  }

  void respond_plain(http::status status, std::string text, bool keep_alive) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = std::move(text);
    finish(response, keep_alive, nullptr);
  }

  void finish(std::shared_ptr<http::response<http::string_body>> response, bool keep_alive,
              std::function<void()> after) {
    response->set(http::field::cache_control, "no-cache");
    if (server_->options.allow_origin_all) {
      response->set(http::field::access_control_allow_origin, "*");
      response->set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
      response->set(http::field::access_control_allow_headers, "Content-Type");
      response->set(http::field::access_control_max_age, "1728000");
    }
    response->keep_alive(keep_alive);
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, keep_alive, after = std::move(after)](
                          beast::error_code ec, std::size_t) {
                        // Run whether or not the write worked, so that what waits for the reply,
                        // such as a shutdown, still happens when the client has gone.
                        if (after)
                          after();
                        if (!ec && keep_alive)
                          self->read();
                        else {
                          beast::error_code ignored;
                          // Ends only the sending side, after the reply; the socket itself closes
                          // when the session is destroyed.
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        }
                      });
  }

  std::shared_ptr<Impl> server_;
  // Declared before stream_, whose initialiser moves the socket away: members are built in this
  // order, and the address must be read first.
  const std::string peer_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;  // a wait for a wrong secret
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool upgraded_ = false;
};

// Takes one connection and starts the next accept from its handler, after a failed one too. Only
// stopping ends the chain; without that check a closed acceptor would fail and be started again
// without end.
void RpcServer::Impl::accept(tcp::acceptor &acceptor) {
  acceptor.async_accept(
      [self = shared_from_this(), &acceptor](beast::error_code ec, tcp::socket socket) {
        if (self->stopping)
          return;
        if (!ec) {
          if (self->connections >= self->options.max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
          } else {
            ++self->connections;
            std::make_shared<HttpSession>(self, std::move(socket))->read();
          }
        }
        self->accept(acceptor);
      });
}

RpcServer::RpcServer(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(options, std::move(handler))) {}

RpcServer::~RpcServer() {
  stop();
  if (impl_->thread.joinable())
    impl_->thread.join();
}

bool RpcServer::start(std::string &error) {
  Impl &s = *impl_;
  // IPv4 first: its port, when any was asked for, is the one IPv6 takes too.
  const std::vector<asio::ip::address> addresses =
      s.options.listen_all
          ? std::vector<asio::ip::address>{asio::ip::address_v4::any(), asio::ip::address_v6::any()}
          : std::vector<asio::ip::address>{asio::ip::address_v4::loopback(),
                                           asio::ip::address_v6::loopback()};
  for (const asio::ip::address &address : addresses) {
    auto acceptor = std::make_unique<tcp::acceptor>(s.io);
    beast::error_code ec;
    // With port 0 asked for, IPv4 gets a free port, say 41000; s.port then holds it and IPv6 asks
    // for 41000 as well.
    const tcp::endpoint at(address,
                           static_cast<unsigned short>(s.port != 0 ? s.port : s.options.port));
    acceptor->open(at.protocol(), ec);
    // An IPv6 socket that also took IPv4 traffic could clash with the IPv4 one on the same port.
    if (!ec && address.is_v6())
      acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec)
      acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
      acceptor->bind(at, ec);
    if (!ec)
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // A machine without IPv6 still serves on IPv4.
      if (address.is_v6() && !s.acceptors.empty())
        continue;
      error = "cannot listen on port " + std::to_string(at.port()) + ": " + ec.message();
      s.acceptors.clear();
      return false;
    }
    s.port = acceptor->local_endpoint().port();
    s.acceptors.push_back(std::move(acceptor));
  }
  // The accepts must be pending before the thread starts: without work, io.run() would return at
  // once.
  for (auto &acceptor : s.acceptors)
    s.accept(*acceptor);
  s.thread = std::thread([keep = impl_] { keep->io.run(); });
  return true;
}

int RpcServer::port() const {
  return impl_->port;
}

void RpcServer::broadcast(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  asio::post(impl_->io, [s = impl_, shared] {
    // A copy: a client that cannot keep up leaves the set while it is walked.
    const auto sockets = s->sockets;
    for (const auto &socket : sockets)
      socket->send(shared);
  });
}

void RpcServer::post(std::function<void()> task) {
  asio::post(impl_->io, std::move(task));
}

bool RpcServer::on_server_thread() const {
  return impl_->thread.get_id() == std::this_thread::get_id();
}

void RpcServer::stop() {
  Impl &s = *impl_;
  if (!s.thread.joinable())
    return;
  // With every socket closed, their operations end and the thread runs out of work.
  asio::post(s.io, [keep = impl_] {
    keep->stopping = true;
    for (auto &acceptor : keep->acceptors) {
      beast::error_code ignored;
      acceptor->close(ignored);
    }
    // Copied because close() erases its session from the set.
    const auto sockets = keep->sockets;
    for (const auto &socket : sockets)
      socket->close();
    // This set can be walked as it is: close() only cancels, and the sessions are destroyed later,
    // once their handlers have run.
    for (Impl::HttpSession *request : keep->requests)
      request->close();
  });
  if (on_server_thread())
    return;  // the destructor waits for the thread
  s.thread.join();
}

}  // namespace tessel::rpc
