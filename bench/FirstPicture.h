#pragma once
// Time from sending DESCRIBE to the first decoded picture, as a GStreamer player in the
// benchmark process sees it: rtspsrc ! decodebin ! fakesink.

#include <gst/rtsp/rtsp.h>

#include <string>

namespace orvane::bench {

// Whether `message` (as rtspsrc's "before-send" signal hands it) is a request of `method`.
bool IsRequest(GstRTSPMessage* message, GstRTSPMethod method);

// Milliseconds from DESCRIBE (rtspsrc's "before-send" signal) to the first buffer out of
// the decoder (a probe on decodebin's source pad); negative when none came in 15 s.
// `decoder` receives the name of the decoder decodebin chose, when it is still empty.
double TimeToFirstPicture(const std::string& url, bool tcp, std::string& decoder);

}  // namespace orvane::bench
