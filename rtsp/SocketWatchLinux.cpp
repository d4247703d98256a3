#include "rtsp/SocketWatch.h"

#include "base/UniqueFd.h"

// The kernel's own tcp_info: the C library's lacks the byte counters.
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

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

  std::unique_ptr<SocketEvents::Registration> OnArrival(
      SocketEvents& events, std::chrono::milliseconds spacing,
      std::function<void()> arrived) const override {
    return events.OnArrival(fd_.get(), spacing, std::move(arrived));
  }

  std::ptrdiff_t Send(const Piece* pieces, std::size_t count) override {
    // The system takes at most IOV_MAX pieces a call; the caller sends the rest next time.
    constexpr std::size_t kMaxPieces = 1024;
    iovec vectors[64];
    std::vector<iovec> many;
    iovec* iov = vectors;
    count = std::min(count, kMaxPieces);
    if (count > sizeof vectors / sizeof vectors[0]) {
      many.resize(count);
      iov = many.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
      iov[i].iov_base = const_cast<void*>(pieces[i].data);
      iov[i].iov_len = pieces[i].size;
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t sent = sendmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldWait : kFailed;
    }
  }

  std::unique_ptr<SocketEvents::Registration> OnWritable(
      SocketEvents& events, std::function<void()> writable) const override {
    return events.OnWritable(fd_.get(), std::move(writable));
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
