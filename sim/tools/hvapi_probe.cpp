// hvapi-probe: logs in to a Halvyn server through hvAPI, prints its catalogue, subscribes
// every camera and prints, once a second, how many frames (and bytes) each delivered.
//
//   hvapi-probe [address [port [user [password [seconds]]]]]
//   defaults:    127.0.0.1 22609 admin admin 10
#include "hvapi.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

// State shared with OnEvent. Frame and byte counts per camera id are reset after each one-second
// report. The handle is kept here so the callback can fetch the frame it is told about.
struct Counts {
  std::map<std::uint32_t, std::uint64_t> frames;
  std::map<std::uint32_t, std::uint64_t> bytes;
  HVAPI_HANDLE handle = nullptr;
  bool connected = false;
  bool loginDone = false;
  std::uint32_t loginStatus = 0;
};

// For a frame event, `data` points to the camera id. The frame is fetched and counted only when
// HVAPI_GetCompressedFrame returns 0. The fourth argument is ignored, and the callback always
// returns 0.
int HVAPI_CALL OnEvent(std::uint32_t event, std::uint32_t status, const std::uint32_t* data,
                       std::uint64_t, void* user) {
  Counts& counts = *static_cast<Counts*>(user);
  if (event == HVAPI_EVENT_CONNECTED) {
    counts.connected = true;
  } else if (event == HVAPI_EVENT_LOGIN) {
    counts.loginDone = true;
    counts.loginStatus = status;
  } else if (event == HVAPI_EVENT_FRAME && data != nullptr) {
    const std::uint8_t* frame = nullptr;
    std::uint64_t length = 0;
    if (HVAPI_GetCompressedFrame(counts.handle, &frame, &length) == 0) {
      ++counts.frames[*data];
      counts.bytes[*data] += length;
    }
  }
  return 0;
}

// Names the codes the simulator knows (0, 4, 5, 6). -1 prints as "none", and any other code prints
// as "invalid".
const char* FormatText(std::int32_t format) {
  switch (format) {
    case 0:
      return "JPEG";
    case 4:
      return "MPEG4";
    case 5:
      return "H264";
    case 6:
      return "H265";
    case -1:
      return "none";
    default:
      return "invalid";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
  // atoi gives 0 for text that is not a number, so a bad port fails the range check below. A
  // duration of 0 seconds makes the report loop end at once.
  const int port = argc > 2 ? std::atoi(argv[2]) : 22609;
  const std::string user = argc > 3 ? argv[3] : "admin";
  const std::string password = argc > 4 ? argv[4] : "admin";
  const int seconds = argc > 5 ? std::atoi(argv[5]) : 10;
  if (port <= 0 || port > 65535 || seconds < 0) {
    std::printf("usage: hvapi-probe [address [port [user [password [seconds]]]]]\n");
    return 1;
  }

  // HVAPI_Cleanup is the deleter, so every early return below also releases the instance.
  std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> handle(HVAPI_Init(), HVAPI_Cleanup);
  if (!handle) {
    std::printf("HVAPI_Init failed\n");
    return 1;
  }
  Counts counts;
  counts.handle = handle.get();
  // The callback is installed before Open and Login so the connection and login events are seen.
  HVAPI_SetCallbackEx(handle.get(), OnEvent, &counts);
  if (HVAPI_Open(handle.get(), address.c_str(), static_cast<std::uint16_t>(port)) != 0) {
    std::printf("cannot connect to %s:%d\n", address.c_str(), port);
    return 1;
  }
  if (HVAPI_Login(handle.get(), user.c_str(), password.c_str()) != 0) {
    // loginStatus is whatever the login event reported, or 0 if none arrived.
    std::printf("login as %s refused (status %u)\n", user.c_str(), counts.loginStatus);
    return 1;
  }
  std::printf("logged in to %s:%d as %s\n", address.c_str(), port, user.c_str());

  const std::uint64_t count = HVAPI_NumMultistreamCameras(handle.get());
  std::printf("%llu camera(s)\n", static_cast<unsigned long long>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t id = HVAPI_GetMultistreamCameraId(handle.get(), i);
    char name[256] = {};
    HVAPI_GetCameraName(handle.get(), id, name, sizeof(name));
    std::int32_t width = 0, height = 0;
    HVAPI_GetCameraResolution(handle.get(), id, &width, &height);
    std::printf("  id=%u name=\"%s\" format=%s enabled=%d quality=%d %dx%d\n", id, name,
                FormatText(HVAPI_GetCameraFormat(handle.get(), id)),
                HVAPI_IsCameraEnabled(handle.get(), id), HVAPI_GetCameraQuality(handle.get(), id),
                width, height);
    // The return value is ignored; a camera that could not be subscribed simply reports 0 frames.
    HVAPI_StreamAddCamera(handle.get(), id);
  }
  // Non-blocking mode with a 100 ms Select keeps the loop turning, so the end time and report time
  // are checked at least about ten times a second.
  HVAPI_SetNonBlocking(handle.get(), 1);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  Clock::time_point report = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) {
    // A socket of -1 means the connection has gone.
    if (HVAPI_GetSocket(handle.get()) == -1) {
      std::printf("connection lost\n");
      return 1;
    }
    HVAPI_Select(handle.get(), 100);
    if (Clock::now() >= report) {
      // The report time advances by one second from its last value, not from now, so reports stay
      // on a one-second grid. If a pass overruns, the next report comes sooner.
      report += std::chrono::seconds(1);
      std::printf("fps:");
      for (std::uint64_t i = 0; i < count; ++i) {
        // counts.frames[id] inserts 0 for a camera with no frames yet, so every camera is printed.
        // Bytes are shown in whole kB, so 1500 bytes prints as 1.
        const std::uint32_t id = HVAPI_GetMultistreamCameraId(handle.get(), i);
        std::printf("  camera %u: %llu (%llu kB)", id,
                    static_cast<unsigned long long>(counts.frames[id]),
                    static_cast<unsigned long long>(counts.bytes[id] / 1024));
      }
      std::printf("\n");
      std::fflush(stdout);
      // Clearing the maps makes each printed line cover only the last second, which is why the
      // counts read as frames per second.
      counts.frames.clear();
      counts.bytes.clear();
    }
  }
  return 0;
}
