/*
 * Answers aria2's JSON-RPC calls on top of a RemoteQueue. handle() takes a parsed request and
 * sends each element through call(), which checks the secret, looks the method up in a table and
 * runs its handler on the parameters after the secret. Handlers turn a GID into a row id, read or
 * change the queue and build the JSON result, while failures travel as thrown RpcErrors that
 * become error replies. Rows removed before they finished live on in removed_, and told_ holds the
 * state last announced for a row, so that notifications go out on changes alone. A row must be
 * reported as removed while the queue still has it.
 */
#include "Aria2Service.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <utility>

#include "Aria2Options.h"
#include "Text.h"
#include "Urls.h"

namespace tessel::rpc {

namespace {

// aria2's default piece length: the size the bitfield counts in.
constexpr std::int64_t kPieceLength = 1 << 20;
// aria2 keeps this many results of stopped downloads by default (--max-download-result).
constexpr std::size_t kMostRemoved = 1000;

std::uint64_t random64() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value)
    value = 0x9e3779b97f4a7c15ull;  // no randomness: the GIDs are still unique within the run
  return value;
}

// The secret's comparison takes a time that depends on the length of the guess alone, never
// on how much of it was right.
bool same_secret(std::string_view given, std::string_view secret) {
  // The loop runs over the whole guess, and the index into the secret wraps around so that a
  // longer guess reads nothing past its end. Because of that wrapping the lengths must count from
  // the start: "abab" matches "ab" at every step and fails on its length alone.
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ (secret.empty() ? 0 : secret[i % secret.size()]));
  return diff == 0;
}

// The switch has no default, so a compiler can warn when a new state is missing; the last return
// serves values outside the enum.
const char *status_word(QueueState state) {
  switch (state) {
    case QueueState::Queued:
      return "waiting";
    case QueueState::Downloading:
      return "active";
    case QueueState::Paused:
      return "paused";
    case QueueState::Failed:
      return "error";
    case QueueState::Complete:
      return "complete";
  }
  return "waiting";
}

// Paused rows count as waiting too. The waiting list, positions in it and the global counts all
// rest on this test, so they have to change together.
bool waits(QueueState s) {
  return s == QueueState::Queued || s == QueueState::Paused;
}
bool stopped_state(QueueState s) {
  return s == QueueState::Failed || s == QueueState::Complete;
}
// These small tests are plain functions because rows_where() takes a function pointer.
bool pausable(QueueState s) {
  return s == QueueState::Queued || s == QueueState::Downloading;
}
bool paused(QueueState s) {
  return s == QueueState::Paused;
}
bool running(QueueState s) {
  return s == QueueState::Downloading;
}

// One bit for each piece, the first piece in the highest bit, written as hex. A complete file of
// 2.5 MiB has 3 pieces, so the bits are 1110, which gives "e", padded to "e0".
std::string bitfield(std::int64_t size, bool complete, const LiveFigures &live) {
  const std::int64_t pieces = (size + kPieceLength - 1) / kPieceLength;
  std::vector<bool> have(static_cast<std::size_t>(pieces), complete);
  if (!complete) {
    // A segment's arrived bytes run from its start: the pieces they cover whole are there.
    std::int64_t offset = 0;
    for (const auto &[total, received] : live.segments) {
      // Rounded up: a segment that starts inside a piece cannot vouch for the bytes before it. An
      // offset of 1.5 MiB gives piece 2 as the first.
      const std::int64_t first = (offset + kPieceLength - 1) / kPieceLength;
      // Rounded down, since a piece half arrived does not count. The file's last piece may be
      // shorter than the rest, so reaching the end of the file counts it as whole: 2.5 MiB of 2.5
      // MiB gives 3, not 2.
      const std::int64_t end =
          offset + received == size ? pieces : (offset + received) / kPieceLength;
      // The second bound keeps the index inside the vector should the live figures run past size.
      for (std::int64_t p = first; p < end && p < pieces; ++p)
        have[static_cast<std::size_t>(p)] = true;
      // The next segment starts after this one's full length, however little of it has arrived.
      offset += total;
    }
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::int64_t p = 0; p < pieces; p += 4) {
    int nibble = 0;
    for (int b = 0; b < 4; ++b)
      if (p + b < pieces && have[static_cast<std::size_t>(p + b)])
        nibble |= 8 >> b;
    out += digits[nibble];
  }
  // Two hex digits make a byte, and the field is given in whole bytes.
  if (out.size() % 2 == 1)
    out += '0';
  return out;
}

}  // namespace

// The parameters of one call after its secret.
struct Aria2Service::Args {
  // A reference: the array must outlive the call. Indexes given to the methods below count from
  // first, so with ["token:x", "gid"] and first at 1, index 0 is "gid". The positions in error
  // messages count the same way.
  const json::array &params;
  std::size_t first = 0;

