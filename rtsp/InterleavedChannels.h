#pragma once
// The interleaved channels a SETUP asks for. RTP and RTCP over the RTSP connection are
// framed with a one-byte channel: a request for channels outside 0-255, or for an RTCP
// channel other than the one after RTP's, is refused rather than let through to be
// wrapped or mismatched on the way out.

#include <string_view>

namespace orvane {

// Whether every "interleaved=" parameter of a Transport header value (all its
// comma-separated alternatives) names a usable channel pair: "n" or "n-(n+1)", n from 0 to
// 254, plain decimal digits. True when there is none.
bool InterleavedChannelsUsable(std::string_view transport);

}  // namespace orvane
