#pragma once
// What a frame source needs of the link to the Halvyn servers: attach to its camera's
// live stream, detach from it, and the camera's settings. The VideoStreamer implements
// it; sources know nothing else of the link or the SDK.
//
// The process has at most one current link (the VideoStreamer while it exists). A source
// made or ended while none exists attaches to nothing.
//
// Every use of the current link goes through a Claim, taken on any thread: the link's end
// first stops granting claims, then waits until every claim taken before has gone, so a
// thread that comes late finds no link instead of one being freed.

#include <cstddef>
#include <cstdint>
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

  // A claim on the current link: while it exists the link does not end. Move-only; empty
  // (false) when there was no current link. Hold it for one use, never across a wait for
  // another thread: the link's end waits for it.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept : link_(other.link_) { other.link_ = nullptr; }
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { Release(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    explicit operator bool() const { return link_ != nullptr; }
    CameraLink* operator->() const { return link_; }
    CameraLink& operator*() const { return *link_; }
    CameraLink* get() const { return link_; }

   private:
    friend class CameraLink;
    explicit Claim(CameraLink* link) : link_(link) {}
    void Release();
    CameraLink* link_ = nullptr;
  };

  // A claim on the current link; empty when there is none, or when its end has begun.
  static Claim Current();

 protected:
  CameraLink() = default;
  ~CameraLink() = default;
  // The constructor and destructor of the implementation make it current and end that.
  // ClearCurrent returns once no claim on `link` is left; the thread calling it must hold
  // none.
  static void SetCurrent(CameraLink* link);
  static void ClearCurrent(CameraLink* link);

 private:
  // Claims on this link not yet released; guarded by the current lock (CameraLink.cpp).
  std::size_t claims_ = 0;
};

}  // namespace orvane
