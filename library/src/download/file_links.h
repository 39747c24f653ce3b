// What the answer to the user's URL names of its file in Link and Digest fields (Metalink/HTTP):
// mirrors, digests, and Metalinks, the first of which is fetched beside the transfers for its
// digests and piece hashes.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "digest.h"
#include "http/transfer.h"
#include "metalink/metalink.h"
#include "metalink/metalink_fetch.h"
#include "qnengine.h"
#include "session/pool.h"

namespace qn {

class FileLinks {
 public:
  // Takes what the fields of the first answer name; the number of mirrors they name.
  std::size_t take(const LinkFields &fields);
  const std::vector<Mirror> &mirrors() const { return mirrors_; }
  // The digests named, and those of the Metalink fetched.
  const std::vector<Digest> &digests() const { return digests_; }

  // Starts the GET of the first Metalink named on the session's multi handle; false when
  // libcurl could not ask for it. Nothing to do (true) when none is named or its URL has no host.
  bool fetch(Pool &pool, const Options &options);
  bool fetching() const { return fetch_ && fetch_->running(); }
  Host *host() const { return host_; }
  CURL *handle() const { return fetch_->handle(); }
  const std::string &metalink() const { return metalinks_.front(); }
  // libcurl ended the fetch: the Metalink's file of size bytes, its digests added to digests()
  // (those new to it in `added`); nullopt, with why, when the Metalink is of no use.
  std::optional<MetalinkFile> take_metalink(CURLcode result, std::int64_t size,
                                            std::vector<Digest> &added, std::string &why);
  void stop() { fetch_.reset(); }

 private:
  std::vector<Mirror> mirrors_;
  std::vector<Digest> digests_;
  std::vector<std::string> metalinks_;
  std::unique_ptr<MetalinkFetch> fetch_;
  Host *host_ = nullptr;
};

}  // namespace qn
