#pragma once

#include <cstdint>
#include <string>

namespace tessel::test {

// A loopback port that refuses connections for as long as this object lives: bound, never
// listening, and held, so that no server started meanwhile by a parallel test can take it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tessel::test
