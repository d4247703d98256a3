#pragma once
// GStreamer's rtspsrc as a player: gst-launch decodes a number of pictures of a stream
// and stops.
//
// What tells that it played is the end of stream reaching the sink after that many
// pictures, not gst-launch's exit status: as the pipeline then stops, rtspsrc sends
// PAUSE and, before the answer is in, its own closing flushes the connection it is read
// from; it then reports "Could not send message. (Received end-of-file)" and gst-launch
// exits 1, however promptly the server answered (its debug log shows the flush just
// before the error). The slower the machine, the more often.

#include "support/ChildProcess.h"

#include <chrono>
#include <string>
#include <vector>

namespace orvane::test {

struct RtspsrcRun {
  ProcessResult process;
  bool decoded = false;  // the pictures were decoded: the end of stream reached the sink
};

// The gst-launch command line, for a caller that runs it alongside others; `protocols`:
// rtspsrc's protocols ("tcp", "udp"); `url` may carry credentials.
std::vector<std::string> RtspsrcCommand(const std::string& url, const std::string& protocols,
                                        int pictures);
// Whether the output of that command tells that the pictures were decoded.
bool RtspsrcDecoded(const std::string& out);

RtspsrcRun PlayWithRtspsrc(const std::string& url, const std::string& protocols, int pictures,
                           std::chrono::milliseconds limit);

}  // namespace orvane::test
