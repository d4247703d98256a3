#pragma once
// The RTSP benchmark's --joins run, the real server against the simulated Halvyn server in
// this process, on camera 1 (H.264 1280x720 25 fps):
//  1. joins: N clients (1, 10, 100; TCP interleaved and UDP) start playing the camera at
//     random moments over 3 s while one TCP client already plays it (warm), and 100 start
//     within 1 s when nobody plays it (cold); each is timed from the PLAY's answer to the
//     first RTP packet of its first key frame (JoinTimes);
//  2. fan-out: the server's CPU per RTP packet delivered, its peak RSS and threads with
//     100 UDP and 100, 500, 1000 TCP clients, next to a bare sender of ours sending the
//     same packets to as many clients (FanOut).

namespace orvane::bench {

// Prints the two tables; the process's exit status.
int RunJoins();

}  // namespace orvane::bench
