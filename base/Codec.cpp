#include "base/Codec.h"

#include "base/FramePreparation.h"

namespace orvane {

namespace {

// Filler data NAL units (H.264 type 12, H.265 type 38) with one byte of filler and the
// trailing bits: payloaders send them like any unit, decoders skip them.
constexpr std::uint8_t kH264Filler[] = {0x0c, 0xff, 0x80};
constexpr std::uint8_t kH265Filler[] = {0x4c, 0x01, 0xff, 0x80};

std::size_t H264ConfigBytes(const std::uint8_t* data, std::uint64_t size) {
  return IsH264ConfigUnit(data, size) ? static_cast<std::size_t>(size) : 0;
}
std::size_t H265ConfigBytes(const std::uint8_t* data, std::uint64_t size) {
  return IsH265ConfigUnit(data, size) ? static_cast<std::size_t>(size) : 0;
}

const Codec kCodecs[] = {
    // rtpjpegpay cuts each JPEG file per RFC 2435 itself: scan data as payload, the
    // frame's own quantization tables in-band and the dimensions of its SOF.
    {JPEG, "JPEG", "image/jpeg", "rtpjpegpay name=pay0", "JPEG, streamed by the Orvane RTSP Server",
     IsJpegKeyFrame, false, 1, QueueWholeFrame, nullptr, nullptr, 0, nullptr, 0, JpegCarriage},
    // rtpmp4vpay takes the config= of the description from codec_data and puts it before
    // every I-VOP; it sends a VOP only once the start of the next one arrives, so the media
    // is not described with frames.
    {MPEG4, "MPEG4", "video/mpeg, mpegversion=(int)4, systemstream=(boolean)false",
     "rtpmp4vpay name=pay0 pt=96 config-interval=-1", "MPEG4, streamed by the Orvane RTSP Server",
     IsMpeg4KeyFrame, false, 0, QueueMpeg4Frame, Mpeg4ConfigBytes, kMpeg4ConfigPrefix,
     sizeof kMpeg4ConfigPrefix, nullptr, 0, nullptr},
    // The frame source puts the parameter sets before every key frame (a client can start
    // at any of them); the payloaders would put them before every slice of it.
    {H264, "H264", "video/x-h264, stream-format=(string)byte-stream, alignment=(string)nal",
     "rtph264pay name=pay0 pt=98 config-interval=0", "H264, streamed by the Orvane RTSP Server",
     IsH264KeyUnit, true, 1, QueueNalUnits, H264ConfigBytes, nullptr, 0, kH264Filler,
     sizeof kH264Filler, nullptr},
    {H265, "H265", "video/x-h265, stream-format=(string)byte-stream, alignment=(string)nal",
     "rtph265pay name=pay0 pt=98 config-interval=0", "H265, streamed by the Orvane RTSP Server",
     IsH265KeyUnit, true, 1, QueueNalUnits, H265ConfigBytes, nullptr, 0, kH265Filler,
     sizeof kH265Filler, nullptr},
};

}  // namespace

const Codec* FindCodec(std::int32_t format) {
  for (const Codec& codec : kCodecs) {
    if (codec.format == format) return &codec;
  }
  return nullptr;
}

const char* FormatText(std::int32_t format) {
  const Codec* codec = FindCodec(format);
  return codec ? codec->name : "invalid";
}

bool IsH264KeyUnit(const std::uint8_t* data, std::uint64_t size) {
  // nal_unit_type 5: a slice of an IDR picture. Its SPS and PPS come before it in the
  // same frame, so the whole frame is where a decoder starts.
  return size > 0 && (data[0] & 0x1f) == 5;
}

bool IsH265KeyUnit(const std::uint8_t* data, std::uint64_t size) {
  // nal_unit_type 16 to 23: IRAP pictures (BLA, IDR, CRA and the reserved IRAP types).
  if (size < 2) return false;
  const unsigned type = (data[0] >> 1) & 0x3f;
  return type >= 16 && type <= 23;
}

bool IsMpeg4KeyFrame(const std::uint8_t* data, std::uint64_t size) {
  // Walk the start codes up to the first VOP: configuration headers (visual object
  // sequence B0, visual object B5, video object 00-1F, video object layer 20-2F) or an
  // intra-coded VOP (vop_coding_type, the top two bits after 00 00 01 B6, is 0).
  for (std::uint64_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::uint8_t code = data[i + 3];
    if (code <= 0x2f || code == 0xb0 || code == 0xb5) return true;
    if (code == 0xb6) return i + 4 < size && (data[i + 4] >> 6) == 0;
    i += 2;
  }
  return false;
}

bool IsH264ConfigUnit(const std::uint8_t* data, std::uint64_t size) {
  const unsigned type = size > 0 ? data[0] & 0x1f : 0;
  return type == 7 || type == 8;
}

bool IsH265ConfigUnit(const std::uint8_t* data, std::uint64_t size) {
  if (size < 2) return false;
  const unsigned type = (data[0] >> 1) & 0x3f;
  return type >= 32 && type <= 34;
}

std::size_t Mpeg4ConfigBytes(const std::uint8_t* data, std::uint64_t size) {
  if (size < 4 || data[0] != 0 || data[1] != 0 || data[2] != 1) return 0;
  const std::uint8_t first = data[3];
  if (!(first <= 0x2f || first == 0xb0 || first == 0xb5)) return 0;
  for (std::uint64_t i = 4; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        (data[i + 3] == 0xb3 || data[i + 3] == 0xb6)) {
      return static_cast<std::size_t>(i);
    }
  }
  return 0;  // headers alone: no picture follows them to mark where they end
}