  std::size_t size() const { return params.size() - first; }
  const json::value *at(std::size_t i) const {
    return first + i < params.size() ? &params[first + i] : nullptr;
  }
  // Declared noreturn, which lets number() end in a call to it without returning a value.
  [[noreturn]] static void wrong(std::size_t i) {
    throw fault("The parameter at " + std::to_string(i) + " has wrong type.");
  }
  const json::value &need(std::size_t i) const {
    const json::value *v = at(i);
    if (v == nullptr)
      throw fault("Missing parameter at " + std::to_string(i) + ".");
    return *v;
  }
  std::string text(std::size_t i) const {
    const json::value &v = need(i);
    if (!v.is_string())
      wrong(i);
    return std::string(v.get_string());
  }
  // A whole number may be held as signed or unsigned, and both are taken as long as the value fits
  // in int64. Fractions and numbers sent as strings are refused.
  std::int64_t number(std::size_t i) const {
    const json::value &v = need(i);
    if (v.is_int64())
      return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(v.get_uint64());
    wrong(i);
  }
  // An optional struct (null and absent alike).
  const json::object *object(std::size_t i) const {
    const json::value *v = at(i);
    if (v == nullptr || v->is_null())
      return nullptr;
    if (!v->is_object())
      wrong(i);
    return &v->get_object();
  }
  // Null for an absent list, which status() reads as all fields. The elements are checked here
  // because status() takes each one as a string without looking.
  const json::array *keys(std::size_t i) const {
    const json::value *v = at(i);
    if (v == nullptr || v->is_null())
      return nullptr;
    if (!v->is_array())
      wrong(i);
    for (const json::value &k : v->get_array())
      if (!k.is_string())
        wrong(i);
    return &v->get_array();
  }
  // No value means that the client asked for no position. One too large is let through, as place()
  // clamps it.
  std::optional<std::int64_t> position(std::size_t i) const {
    const json::value *v = at(i);
    if (v == nullptr || v->is_null())
      return std::nullopt;
    const std::int64_t p = number(i);
    if (p < 0)
      throw fault("Position must be at least 0.");
    return p;
  }
};

Aria2Service::Aria2Service(RemoteQueue &queue, std::string secret, std::string version,
                           std::function<void(const std::string &)> notify)
    : queue_(queue),
      secret_(std::move(secret)),
      version_(std::move(version)),
      notify_(std::move(notify)),
      salt_(random64()) {
  // The third part is cut to 8 digits, so that 16 + 16 + 8 make the 40 of an aria2 session id.
  session_id_ = tessel::text::hex16(random64()) + tessel::text::hex16(random64()) +
                tessel::text::hex16(random64()).substr(0, 8);
}

// A row's own GID comes first. Without one, the id is mixed with this run's salt: id 5 and salt
// 0xf0 give 0xf5, and id_of() gets 5 back with the same XOR. An id found in neither list gets the
// mixed form as well, so that error messages can still name it.
std::string Aria2Service::gid(std::uint64_t id) const {
  const QueueItem *item = queue_.queue().find(id);
  const Removed *gone = item == nullptr ? removed(id) : nullptr;
  const std::uint64_t own = item != nullptr ? item->gid : gone != nullptr ? gone->gid : 0;
  return tessel::text::hex16(own != 0 ? own : id ^ salt_);
}

// The lookup goes from GIDs that rows own, in the queue and then among the removed, to those made
// from the salt. The id returned may belong to either list, so a handler that needs a queue row
// has to check for one.
std::uint64_t Aria2Service::id_of(const json::value &given) const {
  if (!given.is_string())
    throw fault("The parameter at 0 has wrong type.");
  const json::string &text = given.get_string();
  std::uint64_t value = 0;
  if (!tessel::text::hex16_value(std::string_view(text.data(), text.size()), value))
    throw fault("Invalid GID " + std::string(text));
  if (const QueueItem *item = queue_.queue().find_gid(value))
    return item->id;
  for (const Removed &r : removed_)
    if (r.gid == value)
      return r.id;
  // Applying the salt a second time undoes what gid() did.
  const std::uint64_t id = value ^ salt_;
  const QueueItem *item = queue_.queue().find(id);
  const Removed *gone = item == nullptr ? removed(id) : nullptr;
  // A row with a GID of its own answers to that one alone.
  const bool unnamed = item != nullptr ? item->gid == 0 : gone != nullptr && gone->gid == 0;
  if (!unnamed)
    throw fault("GID " + std::string(text) + " is not found");
  return id;
}

// For callers that cannot go on without a queue row. The users here read what they need from the
// reference before they change the queue.
const QueueItem &Aria2Service::row(std::uint64_t id) const {
  const QueueItem *item = queue_.queue().find(id);
  if (item == nullptr)
    throw fault("GID " + gid(id) + " is not found");
  return *item;
}

const Aria2Service::Removed *Aria2Service::removed(std::uint64_t id) const {
  for (const Removed &r : removed_)
    if (r.id == id)
      return &r;
  return nullptr;
}

