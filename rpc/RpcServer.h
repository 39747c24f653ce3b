// The transports of the JSON-RPC interface on Boost.Beast: POST and GET at /jsonrpc, and
// WebSocket at /jsonrpc for calls and notifications. One thread of its own runs every
// connection and the handler; the front end's queue may live there too (post()).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Aria2Service.h"
#include "JsonRpc.h"

namespace tessel::rpc {

struct ServerOptions {
  int port = 6800;          // 0: any free port (port() tells which)
  bool listen_all = false;  // false: loopback only (127.0.0.1 and ::1)
  // Web pages of any origin may call (CORS headers on every reply, preflights answered).
  bool allow_origin_all = false;
  // A secret guards every call: a web page that cannot know it may reach the server.
  bool secret_set = false;
  // aria2's --rpc-max-request-size: the largest body and WebSocket message taken.
  std::size_t max_request = 2 * 1024 * 1024;
  std::size_t max_connections = 512;  // HTTP and WebSocket together; more are refused
  // A WebSocket client that lets this many notifications pile up unread is dropped.
  std::size_t max_queued_messages = 4096;
};

class RpcServer {
 public:
  // handler runs on the server's thread for every request of every transport.
  using Handler = std::function<Reply(const Request &)>;
  RpcServer(ServerOptions options, Handler handler);
  ~RpcServer();  // stops, as stop() does
  RpcServer(const RpcServer &) = delete;
  RpcServer &operator=(const RpcServer &) = delete;

  // Binds and starts the thread; false with error when the port cannot be had.
  bool start(std::string &error);
  int port() const;
  // Thread-safe: the text goes to every WebSocket client.
  void broadcast(std::string text);
  // Thread-safe: task runs on the server's thread.
  void post(std::function<void()> task);
  // Closes every connection and ends the thread; waits for it unless called on it.
  void stop();
  bool on_server_thread() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessel::rpc
