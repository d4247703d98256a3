#pragma once
#include <cstdint>

namespace orvane {

// The wall-clock time (the system's realtime clock) in ns since the epoch: the time a
// camera frame arrived, as the pipelines' realtime clock reads it.
std::int64_t WallClockNs();

}  // namespace orvane
