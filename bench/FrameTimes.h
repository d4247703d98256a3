#pragma once
// Which frame is which, for the RTSP benchmark's latency: a frame is known by a hash of
// its last NAL unit, and the simulator's send time of every frame is collected by a direct
// SDK client of the benchmark's own, keyed that way.

#include "DirectSdkClient.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvane::bench {

// A NAL unit's identity: its bytes without trailing zero bytes (a byte stream may carry
// them after the unit; a NAL unit itself never ends in zero).
std::uint64_t NalHash(const std::uint8_t* data, std::size_t size);

// The identity of the last NAL unit of an Annex-B access unit.
std::uint64_t LastNalHash(const std::uint8_t* data, std::size_t size);

// The simulator's send time of every frame of one camera.
class SendTimes {
 public:
  SendTimes(std::uint16_t port, std::uint32_t cameraId);

  // Send time (µs, wall clock) of the latest frame with this last NAL unit sent no later
  // than `arrivedUs`; 0 when none. The clip loops, so a unit recurs every loop.
  std::int64_t SentAt(std::uint64_t hash, std::int64_t arrivedUs);
  DirectSdkClient& Client() { return client_; }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::vector<std::int64_t>> times_;
  DirectSdkClient client_;  // last: its thread ends before the table goes
};

}  // namespace orvane::bench
