/*
 * Runs a real nginx for a test on a loopback port, with its config, logs, pid file and any
 * certificate in one folder. The constructor makes the certificate once and then tries to start
 * the server, each try with a new port, a rewritten config and a new process. A try succeeds only
 * when the port answers. pid_ is positive just while there is a process to end, so stop can be
 * called at any time and more than once.
 */
#include "NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Files.h"

namespace tessel::test {

// A failure to make the socket counts as not accepting, so a caller that polls simply tries again.
bool loopback_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (fd >= 0)
    ::close(fd);
  return ok;
}

// The zeroed address asks for port 0, which lets the kernel choose; getsockname then writes the
// chosen port over it. Closing the socket frees the port for the server to bind.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
  // Saved first, because close may overwrite errno before the exception is built.
  const int err = errno;
  if (fd >= 0)
    ::close(fd);
  if (!ok)
    throw std::system_error(err, std::generic_category(), "no free loopback port");
  return ntohs(addr.sin_port);
}

NginxServer::NginxServer(const std::filesystem::path &root, const std::string &extra_config,
                         bool tls)
    : tls_(tls) {
  if (tls_) {
    // No passphrase, since nobody is there to type one when nginx loads the key. The address is
    // given as a subjectAltName because clients match an IP address against that.
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir_.path() / "key.pem").string() + "' -out '" + certificate().string() +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("openssl could not make a certificate");
  }
  // Only a false result leads to another try, when nginx exited early or wasn't serving in time.
  // An exception, such as an unwritable config, ends the construction at once.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (try_start(root, extra_config))
      return;
  // The log only adds detail to the message. nginx may have failed before creating it, so an
  // unreadable log must not replace the real error.
  std::string log;
  try {
    log = read_file(dir_.path() / "error.log");
  } catch (const std::exception &) {
  }
  throw std::runtime_error("nginx did not start: " + log);
}

NginxServer::~NginxServer() {
  stop();
}

// The path follows the port directly, so it has to begin with a slash.
std::string NginxServer::url(const std::string &path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// A line gives the connection number, protocol, method, quoted Range and status; equal connection
// numbers show requests that shared a connection.
std::string NginxServer::access_log() const {
  return read_file(dir_.path() / "access.log");
}

bool NginxServer::try_start(const std::filesystem::path &root, const std::string &extra_config) {
  // A port the kernel just found free; nginx binds it a moment later. Another process may take it
  // in between, which the start-up wait notices and answers with a fresh port.
  port_ = free_loopback_port();
  const auto d = dir_.path();
  // A pid file left by an earlier try would make the wait below take this one for started.
  std::filesystem::remove(d / "nginx.pid");
  const std::string conf_path = (d / "nginx.conf").string();
  {
    // The inner scope closes the stream, so the whole config is on disk before nginx reads it.
    std::ofstream conf(conf_path, std::ios::trunc);
    // nginx heeds the user directive only when started as root.
    if (::geteuid() == 0)
      conf << "user root;\n";
    // Without a daemon or a master process, nginx stays in the very process forked below, so pid_
    // is the server itself and waitpid and kill reach it.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (d / "nginx.pid").string() << ";\n"
         << "error_log " << (d / "error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  log_format tessel '$connection $server_protocol $request_method "
            "\"$http_range\" $status';\n"
         << "  access_log " << (d / "access.log").string() << " tessel;\n"
         << "  client_body_temp_path " << (d / "body").string() << ";\n"
         << "  proxy_temp_path " << (d / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (d / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (d / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (d / "scgi").string() << ";\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  keepalive_requests 10000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl http2" : "") << ";\n";
    if (tls_)
      conf << "    ssl_certificate " << certificate().string() << ";\n"
           << "    ssl_certificate_key " << (d / "key.pem").string() << ";\n";
    // Made absolute because nginx would resolve a relative root against the prefix passed with -p.
    // The extra configuration lands inside the server block.
    conf << "    root " << std::filesystem::absolute(root).string() << ";\n"
         << "    " << extra_config << "\n"
         << "  }\n"
         << "}\n";
    if (!conf)
      throw std::runtime_error("cannot write " + conf_path);
  }
  const std::string prefix = d.string() + "/";
  const std::string error_log = (d / "error.log").string();
  std::vector<std::string> args = {TESSEL_NGINX_BINARY, "-p", prefix,   "-c",
                                   conf_path,           "-e", error_log};
  // Built before the fork, as allocating memory in the child could hang if another thread held the
  // allocator's lock. The pointers lead into args, which must stay unchanged until exec.
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("cannot start " TESSEL_NGINX_BINARY);
  if (pid == 0) {
    // nginx goes with the test even when the test dies without running its destructors
    // (a crash, a time-out kill). Only system calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come; a changed parent PID
    // reveals that, and the child leaves by itself.
    if (::getppid() != parent)
      ::_exit(127);
    ::execv(TESSEL_NGINX_BINARY, argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // nginx ended by itself, for example because its port was taken. This call has collected it,
    // so pid_ is cleared to keep stop from signalling a PID that is no longer ours.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // The pid file appears once nginx holds its listening socket; the connect proves it serves.
    if (std::filesystem::exists(d / "nginx.pid") && loopback_accepts(port_))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running but not serving after 10 s: it is ended before the next try starts another.
  stop();
  return false;
}

void NginxServer::stop() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  int status;
  // SIGTERM gets 5 s to work. After that SIGKILL, which can't be ignored, makes the blocking
  // waitpid certain to return soon.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace tessel::test
