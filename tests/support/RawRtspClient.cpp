/*
 * Drives one RTSP connection. Send writes a request whose CSeq grows by one each time, and the
 * readers pull bytes through ReceiveBefore into pending_. pending_ is the shared buffer that
 * carries whatever a read delivered past a response into the next call. Request is Send followed
 * by ReadResponse, and Drain, ReadInterleaved and TakePending consume what follows it. Every read
 * loop works to a deadline fixed at its start, so its successive polls share one limit.
 */
#include "support/RawRtspClient.h"

#include "support/Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace orvane::test {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

RawRtspClient::RawRtspClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, so Connected reports false and Send and the read loops do
  // nothing.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
}

RawRtspClient::~RawRtspClient() { Close(); }

void RawRtspClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

RtspResponse RawRtspClient::Request(const std::string& method, const std::string& url,
                                    const std::vector<std::string>& headers) {
  RtspResponse response;
  if (!Send(method, url, headers)) return response;
  ReadResponse(response);
  return response;
}

bool RawRtspClient::Send(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers) {
  if (fd_ < 0) return false;
  std::ostringstream request;
  request << method << " " << url << " RTSP/1.0\r\nCSeq: " << ++cseq_ << "\r\n";
  for (const auto& header : headers) request << header << "\r\n";
  request << "User-Agent: orvane-tests\r\n\r\n";
  const std::string text = request.str();
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; a partial send counts as
  // failure.
  return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::ptrdiff_t RawRtspClient::ReceiveBefore(Clock::time_point deadline, std::string& into) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, MillisecondsUntil(deadline)) <= 0) return -1;
  char buffer[65536];
  const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
  if (got <= 0) return 0;
  into.append(buffer, static_cast<std::size_t>(got));
  return got;
}

bool RawRtspClient::ReadResponse(RtspResponse& response) {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    // A parsed head whose first line is not "RTSP/1.0 ..." has status 0 and counts as no response,
    // though its bytes have already left pending_.
    if (TakeRtspResponse(pending_, response)) return response.status != 0;
    if (ReceiveBefore(deadline, pending_) <= 0) return false;
  }
}

std::size_t RawRtspClient::Drain(std::chrono::milliseconds duration) {
  std::size_t total = 0;
  const auto deadline = Clock::now() + duration;
  while (fd_ >= 0 && Clock::now() < deadline) {
    const std::ptrdiff_t got = ReceiveBefore(deadline, pending_);
    // -1 means poll gave nothing before the deadline, so the loop condition decides; 0 means the
    // peer closed.
    if (got < 0) continue;
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    // A read can end inside an interleaved packet; the rest of it must not be taken
    // for the start of the next response.
    DropInterleavedPackets(pending_);
  }
  return total;
}

bool RawRtspClient::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string dropped;
  while (fd_ >= 0 && Clock::now() < deadline) {
    const std::ptrdiff_t got = ReceiveBefore(deadline, dropped);
    // Any bytes that arrive before the close are discarded; only the end of file counts.
    if (got == 0) return true;
    dropped.clear();
  }
  return false;
}

bool RawRtspClient::ReadInterleaved(std::chrono::milliseconds duration, const PacketHandler& each) {
  const auto deadline = Clock::now() + duration;
  auto handOut = [&] {
    const auto now = Clock::now();
    std::size_t at = 0;
    // Each packet is '$', a channel byte and a big-endian 16-bit length: bytes 0x01 0x2C give 300,
    // so that packet takes 304 bytes. A partial packet stays in pending_ for the next read.
    while (pending_.size() - at >= 4 && pending_[at] == '$') {
      const std::size_t length = (static_cast<unsigned char>(pending_[at + 2]) << 8) |
                                 static_cast<unsigned char>(pending_[at + 3]);
      if (pending_.size() - at < 4 + length) break;
      each(static_cast<std::uint8_t>(pending_[at + 1]), pending_.substr(at + 4, length), now);
      at += 4 + length;
    }
    // Bytes that do not start with '$', such as a response, stop the hand-out and remain in
    // pending_.
    pending_.erase(0, at);
  };
  handOut();
  while (fd_ >= 0 && Clock::now() < deadline) {
    const std::ptrdiff_t got = ReceiveBefore(deadline, pending_);
    if (got < 0) continue;
    if (got == 0) return true;
    handOut();
  }
  return false;
}

std::string RawRtspClient::TakePending() {
  std::string taken;
  // Swapping leaves pending_ empty, so this client's later reads start from fresh bytes.
  taken.swap(pending_);
  return taken;
}

}  // namespace orvane::test
