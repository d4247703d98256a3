/*
 * Hands each nonempty unit to the source's QueueFrame as a whole frame, ignoring the first
 * argument.
 */
#include "sources/FramePreparation.h"

#include "sources/VideoBase.h"

namespace orvane {

void QueueCameraFrame(std::int32_t, const std::uint8_t* data, std::uint64_t length,
                      VideoBase& source, std::int64_t frameTimeNs) {
  if (length > 0) source.QueueFrame(data, length, frameTimeNs, true);
}

}  // namespace orvane
