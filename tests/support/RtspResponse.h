#pragma once
// Reading RTSP responses off a byte stream, for the tests' and benchmarks' raw clients.

#include <map>
#include <string>

namespace orvane::test {

struct RtspResponse {
  int status = 0;                              // 0: no response (closed or timed out)
  std::string reason;                          // the status line's phrase: "Not Found"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Drops interleaved packets ($, channel, 16-bit length) at the front of `pending`; once a
// whole response (head and body) is there, moves it into `response`, erases it from
// `pending` and returns true. False: more bytes are needed.
bool TakeRtspResponse(std::string& pending, RtspResponse& response);

// Drops the whole interleaved packets at the front of `pending` and keeps a partial one,
// so that a reader that skips media never loses its place in the stream.
void DropInterleavedPackets(std::string& pending);

}  // namespace orvane::test
