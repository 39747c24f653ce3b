// The download call of the C export (curl_qnGetHttpFileEx, which tells each segment's source): the
// library's part files beside the work file, joined into it once every part has arrived. The
// library keeps a state file beside the part files, so that a stopped or failed download continues
// on the next call with the same URL, work file and connection count.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "DownloadSession.h"
#include "qnlibcurl.h"

// Where a download's requests go through and whom they name: a proxy and what it is told, and
// the login of the URL's own site, which the library sends to that scheme, host and port only.
// Empty texts: none (libcurl's own proxy settings, the environment's, apply).
struct RequestAccess {
  std::string proxy;
  std::string proxy_user, proxy_password;
  std::string user, password;
};

// The fields of the library's request that carry access; the texts stay access's.
void set_request_access(HttpFileRequestEx &ex, const RequestAccess &access);

class PartFileFetcher : public Fetcher {
 public:
  // want_digest: ask the server for a Repr-Digest of the whole file, which the C export does
  // not pass on, with a HEAD request of our own before the transfers.
  explicit PartFileFetcher(int connections, bool want_digest = true)
      : connections_(connections), want_digest_(want_digest) {}
  // The file of index `file` of the Metalink at path is fetched (from every source it gives)
  // in place of the plan's URL, which then only names it in texts.
  void set_metalink(std::string path, int file) {
    metalink_ = std::move(path);
    metalink_file_ = file;
  }
  // "Name: value" lines sent with every request of the transfers (a browser's cookies, referrer
  // and User-Agent); the library keeps Cookie and Authorization lines to the URL's own origin.
  void set_headers(std::vector<std::string> lines) { headers_ = std::move(lines); }
  void set_access(RequestAccess access) { access_ = std::move(access); }
  bool resumable() const override { return true; }
  std::string state_path_for(const std::string &work_path) const override;
  FetchResult fetch(const FetchPlan &plan, FetchEvents &events) override;
  // Async-signal-safe (an atomic store); the fetch passes it on to its own library call, and
  // other downloads of the process go on.
  void stop() override;

  // The request handed to the library by the latest fetch; its texts stay valid as long as
  // this fetcher does and no other fetch starts.
  const HttpFileRequest &request() const { return request_; }

 private:
  int connections_;
  bool want_digest_;
  std::atomic<bool> stopping_{false};
  std::string url_, dest_;
  std::string metalink_;
  int metalink_file_ = -1;
  std::vector<std::string> headers_;
  RequestAccess access_;
  HttpFileRequest request_{};
};

// The state file curl_qnGetHttpFile keeps for a download into the part files of dest.
std::string library_state_file(const std::string &dest);
