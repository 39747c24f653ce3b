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
// Whether something on 127.0.0.1 accepts connections on port.
bool loopback_accepts(std::uint16_t port);
// A port the kernel just found free: bound, read back and released for a child server to bind
// (another process may take it in between). Throws when none can be had.
std::uint16_t free_loopback_port();

class NginxServer {
 public:
  // extra_config is placed inside the server block, e.g. "limit_rate 2m;". With tls, the server
  // speaks HTTPS, offering HTTP/2 as well, with a fresh self-signed certificate for 127.0.0.1.
  explicit NginxServer(const std::filesystem::path &root, const std::string &extra_config = {},
                       bool tls = false);
  ~NginxServer();
  NginxServer(const NginxServer &) = delete;
  NginxServer &operator=(const NginxServer &) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;
  pid_t pid() const { return pid_; }
  // The certificate that clients must trust to reach a tls server.
  std::filesystem::path certificate() const { return dir_.path() / "cert.pem"; }
  // The access log: one line per request, "connection protocol method range status", where
  // connection is nginx's serial number of the connection that carried the request.
  std::string access_log() const;

 private:
  bool try_start(const std::filesystem::path &root, const std::string &extra_config);
  void stop();

  TempDir dir_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tessel::test
