/*
 * A non-blocking loopback TCP client for driving an RTSP server from a caller's poll loop. The
 * caller polls on Events() and passes the result to Service(), which completes the connect,
 * flushes queued output, and reads up to 8 buffers. Each read feeds Scan, which splits the input
 * into replies. Scan skips '$'-framed data and oversized bodies, and resynchronises past bytes
 * that are not a reply. TakeReplies hands over the parsed replies. fd_ is -1 once the connection
 * is closed, and every path checks it.
 */
#include "FuzzConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace orvane::bench {

namespace {

// A reply head longer than this is not a reply: the stream lost its place.
constexpr std::size_t kMaxHead = 256 * 1024;
// Bodies up to this size are kept (an SDP); longer ones are dropped as they arrive.
constexpr std::size_t kMaxKeptBody = 1024 * 1024;

// Only the bytes present are compared, so a partial "RT" still counts as a reply start until more
// arrives.
bool StartsLikeReply(const std::string& in) {
  for (const char* word : {"RTSP/", "HTTP/"}) {
    const std::size_t n = std::min(in.size(), std::strlen(word));
    if (in.compare(0, n, word, n) == 0) return true;
  }
  return false;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// A non-blocking connect succeeds at once or reports EINPROGRESS; any other error closes the
// socket.
FuzzConnection::FuzzConnection(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    connected_ = true;
  else if (errno != EINPROGRESS)
    Close();
}

FuzzConnection::~FuzzConnection() { Close(); }

// POLLOUT is requested while connecting, because completion shows as writable, and while output is
// queued. POLLIN is left out while paused.
short FuzzConnection::Events() const {
  short events = paused_ ? 0 : POLLIN;
  if (!connected_ || !out_.empty()) events |= POLLOUT;
  return events;
}

void FuzzConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// A zero linger timeout makes close send a reset instead of a normal shutdown.
void FuzzConnection::Reset() {
  if (fd_ >= 0) {
    const linger now{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  Close();
}

void FuzzConnection::Send(const std::string& bytes) {
  out_ += bytes;
  if (connected_) Flush();
}

// Sent bytes are erased from the front. EAGAIN and EINTR leave the rest for the next POLLOUT; any
// other failure closes the connection. Returns whether it is still open.
bool FuzzConnection::Flush() {
  while (fd_ >= 0 && !out_.empty()) {
    const ssize_t sent = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      out_.erase(0, static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return true;
    } else {
      Close();
      return false;
    }
  }
  return fd_ >= 0;
}

bool FuzzConnection::Service(short revents) {
  if (fd_ < 0) return false;
  // The outcome of a pending connect is read from SO_ERROR once the socket signals.
  if (!connected_ && (revents & (POLLOUT | POLLERR | POLLHUP))) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      Close();
      return false;
    }
    connected_ = true;
  }
  if (!connected_) return true;
  if ((revents & POLLOUT) && !Flush()) return false;
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    char buffer[65536];
    // At most 8 reads of 64 KiB per call keep one busy connection from holding the caller's loop.
    for (int reads = 0; reads < 8; ++reads) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) {
        in_.append(buffer, static_cast<std::size_t>(got));
        Scan();
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      Close();  // the server ended the connection, or reset it
      return false;
    }
  }
  return true;
}

void FuzzConnection::Scan() {
  for (;;) {
    // skip_ carries the unread part of a frame or dropped body across reads.
    if (skip_ > 0) {
      const std::size_t n = std::min(skip_, in_.size());
      in_.erase(0, n);
      skip_ -= n;
      if (skip_ > 0) return;
    }
    if (in_.empty()) return;
    if (in_[0] == '$') {
      if (in_.size() < 4) return;
      // A frame is '$', a channel byte and a 16-bit big-endian length: 0x01 0x2C gives 4 + 300 =
      // 304 bytes to skip.
      skip_ = 4 + ((static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]));
      continue;
    }
    if (!StartsLikeReply(in_)) {
      // Lost our place: go on at the next status line, or the next frame.
      std::size_t next = std::min(in_.find("RTSP/1.0 ", 1), in_.find("HTTP/1.", 1));
      next = std::min(next, in_.find('$', 1));
      const std::size_t dropped = next == std::string::npos ? in_.size() : next;
      unparsed_ += dropped;
      in_.erase(0, dropped);
      continue;
    }
    const std::size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) {
      // A head with no blank line after 256 KiB is dropped whole.
      if (in_.size() > kMaxHead) {
        unparsed_ += in_.size();
        in_.clear();
      }
      return;
    }
    FuzzReply reply;
    reply.http = in_.compare(0, 5, "HTTP/") == 0;
    const std::size_t space = in_.find(' ');
    if (space != std::string::npos && space < end)
      reply.status = std::atoi(in_.c_str() + space + 1);
    std::size_t contentLength = 0;
    // Each pass takes the text between consecutive CRLFs. The last header ends at `end`, whose
    // CRLF the search finds, and that ends the loop.
    for (std::size_t line = in_.find("\r\n"); line < end;) {
      const std::size_t next = in_.find("\r\n", line + 2);
      const std::string header = in_.substr(line + 2, next - line - 2);
      const std::size_t colon = header.find(':');
      if (colon != std::string::npos) {
        const std::string name = Lower(header.substr(0, colon));
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-length") {
          contentLength = static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
        } else if (name == "session") {
          // The session id is kept without its ";timeout=" style parameters.
          reply.session = value.substr(0, value.find(';'));
        }
      }
      line = next;
    }
    // A body up to 1 MiB waits until it is complete. A larger one has its head consumed and its
    // body skipped as it arrives, and the reply is queued with an empty body.
    if (contentLength <= kMaxKeptBody) {
      if (in_.size() < end + 4 + contentLength) return;
      reply.body = in_.substr(end + 4, contentLength);
      in_.erase(0, end + 4 + contentLength);
    } else {
      in_.erase(0, end + 4);
      skip_ = contentLength;
    }
    replies_.push_back(std::move(reply));
  }
}

// The swap leaves the queue empty for the next replies.
std::vector<FuzzReply> FuzzConnection::TakeReplies() {
  std::vector<FuzzReply> replies;
  replies.swap(replies_);
  return replies;
}

}  // namespace orvane::bench
