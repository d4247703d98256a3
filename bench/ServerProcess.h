#pragma once
// The real orvane-rtsp-server executable, run by the RTSP benchmark from a temporary
// folder of its own with an rtsp-server.conf pointing at the simulated server (server name
// "demo", a free loopback port), and stopped by its PID: SIGTERM, SIGKILL if it lingers.

#include "sim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/SimFixture.h"
#include "support/TempFolder.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace orvane::bench {

// The camera the benchmark measures: H.264 1280x720 25 fps.
constexpr std::uint32_t kCamera = halvyn::kLobbyCamera;

class ServerProcess {
 public:
  explicit ServerProcess(std::uint16_t simPort);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return process_ ? process_->Pid() : -1; }  // -1: it did not start
  const std::filesystem::path& Folder() const { return folder_.Path(); }
  // Leaves the folder (its log and output) in place for a look afterwards.
  void KeepFolder() { folder_.Keep(); }
  // How the process ended, once it has.
  std::string ExitDescription() const;
  std::uint16_t Port() const { return port_; }
  // The stream of kCamera.
  std::string Url() const { return Url(kCamera); }
  // The stream of a camera of the simulated server.
  std::string Url(std::uint32_t camera) const;
  bool Running();
  // SIGTERM to our child, by its PID; SIGKILL after 10 s.
  void Stop();
  // What it printed, standard output and error together.
  std::string Output() const;
  // Its log files, one after the other.
  std::string Log() const;

 private:
  test::TempFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ChildProcess> process_;  // after the folder: stopped before it goes
};

// Whether the server answers DESCRIBE for the camera with 200 within the limit; what went
// wrong in `why` when not.
bool ServerStreams(ServerProcess& server, std::chrono::seconds limit, std::string& why,
                   std::uint32_t camera = kCamera);

// Waits (15 s at most) until the server holds no subscription of `camera` on `sim`, as it
// does a while after its last client of it left; whether it let it go.
bool CameraReleased(const halvyn::Simulator& sim, std::uint32_t camera = kCamera);

// Starts `sim`, then our server against it, and waits until the server streams (20 s at
// most); null, with what failed on standard error, when either does not come up.
std::unique_ptr<ServerProcess> StartStreamingServer(halvyn::Simulator& sim);

// The closing lines of a run: its total time and, when the server did not run throughout
// (`survived` and `ending` taken before it was stopped), how it ended; its folder is then
// kept for a look.
void PrintRunEnd(std::chrono::steady_clock::time_point benchStart, bool survived,
                 const std::string& ending, ServerProcess& server);

}  // namespace orvane::bench