// A download is a single file here, hence the fixed index. A removed row has kept one URL; a queue
// row lists all its URIs.
json::array Aria2Service::files(std::uint64_t id) const {
  json::object file;
  file["index"] = "1";
  file["selected"] = "true";
  json::array uris;
  if (const Removed *r = removed(id)) {
    file["path"] = r->destination;
    // A size not known yet is negative and is shown as 0.
    file["length"] = std::to_string(std::max<std::int64_t>(r->size, 0));
    file["completedLength"] = std::to_string(r->received);
    uris.push_back({{"uri", url_without_password(r->url)}, {"status", "used"}});
  } else {
    const QueueItem &item = row(id);
    file["path"] = item.destination;
    file["length"] = std::to_string(std::max<std::int64_t>(item.size, 0));
    file["completedLength"] = std::to_string(item.received);
    const std::vector<std::string> all = queue_.uris(id);
    // The first URI is shown as used, the others only while the row downloads: three URIs of a
    // paused row read used, waiting, waiting.
    for (std::size_t i = 0; i < all.size(); ++i)
      uris.push_back(
          {{"uri", url_without_password(all[i])},
           {"status", i == 0 || item.state == QueueState::Downloading ? "used" : "waiting"}});
  }
  file["uris"] = std::move(uris);
  return json::array{std::move(file)};
}

// The removed rows are searched first, and an id in neither list makes row() throw. Past that
// point exactly one of r and item is set, which the choices between them below rely on.
json::object Aria2Service::status(std::uint64_t id, const json::array *keys) const {
  // A null or empty list of keys asks for every field.
  auto want = [keys](std::string_view key) {
    return keys == nullptr || keys->empty() ||
           std::any_of(keys->begin(), keys->end(),
                       [key](const json::value &k) { return k.get_string() == key; });
  };
  const Removed *r = removed(id);
  const QueueItem *item = r == nullptr ? &row(id) : nullptr;
  // A removed row has no state of its own. Failed stands in for it and keeps it from counting as
  // running or complete; the status shown is "removed" whatever this says.
  const QueueState state = item != nullptr ? item->state : QueueState::Failed;
  LiveFigures live;
  const bool running = item != nullptr && state == QueueState::Downloading;
  if (running)
    live = queue_.live(id);
  // A running row's latest figures are the live ones; the queue has them once it ends.
  const std::int64_t size = std::max<std::int64_t>(running           ? live.size
                                                   : item != nullptr ? item->size
                                                                     : r->size,
                                                   0);
  const std::int64_t received = running           ? live.received
                                : item != nullptr ? item->received
                                                  : r->received;
  json::object out;
  if (want("gid"))
    out["gid"] = gid(id);
  if (want("status"))
    out["status"] = r != nullptr ? "removed" : status_word(state);
  if (want("totalLength"))
    out["totalLength"] = std::to_string(size);
  if (want("completedLength"))
    out["completedLength"] = std::to_string(received);
  if (want("uploadLength"))
    out["uploadLength"] = "0";
  // Without a known size there are no pieces to count, so the field is left out.
  if (want("bitfield") && size > 0)
    out["bitfield"] = bitfield(size, state == QueueState::Complete && r == nullptr, live);
  if (want("downloadSpeed"))
    out["downloadSpeed"] = std::to_string(live.speed);
  if (want("uploadSpeed"))
    out["uploadSpeed"] = "0";
  if (want("connections"))
    out["connections"] = std::to_string(live.connections);
  if (want("numPieces"))
    out["numPieces"] = std::to_string((size + kPieceLength - 1) / kPieceLength);
  if (want("pieceLength"))
    out["pieceLength"] = std::to_string(kPieceLength);
  // Rows that wait or run carry neither error field, even when a client asks for them by name.
  if (r == nullptr && stopped_state(state)) {
    if (want("errorCode"))
      out["errorCode"] = state == QueueState::Complete ? "0" : "1";
    if (want("errorMessage"))
      out["errorMessage"] = item->reason;
  } else if (r != nullptr) {
    if (want("errorCode"))
      out["errorCode"] = "0";
  }
  if (want("dir"))
    out["dir"] = text::folder_of(item != nullptr ? item->destination : r->destination);
  if (want("files"))
    out["files"] = files(id);
  return out;
}

// The ids must still be known when this runs: one that has gone makes status() throw and fails the
// whole list.
json::array Aria2Service::listed(const std::vector<std::uint64_t> &ids,
                                 const json::array *keys) const {
  json::array out;
  out.reserve(ids.size());
  for (std::uint64_t id : ids)
    out.push_back(status(id, keys));
  return out;
}

// Gives a copy of the ids in queue order, so a caller may pause, resume or remove rows while it
// walks the result.
std::vector<std::uint64_t> Aria2Service::rows_where(bool (*state)(QueueState)) const {
  std::vector<std::uint64_t> ids;
  for (const QueueItem &i : queue_.queue().items())
    if (state(i.state))
      ids.push_back(i.id);
  return ids;
}

std::vector<std::uint64_t> Aria2Service::waiting() const {
  return rows_where(waits);
}

// Removed rows follow the queue's own in the order they were removed, so the end of the list is
// the latest removal.
std::vector<std::uint64_t> Aria2Service::stopped() const {
  std::vector<std::uint64_t> ids = rows_where(stopped_state);
  for (const Removed &r : removed_)
    ids.push_back(r.id);
  return ids;
}

