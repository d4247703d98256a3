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

// The source behind ArrivalSource: the descriptor watched for input until data comes, then
// not at all until the spacing has passed.
struct ArrivalSourceData {
  GSource source;
  gpointer tag;
  gint64 spacingUs;
  gint64 resumeAt;  // monotonic µs; 0 while watching
  std::function<void()>* arrived;
};

gboolean ArrivalDispatch(GSource* source, GSourceFunc, gpointer) {
  auto* self = reinterpret_cast<ArrivalSourceData*>(source);
  const GIOCondition events = g_source_query_unix_fd(source, self->tag);
  if (events & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) return G_SOURCE_REMOVE;
  const gint64 now = g_source_get_time(source);
  if (self->resumeAt != 0) {
    if (now < self->resumeAt) return G_SOURCE_CONTINUE;
    self->resumeAt = 0;
    g_source_set_ready_time(source, -1);
    g_source_modify_unix_fd(source, self->tag, G_IO_IN);
    return G_SOURCE_CONTINUE;
  }
  if (events & G_IO_IN) {
    (*self->arrived)();
    self->resumeAt = now + self->spacingUs;
    g_source_modify_unix_fd(source, self->tag, static_cast<GIOCondition>(0));
    g_source_set_ready_time(source, self->resumeAt);
  }
  return G_SOURCE_CONTINUE;
}

void ArrivalFinalize(GSource* source) {
  auto* self = reinterpret_cast<ArrivalSourceData*>(source);
  delete self->arrived;
  self->arrived = nullptr;
}

GSourceFuncs arrivalFuncs = {nullptr, nullptr, ArrivalDispatch, ArrivalFinalize, nullptr, nullptr};

gboolean OnWritable(gint, GIOCondition, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

void DeleteWritable(gpointer data) { delete static_cast<std::function<void()>*>(data); }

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

  GRef<GSource> ArrivalSource(std::chrono::milliseconds spacing,
                              std::function<void()> arrived) const override {
    auto source = GRef<GSource>::Adopt(g_source_new(&arrivalFuncs, sizeof(ArrivalSourceData)));
    auto* self = reinterpret_cast<ArrivalSourceData*>(source.get());
    self->arrived = new std::function<void()>(std::move(arrived));
    self->spacingUs = std::chrono::duration_cast<std::chrono::microseconds>(spacing).count();
    self->resumeAt = 0;
    self->tag = g_source_add_unix_fd(source.get(), fd_.get(), G_IO_IN);
    g_source_set_name(source.get(), "client data arrival");
    return source;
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

  GRef<GSource> WritableSource(std::function<void()> writable) const override {
    auto source = GRef<GSource>::Adopt(
        g_unix_fd_source_new(fd_.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP)));
    g_source_set_callback(source.get(), G_SOURCE_FUNC(OnWritable),
                          new std::function<void()>(std::move(writable)), DeleteWritable);
    g_source_set_name(source.get(), "client output");
    return source;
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
