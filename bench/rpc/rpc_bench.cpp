// The remote-control interface under load, against any server that speaks aria2's JSON-RPC
// (tessel-get --enable-rpc, aria2c --enable-rpc): with 1,000 downloads queued and 3 running,
// the latency of tellStatus and tellWaiting, 10,000 addUri in one system.multicall, 100
// WebSocket clients each receiving every notification, and the memory a queued download
// costs. bench/rpc/run starts the servers; this prints one line of figures per server.
//
//   rpc_bench PORT SECRET PID SLOW_URL
//   rpc_bench fetch PORT SECRET URL   one download added over WebSocket, its seconds until the
//                                     server tells it complete
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace json = boost::json;
namespace beast = boost::beast;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Both globals are set by main before the first Client, Listeners or fetch, which read them while
// connecting and building requests. g_token holds "token:" followed by the secret.
int g_port = 0;
std::string g_token;

// libcurl may call this several times for one answer, so the bytes are appended. Returning a count
// other than the one handed over would make libcurl abort the transfer.
std::size_t append(char *data, std::size_t size, std::size_t count, void *to) {
  static_cast<std::string *>(to)->append(data, size * count);
  return size * count;
}

// One keep-alive connection, as a web UI keeps it.
class Client {
 public:
  Client() : h_(curl_easy_init()) {
    url_ = "http://127.0.0.1:" + std::to_string(g_port) + "/jsonrpc";
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, append);
    // The limit covers a whole request, including the multicall with 10,000 calls.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 120L);
  }
  ~Client() { curl_easy_cleanup(h_); }

  // Takes params by value because the token is put in front of the caller's arguments. Throws when
  // the transfer fails or the answer has an "error" member at its top level.
  json::value call(const std::string &method, json::array params) {
    // A multicall's calls carry the secret each; aria2 refuses it on the multicall itself.
    if (method != "system.multicall")
      params.insert(params.begin(), json::string(g_token));
    const std::string body = json::serialize(
        json::object{{"jsonrpc", "2.0"}, {"id", "b"}, {"method", method}, {"params", params}});
    std::string answer;
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &answer);
    // libcurl keeps only the pointer and does not copy the body, so body has to live until
    // curl_easy_perform returns. The next call sets both this and the answer's address anew before
    // the handle is used again.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(h_) != CURLE_OK)
      throw std::runtime_error("no answer to " + method);
    json::value v = json::parse(answer);
    if (v.as_object().contains("error"))
      throw std::runtime_error(method + ": " + answer.substr(0, 200));
    return v.as_object()["result"];
  }

 private:
  CURL *h_;
  std::string url_;
};

// Gives 0 when the status file cannot be read or has no VmRSS line. The text after the six
// characters of the label starts with blanks, which stol skips, and it stops at the unit.
long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

json::array adds(const std::string &url, int count, int first) {
  json::array calls;
  for (int i = 0; i < count; ++i) {
    json::string name = "q";
    name.append(std::to_string(first + i));
    name.append(".bin");
    calls.push_back(json::object{
        {"methodName", "aria2.addUri"},
        {"params", json::array{json::string(g_token), json::array{json::string(url)},
                               json::object{{"out", std::move(name)}}}}});
  }
  return calls;
}

// 100 WebSocket clients counting what they are told.
class Listeners {
 public:
  explicit Listeners(int count) {
    for (int i = 0; i < count; ++i) {
      auto ws = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(io_);
      ws->next_layer().connect(
          {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(g_port)});
      ws->handshake("127.0.0.1", "/jsonrpc");
      sockets_.push_back(std::move(ws));
      counts_.push_back(0);
      buffers_.emplace_back();
    }
    // Reads start only once the vectors are full: a pending read holds a reference into buffers_,
    // which a later emplace_back could move. They also have to be pending before the thread
    // starts, since run() returns at once when it has no work.
    for (std::size_t i = 0; i < sockets_.size(); ++i)
      read(i);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listeners() {
    // The sockets are closed on the thread that runs their handlers, so no handler uses one
    // meanwhile. Each pending read then ends with an error and starts no other, run() runs out of
    // work, and the join returns.
    asio::post(io_, [this] {
      for (auto &ws : sockets_) {
        beast::error_code ec;
        ws->next_layer().close(ec);
      }
    });
    thread_.join();
  }
  // How many clients were told `expected` notifications within the time.
  int told(int expected, std::chrono::seconds within) {
    const auto until = Clock::now() + within;
    for (;;) {
      int all = 0;
      {
        // The lock is held just for the count, not during the sleep below, so the reading thread
        // can go on counting.
        std::lock_guard lock(mutex_);
        for (int c : counts_)
          all += c >= expected ? 1 : 0;
      }
      // Returns early once every client has reached the number; after the deadline it returns how
      // many have.
      if (all == static_cast<int>(counts_.size()) || Clock::now() > until)
        return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void read(std::size_t i) {
    sockets_[i]->async_read(buffers_[i], [this, i](beast::error_code ec, std::size_t) {
      if (ec)
        return;
      const std::string text = beast::buffers_to_string(buffers_[i].data());
      buffers_[i].consume(buffers_[i].size());
      // Matches the common beginning of the download notifications, whatever their kind, and
      // relies on the server writing no space after the colon.
      if (text.find("\"method\":\"aria2.onDownload") != std::string::npos) {
        std::lock_guard lock(mutex_);
        ++counts_[i];
      }
      // The next read starts from the handler of the last, so a socket has one read outstanding at
      // a time.
      read(i);
    });
  }
  // Declared before the sockets so that it is destroyed after them, as they refer to it.
  asio::io_context io_;
  std::vector<std::unique_ptr<beast::websocket::stream<asio::ip::tcp::socket>>> sockets_;
  std::vector<beast::flat_buffer> buffers_;
  std::mutex mutex_;
  std::vector<int> counts_;
  std::thread thread_;
};

}  // namespace

// Adds url over a WebSocket and waits for the notification of its end, as a web UI does.
int fetch(const std::string &url) {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(g_port)});
  ws.handshake("127.0.0.1", "/jsonrpc");
  // Taken after the handshake, so the seconds leave out connecting.
  const auto start = Clock::now();
  ws.write(asio::buffer(json::serialize(json::object{
      {"jsonrpc", "2.0"},
      {"id", "add"},
      {"method", "aria2.addUri"},
      {"params", json::array{json::string(g_token), json::array{json::string(url)},
                             json::object{{"split", "5"}}}}})));
  // Stays empty until the answer to "add" arrives. Notifications come over the same socket and
  // cannot be matched before then, so they are passed over.
  std::string gid;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    const json::value v = json::parse(beast::buffers_to_string(buffer.data()));
    const json::object &o = v.as_object();
    if (o.contains("result") && o.at("id") == "add")
      gid = std::string(o.at("result").as_string());
    // The order matters: an answer has no "params", and at() would throw on it.
    if (!o.contains("method") || gid.empty() ||
        o.at("params").at(0).at("gid").as_string() != gid)
      continue;
    if (o.at("method") == "aria2.onDownloadError") {
      std::fprintf(stderr, "the download failed\n");
      return 1;
    }
    if (o.at("method") == "aria2.onDownloadComplete")
      break;
  }
  std::printf("%.3f\n", ms_since(start) / 1000);
  return 0;
}

