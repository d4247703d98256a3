#pragma once
// The system's RTSP server, on GStreamer's RTSP server library. It serves no stream
// registered in advance: every session is made on demand from the stream name in the
// request URL, and every TCP connection is logged when it opens and when it closes.
//
// Created by start-up on the service thread and destroyed there once the event loop has
// ended, before the VideoStreamer; everything it does runs in the VideoStreamer's main
// context (the event loop) and in the library's per-connection threads.

#include "base/GRef.h"
#include "rtsp/ViewerAccount.h"

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class VideoStreamer;

// Opens the listening socket on `listenAddress` (IPv4, network byte order, 0 = all
// interfaces) and `port`, synchronously, so that "port in use" or "address not local"
// is known before the event loop runs. Null on failure.
GRef<GSocket> SetUpOurSocket(std::uint32_t listenAddress, std::uint16_t port);

class DynamicRTSPServer {
 public:
  // `maxConnections` 0: derived from the process's descriptor limit (raised to its hard
  // limit first).
  DynamicRTSPServer(VideoStreamer& streamer, GRef<GSocket> socket, std::uint16_t port,
                    unsigned reclamationSeconds, std::size_t maxConnections = 0);
  ~DynamicRTSPServer();
  DynamicRTSPServer(const DynamicRTSPServer&) = delete;
  DynamicRTSPServer& operator=(const DynamicRTSPServer&) = delete;

  // rtsp://<address a client on the network reaches us at>:<port>/
  std::string RtspUrlPrefix() const;

  // From now on every request but OPTIONS needs the credentials of one of `accounts`
  // (none: anyone may watch, as before). Service thread, before the event loop runs.
  void RequireViewers(const std::vector<ViewerAccount>& accounts);

  // How long a connection with no client session may go without a request (60 s).
  void SetIdleConnectionLimit(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
