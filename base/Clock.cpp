/*
 * Reads the steady and system clocks as nanosecond counts since their epochs; only the wall-clock
 * reading adds the shared offset, which tests store and readers load atomically from any thread.
 */
#include "base/Clock.h"

#include <atomic>

namespace orvane {

namespace {
std::atomic<std::int64_t> wallClockOffsetNs{0};
}  // namespace

std::int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         wallClockOffsetNs.load(std::memory_order_relaxed);
}

void SetWallClockOffsetForTest(std::chrono::nanoseconds offset) {
  wallClockOffsetNs.store(offset.count(), std::memory_order_relaxed);
}

}  // namespace orvane
