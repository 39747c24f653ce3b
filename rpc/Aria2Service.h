// aria2's JSON-RPC methods over a front end's queue: every call of a request becomes queue
// operations of the RemoteQueue, and every change of a row's state becomes the notification
// aria2 sends for it. Keeps only what the protocol needs besides the queue: the run's GIDs, the
// states last told to clients and the results of removed downloads (aria2 keeps those until
// purged). Not thread-safe: called on the thread that owns the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "JsonRpc.h"
#include "RemoteQueue.h"

namespace tessel::rpc {

// What the secret of a request's calls was: none checked, all right, or some wrong.
enum class SecretSeen { none, right, wrong };

struct Reply {
  int status = 200;  // the HTTP status aria2 gives such a reply
  std::string body;
  // What must wait until the reply has gone (a shutdown); empty when nothing.
  std::function<void()> after;
  SecretSeen secret = SecretSeen::none;
};

class Aria2Service {
 public:
  // secret: what every call must carry as "token:SECRET"; empty: nothing. notify: sends a
  // notification's text to every WebSocket client.
  Aria2Service(RemoteQueue &queue, std::string secret, std::string version,
               std::function<void(const std::string &)> notify);

  Reply handle(const Request &request);
  Reply handle_text(std::string_view body) { return handle(parse_request(body)); }

  // After a row's state may have changed (added, started, ended, paused): tells the clients
  // what aria2 would. Before a row leaves the queue by the front end's hand: row_removed.
  void row_changed(std::uint64_t id);
  void row_removed(std::uint64_t id);
  // After rows came or went by other hands than the clients' (the window's user): every row's
  // state is told, and a row that went while it had not ended is told as stopped.
  void rows_changed();

  // The GID of a row: 16 hex digits, the row's own when the queue names its rows (kept across
  // restarts), else unique in this run and unlike those of other runs.
  std::string gid(std::uint64_t id) const;

 private:
  struct Args;
  using Method = json::value (Aria2Service::*)(Args &);
  // A download a client removed, as tellStopped and tellStatus show it until it is purged.
  struct Removed {
    std::uint64_t id;
    std::string url, destination;
    std::int64_t size, received;
    std::uint64_t gid;  // the row's own, or 0
  };

  static const std::vector<std::pair<std::string_view, Method>> &methods();
  json::value call(std::string_view method, const json::array &params, bool nested);
  std::uint64_t id_of(const json::value &gid) const;
  const QueueItem &row(std::uint64_t id) const;
  const Removed *removed(std::uint64_t id) const;
  json::object status(std::uint64_t id, const json::array *keys) const;
  json::array files(std::uint64_t id) const;
  json::array listed(const std::vector<std::uint64_t> &ids, const json::array *keys) const;
  // The rows in a state, in the queue's order.
  std::vector<std::uint64_t> rows_where(bool (*state)(QueueState)) const;
  std::vector<std::uint64_t> waiting() const;
  std::vector<std::uint64_t> stopped() const;
  std::size_t place(std::uint64_t id, std::int64_t position);
  void forget(std::uint64_t id);
  json::value added(Args &args, NewDownload download, std::size_t position_at);

  json::value add_uri(Args &);
  json::value add_torrent(Args &);
  json::value add_metalink(Args &);
  json::value remove(Args &);
  json::value pause(Args &);
  json::value pause_all(Args &);
  json::value unpause(Args &);
  json::value unpause_all(Args &);
  json::value tell_status(Args &);
  json::value get_uris(Args &);
  json::value get_files(Args &);
  json::value get_servers(Args &);
  json::value get_peers(Args &);
  json::value tell_active(Args &);
  json::value tell_waiting(Args &);
  json::value tell_stopped(Args &);
  json::value change_position(Args &);
  json::value get_option(Args &);
  json::value change_option(Args &);
  json::value get_global_option(Args &);
  json::value change_global_option(Args &);
  json::value get_global_stat(Args &);
  json::value purge_download_result(Args &);
  json::value remove_download_result(Args &);
  json::value get_version(Args &);
  json::value get_session_info(Args &);
  json::value shutdown(Args &);
  json::value force_shutdown(Args &);
  json::value save_session(Args &);
  json::value multicall(Args &);
  json::value list_methods(Args &);
  json::value list_notifications(Args &);

  RemoteQueue &queue_;
  const std::string secret_;
  const std::string version_;
  std::function<void(const std::string &)> notify_;
  std::uint64_t salt_;
  std::string session_id_;
  std::unordered_map<std::uint64_t, QueueState> told_;
  std::deque<Removed> removed_;
  // Left by a call for after its reply: a shutdown must not end the front end before it answers.
  std::function<void()> after_reply_;
  // What the calls of the request being handled carried.
  SecretSeen secret_seen_ = SecretSeen::none;
};

}  // namespace tessel::rpc
