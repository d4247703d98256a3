#pragma once
// The frame source of an MPEG-4 Part 2, H.264 or H.265 camera: units as the frame
// preparation cuts them (NAL units without start codes, or whole MPEG-4 frames), fed to
// the codec's payloader through the appsrc with the caps of the codec's row.

#include "sources/VideoSource.h"

namespace orvane {

class CameraSource : public VideoSource {
 public:
  // `params.format` is MPEG4, H264 or H265.
  CameraSource(const Params& params, GstElement* appsrc) : VideoSource(params, appsrc) {}
};

}  // namespace orvane
