#pragma once
// Mount points whose paths keep the URL's query: a stream name is the URL path after
// host and port, query included, and names that differ only in the query
// (lobby/12 and lobby/12?start=1&length=2) are different sessions.

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace orvane {

// A new, empty mount points object of our kind (full reference).
GstRTSPMountPoints* StreamMountPointsNew();

// "/" + path + ("?" + query when the URL has one).
std::string PathWithQuery(const GstRTSPUrl* url);

}  // namespace orvane
