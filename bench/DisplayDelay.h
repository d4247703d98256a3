#pragma once
// The RTSP benchmark's --display-delay run: how late a real player shows a camera's
// frames, for a client that joins a playing camera (and is given its latest key frame and
// what followed, squeezed in time) next to one that started at a key frame. The players
// are GStreamer's (rtspsrc latency=200 ! rtph264depay ! avdec_h264 ! fakesink sync=true)
// in this process; a frame's delay runs from the simulator's send of it to the moment the
// sink renders its picture. Camera 1 (H.264 1280x720 25 fps, a key frame a second).

namespace orvane::bench {

// Prints one row per join and a summary per transport; the process's exit status.
int RunDisplayDelay();

}  // namespace orvane::bench
