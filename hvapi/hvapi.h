/* hvAPI: the client SDK of Halvyn video management servers.
 *
 * This header is the whole boundary between the RTSP server and the SDK: the product
 * includes nothing else of it, so the vendor's library can be linked in place of our
 * stand-in (built from hvapi/ in this repository, protocol in hvapi/PROTOCOL.md).
 *
 * One handle is one connection to one Halvyn server. Events are delivered to the
 * callback from inside the SDK call that does the handle's network work, on the thread
 * making that call: HVAPI_Open / HVAPI_Login in blocking mode, HVAPI_Select otherwise.
 *
 * Threads: the catalogue queries (HVAPI_NumMultistreamCameras .. HVAPI_GetCameraResolution)
 * and HVAPI_GetSocket may be called from any thread, also while another thread is inside
 * HVAPI_Select; the other calls belong to one thread at a time. HVAPI_Open, HVAPI_Login
 * and HVAPI_Select are refused (-1) from inside a callback; HVAPI_Cleanup must not be
 * called there.
 */
#ifndef HVAPI_H
#define HVAPI_H

#include <stdint.h>

#if defined(_WIN32)
#define HVAPI_CALL __stdcall
#if defined(HVAPI_BUILDING)
#define HVAPI_EXPORT __declspec(dllexport)
#else
#define HVAPI_EXPORT __declspec(dllimport)
#endif
#else
#define HVAPI_CALL
#define HVAPI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HVAPI_Instance* HVAPI_HANDLE;

/* Events passed to the callback. */
enum {
  HVAPI_EVENT_CONNECTED = 1, /* the connection to the server is established */
  HVAPI_EVENT_LOGIN = 2,     /* a login finished; low byte of status nonzero = refused */
  HVAPI_EVENT_FRAME = 8      /* a compressed frame is ready; data points to its camera id */
};

/* Camera format codes answered by HVAPI_GetCameraFormat. */
enum {
  HVAPI_FORMAT_NONE = -1, /* no such camera */
  HVAPI_FORMAT_JPEG = 0,
  HVAPI_FORMAT_MPEG4 = 4,
  HVAPI_FORMAT_H264 = 5,
  HVAPI_FORMAT_H265 = 6
};

/* event, status, data (32-bit values), a 64-bit value the product ignores, user pointer. */
typedef int(HVAPI_CALL* HVAPI_CALLBACK)(uint32_t event, uint32_t status, const uint32_t* data,
                                        uint64_t reserved, void* user);

HVAPI_EXPORT HVAPI_HANDLE HVAPI_CALL HVAPI_Init(void);
HVAPI_EXPORT void HVAPI_CALL HVAPI_Cleanup(HVAPI_HANDLE handle); /* accepts NULL */
HVAPI_EXPORT int HVAPI_CALL HVAPI_SetCallbackEx(HVAPI_HANDLE handle, HVAPI_CALLBACK callback,
                                                void* user);
/* 0 = connected (blocking) or connect started (non-blocking). */
HVAPI_EXPORT int HVAPI_CALL HVAPI_Open(HVAPI_HANDLE handle, const char* address, uint16_t port);
/* 0 = logged in (blocking) or login request sent (non-blocking). */
HVAPI_EXPORT int HVAPI_CALL HVAPI_Login(HVAPI_HANDLE handle, const char* username,
                                        const char* password);
HVAPI_EXPORT int HVAPI_CALL HVAPI_SetNonBlocking(HVAPI_HANDLE handle, int enable);
/* The connection's socket, or -1 when there is no connection. */
HVAPI_EXPORT int HVAPI_CALL HVAPI_GetSocket(HVAPI_HANDLE handle);
/* Waits up to timeoutMs milliseconds for the connection, does its work, delivers events. */
HVAPI_EXPORT int HVAPI_CALL HVAPI_Select(HVAPI_HANDLE handle, int timeoutMs);

HVAPI_EXPORT uint64_t HVAPI_CALL HVAPI_NumMultistreamCameras(HVAPI_HANDLE handle);
HVAPI_EXPORT uint32_t HVAPI_CALL HVAPI_GetMultistreamCameraId(HVAPI_HANDLE handle, uint64_t index);
HVAPI_EXPORT int HVAPI_CALL HVAPI_IsCameraEnabled(HVAPI_HANDLE handle, uint32_t cameraId);
HVAPI_EXPORT int HVAPI_CALL HVAPI_GetCameraName(HVAPI_HANDLE handle, uint32_t cameraId,
                                                char* buffer, uint64_t bufferSize);
HVAPI_EXPORT int32_t HVAPI_CALL HVAPI_GetCameraFormat(HVAPI_HANDLE handle, uint32_t cameraId);
HVAPI_EXPORT int32_t HVAPI_CALL HVAPI_GetCameraQuality(HVAPI_HANDLE handle, uint32_t cameraId);
HVAPI_EXPORT int HVAPI_CALL HVAPI_GetCameraResolution(HVAPI_HANDLE handle, uint32_t cameraId,
                                                      int32_t* width, int32_t* height);

HVAPI_EXPORT int HVAPI_CALL HVAPI_StreamAddCamera(HVAPI_HANDLE handle, uint32_t cameraId);
HVAPI_EXPORT int HVAPI_CALL HVAPI_StreamDelCamera(HVAPI_HANDLE handle, uint32_t cameraId);
/* Only inside the callback of an HVAPI_EVENT_FRAME: 0 and the frame's bytes, which stay
 * the SDK's and are valid until the callback returns. */
HVAPI_EXPORT int HVAPI_CALL HVAPI_GetCompressedFrame(HVAPI_HANDLE handle, const uint8_t** data,
                                                     uint64_t* length);

#ifdef __cplusplus
}
#endif

#endif /* HVAPI_H */