// Puts a waiting row at position of the waiting rows (clamped to their number); gives where
// it went.
std::size_t Aria2Service::place(std::uint64_t id, std::int64_t position) {
  // Positions count waiting rows, while the queue's index counts all rows, so one has to be turned
  // into the other. With A active and B, C, D waiting, D at position 0 finds B as its anchor and
  // moves to index 1. B at position 2 goes after D, the last of the others, to index 3.
  std::vector<std::uint64_t> others = waiting();
  std::erase(others, id);
  const std::size_t at = static_cast<std::size_t>(
      std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(others.size())));
  const std::vector<QueueItem> &items = queue_.queue().items();
  // Its index in the queue once it is taken out: before the waiting row it goes ahead of, or
  // after the last of them.
  std::size_t index = 0;
  // Zero stands for no anchor, the case where no other row waits; this relies on no row having the
  // id 0.
  const std::uint64_t anchor = at < others.size() ? others[at] : others.empty() ? 0 : others.back();
  for (const QueueItem &i : items) {
    // The row itself is skipped because the index is one in the queue without it.
    if (i.id == id)
      continue;
    if (i.id == anchor) {
      index += at < others.size() ? 0 : 1;
      break;
    }
    ++index;
  }
  // The only waiting row goes to the very end. The row must be in the queue, as both callers have
  // checked, or size() - 1 would be wrong.
  if (anchor == 0)
    index = items.size() - 1;
  queue_.move(id, index);
  return at;
}

// Once its entry is gone, rows_changed() cannot announce a stop for this row.
void Aria2Service::forget(std::uint64_t id) {
  told_.erase(id);
}

// Tells clients of a row's new state, once for each change. It may be called at any time and as
// often as wanted, since a state equal to the one told last sends nothing.
void Aria2Service::row_changed(std::uint64_t id) {
  const QueueItem *item = queue_.queue().find(id);
  if (item == nullptr)
    return;
  // A row not seen before counts as Queued: one added paused is announced at once, one added to
  // wait is not.
  auto [at, fresh] = told_.try_emplace(id, QueueState::Queued);
  const QueueState before = at->second;
  // Recorded before notify_ runs, so a call for the same row from inside it finds nothing new.
  at->second = item->state;
  if (before == item->state)
    return;
  const char *method = nullptr;
  switch (item->state) {
    case QueueState::Downloading:
      method = "aria2.onDownloadStart";
      break;
    case QueueState::Paused:
      method = "aria2.onDownloadPause";
      break;
    case QueueState::Complete:
      method = "aria2.onDownloadComplete";
      break;
    case QueueState::Failed:
      method = "aria2.onDownloadError";
      break;
    // aria2 has no notification for this state. It is recorded all the same, so the start that
    // follows counts as a change.
    case QueueState::Queued:
      break;
  }
  if (method != nullptr && notify_)
    notify_(notification(method, gid(id)));
}

// Has to run before the queue drops the row, because it copies the figures that status() and
// files() show afterwards.
void Aria2Service::row_removed(std::uint64_t id) {
  const QueueItem *item = queue_.queue().find(id);
  if (item == nullptr)
    return;
  // True when the removal itself is what stops the download. A row that had already failed or
  // completed leaves no entry in removed_ and sends no stop.
  const bool stopped = !stopped_state(item->state);
  // With the entry gone, a later rows_changed() does not announce the same stop again.
  forget(id);
  if (stopped) {
    removed_.push_back({id, item->url, item->destination, item->size, item->received, item->gid});
    // The oldest goes first: the 1001st entry pushes out the first.
    if (removed_.size() > kMostRemoved)
      removed_.pop_front();
    if (notify_)
      notify_(notification("aria2.onDownloadStop", gid(id)));
  }
}

// Brings told_ in line with the queue: first the rows that have vanished without row_removed(),
// then the state of each row still there.
void Aria2Service::rows_changed() {
  for (auto at = told_.begin(); at != told_.end();) {
    if (queue_.queue().find(at->first) != nullptr) {
      ++at;
      continue;
    }
    // The row is gone, so the state told last decides whether it was stopped by this or had ended
    // before. Erasing gives the next iterator, as the old one is no longer valid.
    if (!stopped_state(at->second) && notify_)
      notify_(notification("aria2.onDownloadStop", gid(at->first)));
    at = told_.erase(at);
  }
  for (const QueueItem &i : queue_.queue().items())
    row_changed(i.id);
}

