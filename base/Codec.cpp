#include "base/Codec.h"

#include "base/FramePreparation.h"

namespace orvane {

namespace {

const Codec kCodecs[] = {
    // rtpjpegpay cuts each JPEG file per RFC 2435 itself: scan data as payload, the
    // frame's own quantization tables in-band and the dimensions of its SOF.
    {JPEG, "JPEG", "image/jpeg", "rtpjpegpay name=pay0", "JPEG, streamed by the Orvane RTSP Server",
     IsJpegKeyFrame, false, 1, QueueWholeFrame},
    // rtpmp4vpay sends a VOP only once the start of the next one arrives.
    {MPEG4, "MPEG4", "video/mpeg, mpegversion=(int)4, systemstream=(boolean)false",
     "rtpmp4vpay name=pay0 pt=96 config-interval=-1", "MPEG4, streamed by the Orvane RTSP Server",
     IsMpeg4KeyFrame, false, 2, QueueMpeg4Frame},
    // Parameter sets precede every key frame, so a client can start at any of them.
    {H264, "H264", "video/x-h264, stream-format=(string)byte-stream, alignment=(string)nal",
     "rtph264pay name=pay0 pt=98 config-interval=-1", "H264, streamed by the Orvane RTSP Server",
     IsH264KeyUnit, true, 1, QueueNalUnits},
    {H265, "H265", "video/x-h265, stream-format=(string)byte-stream, alignment=(string)nal",
     "rtph265pay name=pay0 pt=98 config-interval=-1", "H265, streamed by the Orvane RTSP Server",
     IsH265KeyUnit, true, 1, QueueNalUnits},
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

// Every JPEG picture stands alone.
bool IsJpegKeyFrame(const std::uint8_t*, std::uint64_t) { return true; }

}  // namespace orvane
