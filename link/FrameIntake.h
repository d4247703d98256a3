#pragma once
// The intake of one camera frame announced by the SDK (event 8).

#include "hvapi.h"

#include <cstdint>

namespace orvane {

class VideoStreamer;

// The frame's wall-clock time of arrival (CLOCK_REALTIME, ns).
std::int64_t WallClockNs();

// Worker thread, inside HVAPI_Select. Fetches the frame (also when nobody is registered,
// so the SDK's frame is consumed), stamps it once with its arrival time and prepares it
// for every live source registered for (handle, cameraId). Nothing is logged.
void OnFrame(VideoStreamer& streamer, HVAPI_HANDLE handle, std::int32_t cameraId);

}  // namespace orvane
