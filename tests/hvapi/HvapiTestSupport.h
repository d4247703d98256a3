#pragma once
// What the hvAPI tests share: a handle that records the events it receives (and copies
// every frame inside the callback, the only place its bytes are valid), and bounded
// select loops.

#include "hvapi.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace hvapi_test {

struct RecordedEvent {
  std::uint32_t event;
  std::uint32_t status;
  std::uint32_t cameraId;  // event 8 only
  std::thread::id thread;
};

struct RecordedFrame {
  std::uint32_t cameraId;
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
};

class Recorder {
 public:
  Recorder() : handle_(HVAPI_Init(), HVAPI_Cleanup) {
    HVAPI_SetCallbackEx(handle_.get(), &Recorder::Callback, this);
  }
  HVAPI_HANDLE handle() const { return handle_.get(); }

  std::vector<RecordedEvent> events;
  std::vector<RecordedFrame> frames;
  int frameFetchFailures = 0;

  std::size_t Count(std::uint32_t event) const {
    std::size_t n = 0;
    for (const RecordedEvent& e : events) n += e.event == event;
    return n;
  }
  const RecordedEvent* Last(std::uint32_t event) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->event == event) return &*it;
    }
    return nullptr;
  }

  // Selects (100 ms each) until `done` or `limit`; true when done.
  bool SelectUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (HVAPI_Select(handle(), 100) != 0 && HVAPI_GetSocket(handle()) == -1) {
        // No connection: nothing more can arrive, but `done` may be about that.
        return done();
      }
    }
    return true;
  }
  // Selects for `duration` whatever happens (while connected).
  void SelectFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      if (HVAPI_Select(handle(), 100) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static int HVAPI_CALL Callback(std::uint32_t event, std::uint32_t status,
                                 const std::uint32_t* data, std::uint64_t, void* user) {
    Recorder& self = *static_cast<Recorder*>(user);
    const std::uint32_t camera = (event == HVAPI_EVENT_FRAME && data != nullptr) ? *data : 0;
    self.events.push_back(RecordedEvent{event, status, camera, std::this_thread::get_id()});
    if (event == HVAPI_EVENT_FRAME) {
      const std::uint8_t* bytes = nullptr;
      std::uint64_t length = 0;
      if (HVAPI_GetCompressedFrame(self.handle(), &bytes, &length) == 0 && bytes != nullptr) {
        self.frames.push_back(RecordedFrame{camera,
                                            std::vector<std::uint8_t>(bytes, bytes + length),
                                            std::chrono::steady_clock::now()});
      } else {
        ++self.frameFetchFailures;
      }
    }
    return 0;
  }

  std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> handle_;
};

}  // namespace hvapi_test
