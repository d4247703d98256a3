#pragma once
// Splits an encoded clip into the frames a camera of its format would send, once, when
// the simulator starts:
//   H.264 / H.265  one access unit per frame, Annex-B with its start codes: all slices of
//                  the picture, with its access unit delimiter and SEI when the stream
//                  has them; every key frame carries the parameter sets in front of its
//                  slices (after the delimiter).
//   MPEG-4 Part 2  one VOP per frame; a key frame (I-VOP) starts with the video object
//                  start code 00 00 01 01 and the VOL header. The visual object sequence
//                  and visual object headers, user data and GOV headers are left out.
//   Motion JPEG    one complete JPEG file (SOI .. EOI) per frame; restart markers inside
//                  the entropy-coded data do not end it.

#include <cstdint>
#include <string>
#include <vector>

namespace halvyn {

enum class MediaKind { H264, H265, Mpeg4, Jpeg };

struct MediaClip {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<bool> keyFrames;  // one per frame
};

// The kind of a clip from its file name's extension (.264/.h264, .265/.h265/.hevc,
// .m4v/.mpeg4/.cmp, .mjpeg/.mjpg/.jpg); else from the camera's format code (5, 6, 4, 0).
// False when neither tells.
bool MediaKindOf(const std::string& path, std::int32_t formatCode, MediaKind& kind);

// False and a message when the bytes hold no frame of that kind.
bool IndexMedia(MediaKind kind, const std::vector<std::uint8_t>& bytes, MediaClip& clip,
                std::string& error);
bool IndexMediaFile(MediaKind kind, const std::string& path, MediaClip& clip, std::string& error);

}  // namespace halvyn
