#pragma once
// The on-demand lookup: turns a stream name ("<server>/<camera id>" with an optional
// query) into the session that serves it, building the session on first use. Null means
// the library answers the request with 404 Not Found; the reason is only in the log.
//
// Threads: the client connection's thread (DESCRIBE and SETUP). The server table is
// read-only once the event loop runs; the session table has its own lock.

#include "base/GRef.h"
#include "rtsp/OnDemandSession.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
#include <string>

namespace orvane {

struct ServerCore;

// When an existing live session is returned, `hold` keeps its shared media from starting
// to unprepare until the caller's request has prepared it for itself (see MediaHold).
GRef<GstRTSPMediaFactory> LookupServerMediaSession(const std::shared_ptr<ServerCore>& core,
                                                   const std::string& streamName, MediaHold& hold);

}  // namespace orvane
