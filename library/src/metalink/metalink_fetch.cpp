#include "metalink/metalink_fetch.h"

#include "internal.h"
#include "metalink/metalink.h"

namespace qn {

namespace {

// A Metalink that takes longer than this is not worth holding the end of the download for.
constexpr long metalink_timeout_ms = 30000;

}  // namespace

MetalinkFetch::~MetalinkFetch() {
  detach();
}

void MetalinkFetch::detach() {
  if (multi_ && handle_)
    curl_multi_remove_handle(multi_, handle_.get());
  multi_ = nullptr;
}

size_t MetalinkFetch::on_data(char *data, size_t size, size_t count, void *self) {
  auto &f = *static_cast<MetalinkFetch *>(self);
  const size_t bytes = size * count;
  if (f.body_.size() + bytes > MetalinkLimits{}.max_bytes) {
    f.too_long_ = true;
    return 0;
  }
  f.body_.append(data, bytes);
  return bytes;
}

bool MetalinkFetch::start(CURLM *multi, CURLSH *share, const Options &options,
                          const std::string &url) {
  url_ = url;
  handle_.reset(curl_easy_init());
  if (!handle_)
    return false;
  CURL *h = handle_.get();
  // Named by the server, not the user: asked as a mirror is.
  headers_ = configure_request(h, options, url, true, true);
  if (share)
    curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, metalink_timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (curl_multi_add_handle(multi, h) != CURLM_OK)
    return false;
  multi_ = multi;
  return true;
}

bool MetalinkFetch::finish(CURLcode result) {
  detach();
  if (too_long_) {
    why_ = "it is longer than " + size_text(static_cast<std::int64_t>(MetalinkLimits{}.max_bytes));
    return false;
  }
  if (result != CURLE_OK) {
    why_ = curl_error_[0] ? curl_error_ : curl_easy_strerror(result);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    why_ = "it was answered with HTTP status " + decimal(status);
    return false;
  }
  return true;
}

}  // namespace qn
