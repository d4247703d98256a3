#pragma once
// DynamicRTSPServer's client connection: the library's client with our hooks. It logs
// "client <ip>: connected" / "client <ip>: connection closed" around its life, runs the
// session lookup for DESCRIBE and SETUP, writes our session description lines, gives
// every new client session the reclamation timeout, and tells the media when its
// clients start and stop playing.
//
// Threads: created on the event loop (the server's accept); everything else runs on the
// connection's own thread from the library's thread pool.

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
#include <string>

namespace orvane {

struct ServerCore;

// A new client connection for the peer at `address` (dotted IPv4, no port); logs
// "client <address>: connected". Full reference.
GstRTSPClient* ClientConnectionNew(std::shared_ptr<ServerCore> core, const std::string& address);

}  // namespace orvane
