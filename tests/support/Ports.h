#pragma once
// Loopback ports for the tests and the benchmarks: a free TCP port to configure a server
// with, and a client's pair of UDP ports for RTP and RTCP.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvane::test {

// A loopback TCP port that was free a moment ago (bound and released); 0 when none was.
std::uint16_t FreeTcpPort();

// Two consecutive UDP ports (even, odd) bound on 127.0.0.1, as an RTP/RTCP client has
// them; closed with the object.
class UdpPortPair {
 public:
  UdpPortPair();
  ~UdpPortPair();
  UdpPortPair(const UdpPortPair&) = delete;
  UdpPortPair& operator=(const UdpPortPair&) = delete;

  std::uint16_t RtpPort() const { return port_; }  // 0: no pair could be bound
  int RtpFd() const { return rtp_; }
  int RtcpFd() const { return rtcp_; }
  // Datagrams that reached the RTP port within `duration`.
  std::size_t Receive(std::chrono::milliseconds duration);

 private:
  int rtp_ = -1;
  int rtcp_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orvane::test
