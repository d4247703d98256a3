#pragma once
// The start-up sequence and the one long run of the service.
//
//   service thread: EnterProgramFolder -> (RUNNING reported) -> RunStartUpSequence:
//                   SetUpLog, Run, FlushLog -> (STOPPED reported)
//   Run:            banner, VideoStreamer, StartServer, VideoStreamer destroyed,
//                   "Program complete."
//   StartServer:    configuration, listening socket, DynamicRTSPServer, connect URL,
//                   event loop until the stop flag is set, DynamicRTSPServer destroyed.

#include <cstdint>

namespace orvane {

class ServiceControlManager;
class VideoStreamer;

constexpr std::uint16_t kDefaultRtspPort = 8554;
constexpr unsigned kReclamationSeconds = 10;

// Makes the program's folder the working directory, so that rtsp-server.conf and logs/
// are found beside the program. False when the program's path cannot be read.
bool EnterProgramFolder(ServiceControlManager& manager);

// Sets up the log, runs, and flushes the log (service thread). What Run returned.
bool RunStartUpSequence();

// Service thread. Returns once the system has stopped and been torn down (true), or has
// failed to start or ended on an unexpected failure (false).
bool Run();

// Service thread. Returns when the event loop has ended and the DynamicRTSPServer it
// created has closed (true), or start-up failed (false: configuration unusable, listen
// address or port unavailable).
bool StartServer(VideoStreamer& streamer);

// The RTSP port used for a configured value: its low 16 bits, 8554 when none is
// configured (0) or the low bits are 0.
std::uint16_t EffectiveRtspPort(std::int32_t configuredPort);

}  // namespace orvane
