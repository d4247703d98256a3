#pragma once
// Turns one SDK frame into the units handed to a source, by the camera's format:
// H.264/H.265 frames are split into NAL units without their start codes, MPEG-4 Part 2
// frames get the configuration prefix where the camera sent a bare VOL, JPEG (and any
// other code) frames pass whole. Runs on the worker thread; keeps no state.

#include <cstdint>

namespace orvane {

class VideoBase;

// A visual object sequence start code with Simple Profile Level 3, then a visual object
// start code for a video object without identifier: what cameras that send a bare video
// object layer leave out and decoders want first.
inline constexpr std::uint8_t kMpeg4ConfigPrefix[] = {0x00, 0x00, 0x01, 0xB0, 0x03,
                                                      0x00, 0x00, 0x01, 0xB5, 0x09};

// By the format's row of the codec table; a format we do not serve passes whole.
void QueueCameraFrame(std::int32_t format, const std::uint8_t* data, std::uint64_t length,
                      VideoBase& source, std::int64_t frameTimeNs);

// The cutters of the codec table.
// H.264/H.265: every NAL unit on its own, start codes dropped.
void QueueNalUnits(const std::uint8_t* data, std::uint64_t length, VideoBase& source,
                   std::int64_t frameTimeNs);
// MPEG-4 Part 2: one unit per frame, with the configuration prefix where it lacks one.
void QueueMpeg4Frame(const std::uint8_t* data, std::uint64_t length, VideoBase& source,
                     std::int64_t frameTimeNs);
// The frame as one unit.
void QueueWholeFrame(const std::uint8_t* data, std::uint64_t length, VideoBase& source,
                     std::int64_t frameTimeNs);

}  // namespace orvane
