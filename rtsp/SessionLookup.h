#pragma once
// The on-demand lookup: turns a stream name ("<server>/<camera id>" with an optional
// query) into the session that serves it, building the session on first use. Null means
// the library answers the request with 404 Not Found (503 at the session limits); the
// reason is only in the log.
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
// `atLimit` is set when the name was refused because its camera (or the server) has as
// many sessions as it may have: the request then gets 503, not 404.
GRef<GstRTSPMediaFactory> LookupServerMediaSession(const std::shared_ptr<ServerCore>& core,
                                                   const std::string& streamName, MediaHold& hold,
                                                   bool& atLimit);

}  // namespace orvane
