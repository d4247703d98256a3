#pragma once
// What a frame source needs of the link to the Halvyn servers: attach to its camera's
// live stream, detach from it, and the camera's settings. The VideoStreamer implements
// it; sources know nothing else of the link or the SDK.
//
// The process has at most one current link (the VideoStreamer while it exists). A source
// made or ended while none exists attaches to nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class VideoBase;

// A camera as its server describes it. format is NoCamera for a camera (or server) that
// is not known; the other fields are 0 where the server gives nothing.
struct CameraSettings {
  std::int32_t format = -1;
  std::int32_t quality = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class CameraLink {
 public:
  // Event-loop or client thread. A live source attaches to its camera: the link keeps a
  // reference to it and subscribes the camera when its first source attaches.
  virtual void AddSource(const std::string& serverName, std::int32_t cameraId,
                         std::shared_ptr<VideoBase> source) = 0;
  // Detaches `source`; a source with a search window never attached and changes nothing.
  // The camera is unsubscribed when its last source leaves. Once this returns, no new
  // hand-off to `source` starts.
  virtual void DelSource(const std::string& serverName, std::int32_t cameraId, bool hasSearchWindow,
                         const VideoBase* source) = 0;
  // The camera's settings from its server's catalogue (no network round trip).
  virtual CameraSettings CameraSettingsOf(const std::string& serverName,
                                          std::int32_t cameraId) const = 0;

  // The camera's latest parameter sets (units without start codes), kept while the link
  // lives so that a session made later can be described before its first key frame.
  using ConfigUnits = std::vector<std::vector<std::uint8_t>>;
  virtual void RememberConfig(const std::string& serverName, std::int32_t cameraId,
                              const ConfigUnits& units) = 0;
  virtual ConfigUnits RememberedConfig(const std::string& serverName,
                                       std::int32_t cameraId) const = 0;

  // The current link, or null. The pointer is only safe to use while the caller knows
  // the link lives; WithCurrent holds it for the length of the call.
  static CameraLink* Current();
  // Runs `use` with the current link under the lock that its end takes; false (and `use`
  // not run) when there is none.
  static bool WithCurrent(const std::function<void(CameraLink&)>& use);

 protected:
  CameraLink() = default;
  ~CameraLink() = default;
  // The constructor and destructor of the implementation make it current and end that.
  static void SetCurrent(CameraLink* link);
  static void ClearCurrent(CameraLink* link);
};

}  // namespace orvane
