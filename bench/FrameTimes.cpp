/*
 * Identifies frames by an FNV-1a hash of their last NAL unit, and records when the simulator sent
 * each one. SendTimes' client callback hashes every frame and appends its send time under the
 * mutex, keeping the 8 latest per hash. SentAt picks the latest of these not after a given
 * arrival.
 */
#include "FrameTimes.h"

namespace orvane::bench {

namespace {

std::uint64_t Fnv1a(const std::uint8_t* data, std::size_t size) {
  // The 64-bit FNV-1a offset basis, then xor-and-multiply by the FNV prime per byte.
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::uint64_t NalHash(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  return Fnv1a(data, size);
}

std::uint64_t LastNalHash(const std::uint8_t* data, std::size_t size) {
  std::size_t start = 0;
  // Ends just after the last 00 00 01; a four-byte start code matches at its last three bytes.
  // With no start code, the whole buffer is hashed.
  for (std::size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      start = i + 3;
      i += 2;
    }
  }
  return NalHash(data + start, size - start);
}

SendTimes::SendTimes(std::uint16_t port, std::uint32_t cameraId)
    : client_(port, cameraId,
              [this](std::int32_t, const std::uint8_t* frame, std::uint64_t length,
                     std::int64_t sentUs) {
                const std::uint64_t hash = LastNalHash(frame, static_cast<std::size_t>(length));
                std::lock_guard<std::mutex> guard(mutex_);
                auto& sends = times_[hash];
                if (sends.size() >= 8) sends.erase(sends.begin());  // a few loops of the clip
                sends.push_back(sentUs);
              }) {}

std::int64_t SendTimes::SentAt(std::uint64_t hash, std::int64_t arrivedUs) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = times_.find(hash);
  if (it == times_.end()) return 0;
  std::int64_t best = 0;
  for (std::int64_t sent : it->second)
    if (sent <= arrivedUs && sent > best) best = sent;
  return best;
}

}  // namespace orvane::bench
