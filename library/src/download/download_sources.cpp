#include "download/download_sources.h"

#include <algorithm>

#include "http/probe.h"
#include "qnlibcurl.h"

namespace qn {

namespace {

std::vector<Digest> digests_of(CURL *handle) {
  std::vector<Digest> out = parse_repr_digest_header(header_value(handle, "Repr-Digest"));
  for (Digest &d : parse_digest_header(header_value(handle, "Digest")))
    if (std::none_of(out.begin(), out.end(),
                     [&](const Digest &o) { return o.algorithm == d.algorithm; }))
      out.push_back(std::move(d));
  return out;
}

}  // namespace

std::vector<Digest> given_digests(const Options &options) {
  std::vector<Digest> out;
  for (const FileDigest &f : options.digests)
    if (const auto algorithm = hash_algorithm(f.algorithm))
      out.push_back(Digest{*algorithm, std::vector<unsigned char>(f.bytes.begin(), f.bytes.end())});
  return out;
}

void DownloadSources::start_with(const Source &user, Pool &pool) {
  pool_ = &pool;
  sources_.assign(1, user);
  infos_.assign(1, SourceInfo{user.url, {}, {}, false, true});
  records_.add(SourceRecord(user.url, 0));
  records_[0].prove({}, {});
}

void DownloadSources::add(const RemoteFile &remote, bool whole, const std::vector<Mirror> &named,
                          const std::vector<Digest> &known) {
  infos_.resize(1);
  sources_.resize(1);
  infos_[0].url = remote.final_url;
  infos_[0].etag = remote.etag;
  infos_[0].last_modified = remote.last_modified;
  sources_[0].url = remote.final_url;

  identity_ = SourceIdentity{remote.size, parse_repr_digest_header(remote.repr_digest)};
  for (const Digest &d : given_digests(options_))
    know(d);
  for (const Digest &d : known)
    know(d);
  std::vector<Mirror> mirrors = options_.mirrors;
  mirrors.insert(mirrors.end(), named.begin(), named.end());
  if (whole || remote.size <= 0 || mirrors.empty())
    return;

  std::stable_sort(mirrors.begin(), mirrors.end(),
                   [](const Mirror &a, const Mirror &b) { return a.priority < b.priority; });
  for (const Mirror &m : mirrors) {
    const std::string key = host_key(m.url, 0);
    if (key.rfind("http://", 0) != 0 && key.rfind("https://", 0) != 0) {
      message("Mirror " + redact_url(m.url) + " left out: not an http or https URL");
      continue;
    }
    if (m.url == options_.url)
      continue;
    const std::size_t index = records_.add(SourceRecord(m.url, m.priority, m.location));
    if (index < sources_.size())
      continue;  // named twice
    sources_.push_back(Source{m.url, key, &pool_->host(key)});
    SourceInfo info;
    info.url = m.url;
    info.mirror = true;
    info.proven = false;
    infos_.push_back(std::move(info));
  }
  done_speeds_.assign(sources_.size(), 0);
  if (sources_.size() > 1)
    message("The file comes from " + decimal(static_cast<std::int64_t>(sources_.size())) +
            " sources");
}

void DownloadSources::know(const Digest &digest) {
  if (std::find(identity_.digests.begin(), identity_.digests.end(), digest) ==
      identity_.digests.end())
    identity_.digests.push_back(digest);
}

bool DownloadSources::prove(std::size_t index, CURL *handle) {
  SourceIdentity own;
  own.size = content_range_total(header_value(handle, "Content-Range"));
  own.digests = digests_of(handle);
  if (!records_[index].prove(identity_, own))
    return false;
  SourceInfo &info = infos_[index];
  info.proven = true;
  const std::string etag = header_value(handle, "ETag");
  if (!etag.empty() && etag.rfind("W/", 0) != 0)
    info.etag = etag;
  info.last_modified = header_value(handle, "Last-Modified");
  char *effective = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective &&
      info.url != effective) {
    const std::string key = host_key(effective, 0);
    if (!key.empty()) {
      info.url = effective;
      sources_[index].url = effective;
      sources_[index].host_key = key;
      sources_[index].host = &pool_->host(key);
    }
  }
  return true;
}