// Runs a request's calls in order and gathers one reply for each. A request that failed as a whole
// is answered with 500 and a null id before a call is run.
Reply Aria2Service::handle(const Request &request) {
  if (request.whole)
    return {500, reply_text(error_reply(nullptr, *request.whole)), nullptr};
  // Reset once for each request, not for each call: a batch and the calls inside a multicall share
  // what was seen.
  secret_seen_ = SecretSeen::none;
  json::array replies;
  bool failed = false;
  for (const Element &e : request.elements) {
    if (!e.call) {
      failed = true;
      replies.push_back(error_reply(e.id, e.error));
      continue;
    }
    // Failures are caught around each call, so the calls after a failed one still run.
    try {
      replies.push_back(result_reply(e.call->id, call(e.call->method, e.call->params, false)));
    } catch (const RpcError &error) {
      failed = true;
      replies.push_back(error_reply(e.call->id, error));
    } catch (const std::exception &error) {
      // A fault of ours (memory, a file): the client learns of it, the server goes on.
      failed = true;
      replies.push_back(error_reply(e.call->id, fault(error.what())));
    }
  }
  // A batch gives 200 even when calls in it failed, as each reply carries its own error; a single
  // failed call gives 400. The action to run after the reply is handed over with it and cleared
  // here, so that it cannot go out again with the next reply.
  if (request.batch)
    return {200, reply_text(replies), std::exchange(after_reply_, nullptr), secret_seen_};
  return {failed ? 400 : 200, reply_text(replies.front()), std::exchange(after_reply_, nullptr),
          secret_seen_};
}

// Built on first use and shared from then on. The force variants of pause and remove use the same
// handlers as the plain ones, while forceShutdown has its own.
const std::vector<std::pair<std::string_view, Aria2Service::Method>> &Aria2Service::methods() {
  // In aria2's order, which system.listMethods gives.
  static const std::vector<std::pair<std::string_view, Method>> table = {
      {"aria2.addUri", &Aria2Service::add_uri},
      {"aria2.addTorrent", &Aria2Service::add_torrent},
      {"aria2.getPeers", &Aria2Service::get_peers},
      {"aria2.addMetalink", &Aria2Service::add_metalink},
      {"aria2.remove", &Aria2Service::remove},
      {"aria2.pause", &Aria2Service::pause},
      {"aria2.forcePause", &Aria2Service::pause},
      {"aria2.pauseAll", &Aria2Service::pause_all},
      {"aria2.forcePauseAll", &Aria2Service::pause_all},
      {"aria2.unpause", &Aria2Service::unpause},
      {"aria2.unpauseAll", &Aria2Service::unpause_all},
      {"aria2.forceRemove", &Aria2Service::remove},
      {"aria2.changePosition", &Aria2Service::change_position},
      {"aria2.tellStatus", &Aria2Service::tell_status},
      {"aria2.getUris", &Aria2Service::get_uris},
      {"aria2.getFiles", &Aria2Service::get_files},
      {"aria2.getServers", &Aria2Service::get_servers},
      {"aria2.tellActive", &Aria2Service::tell_active},
      {"aria2.tellWaiting", &Aria2Service::tell_waiting},
      {"aria2.tellStopped", &Aria2Service::tell_stopped},
      {"aria2.getOption", &Aria2Service::get_option},
      {"aria2.changeOption", &Aria2Service::change_option},
      {"aria2.getGlobalOption", &Aria2Service::get_global_option},
      {"aria2.changeGlobalOption", &Aria2Service::change_global_option},
      {"aria2.purgeDownloadResult", &Aria2Service::purge_download_result},
      {"aria2.removeDownloadResult", &Aria2Service::remove_download_result},
      {"aria2.getVersion", &Aria2Service::get_version},
      {"aria2.getSessionInfo", &Aria2Service::get_session_info},
      {"aria2.shutdown", &Aria2Service::shutdown},
      {"aria2.forceShutdown", &Aria2Service::force_shutdown},
      {"aria2.getGlobalStat", &Aria2Service::get_global_stat},
      {"aria2.saveSession", &Aria2Service::save_session},
      {"system.multicall", &Aria2Service::multicall},
      {"system.listMethods", &Aria2Service::list_methods},
      {"system.listNotifications", &Aria2Service::list_notifications},
  };
  return table;
}

// Each call passes through here, whether single, in a batch or nested. The nested flag refuses a
// multicall inside a multicall, which keeps the recursion to one level.
json::value Aria2Service::call(std::string_view method, const json::array &params, bool nested) {
  const auto &methods = Aria2Service::methods();
  const auto found = std::find_if(methods.begin(), methods.end(),
                                  [&](const auto &m) { return m.first == method; });
  if (found == methods.end() || (nested && method == "system.multicall"))
    throw fault("No such method: " + std::string(method));
  Args args{params, 0};
  // The two lists tell nothing of the downloads: aria2 answers them without the secret. A
  // multicall's calls carry it each, and clients send none for the multicall itself.
  const bool open = method == "system.listMethods" || method == "system.listNotifications" ||
                    method == "system.multicall";
  const json::value *first = args.at(0);
  const bool has_token =
      first != nullptr && first->is_string() && first->get_string().starts_with("token:");
  if (!secret_.empty() && !open) {
    // A call without any is no guess; one wrong secret in a request (a batch, a multicall of
    // thousands) spends its calls: the rest are refused unread, so that a request tries one
    // guess, not as many as it has calls.
    if (!has_token)
      throw fault("Unauthorized");
    // After one wrong secret even the right one is refused for the rest of the request. The 6 is
    // the length of "token:".
    if (secret_seen_ == SecretSeen::wrong ||
        !same_secret(std::string_view(first->get_string()).substr(6), secret_)) {
      secret_seen_ = SecretSeen::wrong;
      throw fault("Unauthorized");
    }
    secret_seen_ = SecretSeen::right;
  }
  // The token is skipped even where none was needed, so a client that sends one anyway still has
  // its parameters counted from the right place.
  if (has_token)
    args.first = 1;
  return (this->*found->second)(args);
}

