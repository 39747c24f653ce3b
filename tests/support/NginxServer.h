#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <string>

#include "TempDir.h"

namespace tessel::test {

// The system's nginx as a child process on 127.0.0.1 and an ephemeral port, serving root.
// Its prefix, configuration, pid and log files live in a directory of its own; it runs in the
// foreground as a single process and is stopped by its PID when the object goes, or by the
// kernel when the thread that started it ends (so create it on a thread that outlives it).
class NginxServer {
 public:
  // extra_config is placed inside the server block, e.g. "limit_rate 2m;".
  explicit NginxServer(const std::filesystem::path &root, const std::string &extra_config = {});
  ~NginxServer();
  NginxServer(const NginxServer &) = delete;
  NginxServer &operator=(const NginxServer &) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;
  pid_t pid() const { return pid_; }

 private:
  bool try_start(const std::filesystem::path &root, const std::string &extra_config);
  void stop();

  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tessel::test
