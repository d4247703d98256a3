#pragma once
// RTCP for a stream's interleaved (RTSP over TCP) clients, sent from the RTP session's own
// thread instead of the library's sending thread.
//
// Why: the library gives a stream's interleaved clients their RTP and their RTCP from one
// thread, which takes one packet from its RTP or RTCP sink per wake-up, RTCP first, and
// then sleeps until the next packet arrives. The RTP sink holds one packet and holds up
// the payloader until it is taken. When a sender report and an RTP packet arrive within
// one wake-up, the thread sends the report and sleeps; the RTP packet stays, no other
// comes, and every interleaved client of the camera gets sender reports only, for as long
// as the stream lives. With the reports kept out of that sink the thread has RTP alone,
// one packet per wake-up, and never sleeps on a waiting packet.

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

namespace orvane {

// As a media is built, before it prepares: `pipeline` is its pipeline and `stream` the
// stream it carries (ours carry one). When the library adds the stream's RTCP sink for
// interleaved clients, the reports that reach that sink go straight to those clients from
// then on (the UDP clients' reports take their own way, untouched).
void SendInterleavedRtcpDirectly(GstBin* pipeline, GstRTSPStream* stream);

}  // namespace orvane
