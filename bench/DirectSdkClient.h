#pragma once
// A client of the benchmarks' own on a simulated Halvyn server, subscribed to one camera.
// The simulator stamps each frame with the wall-clock time it sends it (the same for every
// connection) and the SDK hands that stamp to the callback as its 64-bit value, which the
// product ignores: this client passes each frame with its send time to a handler, and keeps
// its own delay to the callback, the floor the simulator and the SDK set.

#include "hvapi.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::bench {

inline std::int64_t RealtimeMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DirectSdkClient {
 public:
  // Runs on this client's select thread, inside the SDK callback: `frame` is valid until it
  // returns.
  using FrameHandler = std::function<void(std::int32_t format, const std::uint8_t* frame,
                                          std::uint64_t length, std::int64_t sentUs)>;

  // Logs in as the sample user or ends the program: a benchmark without it measures nothing.
  DirectSdkClient(std::uint16_t port, std::uint32_t cameraId, FrameHandler onFrame)
      : onFrame_(std::move(onFrame)), handle_(HVAPI_Init()) {
    HVAPI_SetCallbackEx(handle_, &Callback, this);
    if (HVAPI_Open(handle_, "127.0.0.1", port) != 0 ||
        HVAPI_Login(handle_, "admin", "admin") != 0) {
      std::fprintf(stderr, "the direct SDK client could not log in\n");
      std::exit(1);
    }
    HVAPI_SetNonBlocking(handle_, 1);
    HVAPI_StreamAddCamera(handle_, cameraId);
    thread_ = std::thread([this] {
      while (!stop_) HVAPI_Select(handle_, 100);
    });
  }
  ~DirectSdkClient() {
    stop_ = true;
    thread_.join();
    HVAPI_Cleanup(handle_);
  }
  DirectSdkClient(const DirectSdkClient&) = delete;
  DirectSdkClient& operator=(const DirectSdkClient&) = delete;

  // Simulator send -> this client's callback, ms, one per frame since the last clear.
  std::vector<double> OwnDelaysMs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ownDelaysMs_;
  }
  void ClearOwnDelays() {
    std::lock_guard<std::mutex> guard(mutex_);
    ownDelaysMs_.clear();
  }

 private:
  static int HVAPI_CALL Callback(std::uint32_t event, std::uint32_t, const std::uint32_t* data,
                                 std::uint64_t sentUs, void* user) {
    auto* self = static_cast<DirectSdkClient*>(user);
    if (event != HVAPI_EVENT_FRAME || data == nullptr) return 0;
    const std::int64_t arrivedUs = RealtimeMicros();
    const std::uint8_t* frame = nullptr;
    std::uint64_t length = 0;
    if (HVAPI_GetCompressedFrame(self->handle_, &frame, &length) != 0) return 0;
    const auto sent = static_cast<std::int64_t>(sentUs);
    self->onFrame_(HVAPI_GetCameraFormat(self->handle_, *data), frame, length, sent);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->ownDelaysMs_.push_back((arrivedUs - sent) / 1000.0);
    return 0;
  }

  FrameHandler onFrame_;
  HVAPI_HANDLE handle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<double> ownDelaysMs_;
};

}  // namespace orvane::bench
