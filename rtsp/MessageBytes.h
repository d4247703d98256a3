#pragma once
// The bytes of an RTSP message (a response, a request) exactly as the library's own
// connection writes them, for a sender of ours that writes them itself (ClientOutput).
// The library serialises only into a connection, so this writes the message into one of
// its own over a loopback connection and reads the bytes back.
//
// Threads: any; calls are serialised (one such connection for the process).

#include <gst/rtsp/gstrtspmessage.h>

#include <string>

namespace orvane {

// Empty when the message could not be serialised.
std::string MessageBytes(GstRTSPMessage* message);

}  // namespace orvane
