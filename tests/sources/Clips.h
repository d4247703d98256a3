#pragma once
// The generated sample clips cut into camera frames the way a camera sends them (one
// access unit, one VOP with its headers, one JPEG file), and a reader for RTP packets.

#include "Harness.h"
#include "base/CameraFormat.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvane::test {

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Offsets of every 00 00 01 start code (of its first zero byte, a leading fourth zero
// included) and of the byte after it.
struct StartCode {
  std::size_t at;
  std::size_t payload;
};
inline std::vector<StartCode> StartCodes(const Bytes& data) {
  std::vector<StartCode> codes;
  for (std::size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const std::size_t at = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      codes.push_back({at, i + 3});
      i += 2;
    }
  }
  return codes;
}

// Access units of an Annex-B stream: a new one begins at a parameter set, SEI or
// delimiter, or at a slice that starts a picture, once the current one has a slice.
inline std::vector<Bytes> AccessUnits(const Bytes& clip, std::int32_t format,
                                      std::size_t maxFrames) {
  std::vector<Bytes> frames;
  const std::vector<StartCode> codes = StartCodes(clip);
  std::size_t frameStart = codes.empty() ? 0 : codes[0].at;
  bool haveSlice = false;
  for (std::size_t n = 0; n < codes.size() && frames.size() < maxFrames; ++n) {
    const std::size_t p = codes[n].payload;
    if (p + 2 >= clip.size()) break;
    bool slice = false;
    bool firstSlice = false;
    if (format == H264) {
      const unsigned type = clip[p] & 0x1f;
      slice = type >= 1 && type <= 5;
      firstSlice = slice && (clip[p + 1] & 0x80);
    } else {
      const unsigned type = (clip[p] >> 1) & 0x3f;
      slice = type <= 31;
      firstSlice = slice && (clip[p + 2] & 0x80);
    }
    if (haveSlice && (!slice || firstSlice)) {
      frames.emplace_back(clip.begin() + frameStart, clip.begin() + codes[n].at);
      frameStart = codes[n].at;
      haveSlice = false;
    }
    haveSlice = haveSlice || slice;
  }
  return frames;
}

// MPEG-4 Visual: a frame is everything up to and including one VOP.
inline std::vector<Bytes> Mpeg4Frames(const Bytes& clip, std::size_t maxFrames) {
  std::vector<Bytes> frames;
  const std::vector<StartCode> codes = StartCodes(clip);
  std::size_t frameStart = 0;
  bool inVop = false;
  for (const StartCode& code : codes) {
    if (frames.size() >= maxFrames || code.payload >= clip.size()) break;
    if (inVop) {
      frames.emplace_back(clip.begin() + frameStart, clip.begin() + code.at);
      frameStart = code.at;
    }
    inVop = clip[code.payload] == 0xb6;
  }
  return frames;
}

// Motion JPEG: one file per SOI.
inline std::vector<Bytes> JpegFrames(const Bytes& clip, std::size_t maxFrames) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < clip.size(); ++i) {
    if (clip[i] == 0xff && clip[i + 1] == 0xd8 && clip[i + 2] == 0xff) starts.push_back(i);
  }
  starts.push_back(clip.size());
  std::vector<Bytes> frames;
  for (std::size_t n = 0; n + 1 < starts.size() && frames.size() < maxFrames; ++n) {
    frames.emplace_back(clip.begin() + starts[n], clip.begin() + starts[n + 1]);
  }
  return frames;
}

struct RtpPacket {
  bool marker = false;
  unsigned payloadType = 0;
  std::uint32_t timestamp = 0;
  Bytes payload;
};

inline bool ParseRtp(const Bytes& data, RtpPacket& out) {
  if (data.size() < 12 || (data[0] >> 6) != 2) return false;
  std::size_t header = 12 + 4 * (data[0] & 0x0f);
  if (data[0] & 0x10) {
    if (data.size() < header + 4) return false;
    header += 4 + 4 * ((data[header + 2] << 8) | data[header + 3]);
  }
  std::size_t end = data.size();
  if (data[0] & 0x20) end -= data.back();
  if (header > end) return false;
  out.marker = data[1] & 0x80;
  out.payloadType = data[1] & 0x7f;
  out.timestamp = (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) |
                  (std::uint32_t{data[6]} << 8) | data[7];
  out.payload.assign(data.begin() + header, data.begin() + end);
  return true;
}

}  // namespace orvane::test
