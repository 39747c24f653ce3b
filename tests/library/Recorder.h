// Runs curl_qnGetHttpFile and records everything its callbacks report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Files.h"
#include "qnlibcurl.h"

namespace tessel::test {

struct ProgressReport {
  double file_size, received_all, segment_total, segment_received, speed, time;
  std::int32_t index;
};

struct ErrorReport {
  std::string text;
  std::int32_t code;
};

struct SourceReport {
  std::int32_t segment;
  std::string source;
};

struct Recorder {
  std::vector<std::string> messages;
  std::vector<SourceReport> sources;
  std::vector<ErrorReport> errors;
  std::vector<ProgressReport> progress;
  // Runs inside the callbacks, after the report is recorded.
  std::function<void(const std::string &)> on_message;
  std::function<void()> on_progress;

  HttpFileRequest request(const std::string &url, const std::filesystem::path &dest,
                          std::int32_t segments) {
    url_ = url;
    dest_ = dest.string();
    HttpFileRequest r{};
    r.url = url_.c_str();
    r.destPath = dest_.c_str();
    r.segmentCount = segments;
    r.progressProc = [](void *self, double size, double all, double total, double now, double speed,
                        double time, std::int32_t index) {
      auto *rec = static_cast<Recorder *>(self);
      rec->progress.push_back({size, all, total, now, speed, time, index});
      if (rec->on_progress)
        rec->on_progress();
    };
    r.messageProc = [](void *self, const char *text) {
      auto *rec = static_cast<Recorder *>(self);
      rec->messages.emplace_back(text);
      if (rec->on_message)
        rec->on_message(text);
    };
    r.errorProc = [](void *self, const char *text, std::int32_t code) {
      static_cast<Recorder *>(self)->errors.push_back({text, code});
    };
    r.userData = this;
    return r;
  }

  std::int32_t run(const std::string &url, const std::filesystem::path &dest,
                   std::int32_t segments) {
    const HttpFileRequest r = request(url, dest, segments);
    return curl_qnGetHttpFile(&r);
  }

  // curl_qnGetHttpFileEx with source reports: of file `index` of the Metalink at metalink, or
  // of url when metalink is empty.
  std::int32_t run_ex(const std::string &url, const std::filesystem::path &dest,
                      std::int32_t segments, const std::string &metalink = {},
                      std::int32_t index = 0) {
    const HttpFileRequest r = request(url, dest, segments);
    HttpFileRequestEx ex{};
    ex.structSize = sizeof ex;
    ex.request = &r;
    ex.metalinkPath = metalink.empty() ? nullptr : metalink.c_str();
    ex.metalinkFile = index;
    ex.sourceProc = [](void *self, std::int32_t segment, const char *source) {
      static_cast<Recorder *>(self)->sources.push_back({segment, source});
    };
    return curl_qnGetHttpFileEx(&ex);
  }

  std::vector<std::int32_t> codes() const {
    std::vector<std::int32_t> out;
    for (const auto &e : errors)
      out.push_back(e.code);
    return out;
  }

 private:
  std::string url_, dest_;
};

inline const std::vector<std::string> &normal_messages() {
  static const std::vector<std::string> texts = {
      "1. Library Libcurl - interface multi initialized correctelly!",
      "2. Easy handles parameters initialized Proprely!Begin download ...", "3. Begin download ...",
      "END. Download succesfully finished !"};
  return texts;
}

inline std::filesystem::path part_path(const std::filesystem::path &dest, int i) {
  return dest.string() + std::to_string(i);
}

// The part files 0 to n-1 joined in order.
inline std::string join_parts(const std::filesystem::path &dest, int n) {
  std::string all;
  for (int i = 0; i < n; ++i)
    all += read_file(part_path(dest, i));
  return all;
}

// How many part files dest0, dest1, ... exist, counting up to the first missing one.
inline int count_parts(const std::filesystem::path &dest) {
  int n = 0;
  while (std::filesystem::exists(part_path(dest, n)))
    ++n;
  return n;
}

}  // namespace tessel::test
