#include "support/Ports.h"

#include "support/Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binds `fd` to 127.0.0.1:`port` (0: any free one); the port bound, 0 on failure.
std::uint16_t BindLoopback(int fd, std::uint16_t port) {
  sockaddr_in address = Loopback(port);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = BindLoopback(fd, 0);
  if (fd >= 0) close(fd);
  return port;
}

UdpPortPair::UdpPortPair() {
  // The system hands out odd ports as often as even ones, and the odd neighbour of an
  // even one may be taken: try again until a pair is found.
  for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
    const int rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rtp < 0) return;
    const std::uint16_t port = BindLoopback(rtp, 0);
    if (port == 0 || port % 2 != 0 || port == 65534) {
      close(rtp);
      continue;
    }
    const int rtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (BindLoopback(rtcp, static_cast<std::uint16_t>(port + 1)) == 0) {
      close(rtp);
      if (rtcp >= 0) close(rtcp);
      continue;
    }
    rtp_ = rtp;
    rtcp_ = rtcp;
    port_ = port;
  }
}

UdpPortPair::~UdpPortPair() {
  if (rtp_ >= 0) close(rtp_);
  if (rtcp_ >= 0) close(rtcp_);
}

std::size_t UdpPortPair::Receive(std::chrono::milliseconds duration) {
  std::size_t count = 0;
  const auto deadline = Clock::now() + duration;
  while (rtp_ >= 0 && Clock::now() < deadline) {
    pollfd p{rtp_, POLLIN, 0};
    if (poll(&p, 1, MillisecondsUntil(deadline)) <= 0) continue;
    char buffer[65536];
    if (recv(rtp_, buffer, sizeof buffer, 0) > 0) ++count;
  }
  return count;
}

}  // namespace orvane::test
