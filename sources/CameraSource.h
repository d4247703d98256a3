#pragma once
// The frame source of an MPEG-4 Part 2, H.264 or H.265 camera: units as the frame
// preparation cuts them (NAL units without start codes, or whole MPEG-4 frames), fed to
// the codec's payloader through the appsrc.

#include "sources/VideoSource.h"

namespace orvane {

class CameraSource : public VideoSource {
 public:
  // `params.format` is MPEG4, H264 or H265.
  CameraSource(const Params& params, GstElement* appsrc);

  GRef<GstCaps> Caps() const override;

  // The key-unit rules, one per codec, on a unit as queued.
  static bool IsH264KeyUnit(const std::uint8_t* data, std::uint64_t size);
  static bool IsH265KeyUnit(const std::uint8_t* data, std::uint64_t size);
  static bool IsMpeg4KeyFrame(const std::uint8_t* data, std::uint64_t size);

 protected:
  bool IsKeyUnit(const std::uint8_t* data, std::uint64_t size) const override;
  bool PrefixStartCode() const override;
  std::size_t FramesToDescribe() const override;
};

}  // namespace orvane
