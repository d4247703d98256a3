#include "base/FramePreparation.h"

#include "base/Codec.h"
#include "base/VideoBase.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane {

namespace {

// Holds back each unit until the next one is known, so that the frame's last unit can be
// flagged as such.
class UnitSink {
 public:
  UnitSink(VideoBase& source, std::int64_t frameTimeNs)
      : source_(source), frameTimeNs_(frameTimeNs) {}
  void Add(const std::uint8_t* data, std::uint64_t size) {
    if (pending_) source_.QueueFrame(pending_, pendingSize_, frameTimeNs_, false);
    pending_ = data;
    pendingSize_ = size;
  }
  void Finish() {
    if (pending_) source_.QueueFrame(pending_, pendingSize_, frameTimeNs_, true);
    pending_ = nullptr;
  }

 private:
  VideoBase& source_;
  std::int64_t frameTimeNs_;
  const std::uint8_t* pending_ = nullptr;
  std::uint64_t pendingSize_ = 0;
};

// The first 00 00 01 in [p, p + r), or p + r when there is none.
const std::uint8_t* FindStartCode(const std::uint8_t* p, std::uint64_t r) {
  static constexpr std::uint8_t kStartCode[] = {0x00, 0x00, 0x01};
  return std::search(p, p + r, std::begin(kStartCode), std::end(kStartCode));
}

}  // namespace

// H.264/H.265: every NAL unit on its own, start codes dropped. A zero byte right before a
// start code belongs to it (the four-byte form); bytes before the first start code form a
// unit of their own.
void QueueNalUnits(const std::uint8_t* data, std::uint64_t length, VideoBase& source,
                   std::int64_t frameTimeNs) {
  UnitSink sink(source, frameTimeNs);
  const std::uint8_t* p = data;
  std::uint64_t r = length;
  while (r > 0) {
    const std::uint8_t* code = FindStartCode(p, r);
    if (code == p + r) {
      sink.Add(p, r);
      break;
    }
    std::uint64_t k = static_cast<std::uint64_t>(code - p);
    std::uint64_t startCodeLength = 3;
    if (k > 0 && p[k - 1] == 0x00) {
      startCodeLength = 4;
      --k;
    }
    if (k > 0) sink.Add(p, k);
    p += k + startCodeLength;
    r -= k + startCodeLength;
  }
  sink.Finish();
}

// MPEG-4 Part 2: one unit per frame. A frame opening with the video object start code
// 00 00 01 01 gets the configuration prefix, and that start code becomes 00 00 01 00.
void QueueMpeg4Frame(const std::uint8_t* data, std::uint64_t length, VideoBase& source,
                     std::int64_t frameTimeNs) {
  if (length < 4 || data[3] != 0x01) {
    source.QueueFrame(data, length, frameTimeNs, true);
    return;
  }
  std::vector<std::uint8_t> prefixed(sizeof kMpeg4ConfigPrefix + length);
  std::memcpy(prefixed.data(), kMpeg4ConfigPrefix, sizeof kMpeg4ConfigPrefix);
  std::memcpy(prefixed.data() + sizeof kMpeg4ConfigPrefix, data, length);
  prefixed[sizeof kMpeg4ConfigPrefix + 3] = 0x00;
  source.QueueFrame(prefixed.data(), prefixed.size(), frameTimeNs, true);
}

void QueueWholeFrame(const std::uint8_t* data, std::uint64_t length, VideoBase& source,
                     std::int64_t frameTimeNs) {
  source.QueueFrame(data, length, frameTimeNs, true);
}

void QueueCameraFrame(std::int32_t format, const std::uint8_t* data, std::uint64_t length,
                      VideoBase& source, std::int64_t frameTimeNs) {
  // Every unit has at least one byte: an empty frame queues nothing, whatever its format.
  if (length == 0 || !data) return;
  // Whatever else a camera sends passes whole.
  const Codec* codec = FindCodec(format);
  (codec ? codec->prepare : QueueWholeFrame)(data, length, source, frameTimeNs);
}

}  // namespace orvane
