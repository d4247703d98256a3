#pragma once
// One RTSP connection over a plain TCP socket to a server on 127.0.0.1: requests written
// by hand and responses read off the stream, interleaved media skipped in between. The
// tests use it for the protocol details a player hides; the benchmark for its clients.

#include "support/RtspResponse.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::test {

// Every read is bounded by `timeout`.
class RawRtspClient {
 public:
  explicit RawRtspClient(std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
  ~RawRtspClient();
  RawRtspClient(const RawRtspClient&) = delete;
  RawRtspClient& operator=(const RawRtspClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Status 0: no response (the connection closed or the timeout passed).
  RtspResponse Request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers = {});
  // Sends a request without waiting for its response.
  bool Send(const std::string& method, const std::string& url,
            const std::vector<std::string>& headers = {});
  // Reads and drops the interleaved RTP that arrives for `duration`; bytes read.
  std::size_t Drain(std::chrono::milliseconds duration);
  // Whether the server closed the connection (bounded wait).
  bool WaitClosed(std::chrono::milliseconds limit);
  // Reads the interleaved packets that arrive for `duration` (those already read past
  // the last response first), handing each whole one to `each` with its channel and the
  // moment it was read. Stops early, returning true, when the server closes the
  // connection.
  using PacketHandler = std::function<void(std::uint8_t channel, const std::string& packet,
                                           std::chrono::steady_clock::time_point readAt)>;
  bool ReadInterleaved(std::chrono::milliseconds duration, const PacketHandler& each);
  // The bytes read past the last response (interleaved media that came with it), for a
  // reader that takes the stream over from here.
  std::string TakePending();
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  bool ReadResponse(RtspResponse& response);
  // One read of what arrives before `deadline`, appended to `into`: the bytes read, 0
  // when the connection closed, -1 when nothing came in time.
  std::ptrdiff_t ReceiveBefore(Clock::time_point deadline, std::string& into);
  int fd_ = -1;
  int cseq_ = 0;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

}  // namespace orvane::test
