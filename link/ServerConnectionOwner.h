#pragma once
#include <cstdint>

namespace orvane {

class ServerConnection;

// What a server connection asks of its owner (the VideoStreamer); called on the worker
// thread.
class ServerConnectionOwner {
 public:
  // Queue an OpenServer or LoginServer request for `connection` on the worker.
  virtual void QueueServerRequest(std::int32_t kind, ServerConnection& connection) = 0;
  // `connection` logged in again after a loss: it has no subscription at its server.
  virtual void ServerLoggedInAgain(ServerConnection& connection) = 0;
  // A frame of `cameraId` is ready (inside HVAPI_Select; HVAPI_GetCompressedFrame gives it
  // until this returns).
  virtual void CameraFrameArrived(ServerConnection& connection, std::int32_t cameraId) = 0;

 protected:
  ~ServerConnectionOwner() = default;
};

}  // namespace orvane
