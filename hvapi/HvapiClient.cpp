// The C entry points of the hvAPI stand-in: each checks its handle and forwards to the
// handle's Client. A null handle gets the "nothing" answer of each call.
#include "Client.h"
#include "hvapi.h"

#include <new>

// The opaque handle of the C header holds one Client, so deleting the handle ends the session.
struct HVAPI_Instance {
  hvapi::Client client;
};

extern "C" {

// Failed allocation gives a null handle instead of an exception across the C boundary; each call
// then returns its null-handle answer.
HVAPI_HANDLE HVAPI_CALL HVAPI_Init(void) { return new (std::nothrow) HVAPI_Instance(); }

// Deleting null does nothing, which is why Cleanup accepts NULL; destroying the Client destroys
// its Connection, which closes the socket.
void HVAPI_CALL HVAPI_Cleanup(HVAPI_HANDLE handle) { delete handle; }

// On a valid handle this call always reports 0.
int HVAPI_CALL HVAPI_SetCallbackEx(HVAPI_HANDLE handle, HVAPI_CALLBACK callback, void* user) {
  if (handle == nullptr) return -1;
  handle->client.SetCallback(callback, user);
  return 0;
}

int HVAPI_CALL HVAPI_Open(HVAPI_HANDLE handle, const char* address, uint16_t port) {
  return handle == nullptr ? -1 : handle->client.Open(address, port);
}

int HVAPI_CALL HVAPI_Login(HVAPI_HANDLE handle, const char* username, const char* password) {
  return handle == nullptr ? -1 : handle->client.Login(username, password);
}

// Any nonzero int enables non-blocking mode.
int HVAPI_CALL HVAPI_SetNonBlocking(HVAPI_HANDLE handle, int enable) {
  if (handle == nullptr) return -1;
  handle->client.SetNonBlocking(enable != 0);
  return 0;
}

int HVAPI_CALL HVAPI_GetSocket(HVAPI_HANDLE handle) {
  return handle == nullptr ? -1 : handle->client.GetSocket();
}

int HVAPI_CALL HVAPI_Select(HVAPI_HANDLE handle, int timeoutMs) {
  return handle == nullptr ? -1 : handle->client.Select(timeoutMs);
}

// The catalogue calls go through the const accessor and touch no network state, which is why the
// header allows them from any thread.
uint64_t HVAPI_CALL HVAPI_NumMultistreamCameras(HVAPI_HANDLE handle) {
  return handle == nullptr ? 0 : handle->client.catalogue().Count();
}

uint32_t HVAPI_CALL HVAPI_GetMultistreamCameraId(HVAPI_HANDLE handle, uint64_t index) {
  // UINT32_MAX is the id answered for a null handle.
  return handle == nullptr ? UINT32_MAX : handle->client.catalogue().IdAt(index);
}

int HVAPI_CALL HVAPI_IsCameraEnabled(HVAPI_HANDLE handle, uint32_t cameraId) {
  return handle == nullptr ? 0 : handle->client.catalogue().IsEnabled(cameraId);
}

int HVAPI_CALL HVAPI_GetCameraName(HVAPI_HANDLE handle, uint32_t cameraId, char* buffer,
                                   uint64_t bufferSize) {
  return handle == nullptr ? -1 : handle->client.catalogue().Name(cameraId, buffer, bufferSize);
}

int32_t HVAPI_CALL HVAPI_GetCameraFormat(HVAPI_HANDLE handle, uint32_t cameraId) {
  // A null handle gets the same -1 code as an unknown camera.
  return handle == nullptr ? HVAPI_FORMAT_NONE : handle->client.catalogue().Format(cameraId);
}

int32_t HVAPI_CALL HVAPI_GetCameraQuality(HVAPI_HANDLE handle, uint32_t cameraId) {
  return handle == nullptr ? -1 : handle->client.catalogue().Quality(cameraId);
}

int HVAPI_CALL HVAPI_GetCameraResolution(HVAPI_HANDLE handle, uint32_t cameraId, int32_t* width,
                                         int32_t* height) {
  return handle == nullptr ? -1 : handle->client.catalogue().Resolution(cameraId, width, height);
}

// Adding and removing a camera share Subscribe; the flag chooses which.
int HVAPI_CALL HVAPI_StreamAddCamera(HVAPI_HANDLE handle, uint32_t cameraId) {
  return handle == nullptr ? -1 : handle->client.Subscribe(cameraId, true);
}

int HVAPI_CALL HVAPI_StreamDelCamera(HVAPI_HANDLE handle, uint32_t cameraId) {
  return handle == nullptr ? -1 : handle->client.Subscribe(cameraId, false);
}

// The header allows this only inside an event 8 callback, and the bytes stay valid only until it
// returns.
int HVAPI_CALL HVAPI_GetCompressedFrame(HVAPI_HANDLE handle, const uint8_t** data,
                                        uint64_t* length) {
  return handle == nullptr ? -1 : handle->client.GetCompressedFrame(data, length);
}

}  // extern "C"
