#include "sources/CameraSource.h"

#include "link/CameraFormat.h"

namespace orvane {

CameraSource::CameraSource(const Params& params, GstElement* appsrc)
    : VideoSource(params, appsrc) {}

GRef<GstCaps> CameraSource::Caps() const {
  switch (params_.format) {
    case H264:
      return GRef<GstCaps>::Adopt(gst_caps_new_simple("video/x-h264", "stream-format",
                                                      G_TYPE_STRING, "byte-stream", "alignment",
                                                      G_TYPE_STRING, "nal", nullptr));
    case H265:
      return GRef<GstCaps>::Adopt(gst_caps_new_simple("video/x-h265", "stream-format",
                                                      G_TYPE_STRING, "byte-stream", "alignment",
                                                      G_TYPE_STRING, "nal", nullptr));
    case MPEG4:
      return GRef<GstCaps>::Adopt(gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 4,
                                                      "systemstream", G_TYPE_BOOLEAN, FALSE,
                                                      nullptr));
    default:
      return {};
  }
}

bool CameraSource::IsH264KeyUnit(const std::uint8_t* data, std::uint64_t size) {
  // nal_unit_type 5: a slice of an IDR picture. Its SPS and PPS come before it in the
  // same frame, so the whole frame is where a decoder starts.
  return size > 0 && (data[0] & 0x1f) == 5;
}

bool CameraSource::IsH265KeyUnit(const std::uint8_t* data, std::uint64_t size) {
  // nal_unit_type 16 to 23: IRAP pictures (BLA, IDR, CRA and the reserved IRAP types).
  if (size < 2) return false;
  const unsigned type = (data[0] >> 1) & 0x3f;
  return type >= 16 && type <= 23;
}

bool CameraSource::IsMpeg4KeyFrame(const std::uint8_t* data, std::uint64_t size) {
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

bool CameraSource::IsKeyUnit(const std::uint8_t* data, std::uint64_t size) const {
  switch (params_.format) {
    case H264:
      return IsH264KeyUnit(data, size);
    case H265:
      return IsH265KeyUnit(data, size);
    case MPEG4:
      return IsMpeg4KeyFrame(data, size);
    default:
      return false;
  }
}

bool CameraSource::PrefixStartCode() const {
  return params_.format == H264 || params_.format == H265;
}

// rtpmp4vpay sends a VOP only once the start of the next one arrives.
std::size_t CameraSource::FramesToDescribe() const { return params_.format == MPEG4 ? 2 : 1; }

}  // namespace orvane
