#pragma once
// Joining a playing stream over UDP: the library sends a UDP client's live packets from the
// stream's own RTP socket, to every client at once, from the moment its PLAY is answered.
// The newcomer is sent the stream's latest key frame and what followed from that same
// socket just before (the answer goes out before the library adds the client), and, once
// the library sends to it, whatever came between; a packet it then gets twice (same
// number, same bytes, or a replayed one again live) is dropped by its player as a repeat.
// A replay of more than 1 MiB is not sent (see ClientConnection): a burst that size
// overflows players' socket buffers.
//
// Threads: the connection's thread.

#include "rtsp/KeyFrameCache.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <vector>

namespace orvane {

// Sends `packets` to the RTP port of the UDP client of `transport`; false when none could
// be sent (no socket, no address, the send failed).
bool SendToUdpClient(GstRTSPStreamTransport* transport, const std::vector<std::string>& packets);

}  // namespace orvane
