#pragma once
#include <cstdint>
#include <string>

namespace orvane {

// What one session serves, fixed when the lookup makes it and carried unchanged to its
// media and to the frame source of each media.
struct SessionIdentity {
  std::int32_t format = 0;  // CameraFormat, asked once when the session is made
  std::int32_t cameraId = 0;
  // The search window of a URL with ?start=&length= (hasSearchWindow set): such a session
  // is never shared and never attaches to the camera's live stream.
  bool hasSearchWindow = false;
  std::int64_t searchStart = -1;
  std::int64_t searchEnd = -1;
  std::string streamName;  // exactly as the client wrote it, query included
  std::string serverName;
  std::uint64_t serial = 0;  // tells this session from a later one of the same name
};

}  // namespace orvane
