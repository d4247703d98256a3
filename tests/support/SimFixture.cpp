#include "SimFixture.h"

#include <string>

namespace halvyn {

SimConfig SampleSimConfig() {
  const std::string media = ORVANE_MEDIA_DIR;
  SimConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = 0;
  config.users.push_back(SimUser{"admin", "admin"});
  // Each call appends a complete camera with quality 75, under an id from the k...Camera constants
  // that tests use to address it.
  auto camera = [&](std::uint32_t id, const char* name, std::int32_t format, std::int32_t width,
                    std::int32_t height, double rate, const char* file) {
    SimCamera c;
    c.id = id;
    c.name = name;
    c.enabled = true;
    c.format = format;
    c.quality = 75;
    c.width = width;
    c.height = height;
    c.frameRate = rate;
    c.mediaFile = media + "/" + file;
    config.cameras.push_back(c);
  };
  camera(kLobbyCamera, "Lobby", 5, 1280, 720, 25.0, "h264.264");
  camera(kParkingCamera, "Parking", 6, 1280, 720, 25.0, "h265.265");
  camera(kLoadingDockCamera, "Loading Dock", 4, 640, 480, 25.0, "mpeg4.m4v");
  camera(kServerRoomCamera, "Server Room", 0, 640, 480, 15.0, "mjpeg.mjpeg");
  return config;
}

}  // namespace halvyn
