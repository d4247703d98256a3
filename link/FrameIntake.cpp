#include "link/FrameIntake.h"

#include "link/VideoStreamer.h"
#include "sources/FramePreparation.h"
#include "sources/VideoBase.h"

#include <ctime>
#include <memory>
#include <vector>

namespace orvane {

std::int64_t WallClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void OnFrame(VideoStreamer& streamer, HVAPI_HANDLE handle, std::int32_t cameraId) {
  // Every unit of the frame carries this one time, so the units of an access unit share
  // their RTP timestamp.
  const std::int64_t frameTimeNs = WallClockNs();
  const std::int32_t format = HVAPI_GetCameraFormat(handle, static_cast<std::uint32_t>(cameraId));

  // References taken under the registration lock and used after it: a source detached
  // meanwhile still finishes this frame safely, and gets no further one.
  thread_local std::vector<std::shared_ptr<VideoBase>> sources;
  streamer.FindSource(handle, cameraId, sources);

  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
  const bool fetched = HVAPI_GetCompressedFrame(handle, &data, &length) == 0;
  if (fetched && data) {
    for (const auto& source : sources) QueueCameraFrame(format, data, length, *source, frameTimeNs);
  }
  // Dropped now rather than at the next frame, so a detached source is not kept alive.
  sources.clear();
}

}  // namespace orvane