std::vector<Host *> DownloadSources::hosts() const {
  std::vector<Host *> out;
  for (const Source &s : sources_)
    if (s.host && std::find(out.begin(), out.end(), s.host) == out.end())
      out.push_back(s.host);
  return out;
}

std::vector<std::int32_t> DownloadSources::room() const {
  const auto cap = static_cast<std::int32_t>(scheduler_.cap());
  std::vector<std::int32_t> shares = records_.shares(cap, cap);
  // A source not yet proven gets the one connection whose answer proves it: nothing more is
  // asked of a server that may serve another file.
  auto most = [&](std::size_t i) { return infos_[i].proven ? cap : 1; };
  std::int32_t given = 0;
  bool room_left = false;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    shares[i] = std::min(shares[i], most(i));
    given += shares[i];
    room_left = room_left || (records_[i].usable() && shares[i] < most(i));
  }
  // Connections the shares leave over (no source measured yet, or an unproven one held to one)
  // go round the usable sources in order, so that the download runs at its full width.
  for (std::size_t i = 0; room_left && given < cap; i = (i + 1) % shares.size()) {
    if (i == 0)
      room_left = false;
    if (records_[i].usable() && shares[i] < most(i)) {
      ++shares[i];
      ++given;
      room_left = true;
    }
  }
  // Transfers that ended this round free their connection with it.
  for (const auto &t : running_)
    if (t->verdict() == Verdict::Running)
      --shares[t->source()];
  return shares;
}

std::size_t DownloadSources::room_on(const Host *host, const std::vector<std::int32_t> &room,
                                     Clock_time now, double &taker_speed) const {
  std::size_t here = 0;
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (const SourceRecord &r = records_[i];
        sources_[i].host == host && r.usable() && room[i] > 0) {
      here += static_cast<std::size_t>(room[i]);
      // A piece taken over here is cut for the fastest source of the host: as measured, or
      // before that as its last completed piece came.
      const double speed = r.measured() ? r.speed_per_connection() : done_speeds_[i];
      taker_speed = std::max(taker_speed, speed);
    }
  // A piece that no source with room may take starts here above the share (pick).
  for (std::size_t i = 0; here == 0 && i < scheduler_.slots().size(); ++i) {
    const Scheduler::Slot &slot = scheduler_.slot(i);
    const bool ready = slot.state == Scheduler::Slot::Idle ||
                       (slot.state == Scheduler::Slot::Waiting && now >= slot.wake);
    if (ready && pick(i, host, room) < sources_.size())
      here = 1;
  }
  return here;
}

void DownloadSources::rebalance(std::vector<std::int32_t> &room) {
  // A measured source holding more connections than its share, while a source at least twice
  // as fast per connection has room: its transfer with the most left ends where it is and the
  // rest waits for the faster one. One a round, so that speeds are measured again in between.
  double fastest = 0;
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (room[i] > 0 && records_[i].usable() && records_[i].measured())
      fastest = std::max(fastest, records_[i].speed_per_connection());
  Transfer *cut = nullptr;
  for (auto &t : running_) {
    const std::size_t s = t->source();
    const SourceRecord &r = records_[s];
    if (room[s] >= 0 || !r.measured() || r.speed_per_connection() * 2 > fastest ||
        t->verdict() != Verdict::Running || t->kind() != Transfer::Kind::Ranged)
      continue;
    const Piece &p = plan_.pieces()[t->piece()];
    const int tries = options_.retry.tries;
    if (p.remaining() <= 0 || (tries > 0 && scheduler_.slot(t->piece()).handovers >= tries))
      continue;
    if (!cut || p.remaining() > plan_.pieces()[cut->piece()].remaining())
      cut = t.get();
  }
  if (!cut)
    return;
  scheduler_.hand_over(plan_, *cut, true);
  ++room[cut->source()];
}

