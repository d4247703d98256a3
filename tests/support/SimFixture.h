#pragma once
// The simulated Halvyn server's sample cameras, for tests that need a server to talk to:
//
//   halvyn::Simulator sim(halvyn::SampleSimConfig());
//   ASSERT_TRUE(sim.Start());
//   ... HVAPI_Open(handle, "127.0.0.1", sim.Port()) ...

#include "link/ServerConfig.h"
#include "sim/Simulator.h"

#include <cstdint>
#include <string>

namespace halvyn {

// Sample camera ids.
constexpr std::uint32_t kLobbyCamera = 1;        // H.264 1280x720 25 fps
constexpr std::uint32_t kParkingCamera = 2;      // H.265 1280x720 25 fps
constexpr std::uint32_t kLoadingDockCamera = 3;  // MPEG-4 Visual 640x480 25 fps
constexpr std::uint32_t kServerRoomCamera = 4;   // Motion JPEG 640x480 15 fps

// Cameras 1 "Lobby" (format 5), 2 "Parking" (6), 3 "Loading Dock" (4), 4 "Server Room" (0),
// all enabled, quality 75, serving the generated clips of ORVANE_MEDIA_DIR; one user
// "admin" with password "admin"; listening on 127.0.0.1, port 0 (ephemeral: read it back
// with Simulator::Port() after Start).
SimConfig SampleSimConfig();

}  // namespace halvyn

namespace orvane::test {

// The configuration entry of a simulated server on 127.0.0.1 with the sample user.
inline ServerConfig SimServer(std::uint16_t port, const std::string& path = "lobby",
                              const std::string& password = "admin") {
  ServerConfig config;
  config.address = "127.0.0.1";
  config.username = "admin";
  config.password = password;
  config.path = path;
  config.port = port;
  return config;
}

}  // namespace orvane::test
