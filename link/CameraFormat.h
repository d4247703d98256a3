#pragma once
#include <cstdint>

namespace orvane {

// The SDK's format code of a camera. Any code outside the enumeration is a camera of a
// format we do not serve.
enum CameraFormat : std::int32_t { NoCamera = -1, JPEG = 0, MPEG4 = 4, H264 = 5, H265 = 6 };

inline bool IsServedFormat(std::int32_t format) {
  return format == JPEG || format == MPEG4 || format == H264 || format == H265;
}

}  // namespace orvane
