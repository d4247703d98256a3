/*
 * Answers the server's questions about the host with POSIX and Linux calls: a UDP probe socket and
 * the interface list for the address, the descriptor rlimit, and two socket options set through
 * GLib on an existing GSocket. The functions share no state and may be called in any order.
 */
#include "rtsp/HostNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane {

namespace {

// The buffer starts zeroed, so a failed conversion returns an empty string.
std::string Ipv4Text(std::uint32_t networkOrder) {
  char buffer[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = networkOrder;
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

std::string PrimaryIpv4Address() {
  // Connecting a datagram socket only makes the kernel pick a route and a source address; no
  // packet leaves, and getsockname then reads that source.
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(9);
    remote.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, a documentation address
    sockaddr_in local{};
    socklen_t length = sizeof local;
    const bool routed = connect(probe, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
                        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                        local.sin_addr.s_addr != htonl(INADDR_ANY);
    close(probe);
    if (routed) return Ipv4Text(local.sin_addr.s_addr);
  }
  ifaddrs* interfaces = nullptr;
  std::string found;
  if (getifaddrs(&interfaces) == 0) {
    // The loop stops at the first match, so the order getifaddrs lists interfaces in decides among
    // several.
    for (ifaddrs* it = interfaces; it && found.empty(); it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
      if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
      found = Ipv4Text(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(interfaces);
  }
  return found.empty() ? "127.0.0.1" : found;
}

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  // When the limit cannot be read, 1024 is returned.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit is the one returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

void SetStalledPeerTimeout(GSocket* connection, unsigned milliseconds) {
  // Failure is not reported; the socket keeps its previous timeout.
  g_socket_set_option(connection, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<gint>(milliseconds),
                      nullptr);
}

void SetReceiveBuffer(GSocket* connection, int bytes) {
  // Linux keeps twice the requested size for SO_RCVBUF, and the result is not checked.
  g_socket_set_option(connection, SOL_SOCKET, SO_RCVBUF, bytes, nullptr);
}

}  // namespace orvane
