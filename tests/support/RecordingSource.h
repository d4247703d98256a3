#pragma once
// A frame source that records every unit it is handed, for the tests of what reaches a
// source: the frame preparation, and the link's worker delivering frames.

#include "base/VideoBase.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvane::test {

struct RecordedUnit {
  std::vector<std::uint8_t> bytes;
  std::int64_t timeNs;
  bool last;
};

// Receives units on any thread (the link's worker); read from the test thread.
class RecordingSource : public VideoBase {
 public:
  bool TakesFormat(std::int32_t) override { return true; }
  void QueueFrame(const std::uint8_t* data, std::uint64_t size, std::int64_t frameTimeNs,
                  bool lastUnitOfFrame) override {
    std::unique_lock<std::mutex> guard(mutex_);
    units_.push_back(RecordedUnit{{data, data + size}, frameTimeNs, lastUnitOfFrame});
    if (lastUnitOfFrame) ++frames_;
    changed_.notify_all();
    // A held source keeps the worker inside the hand-off of a frame's last unit until
    // released.
    if (lastUnitOfFrame) changed_.wait(guard, [this] { return !hold_; });
  }

  std::vector<RecordedUnit> Units() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return units_;
  }
  std::size_t Frames() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
  }
  // Waits (bounded) until at least `count` whole frames have arrived in total.
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return frames_ >= count; });
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> guard(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedUnit> units_;
  std::size_t frames_ = 0;
  bool hold_ = false;
};

}  // namespace orvane::test
