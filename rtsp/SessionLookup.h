#pragma once
// The on-demand lookup: turns a stream name ("<server>/<camera id>" with an optional
// query) into the session that serves it, building the session on first use. Null means
// the library answers the request with 404 Not Found; the reason is only in the log.
//
// Threads: the client connection's thread (DESCRIBE and SETUP). The server table is
// read-only once the event loop runs; the session table has its own lock.

#include "rtsp/GRef.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
#include <string>

namespace orvane {

struct ServerCore;

GRef<GstRTSPMediaFactory> LookupServerMediaSession(const std::shared_ptr<ServerCore>& core,
                                                   const std::string& streamName);

}  // namespace orvane
