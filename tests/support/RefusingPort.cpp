/*
 * Binds a TCP socket to a free loopback port and holds it without listening, so connections to it
 * are refused.
 */
#include "RefusingPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace tessel::test {

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // sin_port stays 0, which asks the kernel for a free port; getsockname() reads back its choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    if (fd_ >= 0)
      ::close(fd_);
    throw std::system_error(err, std::generic_category(), "no free loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

std::string RefusingPort::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tessel::test
