/*
 * Non-blocking TCP transport for one handle. Start resolves the address and begins a connect, and
 * Close drops the socket and every buffer; the destructor calls Close. Each Service call polls
 * once, finishes a pending connect, flushes queued output and reads input that the caller drains
 * through InData and Consume. Send queues bytes and flushes at once unless the connect is still
 * pending. Input per call and pending output are both capped.
 */
#include "Connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace hvapi {
namespace {
// Reading stops after this much per Service call so that a fast stream cannot keep the
// caller inside one select; the rest waits in the socket for the next one.
constexpr std::size_t kMaxReadPerService = 4u * 1024 * 1024;
// Each recv first grows in_ by this much, so one Service call takes at most 16 chunks (4 MiB / 256
// KiB).
constexpr std::size_t kReadChunk = 256 * 1024;
// Requests are small; a server that stops reading them for this long is gone.
constexpr std::size_t kMaxPendingOut = 1024 * 1024;
}  // namespace

Connection::~Connection() { Close(); }

bool Connection::Start(const char* address, std::uint16_t port) {
  // A restart drops any earlier socket and its buffered bytes.
  Close();
  if (address == nullptr || *address == '\0') return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is always digits, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address, service.c_str(), &hints, &result) != 0) return false;
  int fd = -1;
  // The loop stops at the first address whose connect succeeded or is in progress; the state_ set
  // inside it is kept.
  for (addrinfo* ai = result; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      state_ = State::Open;
    } else if (errno == EINPROGRESS) {
      state_ = State::Connecting;
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(result);
  if (fd < 0) {
    state_ = State::Closed;
    return false;
  }
  // The release store pairs with the acquire load in Fd(), so other threads see the socket only
  // once state_ is set.
  fd_.store(fd, std::memory_order_release);
  return true;
}

void Connection::Close() {
  // The exchange means the descriptor is closed once, even when Close runs again from the
  // destructor.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
  state_ = State::Closed;
  in_.clear();
  inStart_ = 0;
  out_.clear();
}

void Connection::Consume(std::size_t n) {
  inStart_ += n;
  if (inStart_ == in_.size()) {
    in_.clear();
    inStart_ = 0;
  }
}

bool Connection::Service(int timeoutMs) {
  const int fd = Fd();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // Writability is asked for only when a connect or output is pending; otherwise an idle writable
  // socket would wake poll at once.
  if (state_ == State::Connecting || !out_.empty()) p.events |= POLLOUT;
  int ready;
  do {
    // A negative timeout polls and returns at once rather than waiting without end.
    ready = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  } while (ready < 0 && errno == EINTR);
  // A timeout counts as success with nothing done; only a poll error is failure.
  if (ready <= 0) return ready == 0;
  if (state_ == State::Connecting) {
    int error = 0;
    socklen_t len = sizeof(error);
    // SO_ERROR carries the result of the asynchronous connect, such as a refusal.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    // Neither readable nor writable means the connect is still pending, which is fine unless poll
    // reported an error or hangup.
    if ((p.revents & (POLLOUT | POLLIN)) == 0) return (p.revents & (POLLERR | POLLHUP)) == 0;
    state_ = State::Open;
  }
  if (!out_.empty() && !Flush()) return false;
  if (p.revents & (POLLIN | POLLERR | POLLHUP)) return ReadAvailable();
  return true;
}

bool Connection::ReadAvailable() {
  // The consumed prefix is erased only when it is at least half the buffer: with 100 bytes and
  // inStart_ 60, 60 bytes go.
  if (inStart_ > 0 && inStart_ >= in_.size() / 2) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inStart_));
    inStart_ = 0;
  }
  std::size_t total = 0;
  while (total < kMaxReadPerService) {
    const std::size_t old = in_.size();
    in_.resize(old + kReadChunk);
    const ssize_t n = ::recv(Fd(), in_.data() + old, kReadChunk, MSG_DONTWAIT);
    in_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // 0: closed by the peer; otherwise a broken link
  }
  return true;
}

bool Connection::Send(const std::uint8_t* data, std::size_t size) {
  if (Fd() < 0) return false;
  // With 1 MiB already queued, any further byte is refused.
  if (out_.size() + size > kMaxPendingOut) return false;
  out_.insert(out_.end(), data, data + size);
  return state_ == State::Connecting || Flush();
}

bool Connection::Flush() {
  std::size_t sent = 0;
  while (sent < out_.size()) {
    const ssize_t n =
        ::send(Fd(), out_.data() + sent, out_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  // Only the sent prefix is erased; the rest waits for the next Service.
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
  return true;
}

}  // namespace hvapi
