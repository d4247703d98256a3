#include "rtsp/MessageBytes.h"

#include "base/GRef.h"
#include "base/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gst/rtsp/gstrtspconnection.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace orvane {

namespace {

// Larger than any message this server sends (a session description is a few hundred
// bytes): the write into the pair never waits.
constexpr int kPairBuffer = 1 << 20;
constexpr std::size_t kMaxMessage = 256 * 1024;

struct SerialisingPair {
  std::mutex lock;  // a leaf lock
  UniqueFd readEnd;
  GstRTSPConnection* connection = nullptr;  // writes into the other end

  SerialisingPair() { Open(); }
  // (Kept for the process's life: nothing to free at its end.)

  void Reset() {
    if (connection) gst_rtsp_connection_free(connection);
    connection = nullptr;
    readEnd.Reset();
    Open();
  }

  // A loopback TCP connection: the library's connection takes its peer's address from the
  // socket, which must be an internet one.
  void Open() {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    UniqueFd writer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!writer || connect(writer.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
      return;
    }
    readEnd = UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!readEnd) return;
    setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &kPairBuffer, sizeof kPairBuffer);
    setsockopt(readEnd.get(), SOL_SOCKET, SO_RCVBUF, &kPairBuffer, sizeof kPairBuffer);
    // The GSocket closes the descriptor at its end: it gets a duplicate of its own.
    GSocket* socket = g_socket_new_from_fd(fcntl(writer.get(), F_DUPFD_CLOEXEC, 0), nullptr);
    if (!socket) return;
    if (gst_rtsp_connection_create_from_socket(socket, "127.0.0.1", 0, nullptr, &connection) !=
        GST_RTSP_OK) {
      connection = nullptr;
    }
    g_object_unref(socket);  // the connection holds its own reference
  }
};

SerialisingPair& Pair() {
  static SerialisingPair pair;
  return pair;
}

// How many bytes of `bytes` make one whole message: its head up to the empty line, and the
// body its Content-Length gives; 0 while more are needed.
std::size_t WholeMessage(const std::string& bytes) {
  const auto headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  std::size_t body = 0;
  for (std::size_t line = 0; line < headEnd;) {
    const std::size_t next = bytes.find("\r\n", line);
    constexpr char kName[] = "content-length:";
    if (next - line > sizeof kName - 1 &&
        g_ascii_strncasecmp(bytes.c_str() + line, kName, sizeof kName - 1) == 0) {
      body = std::strtoul(bytes.c_str() + line + sizeof kName - 1, nullptr, 10);
    }
    line = next + 2;
  }
  const std::size_t whole = headEnd + 4 + body;
  return bytes.size() >= whole ? whole : 0;
}

}  // namespace

std::string MessageBytes(GstRTSPMessage* message) {
  SerialisingPair& pair = Pair();
  std::lock_guard<std::mutex> guard(pair.lock);
  if (!pair.connection || !pair.readEnd) return {};
  if (gst_rtsp_connection_send_usec(pair.connection, message, G_USEC_PER_SEC) != GST_RTSP_OK) {
    return {};
  }
  // The bytes are on their way through the loopback: read until the message is whole.
  std::string bytes;
  char chunk[16384];
  for (int waits = 0; waits < 100;) {
    const ssize_t got = recv(pair.readEnd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
      if (bytes.size() > kMaxMessage) break;
      const std::size_t whole = WholeMessage(bytes);
      if (whole == bytes.size()) return bytes;
      if (whole != 0) break;  // more than one message: not ours to tell apart
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    pollfd readable{pair.readEnd.get(), POLLIN, 0};
    poll(&readable, 1, 10);
    ++waits;
  }
  // Whatever is left would be taken for the next message's start: the pair is rebuilt.
  pair.Reset();
  return {};
}
}  // namespace orvane
