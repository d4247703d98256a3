#pragma once
// What the server knows of each camera format it serves, one row per format: how the
// catalogue names it, how its frames are cut into units, which units start a picture a
// decoder can begin with, and how the units are carried in RTP. Adding a codec is adding
// a row here.

#include "base/CameraFormat.h"

#include <cstddef>
#include <cstdint>

namespace orvane {

class VideoBase;

struct Codec {
  CameraFormat format;
  const char* name;  // in the catalogue: "JPEG", "MPEG4", "H264", "H265"
  // The caps of the units fed to the payloader. A Motion JPEG source adds the camera's
  // width and height, without which the payloader refuses the caps.
  const char* caps;
  // The payloader's launch text, named pay0 as the RTSP library expects.
  const char* payloader;
  const char* description;  // the session description's s= line
  // Whether this unit (as queued, without a start code) makes its frame one a decoder can
  // start from.
  bool (*isKeyUnit)(const std::uint8_t* data, std::uint64_t size);
  // Whether each unit gets the 4-byte start code 00 00 00 01 back before the payloader.
  bool prefixStartCode;
  // How many frames, from a key frame on, the payloader must be given before it sends
  // out the key frame (so that the media can be described).
  std::size_t framesToDescribe;
  // Cuts one SDK frame into the units handed to a source (base/FramePreparation.h).
  void (*prepare)(const std::uint8_t* data, std::uint64_t length, VideoBase& source,
                  std::int64_t frameTimeNs);
};

// The row of a camera format, or null for a format we do not serve.
const Codec* FindCodec(std::int32_t format);

// The catalogue's name of a format, or "invalid" for a code we do not serve.
const char* FormatText(std::int32_t format);

// The key-unit rules, one per codec, on a unit as queued.
bool IsH264KeyUnit(const std::uint8_t* data, std::uint64_t size);
bool IsH265KeyUnit(const std::uint8_t* data, std::uint64_t size);
bool IsMpeg4KeyFrame(const std::uint8_t* data, std::uint64_t size);
bool IsJpegKeyFrame(const std::uint8_t* data, std::uint64_t size);

}  // namespace orvane
