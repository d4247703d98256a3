#pragma once
#include <cstdint>

namespace orvane {

// What the video server side sees of a frame source: the one way frame bytes reach it.
// Called on the VideoStreamer's worker thread; the source copies the bytes and returns
// at once, never blocking.
class VideoBase {
 public:
  // Before the units of each camera frame: whether the source takes a frame of `format`
  // (the camera's format code when the frame arrived). A source is made for one format;
  // frames of another are never handed to it, since its payloader could not carry them.
  virtual bool TakesFormat(std::int32_t format) = 0;

  // `frameTimeNs` is the monotonic time (MonotonicNs, base/Clock.h) at which the camera
  // frame that this unit belongs to arrived; every unit of one frame carries the same time.
  // `lastUnitOfFrame` is set on the frame's final unit (it ends the access unit).
  virtual void QueueFrame(const std::uint8_t* data, std::uint64_t size, std::int64_t frameTimeNs,
                          bool lastUnitOfFrame) = 0;

 protected:
  virtual ~VideoBase() = default;
};

}  // namespace orvane