// The shared end of the calls that add. position_at is the index of the position, and the options
// stand just before it: 2 means options at 1. Both are read before the queue is touched, so a bad
// value adds nothing.
json::value Aria2Service::added(Args &args, NewDownload download, std::size_t position_at) {
  if (const json::object *options = args.object(position_at - 1))
    read_download_options(*options, download.options, &download.paused);
  const std::optional<std::int64_t> position = args.position(position_at);
  std::string error;
  const std::vector<std::uint64_t> ids = queue_.add(download, error);
  if (ids.empty())
    throw fault(error.empty() ? "No file to download." : error);
  if (position) {
    // Counting up keeps several files in their order: three of them added at 4 go to 4, 5 and 6. A
    // row that no longer waits is passed over and uses up no position.
    std::int64_t at = *position;
    for (std::uint64_t id : ids) {
      const QueueItem *item = queue_.queue().find(id);
      if (item != nullptr && waits(item->state))
        place(id, at++);
    }
  }
  // Told after the moves, so a client that asks on a notification finds the final order.
  for (std::uint64_t id : ids)
    row_changed(id);
  // The reply's form follows the call: one GID for URIs, an array for a Metalink, even if it holds
  // a single file.
  if (download.metalink.empty())
    return json::string(gid(ids.front()));
  json::array gids;
  for (std::uint64_t id : ids)
    gids.push_back(json::string(gid(id)));
  return gids;
}

// The whole list becomes one download with one GID. Each URI is checked before anything is added,
// so one bad entry refuses them all. What goes on is the URL that check_url() gives back, not the
// client's text.
json::value Aria2Service::add_uri(Args &args) {
  const json::value &uris = args.need(0);
  if (!uris.is_array())
    Args::wrong(0);
  NewDownload download;
  for (const json::value &u : uris.get_array()) {
    if (!u.is_string())
      Args::wrong(0);
    const UrlCheck checked = check_url(std::string(u.get_string()));
    if (!checked.why.empty())
      throw fault("'" + shown_url(std::string(u.get_string())) +
                  "' cannot be downloaded: " + checked.why);
    download.uris.push_back(checked.url);
  }
  if (download.uris.empty())
    throw fault("No URI to download.");
  return added(args, std::move(download), 2);
}

// Being in the table, the method is listed and answered with this reason instead of "No such
// method".
json::value Aria2Service::add_torrent(Args &) {
  throw fault("BitTorrent is not supported: tessel downloads over HTTP and HTTPS only");
}

json::value Aria2Service::add_metalink(Args &args) {
  const auto bytes = base64_decode(args.text(0));
  if (!bytes)
    throw fault("The Metalink is not base64.");
  NewDownload download;
  download.metalink.assign(bytes->begin(), bytes->end());
  // An empty document has to stop here, because added() tells a Metalink from URIs by this field
  // being filled.
  if (download.metalink.empty())
    throw fault("The Metalink is empty.");
  return added(args, std::move(download), 2);
}

json::value Aria2Service::remove(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  const QueueItem *item = queue_.queue().find(id);
  if (item == nullptr || stopped_state(item->state))
    throw fault("Active Download not found for GID#" + gid(id));
  // The order matters: row_removed() copies the row while the queue still has it, and the copy
  // lets gid() below give the same GID after the row has gone.
  row_removed(id);
  queue_.remove(id);
  return json::string(gid(id));
}

// Serves forcePause too. row_changed() sends a notification only if the row's state differs by the
// time it is called.
json::value Aria2Service::pause(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  const QueueItem *item = queue_.queue().find(id);
  if (item == nullptr || !pausable(item->state))
    throw fault("GID#" + gid(id) + " cannot be paused now");
  queue_.pause(id);
  row_changed(id);
  return json::string(gid(id));
}

json::value Aria2Service::pause_all(Args &) {
  for (std::uint64_t id : rows_where(pausable)) {
    queue_.pause(id);
    row_changed(id);
  }
  return "OK";
}

// A failed or queued row is refused as well: nothing but Paused can be resumed here.
json::value Aria2Service::unpause(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  const QueueItem *item = queue_.queue().find(id);
  if (item == nullptr || item->state != QueueState::Paused)
    throw fault("GID#" + gid(id) + " cannot be unpaused now");
  queue_.resume(id);
  row_changed(id);
  return json::string(gid(id));
}

json::value Aria2Service::unpause_all(Args &) {
  for (std::uint64_t id : rows_where(paused)) {
    queue_.resume(id);
    row_changed(id);
  }
  return "OK";
}

// Works for removed rows too, since id_of() and status() both search them.
json::value Aria2Service::tell_status(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  return status(id, args.keys(1));
}