std::size_t DownloadSources::pick(std::size_t piece, const Host *host,
                                  const std::vector<std::int32_t> &room) const {
  const std::size_t n = sources_.size();
  const std::size_t avoid = scheduler_.slot(piece).avoid;
  // A piece that only one source may take goes to it above its share: the connection another
  // source leaves free would otherwise sit idle until that one's own transfers end.
  if (const std::size_t only = scheduler_.slot(piece).only; only < n && records_[only].usable())
    return sources_[only].host == host ? only : n;
  // A source that sent bytes of this piece that failed their hash waits for the others, unless
  // no other is left.
  const Piece &p = plan_.pieces()[piece];
  auto sent_bad = [&](std::size_t i) {
    if (!checks_.active() || p.end <= p.first || records_.usable_count() < 2)
      return false;
    const PieceHashes &hashes = checks_.hashes();
    for (std::int32_t h = hashes.piece_at(p.first); h <= hashes.piece_at(p.end - 1); ++h)
      if (records_[i].sent_bad(h))
        return true;
    return false;
  };
  auto may = [&](std::size_t i) { return records_[i].usable() && !sent_bad(i); };
  // Where no source that may take it has room (those with room sent its bytes bad), it goes to
  // the fastest of those that may, above its share, as above.
  bool roomy = false;
  for (std::size_t i = 0; i < n; ++i)
    roomy = roomy || (may(i) && room[i] > 0);
  std::size_t fastest = n;
  if (!roomy)
    for (std::size_t i = 0; i < n; ++i)
      if (may(i) && (fastest == n ||
                     records_[i].speed_per_connection() > records_[fastest].speed_per_connection()))
        fastest = i;
  auto fits = [&](std::size_t i) { return may(i) && (room[i] > 0 || i == fastest); };
  // The source that failed the piece is passed over while another could take it now.
  bool elsewhere = false;
  for (std::size_t i = 0; i < n; ++i)
    if (i != avoid && fits(i))
      elsewhere = true;
  std::size_t best = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (sources_[i].host != host || !fits(i) || (i == avoid && elsewhere))
      continue;
    if (best == n || room[i] > room[best])
      best = i;
  }
  return best;
}

void DownloadSources::count_bytes(Clock_time now) {
  for (auto &t : running_)
    records_[t->source()].add_bytes(t->take_uncounted(), now);
  for (std::size_t i = 0; i < records_.size(); ++i)
    records_[i].update(now);
}

void DownloadSources::drop(std::size_t index) {
  const SourceRecord &r = records_[index];
  message((index == 0 ? "URL " : "Mirror ") + redact_url(infos_[index].url) +
          " dropped: " + r.drop_reason());
}

bool DownloadSources::failed(Transfer &t, Scheduler::Slot &slot) {
  const std::size_t index = t.source();
  SourceRecord &record = records_[index];
  const bool was_usable = record.usable();
  const Verdict verdict = t.verdict();
  // A disk that fails is ours, not the server's; a user's URL whose file changed leaves the
  // download without the file it began with.
  if (verdict == Verdict::Permanent && t.code() == QN_ERR_PART_WRITE)
    return false;
  if (verdict == Verdict::FileChanged && index == 0)
    return false;
  const bool others = records_.usable_count() > (was_usable ? 1u : 0u);
  if (!others)
    return false;
  const bool permanent = verdict != Verdict::Transient;
  if (was_usable)
    record.record_failure(permanent ? t.text() : t.reason(), permanent);
  if ((was_usable && !record.usable()) || verdict == Verdict::WrongFile)
    drop(index);
  slot.avoid = index;
  if (!record.usable() || permanent) {
    // Not the piece's fault: the others take it at once, the attempt not counted.
    --slot.attempts;
    slot.state = Scheduler::Slot::Idle;
    return true;
  }
  return false;  // retried after its back-off, on another source where one has room
}
}  // namespace qn
