#pragma once
#include <cstdint>

namespace orvane {

// The SDK's format code of a camera. Any code outside the enumeration is a camera of a
// format we do not serve; what we know of each served one is in its row of the codec table
// (base/Codec.h).
enum CameraFormat : std::int32_t { NoCamera = -1, JPEG = 0, MPEG4 = 4, H264 = 5, H265 = 6 };

}  // namespace orvane
