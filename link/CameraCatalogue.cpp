/*
 * Writes one INFO log line per enabled camera that has a known format. The SDK is asked by index
 * for each camera's id, then for its enabled flag, name and format.
 */
#include "link/CameraCatalogue.h"

#include "base/Codec.h"
#include "base/Log.h"
#include "base/Printable.h"

#include <boost/format.hpp>

#include <cstring>

namespace orvane {

std::string CatalogueLine(std::uint32_t cameraId, const std::string& name, std::int32_t format) {
  // The id is unsigned; a name longer than 36 characters is written whole.
  return (boost::format("ID=%10d Name=%-36s Format=%s") % cameraId % Printable(name) %
          FormatText(format))
      .str();
}

void ListCameras(HVAPI_HANDLE handle) {
  const std::uint64_t count = HVAPI_NumMultistreamCameras(handle);
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::uint32_t id = HVAPI_GetMultistreamCameraId(handle, index);
    if (HVAPI_IsCameraEnabled(handle, id) == 0) continue;
    char buffer[256];
    // Zeroing the buffer and bounding the length with strnlen keep the read inside 256 bytes, even
    // for a name that fills it with no terminator.
    std::memset(buffer, 0, sizeof buffer);
    HVAPI_GetCameraName(handle, id, buffer, sizeof buffer);
    const std::string name(buffer, strnlen(buffer, sizeof buffer));
    const std::int32_t format = HVAPI_GetCameraFormat(handle, id);
    // NoCamera (-1) means the SDK knows no such id, so it gets no line.
    if (format == NoCamera) continue;
    LOG(INFO) << CatalogueLine(id, name, format);
  }
}

}  // namespace orvane
