#pragma once
// KeyFrameCache: the RTP packets one media stream's payloader has sent since its latest
// key frame, kept so that a client joining the stream can be sent
// that key frame and what followed at once, instead of waiting up to a whole key-frame
// interval for the camera's next one (see ClientOutput).
//
// A frame is the run of packets with one RTP timestamp; it is a key frame when one of its
// units is one a decoder can start from (the codec's own test, on the units the packets
// carry whole, aggregated or as the first fragment), and then starts at its first packet
// (with the parameter sets the frame carries before its key unit). Every Motion JPEG
// frame is one.
//
// Kept: from the latest key frame, and the last second at least. Bounded: 16 MiB and 60 s
// of packets at most, older ones dropped first.
//
// Threads: Add runs on the payloader's streaming thread, the rest on client threads and
// the stream's sending thread. One leaf lock.

#include "base/Codec.h"
#include "base/GRef.h"

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct RtpPacket {
  GRef<GstBuffer> buffer;  // the whole packet, header first
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  bool keyStart = false;  // the first packet of a key frame
};

// Reads an RTP packet's sequence number and timestamp; false for anything shorter than
// an RTP header.
bool ReadRtpHeader(const std::uint8_t* data, std::size_t size, std::uint16_t& seq,
                   std::uint32_t& timestamp);

// Whether sequence number `a` comes before `b` (modulo 2^16).
inline bool SeqBefore(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}

// New timestamps for a replay of `packets` (a key frame and what followed): the last frame
// keeps its own, since live packets of it may follow, and those before it are moved up to
// just before it, 1 ms apart (closer when there are more than 100), so that a player that
// honours timestamps is at live right after them.
std::vector<std::uint32_t> ReplayTimestamps(const std::vector<RtpPacket>& packets);
// The bytes of `packets` together.
std::size_t BytesOf(const std::vector<RtpPacket>& packets);
// The bytes of `packet` with `timestamp` in place of its own.
std::string WithTimestamp(const RtpPacket& packet, std::uint32_t timestamp);

class KeyFrameCache {
 public:
  static constexpr std::size_t kMaxBytes = 16u << 20;
  static constexpr std::chrono::seconds kMaxAge{60};
  static constexpr std::chrono::seconds kMinKept{1};

  explicit KeyFrameCache(const Codec& codec) : codec_(codec) {}
  KeyFrameCache(const KeyFrameCache&) = delete;
  KeyFrameCache& operator=(const KeyFrameCache&) = delete;

  // Has `cache` keep each packet `payloader` sends from now on (a probe on its source
  // pad, which holds the cache).
  static void Watch(const std::shared_ptr<KeyFrameCache>& cache, GstElement* payloader);
  // One packet as the payloader sent it.
  void Add(GstBuffer* packet);

  // The latest key frame's packets and all that followed, oldest first; empty when the
  // cache holds no key frame.
  std::vector<RtpPacket> FromLatestKeyFrame() const;
  // The packets after sequence number `after` and before `before`; false when the cache
  // no longer (or not yet) holds them all.
  bool Between(std::uint16_t after, std::uint16_t before, std::vector<RtpPacket>& out) const;
  struct FrameStart {
    std::uint16_t seq = 0;  // of the frame's first packet
    bool key = false;       // a packet of the frame up to the one asked about held a key unit
  };
  // The start of the frame that packet `seq` belongs to; none when the cache does not hold
  // that packet.
  std::optional<FrameStart> FrameStartOf(std::uint16_t seq) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    RtpPacket packet;
    Clock::time_point added;
  };
  // Whether an RTP packet carries a unit a decoder can start from.
  bool HoldsKeyUnit(const std::uint8_t* packet, std::size_t size) const;
  void DropOldest();

  const Codec& codec_;
  mutable std::mutex lock_;
  std::deque<Entry> entries_;
  std::uint64_t firstIndex_ = 0;  // of entries_.front(), counting every packet added
  std::size_t bytes_ = 0;
  std::size_t keyStarts_ = 0;  // entries that start a key frame
  bool any_ = false;           // a packet came (the frame fields are set)
  std::uint32_t frameTimestamp_ = 0;
  std::uint64_t frameStart_ = 0;  // index of the frame's first packet
  bool frameIsKey_ = false;
};

}  // namespace orvane
