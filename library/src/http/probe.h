// The probe: what the remote file is (size, byte ranges, validators, name) before any segment
// starts. HEAD first; when HEAD is refused or declares no length, a GET of the first byte, whose
// Content-Range gives the size and proves byte ranges. It follows redirects one request at a
// time.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "http/retry.h"
#include "http/transfer.h"
#include "internal.h"
#include "qnengine.h"

namespace qn {

// The size in a Content-Range value: "bytes 0-0/1234" and "bytes */1234" give 1234; "/*" or
// anything else gives -1.
std::int64_t content_range_total(const std::string &value);

// The file name of a Content-Disposition value: filename*= (RFC 8187, percent-decoded) when
// present, else filename= with its RFC 2047 encoded words decoded; empty when it names none or
// only a filename= with a word that cannot be read.
std::string disposition_file_name(const std::string &value);

// What a response's headers say of the file beside its size: the URL after redirects, a strong
// ETag, Last-Modified, the Content-Disposition name, Repr-Digest, Content-Type.
void take_file_headers(CURL *handle, RemoteFile &remote);

class Probe {
 public:
  enum class Step {
    Next,    // a redirect, or the HEAD said too little: start() sends the next request now
    Retry,   // a transient failure: start() again after a wait
    Done,    // result() holds the file
    Failed,  // code() and text() say why; nothing more to try
  };

  explicit Probe(const Options &options);
  ~Probe();
  Probe(const Probe &) = delete;
  Probe &operator=(const Probe &) = delete;

  bool start(CURLM *multi, Clock_time now);
  // TLS sessions shared with the session's other requests.
  void set_share(CURLSH *share) { share_ = share; }
  Step finish(CURLcode result);
  void fail_stalled(std::chrono::milliseconds silence);
  // After the last try of a HEAD that kept answering "later": true when the GET of the first
  // byte is still worth its one try (start() sends it).
  bool try_get_instead();
  void detach();

  CURL *handle() const { return handle_.get(); }
  bool running() const { return multi_ != nullptr; }
  Clock_time last_activity() const { return last_activity_; }
  const RemoteFile &result() const { return remote_; }
  // What the answer to the user's URL itself said for Metalink/HTTP (a redirector's answer, or
  // the file's when it did not redirect).
  const LinkFields &first_fields() const { return first_fields_; }
  // The body comes with a Content-Encoding even though identity was asked for.
  bool encoded() const { return !encoding_.empty(); }
  const std::string &encoding() const { return encoding_; }
  std::int32_t code() const { return code_; }
  const std::string &text() const { return text_; }
  const std::string &reason() const { return reason_; }
  curl_off_t retry_after() const { return retry_after_; }

 private:
  static size_t on_data(char *data, size_t size, size_t count, void *self);
  static size_t on_header(char *data, size_t size, size_t count, void *self);
  void take_headers();
  Step fail(std::int32_t code, std::string text);
  Step retry(std::string reason, std::string text);

  const Options &options_;
  std::string url_;  // where the next request goes: the user's URL, then each redirect's
  int redirects_ = 0;
  bool ranged_get_ = false;  // false: the HEAD
  EasyHandle handle_;
  HeaderList headers_;
  CURLM *multi_ = nullptr;
  CURLSH *share_ = nullptr;
  bool aborted_ = false;  // the GET was answered with the whole body: we stopped it at once
  RemoteFile remote_;
  LinkFields first_fields_;
  std::string encoding_;
  std::int32_t code_ = 0;
  std::string text_, reason_;
  std::string head_reason_;  // why the HEAD was not enough
  std::optional<RemoteFile> head_says_;  // a HEAD with a length but no word on ranges
  curl_off_t retry_after_ = 0;
  bool status_failed_ = false;  // the last Retry came from an HTTP status
  Clock_time last_activity_{};
  ProgressFloor floor_;
  bool slow_ = false;  // we ended it: below the progress floor
  HeaderTrace trace_;
  std::int64_t body_bytes_ = 0;
  char curl_error_[CURL_ERROR_SIZE] = "";
};

}  // namespace qn
