/*
 * Moves bytes between one non-blocking socket and the simulator. Read pulls what the socket holds
 * into a buffer, hands each complete header-plus-body message to a callback and keeps a partial
 * tail for the next call. Outgoing data waits in a queue of chunks, each an owned byte vector that
 * may be followed by frame bytes that are referenced, not copied. Flush gathers the chunks into
 * sendmsg calls until the socket would block. queuedBytes_ tracks queued but unsent bytes, so
 * QueueFrame can refuse frames to a slow peer while QueueMessage always queues.
 */
#include "sim/SimConnection.h"

#include "hvapi/WireFormat.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace halvyn {
namespace {
// A viewer that is further behind than this loses frames instead of growing our memory.
constexpr std::size_t kMaxQueuedBytes = 8u * 1024 * 1024;
// At most 16 of these reads happen per Read call, so one call takes in up to 1 MiB.
constexpr std::size_t kReadChunk = 64 * 1024;
// Upper bound on the iovecs of one sendmsg; each chunk needs one or two of them.
constexpr int kMaxIov = 64;
}  // namespace

SimConnection::SimConnection(int fd, std::uint64_t id, std::string peer)
    : fd_(fd), id_(id), peer_(std::move(peer)) {}

SimConnection::~SimConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void SimConnection::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool SimConnection::Read(const MessageHandler& onMessage) {
  bool open = true;
  // Bounded per call so that one chatty peer cannot hold the I/O thread.
  for (int reads = 0; reads < 16; ++reads) {
    const std::size_t old = in_.size();
    // Grows the buffer by a whole chunk to receive into its tail, then shrinks it back to what
    // arrived, so in_ only ever holds received bytes.
    in_.resize(old + kReadChunk);
    const ssize_t n = ::recv(fd_, in_.data() + old, kReadChunk, MSG_DONTWAIT);
    in_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    open = false;  // end of stream or a broken link
    break;
  }
  // Messages are parsed even after end of stream, so requests that arrived before the close are
  // still handed over.
  std::size_t at = 0;
  while (in_.size() - at >= hvapi::wire::kHeaderSize) {
    const std::uint8_t* header = in_.data() + at;
    const std::uint32_t size = hvapi::wire::HeaderBodySize(header);
    // A declared body above kMaxBody breaks the protocol: returning false ends the connection
    // without waiting for that body.
    if (size > hvapi::wire::kMaxBody) return false;
    if (in_.size() - at - hvapi::wire::kHeaderSize < size) break;
    onMessage(hvapi::wire::HeaderType(header), header + hvapi::wire::kHeaderSize, size);
    at += hvapi::wire::kHeaderSize + size;
  }
  // Drops only the consumed messages; a partial header or body stays at the front for the next
  // Read.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  return open;
}

void SimConnection::QueueMessage(std::vector<std::uint8_t> message) {
  queuedBytes_ += message.size();
  queue_.push_back(Chunk{std::move(message), nullptr, 0});
}

bool SimConnection::QueueFrame(std::uint32_t cameraId, bool key, std::uint64_t captureTimeUs,
                               const std::vector<std::uint8_t>& frame) {
  if (queuedBytes_ + frame.size() > kMaxQueuedBytes) return false;
  std::vector<std::uint8_t> header;
  header.reserve(hvapi::wire::kHeaderSize + hvapi::wire::kFrameHeaderSize);
  hvapi::wire::PutHeader(header, hvapi::wire::kFrame, hvapi::wire::kFrameHeaderSize + frame.size());
  hvapi::wire::PutU32(header, cameraId);
  hvapi::wire::PutU32(header, key ? hvapi::wire::kFrameKey : 0);
  hvapi::wire::PutU64(header, captureTimeUs);
  queuedBytes_ += header.size() + frame.size();
  // The header is owned and the frame is only pointed to, so a frame sent to many subscribers is
  // never copied.
  queue_.push_back(Chunk{std::move(header), &frame, 0});
  return true;
}

bool SimConnection::Flush() {
  while (!queue_.empty()) {
    iovec iov[kMaxIov];
    int count = 0;
    for (const Chunk& c : queue_) {
      // Stops while two slots are still free, since a chunk may need one for its owned part and
      // one for its frame.
      if (count + 2 > kMaxIov) break;
      // offset counts across owned and external bytes: with 20 owned bytes, a 1000-byte frame and
      // offset 30, the owned part is skipped and the frame goes out from its byte 10.
      std::size_t skip = c.offset;
      if (skip < c.owned.size()) {
        iov[count++] =
            iovec{const_cast<std::uint8_t*>(c.owned.data()) + skip, c.owned.size() - skip};
        skip = 0;
      } else {
        skip -= c.owned.size();
      }
      if (c.external != nullptr && skip < c.external->size()) {
        iov[count++] =
            iovec{const_cast<std::uint8_t*>(c.external->data()) + skip, c.external->size() - skip};
      }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // When the socket would block, the rest stays queued and Flush reports success; WantsWrite
      // then makes the I/O loop poll for writability.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    std::size_t sent = static_cast<std::size_t>(n);
    queuedBytes_ -= sent;
    // Retires the chunks this send covered completely and advances the offset of the chunk it
    // ended in.
    while (sent > 0 && !queue_.empty()) {
      Chunk& c = queue_.front();
      const std::size_t total = c.owned.size() + (c.external ? c.external->size() : 0);
      const std::size_t left = total - c.offset;
      if (sent >= left) {
        sent -= left;
        queue_.pop_front();
      } else {
        c.offset += sent;
        sent = 0;
      }
    }
    // Drop fully sent empty chunks (a zero-length message body never happens, but a
    // zero-length frame could).
    while (!queue_.empty()) {
      const Chunk& c = queue_.front();
      const std::size_t total = c.owned.size() + (c.external ? c.external->size() : 0);
      if (c.offset < total) break;
      queue_.pop_front();
    }
  }
  return true;
}

}  // namespace halvyn
