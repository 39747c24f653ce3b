#include "http/transfer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Text.h"
#include "http/credentials.h"
#include "http/retry.h"
#include "qnlibcurl.h"

namespace qn {

using tessel::text::lower;

namespace {

// Larger reads mean fewer receive calls. Measured for 1 GiB over loopback in 8 segments:
// 16 KiB (libcurl's default) took 1.9 s of CPU, 128 KiB 1.35 s at 12.4 MiB peak RSS; 512 KiB
// saved another 0.25 s but came close to the 16 MiB the downloader may use.
constexpr long receive_buffer_bytes = 128 * 1024;

// libcurl hands the body over in pieces of at most 16 KiB whatever it read at once, at offsets
// the response's headers left unaligned. A piece's bytes are held and written in runs that end
// at multiples of this in the file: written as they come, 1 GiB cost the page cache about three
// times the CPU (0.38 s against 0.13 s on one thread; more with several writing one file).
constexpr std::size_t run_bytes = 256 * 1024;

// A short reason for a retry message ("connection reset"), from libcurl's result and text.
std::string short_reason(CURLcode result, const char *curl_text) {
  const std::string text = lower(curl_text);
  switch (result) {
    case CURLE_COULDNT_CONNECT:
      return text.find("refused") != std::string::npos ? "connection refused" : "could not connect";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return text.find("reset") != std::string::npos ? "connection reset" : "connection broken";
    case CURLE_PARTIAL_FILE:
      return "cut short";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_GOT_NOTHING:
      return "closed without a reply";
    default:
      return lower(curl_easy_strerror(result));
  }
}

}  // namespace

HeaderList configure_request(CURL *h, const Options &options, const std::string &url, bool decode,
                             bool mirror) {
  const RequestOptions &r = options.request;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (options.port != 0 && !mirror)
    curl_easy_setopt(h, CURLOPT_PORT, static_cast<long>(options.port));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
  // On the redirects libcurl follows itself, it sends neither the credentials nor the
  // Authorization and Cookie lines to another origin. Trust is decided here, by request; the
  // probe follows its redirects itself for that.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Each segment needs a connection of its own; HTTP/2 would carry them all over one.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const long connect_ms = std::min<long>(static_cast<long>(r.connect_timeout.count()),
                                         stall_limits().connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms > 0 ? connect_ms : 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  curl_easy_setopt(h, CURLOPT_USERAGENT,
                   r.user_agent.empty() ? default_user_agent().c_str() : r.user_agent.c_str());
  if (!r.referer.empty())
    curl_easy_setopt(h, CURLOPT_REFERER, r.referer.c_str());
  Credentials credentials = credentials_for(options, url);
  // Trust for redirects says nothing of servers the user never sent us to.
  if (mirror && credentials == Credentials::Trusted)
    credentials = Credentials::Withheld;
  std::string user, password;
  if (credentials != Credentials::Withheld && login_for(options, url, user, password)) {
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  }
  if (!r.proxy.empty())
    curl_easy_setopt(h, CURLOPT_PROXY, r.proxy.c_str());
  if (!r.proxy_user.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, r.proxy_user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, r.proxy_password.c_str());
  }
  if (r.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const std::string &ca = r.ca_file.empty() ? tls_ca_file() : r.ca_file;
  if (!ca.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_slist *list = nullptr;
  for (const auto &line : r.headers)
    if (credentials != Credentials::Withheld || !is_credential_header(line))
      list = curl_slist_append(list, line.c_str());
  if (decode)
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  else
    list = curl_slist_append(list, "Accept-Encoding: identity");
  if (options.want_digest)
    list = curl_slist_append(list, "Want-Repr-Digest: sha-256=1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  return HeaderList(list);
}

std::string header_value(CURL *handle, const char *name) {
  curl_header *header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
    return {};
  return header->value;
}

std::vector<std::string> header_values(CURL *handle, const char *name, int request) {
  std::vector<std::string> out;
  curl_header *header = nullptr;
  for (std::size_t i = 0;; ++i) {
    if (curl_easy_header(handle, name, i, CURLH_HEADER, request, &header) != CURLHE_OK || !header)
      break;
    out.emplace_back(header->value);
    if (i + 1 >= header->amount)
      break;
  }
  return out;
}

LinkFields link_fields(CURL *handle, const std::string &url, int request) {
  LinkFields f;
  f.url = url;
  f.links = header_values(handle, "Link", request);
  f.digests = header_values(handle, "Digest", request);
  f.repr_digests = header_values(handle, "Repr-Digest", request);
  return f;
}

bool validator_differs(CURL *handle, const std::string &etag, const std::string &last_modified) {
  if (!etag.empty()) {
    const std::string sent = header_value(handle, "ETag");
    return !sent.empty() && sent != etag;
  }
  if (!last_modified.empty()) {
    const std::string date = header_value(handle, "Last-Modified");
    return !date.empty() && date != last_modified;
  }
  return false;
}

std::string content_encoding(CURL *handle) {
  const std::string value = lower(header_value(handle, "Content-Encoding"));
  return value == "identity" ? std::string() : value;
}

Transfer::Transfer(TransferHost &host, Kind kind, std::size_t piece, bool decode,
                   std::int64_t skip_to, std::size_t source)
    : host_(host),
      kind_(kind),
      piece_(piece),
      source_(kind == Kind::First ? 0 : source),
      decode_(decode),
      skip_to_(skip_to) {}

Transfer::~Transfer() {
  detach();
}

void Transfer::detach() {
  if (!worker_)
    return;
  // A completion the worker had handed back and the session not taken yet is the transfer's
  // own end: stalled or cut, it still ends as libcurl said.
  if (const auto result = worker_->remove(*this))
    ended_unseen_ = result;
  worker_ = nullptr;
}

void Transfer::take_fixed() {
  const Plan &plan = host_.plan();
  size_ = plan.size();
  if (kind_ == Kind::Ranged) {
    const Piece &p = plan.pieces()[piece_];
    segment_ = p.segment;
    std::lock_guard lock(cut_mutex_);
    end_ = p.end;
    reserved_ = pos_.load();
  }
  info_ = host_.source(source_);
  url_ = kind_ == Kind::First ? host_.remote().final_url : info_.url;
}

std::string Transfer::name() const {
  std::int32_t segment = segment_;
  // A whole body may cross segments; it runs on the session's thread, where the plan is.
  if (kind_ == Kind::Whole && size_ > 0)
    segment = host_.plan().segment_of(std::min(position(), size_ - 1));
  return "Segment " + decimal(segment) + " of " + redact_url(url_);
}

bool Transfer::start(Worker &worker, Clock_time now) {
  handle_.reset(curl_easy_init());
  if (!handle_)
    return false;
  CURL *h = handle_.get();
  const RemoteFile &remote = host_.remote();
  const SourceInfo &source = host_.source(source_);
  headers_ =
      configure_request(h, host_.options(), kind_ == Kind::First ? remote.final_url : source.url,
                        decode_, source.mirror);
  const Plan &plan = host_.plan();
  if (kind_ == Kind::Ranged) {
    const Piece &p = plan.pieces()[piece_];
    start_ = taken_ = p.next;
    pos_.store(p.next);
    asked_end_ = std::min(p.ask_last + 1, plan.size());
    char range[64];
    std::snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, p.next, p.ask_last);
    range_ = range;
    curl_easy_setopt(h, CURLOPT_RANGE, range_.c_str());
    // Without a validator there is nothing to name; the Content-Range check still holds.
    const std::string &validator = !source.etag.empty() ? source.etag : source.last_modified;
    if (!validator.empty())
      headers_.reset(curl_slist_append(headers_.release(), ("If-Range: " + validator).c_str()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  } else if (kind_ == Kind::First) {
    start_ = 0;
    asked_end_ = first_bytes_ > 0 ? first_bytes_ : open_end;
    if (first_bytes_ > 0) {
      range_ = first_bytes_ == open_end ? "0-" : "0-" + decimal(first_bytes_ - 1);
      curl_easy_setopt(h, CURLOPT_RANGE, range_.c_str());
    }
  } else {
    start_ = 0;
    asked_end_ = plan.size() >= 0 && !decode_ ? plan.size() : open_end;
  }
  if (CURLSH *share = host_.share())
    curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  started_ = mark_time_ = old_time_ = now;
  last_activity_.store(now);
  floor_.start(now);
  take_fixed();
  if (!worker.add(*this))
    return false;
  worker_ = ran_on_ = &worker;
  return true;
}

void Transfer::adopt(Kind kind, std::size_t piece, std::int64_t asked_end) {
  kind_ = kind;
  piece_ = piece;
  asked_end_ = asked_end;
  skip_to_ = 0;
  take_fixed();
}

void Transfer::go_on(Clock_time now) {
  if (!awaiting_plan_ || !handle_)
    return;
  awaiting_plan_ = false;
  last_activity_.store(now);
  floor_.held(now - paused_at_);  // held by us while the plan was made
  unpause();
  write_held();
}

void Transfer::unpause() {
  // libcurl hands over what it kept from inside this call. A write that ends the transfer there
  // (its piece was cut below what came) fails the call, and libcurl tells of no end for it
  // afterwards: it ends here.
  if (curl_easy_pause(handle_.get(), CURLPAUSE_CONT) != CURLE_OK && verdict_ != Verdict::Running) {
    finished_ = true;
    detach();
  }
}

bool Transfer::resume_receiving(Clock_time now) {
  if (!rate_paused_.load() || !handle_)
    return true;
  rate_paused_.store(false);
  // Silent and slow by the limit's choice, not the server's.
  last_activity_.store(now);
  floor_.held(now - paused_at_);
  // libcurl hands over what it kept from inside this call, which may pause it again, or end it
  // (a cut reached): libcurl then leaves the transfer to us.
  const bool going = curl_easy_pause(handle_.get(), CURLPAUSE_CONT) == CURLE_OK;
  return write_held() && going && verdict() == Verdict::Running;
}

void Transfer::set(Verdict verdict, std::int32_t code, std::string text) {
  code_ = code;
  text_ = std::move(text);
  verdict_.store(verdict);
}

size_t Transfer::on_header(char *data, size_t size, size_t count, void *self) {
  auto &t = *static_cast<Transfer *>(self);
  const Clock_time now = clock().now();
  t.last_activity_.store(now);
  t.trace_.saw(data, size * count);
  if ((size * count == 2 || size * count == 1) && (data[0] == '\r' || data[0] == '\n')) {
    // The blank line that ends a block of headers; redirects and 1xx have theirs too.
    long status = 0;
    curl_easy_getinfo(t.handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    t.headers_in_.store(status >= 200 && status < 300);
  }
  return t.above_floor(size * count, now) ? size * count : 0;
}

bool Transfer::above_floor(size_t bytes, Clock_time now) {
  if (floor_.took(bytes, now))
    return true;
  set(Verdict::Transient, QN_ERR_TRANSFER, name() + " failed: too slow (" + floor_.text() + ")");
  reason_ = "too slow";
  status_ = 0;
  limit_sign_ = false;
  return false;
}

bool Transfer::check_response() {
  checked_ = true;
  CURL *h = handle_.get();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status_);
  curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after_);
  if (status_ < 200 || status_ >= 300) {
    if (transient_status(status_)) {
      limit_sign_ = connection_limit_sign(status_, CURLE_OK);
      reason_ = "HTTP status " + decimal(status_);
      set(Verdict::Transient, QN_ERR_HTTP_STATUS,
          name() + " was answered with HTTP status " + decimal(status_));
    } else {
      set(Verdict::Permanent, QN_ERR_HTTP_STATUS,
          name() + " was answered with HTTP status " + decimal(status_));
    }
    return false;
  }
  const SourceInfo &source = info_;
  // An unproven source's validators are learned from this very answer.
  if (kind_ != Kind::First && source.proven &&
      validator_differs(h, source.etag, source.last_modified)) {
    const bool by_etag = !source.etag.empty();
    set(Verdict::FileChanged, QN_ERR_FILE_CHANGED,
        name() + ": the file changed on the server during the download (" +
            (by_etag ? "ETag " : "Last-Modified ") +
            header_value(h, by_etag ? "ETag" : "Last-Modified") +
            " where the download began with " + (by_etag ? source.etag : source.last_modified) +
            ")");
    return false;
  }
  if (!decode_ && !content_encoding(h).empty()) {
    // Only the user's URL may turn the download into one decoded body.
    if (source.mirror)
      set(Verdict::Permanent, QN_ERR_BAD_REPLY,
          name() + " sent the file encoded (" + content_encoding(h) + ")");
    else
      set(Verdict::Encoded, 0, content_encoding(h));
    return false;
  }
  // The download reads the first answer itself: there is no plan to check it against yet.
  if (kind_ == Kind::First)
    return true;
  const std::int64_t size = size_;
  if (kind_ == Kind::Whole) {
    if (status_ == 206) {
      set(Verdict::Permanent, QN_ERR_HTTP_STATUS,
          name() + " was answered with HTTP status 206 to a request without a range");
      return false;
    }
    return true;
  }
  if (status_ == 200) {
    // The whole file is also the right answer to a range that covers all of it.
    if (start_ == 0 && asked_end_ == size && source.proven)
      return true;
    // A mirror without ranges is of no use among the others; the download goes on without it.
    if (source.mirror) {
      set(Verdict::Permanent, QN_ERR_RANGES_UNSUPPORTED,
          name() + ": the server does not support byte ranges");
      return false;
    }
    set(Verdict::RangesIgnored, QN_ERR_RANGES_UNSUPPORTED,
        name() + ": the server does not support byte ranges (it answered range " + range_ +
            " with the whole file)");
    return false;
  }
  if (status_ != 206) {
    set(Verdict::Permanent, QN_ERR_HTTP_STATUS,
        name() + " was answered with HTTP status " + decimal(status_));
    return false;
  }
  if (!source.proven && !host_.prove_source(source_, h)) {
    set(Verdict::WrongFile, QN_ERR_CONTENT_RANGE, name() + " serves another file");
    return false;
  }
  char expected[96];
  std::snprintf(expected, sizeof expected, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, start_,
                asked_end_ - 1, size);
  curl_header *header = nullptr;
  const bool present =
      curl_easy_header(h, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK;
  if (!present || std::strcmp(header->value, expected) != 0) {
    set(Verdict::Permanent, QN_ERR_CONTENT_RANGE,
        name() + " was answered with HTTP status 206 and Content-Range \"" +
            (present ? header->value : "") + "\" where \"" + expected + "\" was asked for");
    return false;
  }
  return true;
}

size_t Transfer::on_data(char *data, size_t size, size_t count, void *self) {
  auto &t = *static_cast<Transfer *>(self);
  const size_t bytes = size * count;
  const Clock_time now = clock().now();
  t.last_activity_.store(now);
  if (!t.answered_.load(std::memory_order_relaxed)) {
    t.answered_at_.store(now);
    t.answered_.store(true);
  }
  // Returning less than bytes ends the transfer with CURLE_WRITE_ERROR; the verdict says why.
  // No exception may cross libcurl's C frames.
  try {
    if (t.verdict() != Verdict::Running)
      return 0;
    if (!t.checked_ && !t.check_response())
      return 0;
    if (t.kind_ == Kind::First) {
      t.awaiting_plan_ = true;
      t.paused_at_ = now;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t.host_.rate_allows()) {
      t.rate_paused_.store(true);
      t.paused_at_ = now;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Counted once let through: libcurl hands paused bytes over again.
    if (!t.above_floor(bytes, now))
      return 0;
    t.host_.rate_took(static_cast<std::int64_t>(bytes));
    return t.kind_ == Kind::Ranged ? t.write_ranged(data, bytes) : t.write_whole(data, bytes);
  } catch (...) {
    t.code_ = QN_ERR_PART_WRITE;
    t.verdict_.store(Verdict::Permanent);
    return 0;
  }
}

std::optional<std::int64_t> Transfer::cut(std::int64_t at, std::int64_t align) {
  std::lock_guard lock(cut_mutex_);
  if (at < reserved_)
    at = align > 0 ? (reserved_ + align - 1) / align * align : reserved_;
  if (at >= end_)
    return std::nullopt;
  end_ = at;
  return at;
}

// On the thread that drives it: the plan is the session's, and the piece's end comes as the
// session last cut it. The position moves once the bytes are written, so that the session never
// takes a byte as on disk before it is.
size_t Transfer::write_ranged(const char *data, size_t bytes) {
  const std::int64_t pos = pos_.load(std::memory_order_relaxed) + static_cast<std::int64_t>(held_);
  std::int64_t end;
  size_t take;
  {
    std::lock_guard lock(cut_mutex_);
    end = end_;
    const std::int64_t room = std::max<std::int64_t>(0, end - pos);
    take = static_cast<std::int64_t>(bytes) > room ? static_cast<size_t>(room) : bytes;
    reserved_ = pos + static_cast<std::int64_t>(take);
  }
  const std::int64_t reached = pos + static_cast<std::int64_t>(take);
  if (take > 0 && !hold(data, take))
    return 0;
  if (reached < end)
    return bytes;
  if (!write_held())
    return 0;
  if (end < asked_end_) {
    // Another connection fetches the rest: stop here, cleanly.
    set(Verdict::CleanEnd, 0, {});
    return 0;
  }
  if (take < bytes) {
    set(Verdict::Permanent, QN_ERR_LENGTH,
        name() + " sent more than the " + decimal(asked_end_ - start_) +
            " bytes of its range; the rest was refused");
    return 0;
  }
  return bytes;
}

bool Transfer::hold(const char *data, size_t bytes) {
  while (bytes > 0) {
    const std::int64_t first = pos_.load(std::memory_order_relaxed);
    // A small piece gets a buffer no larger than itself.
    if (!held_data_) {
      held_capacity_ = static_cast<std::size_t>(
          std::clamp<std::int64_t>(asked_end_ - first, 1, static_cast<std::int64_t>(run_bytes)));
      held_data_ = std::make_unique_for_overwrite<char[]>(held_capacity_);
    }
    const std::size_t run = std::min(
        held_capacity_,
        run_bytes - static_cast<std::size_t>(static_cast<std::uint64_t>(first) % run_bytes));
    const std::size_t n = std::min(bytes, run - held_);
    std::memcpy(held_data_.get() + held_, data, n);
    held_ += n;
    data += n;
    bytes -= n;
    if (held_ == run && !write_held())
      return false;
  }
  return true;
}

bool Transfer::write_held() {
  if (held_ == 0)
    return true;
  const std::int64_t pos = pos_.load(std::memory_order_relaxed);
  std::size_t bytes = held_;
  held_ = 0;
  // What reached the file before a failure (a full disk) is on disk as any other byte.
  const bool ok = host_.storage().write(segment_, pos, held_data_.get(), bytes, &bytes);
  attempt_bytes_.fetch_add(static_cast<std::int64_t>(bytes));
  pos_.store(pos + static_cast<std::int64_t>(bytes));
  if (!ok)
    set(Verdict::Permanent, QN_ERR_PART_WRITE, host_.storage().error_text());
  return ok;
}

size_t Transfer::write_whole(const char *data, size_t bytes) {
  Plan &plan = host_.plan();
  const std::int64_t size = plan.size();
  const std::int64_t begin = pos_.load();
  const std::int64_t end = begin + static_cast<std::int64_t>(bytes);
  const std::int64_t most = size >= 0 ? size : host_.declared_length();
  if (most >= 0 && !decode_ && end > most) {
    set(Verdict::Permanent, QN_ERR_LENGTH,
        name() + " sent more than the " + decimal(most) +
            " bytes of the file; the rest was refused");
    return 0;
  }
  std::int64_t at = std::max(begin, skip_to_);
  while (at < end) {
    // Bytes before skip_to are on disk from an earlier attempt of this same body.
    const bool known = size >= 0 && !decode_;
    const std::int32_t segment = known ? plan.segment_of(at) : 0;
    Piece &piece = plan.pieces()[static_cast<std::size_t>(segment)];
    const std::int64_t stop = known ? std::min(end, piece.end) : end;
    if (stop <= at)
      break;
    if (!host_.storage().write(segment, at, data + (at - begin), static_cast<size_t>(stop - at))) {
      set(Verdict::Permanent, QN_ERR_PART_WRITE, host_.storage().error_text());
      return 0;
    }
    piece.next = stop;
    at = stop;
  }
  pos_.store(end);
  attempt_bytes_.fetch_add(static_cast<std::int64_t>(bytes));
  return bytes;
}

void Transfer::fail_stalled(std::chrono::milliseconds silence) {
  detach();
  if (ended_unseen_) {
    finish(*ended_unseen_);
    return;
  }
  set(Verdict::Transient, QN_ERR_TRANSFER,
      name() + " failed: nothing arrived for " + seconds_text(silence));
  reason_ = "silent for " + seconds_text(silence);
  status_ = 0;
  limit_sign_ = false;
  finished_ = true;
}

bool Transfer::end_cleanly() {
  detach();
  if (ended_unseen_) {
    finish(*ended_unseen_);
    return false;
  }
  finished_ = true;
  // An end its last callback gave stands (its piece's end reached, a failed write, too slow).
  if (verdict() != Verdict::Running)
    return false;
  set(Verdict::CleanEnd, 0, {});
  return true;
}

void Transfer::sample(Clock_time now, std::chrono::milliseconds window, bool early) {
  if (now - mark_time_ >= window) {
    old_time_ = mark_time_;
    old_bytes_ = mark_bytes_;
    mark_time_ = now;
    mark_bytes_ = attempt_bytes();
  }
  // Less than a window since the start says little (the request's round trip, slow start).
  const double span = std::chrono::duration<double>(now - old_time_).count();
  const double least = std::chrono::duration<double>(window).count() / 2;
  if (span >= least) {
    speed_ = static_cast<double>(attempt_bytes() - old_bytes_) / span;
    measured_speed_ = true;
    return;
  }
  // Before that, what came since the first byte: rough, but enough to tell a source many times
  // slower than another while a short download still has a use for knowing it.
  if (early && answered_.load() && now - answered_at_.load() >= early_span &&
      attempt_bytes() > 0) {
    speed_ = static_cast<double>(attempt_bytes()) /
             std::chrono::duration<double>(now - answered_at_.load()).count();
    measured_speed_ = true;
  }
}

double Transfer::speed_so_far(Clock_time now) const {
  // A few bytes say nothing of the speed, only of the round trip.
  constexpr std::int64_t least_bytes = 64 << 10;
  if (measured_speed_ || !answered_.load() || attempt_bytes() < least_bytes)
    return speed_;
  const double seconds = std::chrono::duration<double>(now - answered_at_.load()).count();
  return seconds > 0 ? static_cast<double>(attempt_bytes()) / seconds : speed_;
}

void Transfer::finish(CURLcode result) {
  finished_ = true;
  // A worker let go of it when it handed the completion back.
  if (worker_ && worker_->threaded()) {
    worker_->released();
    worker_ = nullptr;
  }
  if (verdict() != Verdict::Running)
    return;
  if (result == CURLE_OK) {
    if (!checked_ && !check_response())
      return;
    // A first answer without a body (an empty file): the download reads its headers.
    if (kind_ == Kind::First) {
      set(Verdict::Done, 0, {});
      return;
    }
    const std::int64_t want =
        kind_ == Kind::Ranged ? host_.plan().pieces()[piece_].end : asked_end_;
    if (want == open_end || position() >= want) {
      set(Verdict::Done, 0, {});
      return;
    }
    set(Verdict::Transient, QN_ERR_LENGTH,
        name() + " received " + decimal(position() - start_) + " bytes where its range holds " +
            decimal(want - start_));
    reason_ = "body cut short";
    return;
  }
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status_);
  const char *reason = curl_error_[0] ? curl_error_ : curl_easy_strerror(result);
  if (kind_ == Kind::First && result == CURLE_TOO_MANY_REDIRECTS) {
    // In the probe's words and code: the first request stands in for it.
    set(Verdict::Permanent, QN_ERR_PROBE_FAILED,
        "The first request of " + redact_url(host_.options().url) +
            " was redirected too many times (more than " + decimal(max_redirects) + ")");
    return;
  }
  if (const std::string broken = broken_reply(handle_.get(), result, reason, trace_);
      !broken.empty()) {
    set(Verdict::Permanent, QN_ERR_BAD_REPLY, name() + " " + broken);
    return;
  }
  const std::string text = name() + " failed: " + reason;
  if (transient_curl_error(result)) {
    limit_sign_ = attempt_bytes() == 0 && connection_limit_sign(0, result);
    set(Verdict::Transient, QN_ERR_TRANSFER, text);
    reason_ = short_reason(result, reason);
  } else {
    set(Verdict::Permanent, QN_ERR_TRANSFER, text);
  }
}

}  // namespace qn
