/*
 * Builds the Motion JPEG source: reads the camera's quality and resolution through the current
 * camera link when one exists, derives the RFC 2435 header bytes from them, and adds width and
 * height to the inherited codec caps. The two-argument constructor delegates with zeros, then
 * overwrites the header and pixel fields with the link's settings.
 */
#include "sources/JPEGSource.h"

#include "base/Log.h"
#include "base/Printable.h"
#include "sources/CameraLink.h"

namespace orvane {

// Divides pixels by 8, then keeps only the low 8 bits: 1920x1080 at quality 75 gives width 240,
// height 135 and qFactor 75, while a width of 2048 gives 256, stored as 0.
JPEGSource::HeaderValues JPEGSource::HeaderValuesOf(std::int32_t quality, std::int32_t widthPixels,
                                                    std::int32_t heightPixels) {
  HeaderValues values;
  values.qFactor = static_cast<std::uint8_t>(static_cast<std::uint32_t>(quality) & 0xff);
  values.width = static_cast<std::uint8_t>(static_cast<std::uint32_t>(widthPixels / 8) & 0xff);
  values.height = static_cast<std::uint8_t>(static_cast<std::uint32_t>(heightPixels / 8) & 0xff);
  return values;
}

JPEGSource::JPEGSource(const Params& params, GstElement* appsrc)
    : JPEGSource(params, appsrc, 0, 0, 0) {
  CameraSettings settings;
  // Without a current link, the default-constructed settings fill the header and pixel fields.
  if (const CameraLink::Claim link = CameraLink::Current()) {
    settings = link->CameraSettingsOf(params.serverName, params.cameraId);
  }
  header_ = HeaderValuesOf(settings.quality, settings.width, settings.height);
  widthPixels_ = settings.width;
  heightPixels_ = settings.height;
}

JPEGSource::JPEGSource(const Params& params, GstElement* appsrc, std::int32_t quality,
                       std::int32_t widthPixels, std::int32_t heightPixels)
    : VideoSource(params, appsrc),
      header_(HeaderValuesOf(quality, widthPixels, heightPixels)),
      widthPixels_(widthPixels),
      heightPixels_(heightPixels) {}

GRef<GstCaps> JPEGSource::Caps() const {
  std::int32_t width = widthPixels_;
  std::int32_t height = heightPixels_;
  if (width <= 0 || height <= 0) {
    // The payloader takes the real dimensions from each frame's SOF; the caps only have
    // to carry some positive size for it to accept them.
    LOG(WARNING) << "JPEG camera " << params_.cameraId << " on " << Printable(params_.serverName)
                 << ": no resolution from the server, using 640x480 in the caps";
    width = 640;
    height = 480;
  }
  GRef<GstCaps> caps = VideoSource::Caps();
  gst_caps_set_simple(caps.get(), "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                      nullptr);
  return caps;
}

}  // namespace orvane
