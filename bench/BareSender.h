#pragma once
// A bare RTP sender of the benchmark's own: the floor our server's fan-out is set against.
// It sends the RTP packets our server sent for a camera (RtpRecording) over and over, at
// their own pace (their RTP timestamps; sequence numbers and timestamps carried on across
// loops), to every client playing:
//   - to each TCP client, one writev per frame: the frame's packets behind their interleaved
//     framing ('$', channel 0, 16-bit length), framed once per frame for all clients; what
//     a client's socket does not take waits (up to 4 MB, then its frames are dropped);
//   - to the UDP clients, one sendmmsg per frame: every packet to every client, a call per
//     1024 datagrams.
// It answers only the RTSP the benchmark's load clients speak: OPTIONS, DESCRIBE (the
// recorded session description), SETUP (interleaved 0-1, or UDP to the client's ports),
// PLAY, TEARDOWN, GET_PARAMETER. No RTCP, no session timeouts, no authentication.
//
// One thread, one epoll loop: the listening socket, the connections, a timer for the next
// frame and a signalfd for SIGTERM and SIGINT, which end the run.
//
// It runs in a process of its own (the benchmark program started with --bare-sender), so
// that its CPU time, memory and threads are read from /proc as our server's are.

#include <cstdint>
#include <string>

namespace orvane::bench {

// Serves the recording at `recordingPath` on 127.0.0.1:`port` until SIGTERM or SIGINT; the
// process's exit status (0 after a signal, 1 when it could not start).
int RunBareSender(const std::string& recordingPath, std::uint16_t port);

}  // namespace orvane::bench
