// aria2's options as its clients send them (every value a string), read into a download's and
// the queue's own, and shown back with the credentials left out.
#pragma once

#include <string>

#include "JsonRpc.h"
#include "RemoteQueue.h"

namespace tessel::rpc {

// A method's failure, as aria2 reports every one.
inline RpcError fault(std::string message) {
  return {kMethodError, std::move(message)};
}

// The known options of given into o (paused: the "pause" option, for the calls that add);
// unknown ones are passed over, as aria2's clients send many. Throws RpcError for a bad value.
void read_download_options(const json::object &given, DownloadOptions &o, bool *paused);
void read_global_options(const json::object &given, GlobalOptions &g);
// The options of a download (o; null: the global ones alone) as getOption gives them: values
// as strings, no password, the values of Authorization, Proxy-Authorization and Cookie headers
// replaced by "***".
json::object shown_options(const GlobalOptions &g, const DownloadOptions *o);

// A download's own options and every URI of its file as the queue's list keeps them (JSON of
// aria2's names), with no credential: secret_left_out tells whether it had any (http-passwd,
// Authorization, Proxy-Authorization and Cookie headers, a URI's password). kept_download()
// reads it back; false when the text is none of ours.
std::string kept_download(const DownloadOptions &o, const std::vector<std::string> &uris,
                          bool &secret_left_out);
bool kept_download(std::string_view text, DownloadOptions &o, std::vector<std::string> &uris);

}  // namespace tessel::rpc
