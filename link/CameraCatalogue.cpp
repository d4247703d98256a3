#include "link/CameraCatalogue.h"

#include "link/CameraFormat.h"
#include "shell/Log.h"

#include <boost/format.hpp>

#include <cstring>

namespace orvane {

const char* FormatText(std::int32_t format) {
  switch (format) {
    case JPEG:
      return "JPEG";
    case MPEG4:
      return "MPEG4";
    case H264:
      return "H264";
    case H265:
      return "H265";
    default:
      return "invalid";
  }
}

std::string CatalogueLine(std::uint32_t cameraId, const std::string& name, std::int32_t format) {
  // The id is unsigned; a name longer than 36 characters is written whole.
  return (boost::format("ID=%10d Name=%-36s Format=%s") % cameraId % name % FormatText(format))
      .str();
}

void ListCameras(HVAPI_HANDLE handle) {
  const std::uint64_t count = HVAPI_NumMultistreamCameras(handle);
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::uint32_t id = HVAPI_GetMultistreamCameraId(handle, index);
    if (HVAPI_IsCameraEnabled(handle, id) == 0) continue;
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    HVAPI_GetCameraName(handle, id, buffer, sizeof buffer);
    const std::string name(buffer, strnlen(buffer, sizeof buffer));
    const std::int32_t format = HVAPI_GetCameraFormat(handle, id);
    if (format == NoCamera) continue;
    LOG(INFO) << CatalogueLine(id, name, format);
  }
}

}  // namespace orvane
