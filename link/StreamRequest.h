#pragma once
// One request for the VideoStreamer's worker thread.

#include "hvapi.h"

#include <cstdint>

namespace orvane {

class ServerConnection;

enum RequestKind : std::int32_t { AddCamera = 1, DelCamera = 2, OpenServer = 3, LoginServer = 4 };

// AddCamera/DelCamera carry the camera id and ask the worker to bring the camera's
// subscription in line with its registered sources; OpenServer and LoginServer carry the
// connection.
struct StreamRequest {
  std::int32_t kind = 0;
  HVAPI_HANDLE handle = nullptr;
  std::int32_t cameraId = 0;
  ServerConnection* connection = nullptr;
};

inline const char* RequestKindName(std::int32_t kind) {
  switch (kind) {
    case AddCamera:
      return "add camera";
    case DelCamera:
      return "del camera";
    case OpenServer:
      return "open server";
    case LoginServer:
      return "login server";
    default:
      return "unknown request";
  }
}

}  // namespace orvane
