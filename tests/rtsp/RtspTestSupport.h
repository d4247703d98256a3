#pragma once
// Helpers of the RTSP tests: the real server in this process on a loopback port of its
// own with its event loop on a thread, a minimal RTSP client speaking over a raw TCP
// socket, and child processes (real players) run with a time limit and ended by PID.

#include "link/VideoStreamer.h"
#include "rtsp/DynamicRTSPServer.h"
#include "support/RtspResponse.h"

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

// Polls `condition` every 10 ms for at most `limit`.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The VideoStreamer and the RTSP server listening on 127.0.0.1 (ephemeral port), with
// the event loop running on a thread of its own.
class ServerHarness {
 public:
  // `connect` runs after the VideoStreamer exists and before the server starts (the
  // place of start-up's configuration).
  // `reclamationSeconds`: how long a silent client session is kept.
  explicit ServerHarness(std::function<void(VideoStreamer&)> connect = {},
                         unsigned reclamationSeconds = 10);
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url(const std::string& streamName) const;
  DynamicRTSPServer& Server() { return *server_; }
  VideoStreamer& Streamer() { return *streamer_; }

 private:
  std::unique_ptr<VideoStreamer> streamer_;
  std::unique_ptr<DynamicRTSPServer> server_;
  GMainLoop* loop_ = nullptr;
  std::thread loopThread_;
  std::uint16_t port_ = 0;
};

// One RTSP connection over a plain TCP socket. Every read is bounded by `timeout`.
class RawRtspClient {
 public:
  explicit RawRtspClient(std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
  ~RawRtspClient();
  RawRtspClient(const RawRtspClient&) = delete;
  RawRtspClient& operator=(const RawRtspClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  RtspResponse Request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers = {});
  // Sends a request without waiting for its response.
  bool Send(const std::string& method, const std::string& url,
            const std::vector<std::string>& headers = {});
  // Reads and drops the interleaved RTP that arrives for `duration`; bytes read.
  std::size_t Drain(std::chrono::milliseconds duration);
  // Whether the server closed the connection (bounded wait).
  bool WaitClosed(std::chrono::milliseconds limit);
  void Close();
  int Fd() const { return fd_; }

 private:
  bool ReadResponse(RtspResponse& response);
  int fd_ = -1;
  int cseq_ = 0;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

struct ProcessResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A child process with its output captured; killed by PID if still running when the
// limit passes or the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessResult Wait(std::chrono::milliseconds limit);
  void Terminate();  // SIGTERM, then SIGKILL after a grace period

 private:
  void Pump(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  ProcessResult result_;
  bool done_ = false;
};

ProcessResult Run(std::vector<std::string> argv, std::chrono::milliseconds limit);

}  // namespace orvane::test

namespace orvane::test {

// Two consecutive UDP ports (even, odd) bound on 127.0.0.1, as an RTP/RTCP client.
class UdpPortPair {
 public:
  UdpPortPair();
  ~UdpPortPair();
  UdpPortPair(const UdpPortPair&) = delete;
  UdpPortPair& operator=(const UdpPortPair&) = delete;
  std::uint16_t RtpPort() const { return port_; }
  // Datagrams that reached the RTP port within `duration`.
  std::size_t Receive(std::chrono::milliseconds duration);

 private:
  int rtp_ = -1;
  int rtcp_ = -1;
  std::uint16_t port_ = 0;
};

// An RTSP client session on one stream: DESCRIBE, SETUP (interleaved over the RTSP
// connection, or UDP to `udp`), PLAY, TEARDOWN.
class RtspPlayer {
 public:
  RtspPlayer(std::uint16_t port, std::string url);
  RtspResponse Describe();
  // Status of the SETUP; TCP when `udp` is null.
  int Setup(const UdpPortPair* udp = nullptr);
  int Play();
  int Teardown();
  // Sends the TEARDOWN and does not wait for its response (a player closing at once).
  bool SendTeardown();
  RawRtspClient& Connection() { return client_; }
  const std::string& SessionId() const { return session_; }

 private:
  RawRtspClient client_;
  std::string url_;
  std::string contentBase_;
  std::string session_;
};

}  // namespace orvane::test