json::value Aria2Service::get_uris(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  // The result is copied out of the temporary array before that is destroyed.
  return files(id).front().as_object()["uris"];
}

json::value Aria2Service::get_files(Args &args) {
  return files(id_of(args.need(0)));
}

json::value Aria2Service::get_servers(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  const QueueItem *item = queue_.queue().find(id);
  if (item == nullptr || item->state != QueueState::Downloading)
    throw fault("No active download for GID#" + gid(id));
  const LiveFigures live = queue_.live(id);
  json::array servers;
  const std::vector<std::string> uris = queue_.uris(id);
  // Until the live figures name their sources, all URIs of the download stand in for them.
  const std::vector<std::string> &now = live.sources.empty() ? uris : live.sources;
  for (const std::string &source : now) {
    const std::string shown = url_without_password(source);
    // Speed is not known for each server, so the total is split evenly: 900 over three sources
    // shows 300 for each. The max() keeps an empty list from being a divisor.
    servers.push_back(
        {{"uri", shown},
         {"currentUri", shown},
         {"downloadSpeed", std::to_string(live.speed / std::max<std::size_t>(now.size(), 1))}});
  }
  return json::array{json::object{{"index", "1"}, {"servers", std::move(servers)}}};
}

json::value Aria2Service::get_peers(Args &args) {
  // Called for its check alone: an unknown GID is an error, a known one has no peers.
  id_of(args.need(0));
  return json::array();
}

json::value Aria2Service::tell_active(Args &args) {
  return listed(rows_where(running), args.keys(0));
}

