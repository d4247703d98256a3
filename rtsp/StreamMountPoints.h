#pragma once
// Mount points whose paths are the request's path exactly as the client wrote it, query
// included: a stream name is the URL path after host and port, and names that differ in
// any character (lobby/12, lobby/12?, lobby/12?start=1&length=2, lobby/12/) are
// different sessions. The library matches a DESCRIBE through these mount points' path.

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace orvane {

// A new, empty mount points object of our kind (full reference).
GstRTSPMountPoints* StreamMountPointsNew();

// "/" + path + ("?" + query when the URL has one).
std::string PathWithQuery(const GstRTSPUrl* url);

// The path of the request this thread is handling, as the client wrote it: everything
// after host and port, query included (the library's parsed URL has lost trailing
// slashes). PathWithQuery(url) when no request is being handled.
std::string RequestPath(const GstRTSPUrl* url);

}  // namespace orvane
