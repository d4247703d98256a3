#pragma once
// The RTSP benchmark's camera profiles run: the real server against a simulated Halvyn
// server with the cameras shaped like real IP cameras (sim/SimProfiles.h) and the sample
// MPEG-4 clip, and per camera the cold DESCRIBE, one TCP client's wait from PLAY to its
// first key frame, and the server's CPU per delivered megabyte with ten TCP clients.

#include <string>

namespace orvane::bench {

// Runs the profile cameras whose clips are in `mediaDir` (and the 2160p camera when its
// clip was made there) and prints a table; the process's exit status.
int RunProfiles(const std::string& mediaDir);

}  // namespace orvane::bench
