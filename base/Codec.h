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

// What stands in the way of showing a camera's frames to players: `refusal` when no
// player could be shown them, `caveat` when some players cannot. Both null: nothing.
struct FrameCarriage {
  const char* refusal = nullptr;
  const char* caveat = nullptr;
};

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
  // out the key frame, where the media is described with the camera's first frames when
  // they come before it is described otherwise; 0: never with frames.
  std::size_t framesToDescribe;
  // Cuts one SDK frame into the units handed to a source (base/FramePreparation.h).
  void (*prepare)(const std::uint8_t* data, std::uint64_t length, VideoBase& source,
                  std::int64_t frameTimeNs);
  // How many leading bytes of a unit are configuration that the session description
  // carries: a whole parameter-set unit, or the headers before an MPEG-4 key frame's first
  // VOP; 0 for none (null: the codec has none we remember).
  std::size_t (*configBytes)(const std::uint8_t* data, std::uint64_t size);
  // Non-null where the payloader takes the configuration for the description from the
  // caps (codec_data) and itself repeats it before every key frame: this configuration
  // until the camera's own is known.
  const std::uint8_t* capsConfig;
  std::size_t capsConfigSize;
  // A unit that decoders skip (filler data), with which a media can be described before
  // the camera's first key frame; null when the codec has none (the media is then
  // described without a packet, see VideoSource).
  const std::uint8_t* placeholderUnit;
  std::size_t placeholderSize;
  // How well a frame (its first unit) can be carried in RTP so that players show it
  // (null: every frame can).
  FrameCarriage (*carriage)(const std::uint8_t* data, std::uint64_t size);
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

// RFC 2435 cannot carry a JPEG file that is progressive, not 8-bit, or not three
// components sampled 4:2:0 or 4:2:2; one over 2040 pixels wide or high it carries with the
// x-dimensions attribute, which not every player reads.
FrameCarriage JpegCarriage(const std::uint8_t* data, std::uint64_t size);

// The parameter-set rules: SPS and PPS; VPS, SPS and PPS.
bool IsH264ConfigUnit(const std::uint8_t* data, std::uint64_t size);
bool IsH265ConfigUnit(const std::uint8_t* data, std::uint64_t size);
// The configuration headers (visual object sequence, visual object, video object, video
// object layer) at the start of an MPEG-4 unit, up to its first GOP or VOP: their length,
// 0 when the unit does not start with them.
std::size_t Mpeg4ConfigBytes(const std::uint8_t* data, std::uint64_t size);

}  // namespace orvane
