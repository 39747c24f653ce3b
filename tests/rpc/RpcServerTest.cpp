// The server's transports from a plain Beast client: notifications that meet a WebSocket's
// handshake.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string>
#include <stop_token>
#include <thread>

#include "RpcServer.h"

namespace tessel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A notification posted while the handshake's answer is still being written waits for it, so
// every client first reads whole notifications: the two writes once ran at once on one socket
// (an abort in a debug build, interleaved bytes in a release one).
TEST(RpcServer, NotificationsDuringAWebSocketHandshakeComeAfterIt) {
  rpc::ServerOptions options;
  options.port = 0;
  rpc::RpcServer server(options, [](const rpc::Request &) { return rpc::Reply{}; });
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;

  const std::string note = R"({"jsonrpc":"2.0","method":"aria2.onDownloadStart"})";
  // Until the clients are done (the thread's end asks it to stop), for a minute at most: each
  // of them waits for the next one.
  std::jthread flood([&](std::stop_token stop) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int i = 0; !stop.stop_requested() && std::chrono::steady_clock::now() < end; ++i) {
      server.broadcast(note);
      if (i % 64 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  asio::io_context io;
  for (int client = 0; client < 40; ++client) {
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                static_cast<unsigned short>(server.port())));
    beast::error_code ec;
    ws.handshake("127.0.0.1", "/jsonrpc", ec);
    ASSERT_FALSE(ec) << "client " << client << ": " << ec.message();
    for (int message = 0; message < 3; ++message) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      ASSERT_FALSE(ec) << "client " << client << ": " << ec.message();
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), note);
    }
    beast::get_lowest_layer(ws).close();
  }
}

}  // namespace
}  // namespace tessel::test
