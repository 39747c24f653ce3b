// The download call of the C export (curl_qnGetHttpFile): the library's part files beside the
// work file, joined into it once every part has arrived. Nothing is kept for a later run.
#pragma once

#include "DownloadSession.h"

class PartFileFetcher : public Fetcher {
 public:
  explicit PartFileFetcher(int connections) : connections_(connections) {}
  bool resumable() const override { return false; }
  FetchResult fetch(const FetchPlan &plan, FetchEvents &events) override;

 private:
  int connections_;
};

// What a QN_ERR_ code of the library is about.
ErrorKind error_kind_for(int code);