namespace {

// aria2's window over a list: [offset, offset + num) from the front, or, for a negative offset,
// num of them from the end backwards, the last first.
std::vector<std::uint64_t> window_of(const std::vector<std::uint64_t> &all, std::int64_t offset,
                                     std::int64_t num) {
  std::vector<std::uint64_t> out;
  const std::int64_t size = static_cast<std::int64_t>(all.size());
  // Asking for no rows, or for fewer than none, gives an empty list and no error.
  if (num <= 0)
    return out;
  if (offset >= 0) {
    // Comparing i - offset avoids the sum offset + num, which a huge num could overflow. From a,
    // b, c, d, e, offset 1 and num 2 give b, c.
    for (std::int64_t i = offset; i < size && i - offset < num; ++i)
      out.push_back(all[static_cast<std::size_t>(i)]);
  } else {
    // Offset -1 is the last entry: with the same five, -1 and 2 give e, d. An offset before the
    // front, such as -7, starts below 0 and gives nothing.
    for (std::int64_t i = size + offset; i >= 0 && size + offset - i < num; --i)
      if (i < size)
        out.push_back(all[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace

json::value Aria2Service::tell_waiting(Args &args) {
  return listed(window_of(waiting(), args.number(0), args.number(1)), args.keys(2));
}

json::value Aria2Service::tell_stopped(Args &args) {
  return listed(window_of(stopped(), args.number(0), args.number(1)), args.keys(2));
}

// Positions count among the waiting rows, so a row that runs or has stopped is refused. The reply
// is the position where the row ended up.
json::value Aria2Service::change_position(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  const std::int64_t pos = args.number(1);
  const std::string how = args.text(2);
  const std::vector<std::uint64_t> all = waiting();
  const auto at = std::find(all.begin(), all.end(), id);
  if (at == all.end())
    throw fault("GID#" + gid(id) + " not found in the waiting queue.");
  const std::int64_t current = at - all.begin();
  // At least 0, because the row was found and the list is not empty.
  const std::int64_t last = static_cast<std::int64_t>(all.size()) - 1;
  std::int64_t wanted;
  if (how == "POS_SET")
    wanted = pos;
  else if (how == "POS_CUR")
    wanted = current + pos;
  else if (how == "POS_END")
    wanted = last + pos;
  else
    throw fault("Illegal argument.");
  // With four rows waiting and this one at 1, POS_CUR 1 gives 2, POS_END -1 gives 3 - 1 = 2, and
  // POS_SET 9 is cut to 3.
  return static_cast<std::int64_t>(place(id, std::clamp<std::int64_t>(wanted, 0, last)));
}

json::value Aria2Service::get_option(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  // When the queue has no options for this id, the global ones are shown.
  const std::optional<DownloadOptions> own = queue_.options(id);
  return shown_options(queue_.global_options(), own ? &*own : nullptr);
}

json::value Aria2Service::change_option(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  const json::object *given = args.object(1);
  // The struct is required here, although object() lets it be absent or null.
  if (given == nullptr)
    Args::wrong(1);
  // Starting from the present options keeps those the client did not send. The queue gets the
  // result only after all of it was read, so a bad value changes nothing.
  DownloadOptions options = queue_.options(id).value_or(DownloadOptions{});
  read_download_options(*given, options, nullptr);
  std::string error;
  if (!queue_.change_options(id, options, error))
    throw fault(error);
  return "OK";
}

json::value Aria2Service::get_global_option(Args &) {
  json::object out = shown_options(queue_.global_options(), nullptr);
  // shown_options() writes this one as "0" when there is no download, but it belongs to single
  // downloads.
  out.erase("max-download-limit");
  return out;
}

json::value Aria2Service::change_global_option(Args &args) {
  const json::object *given = args.object(0);
  if (given == nullptr)
    Args::wrong(0);
  // Changed as a copy, so that a bad value part of the way through leaves the queue's options as
  // they were.
  GlobalOptions options = queue_.global_options();
  read_global_options(*given, options);
  queue_.change_global_options(options);
  return "OK";
}

// Counts the rows in one pass and adds up the speeds of those running. Whatever neither runs nor
// waits has failed or completed and counts as stopped, as do the removed rows.
json::value Aria2Service::get_global_stat(Args &) {
  std::int64_t speed = 0;
  int active = 0, waiting_rows = 0, stopped_rows = 0;
  for (const QueueItem &i : queue_.queue().items()) {
    if (i.state == QueueState::Downloading) {
      ++active;
      speed += queue_.live(i.id).speed;
    } else if (waits(i.state)) {
      ++waiting_rows;
    } else {
      ++stopped_rows;
    }
  }
  stopped_rows += static_cast<int>(removed_.size());
  return json::object{{"downloadSpeed", std::to_string(speed)},
                      {"uploadSpeed", "0"},
                      {"numActive", std::to_string(active)},
                      {"numWaiting", std::to_string(waiting_rows)},
                      {"numStopped", std::to_string(stopped_rows)},
                      {"numStoppedTotal", std::to_string(stopped_rows)}};
}

// Clears the finished rows from the queue and the list of removed ones; waiting and running rows
// stay.
json::value Aria2Service::purge_download_result(Args &) {
  for (std::uint64_t id : rows_where(stopped_state)) {
    forget(id);
    queue_.remove(id);
  }
  removed_.clear();
  return "OK";
}

json::value Aria2Service::remove_download_result(Args &args) {
  const std::uint64_t id = id_of(args.need(0));
  // Looked up before the queue, because row() below would throw for an id that is only among the
  // removed.
  if (removed(id) != nullptr) {
    std::erase_if(removed_, [id](const Removed &r) { return r.id == id; });
    return "OK";
  }
  // A row that waits or runs is refused here and has to go through aria2.remove.
  if (!stopped_state(row(id).state))
    throw fault("Could not remove download result of GID#" + gid(id));
  forget(id);
  queue_.remove(id);
  return "OK";
}

json::value Aria2Service::get_version(Args &) {
  return json::object{{"version", version_},
                      {"enabledFeatures", json::array{"HTTPS", "Message Digest", "Metalink"}}};
}

json::value Aria2Service::get_session_info(Args &) {
  return json::object{{"sessionId", session_id_}};
}

json::value Aria2Service::shutdown(Args &) {
  // Stored, not run, so that the reply can go out first. If a batch holds both kinds of shutdown,
  // the later one replaces the earlier. The function keeps this, so the service must still exist
  // when it is run.
  after_reply_ = [this] { queue_.shutdown(false); };
  return "OK";
}

json::value Aria2Service::force_shutdown(Args &) {
  after_reply_ = [this] { queue_.shutdown(true); };
  return "OK";
}

json::value Aria2Service::save_session(Args &) {
  // An empty text means success.
  if (const std::string error = queue_.save_session(); !error.empty())
    throw fault(error);
  return "OK";
}

// Each inner call gives one entry in order: a result wrapped in an array of one, or an object with
// code and message. The wrapping lets a client tell a result that is itself an object from a
// failure.
json::value Aria2Service::multicall(Args &args) {
  const json::value &calls = args.need(0);
  if (!calls.is_array())
    Args::wrong(0);
  json::array results;
  results.reserve(calls.get_array().size());
  for (const json::value &v : calls.get_array()) {
    const json::object *o = v.if_object();
    const json::value *name = o != nullptr ? o->if_contains("methodName") : nullptr;
    const json::value *params = o != nullptr ? o->if_contains("params") : nullptr;
    // Missing params are fine and count as an empty list; params of another type spoil this entry
    // alone.
    if (name == nullptr || !name->is_string() || (params != nullptr && !params->is_array())) {
      results.push_back(json::object{{"code", kMethodError}, {"message", "Invalid request."}});
      continue;
    }
    static const json::array none;
    try {
      results.push_back(json::array{
          call(name->get_string(), params != nullptr ? params->get_array() : none, true)});
    } catch (const RpcError &error) {
      results.push_back(json::object{{"code", error.code}, {"message", error.message}});
    }
  }
  return results;
}

json::value Aria2Service::list_methods(Args &) {
  json::array names;
  for (const auto &m : methods())
    names.push_back(json::string(m.first));
  return names;
}

// These names have to match the ones that row_changed(), row_removed() and rows_changed() send.
json::value Aria2Service::list_notifications(Args &) {
  return json::array{"aria2.onDownloadStart", "aria2.onDownloadPause", "aria2.onDownloadStop",
                     "aria2.onDownloadComplete", "aria2.onDownloadError"};
}

}  // namespace tessel::rpc