FrameCarriage JpegCarriage(const std::uint8_t* data, std::uint64_t size) {
  // Walk the marker segments from SOI to the first frame header; anything else the
  // payloader judges itself (a file without one is dropped by it, as before).
  std::uint64_t i = 2;
  if (size < 4 || data[0] != 0xff || data[1] != 0xd8) return {};
  while (i + 4 <= size) {
    if (data[i] != 0xff) return {};
    const std::uint8_t marker = data[i + 1];
    if (marker == 0xff) {  // fill byte
      ++i;
      continue;
    }
    const std::uint64_t length = (std::uint64_t{data[i + 2]} << 8) | data[i + 3];
    const bool frameHeader =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (!frameHeader) {
      if (marker == 0xda || marker == 0xd9) return {};  // scan or end before a header
      i += 2 + length;
      continue;
    }
    if (marker != 0xc0 && marker != 0xc1) return {"not a baseline JPEG (progressive or lossless)"};
    if (i + 10 > size || length < 8) return {};
    if (data[i + 4] != 8) return {"not 8-bit samples"};
    const unsigned components = data[i + 9];
    if (components != 3) return {"not three color components (grayscale or CMYK)"};
    if (i + 10 + 3 * 3 > size) return {};
    const std::uint8_t luma = data[i + 11];
    const std::uint8_t cb = data[i + 14];
    const std::uint8_t cr = data[i + 17];
    if ((luma != 0x21 && luma != 0x22) || cb != 0x11 || cr != 0x11) {
      return {luma == 0x11 && cb == 0x11 && cr == 0x11
                  ? "4:4:4 chroma sampling"
                  : "chroma sampling other than 4:2:0 or 4:2:2"};
    }
    const unsigned height = (unsigned{data[i + 5]} << 8) | data[i + 6];
    const unsigned width = (unsigned{data[i + 7]} << 8) | data[i + 8];
    if (width > 2040 || height > 2040) {
      return {nullptr,
              "pictures over 2040 pixels wide or high are sent with the SDP attribute "
              "x-dimensions, which GStreamer players read and ffmpeg-based players do not"};
    }
    return {};
  }
  return {};
}

// Every JPEG picture stands alone.
bool IsJpegKeyFrame(const std::uint8_t*, std::uint64_t) { return true; }

}  // namespace orvane
