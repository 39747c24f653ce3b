// The -i list of URLs, and what the programs show of each URL: a password in it must never
// reach a message, as libcurl would read that URL.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "FuzzCheck.h"
#include "Urls.h"
#include "qnengine.h"

namespace {

struct UrlDeleter {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

// The password libcurl would send for url, read with the flags a transfer's URL is read with;
// empty when it sends none or cannot read the URL.
std::string curl_password(const std::string &url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  char *password = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK || !password)
    return {};
  std::string out = password;
  curl_free(password);
  return out;
}

void check_shown(const std::string &url) {
  const std::string password = curl_password(url);
  if (password.empty() || password == "***")
    return;
  for (const std::string &shown : {shown_url(url), qn::redact_url(url)})
    FUZZ_CHECK(curl_password(shown) != password, url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text = fuzz::text(data, size);
  std::istringstream in(text);
  int last_line = 0;
  for (const ListedUrl &listed : read_url_list(in)) {
    const std::string &url = listed.text;
    FUZZ_CHECK(listed.line > last_line, text);
    last_line = listed.line;
    FUZZ_CHECK(!url.empty() && url.find('\n') == std::string::npos, text);
    FUZZ_CHECK(url.front() != '#', text);
    for (const char c : {url.front(), url.back()})
      FUZZ_CHECK(c != ' ' && c != '\t' && c != '\r', text);
    check_shown(url);
  }
  return 0;
}
