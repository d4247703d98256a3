#include "rtsp/SocketWatch.h"

#include "base/UniqueFd.h"

// The kernel's own tcp_info: the C library's lacks the byte counters.
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <utility>

namespace orvane {

namespace {

// A duplicate descriptor: the socket stays the same one while we hold it, so nothing done
// through it can reach another socket that took the library's descriptor number.
class LinuxSocketWatch : public SocketWatch {
 public:
  explicit LinuxSocketWatch(UniqueFd fd) : fd_(std::move(fd)) {}

  std::int64_t ReceivedBytes() const override {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      return -1;
    }
    return static_cast<std::int64_t>(info.tcpi_bytes_received);
  }

  // Connecting a TCP socket to AF_UNSPEC disconnects it: Linux resets the connection
  // (the peer's sending fails), drops what is queued, and the library's next read fails,
  // which ends its read loop.
  void StopReceiving() override {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    connect(fd_.get(), &none, sizeof none);
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<SocketWatch> SocketWatch::Of(GSocket* connection) {
  UniqueFd fd(fcntl(g_socket_get_fd(connection), F_DUPFD_CLOEXEC, 0));
  if (!fd) return nullptr;
  return std::make_unique<LinuxSocketWatch>(std::move(fd));
}

}  // namespace orvane