int main(int argc, char **argv) {
  // Checked first because both forms have five arguments.
  if (argc == 5 && std::string(argv[1]) == "fetch") {
    g_port = std::atoi(argv[2]);
    g_token = std::string("token:") + argv[3];
    return fetch(argv[4]);
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: rpc_bench PORT SECRET PID SLOW_URL | fetch PORT SECRET URL\n");
    return 2;
  }
  g_port = std::atoi(argv[1]);
  g_token = std::string("token:") + argv[2];
  const int pid = std::atoi(argv[3]);
  const std::string slow = argv[4];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Client client;

  // 1,000 downloads of a slow file: 3 run (-j 3), the others wait.
  client.call("system.multicall", json::array{adds(slow, 1000, 0)});
  // Gives the server time to start its first downloads before the active and waiting ones are
  // asked for.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const json::value active = client.call("aria2.tellActive", json::array{json::array{"gid"}});
  std::vector<std::string> gids;
  const json::value waiting =
      client.call("aria2.tellWaiting", json::array{0, 1000, json::array{"gid"}});
  for (const json::value &w : waiting.as_array())
    gids.push_back(std::string(w.at("gid").as_string()));

  std::vector<double> status_ms;
  // The step of 7919, a prime, scatters the lookups over the queue. With 997 waiting gids the
  // indices run 0, 940, 883, and each gid comes up once before any repeats.
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    client.call("aria2.tellStatus",
                json::array{json::string(gids[static_cast<std::size_t>(i) * 7919 % gids.size()])});
    status_ms.push_back(ms_since(start));
  }
  std::sort(status_ms.begin(), status_ms.end());
  std::vector<double> waiting_ms;
  // An odd number of runs leaves a true middle: index 21 / 2 = 10 of the sorted times.
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    client.call("aria2.tellWaiting", json::array{0, 1000});
    waiting_ms.push_back(ms_since(start));
  }
  std::sort(waiting_ms.begin(), waiting_ms.end());

  const long before = rss_kib(pid);
  const auto add_start = Clock::now();
  client.call("system.multicall", json::array{adds(slow, 10000, 1000)});
  const double add_ms = ms_since(add_start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The growth since before is divided by the 10,000 added: 20,000 KiB more would print as 2.00
  // KiB each.
  const long after = rss_kib(pid);

  int told = 0;
  const int removed = 50;
  {
    // The block ends the listeners, and joins their thread, before the figures are printed.
    Listeners listeners(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // These gids were waiting when the list was taken, ahead of the 10,000 added later.
    for (int i = 0; i < removed; ++i)
      client.call("aria2.remove", json::array{json::string(gids[static_cast<std::size_t>(i)])});
    told = listeners.told(removed, std::chrono::seconds(20));
  }
  // The times are sorted by now, so percentiles are plain indices: of 2,000 status times, p50 is
  // index 1000 and p99 index 1980.
  std::printf(
      "active %zu, waiting %zu | tellStatus p50 %.2f ms p99 %.2f ms | tellWaiting 0 1000 "
      "median %.1f ms | 10000 addUri in one multicall %.0f ms | %d of 100 WebSocket "
      "clients told all %d removals | %.2f KiB per queued download (RSS %ld -> %ld KiB)\n",
      active.as_array().size(), gids.size(), status_ms[status_ms.size() / 2],
      status_ms[status_ms.size() * 99 / 100], waiting_ms[waiting_ms.size() / 2], add_ms, told,
      removed, static_cast<double>(after - before) / 10000, before, after);
  return 0;
}
