// The small GET of a Metalink that an answer named (Link: rel=describedby), run beside a
// download's transfers on the session's multi handle: its body is held in memory, within the
// bounds a Metalink parse takes.
#pragma once

#include <curl/curl.h>

#include <string>

#include "http/transfer.h"
#include "qnengine.h"

namespace qn {

class MetalinkFetch {
 public:
  MetalinkFetch() = default;
  ~MetalinkFetch();
  MetalinkFetch(const MetalinkFetch &) = delete;
  MetalinkFetch &operator=(const MetalinkFetch &) = delete;

  // False when libcurl cannot start it.
  bool start(CURLM *multi, CURLSH *share, const Options &options, const std::string &url);
  CURL *handle() const { return handle_.get(); }
  bool running() const { return multi_ != nullptr; }
  // libcurl ended it: true with body() when a 2xx answer came whole, else false with why().
  bool finish(CURLcode result);
  void detach();
  const std::string &body() const { return body_; }
  const std::string &why() const { return why_; }

 private:
  static size_t on_data(char *data, size_t size, size_t count, void *self);

  EasyHandle handle_;
  HeaderList headers_;
  CURLM *multi_ = nullptr;
  std::string url_;
  std::string body_;
  std::string why_;
  bool too_long_ = false;
  char curl_error_[CURL_ERROR_SIZE] = "";
};

}  // namespace qn
