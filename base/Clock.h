#pragma once
#include <chrono>
#include <cstdint>

namespace orvane {

// The monotonic time in ns (CLOCK_MONOTONIC on Linux: the reading of GStreamer's
// monotonic system clock, on which every media pipeline runs). Camera frames are stamped
// with it when they arrive, so that a step of the system's wall clock (an NTP
// correction) neither holds buffers back nor sends them out of time.
std::int64_t MonotonicNs();

// The wall-clock time (the system's realtime clock) in ns since the epoch, plus the test
// offset below. Nothing on the frame path reads it: wall-clock time reaches clients only
// in the RTCP sender reports, which the RTP session stamps itself.
std::int64_t WallClockNs();

// Tests: shifts WallClockNs by `offset` (a step of the system's clock without changing
// the machine's). Any thread.
void SetWallClockOffsetForTest(std::chrono::nanoseconds offset);

}  // namespace orvane
