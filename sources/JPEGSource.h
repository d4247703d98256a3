#pragma once
// The frame source of a Motion JPEG camera. Each frame is one whole JPEG file; the
// payloader (rtpjpegpay) cuts it per RFC 2435 itself: scan data as payload, the frame's
// own quantization tables in-band and the dimensions of its SOF.
//
// The camera's quality and resolution are read from the SDK once, when the source is
// made: the resolution gives the appsrc caps (the payloader refuses caps without a
// width and height), and the RTP JPEG header values that the camera's settings
// correspond to are kept for inspection.

#include "sources/VideoSource.h"

namespace orvane {

class JPEGSource : public VideoSource {
 public:
  // The RFC 2435 main-header fields derived from the camera's settings.
  struct HeaderValues {
    std::uint8_t type = 1;  // 4:2:0 without restart markers
    std::uint8_t qFactor = 0;
    std::uint8_t width = 0;   // pixels / 8, low 8 bits
    std::uint8_t height = 0;  // pixels / 8, low 8 bits
  };
  static HeaderValues HeaderValuesOf(std::int32_t quality, std::int32_t widthPixels,
                                     std::int32_t heightPixels);

  // Reads quality and resolution through the current camera link (its server's
  // catalogue: no network round trip).
  JPEGSource(const Params& params, GstElement* appsrc);
  // With the camera's settings given.
  JPEGSource(const Params& params, GstElement* appsrc, std::int32_t quality,
             std::int32_t widthPixels, std::int32_t heightPixels);

  GRef<GstCaps> Caps() const override;

  std::uint8_t type() const { return header_.type; }
  std::uint8_t qFactor() const { return header_.qFactor; }
  std::uint8_t width() const { return header_.width; }
  std::uint8_t height() const { return header_.height; }
  std::int32_t widthPixels() const { return widthPixels_; }
  std::int32_t heightPixels() const { return heightPixels_; }

 private:
  HeaderValues header_;
  std::int32_t widthPixels_ = 0;
  std::int32_t heightPixels_ = 0;
};

}  // namespace orvane
