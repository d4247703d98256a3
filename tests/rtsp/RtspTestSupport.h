#pragma once
// Helpers of the RTSP tests: the real server in this process on a loopback port of its
// own with its event loop on a thread, and a client session on one stream over the raw
// RTSP client of the shared support.

#include "link/VideoStreamer.h"
#include "rtsp/DynamicRTSPServer.h"
#include "sim/Simulator.h"
#include "support/LogCapture.h"
#include "support/Ports.h"
#include "support/RawRtspClient.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvane::test {

// The VideoStreamer and the RTSP server listening on 127.0.0.1 (ephemeral port), with
// the event loop running on a thread of its own.
class ServerHarness {
 public:
  // `connect` runs after the VideoStreamer exists and before the server starts (the
  // place of start-up's configuration).
  // `reclamationSeconds`: how long a silent client session is kept.
  // `maxConnections`: the server's connection cap (0: derived from the descriptor limit).
  explicit ServerHarness(std::function<void(VideoStreamer&)> connect = {},
                         unsigned reclamationSeconds = 10, std::size_t maxConnections = 0);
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

// An RTSP client session on one stream: DESCRIBE, SETUP (interleaved over the RTSP
// connection, or UDP to `udp`), PLAY, TEARDOWN.
class RtspPlayer {
 public:
  RtspPlayer(std::uint16_t port, std::string url);
  RtspResponse Describe();
  // Status of the SETUP; TCP when `udp` is null.
  int Setup(const UdpPortPair* udp = nullptr);
  int Play();
  // The PLAY's whole answer (its RTP-Info).
  RtspResponse PlayAnswer();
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

// The end-to-end suites' fixture: the simulated Halvyn server in this process and the real
// server logged in to it under the name "lobby"; every line logged is captured.
class SimServerTest : public ::testing::Test {
 protected:
  // Call from SetUp (under ASSERT_NO_FATAL_FAILURE).
  void Start(const halvyn::SimConfig& config, unsigned reclamationSeconds = 10);
  void TearDown() override;

  std::string Url(const std::string& name) const { return harness_->Url(name); }
  std::uint16_t Port() const { return harness_->Port(); }

  LogCapture log_;
  std::unique_ptr<halvyn::Simulator> sim_;
  std::unique_ptr<ServerHarness> harness_;
};

}  // namespace orvane::test
