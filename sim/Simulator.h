#pragma once
// halvyn-sim: a simulated Halvyn server. Serves the hvAPI stand-in's protocol
// (hvapi/PROTOCOL.md) on a TCP port and delivers camera frames from real encoded clips,
// paced in real time. Tests run it in-process on an ephemeral loopback port; the
// halvyn-sim executable runs it from an XML file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvyn {

struct SimCamera {
  std::uint32_t id = 0;
  std::string name;
  bool enabled = true;
  std::int32_t format = 5;  // 0 JPEG, 4 MPEG-4, 5 H.264, 6 H.265, anything else unsupported
  std::int32_t quality = 75;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double frameRate = 25.0;
  std::string mediaFile;  // empty: a camera that never sends a frame
  // A new subscriber's first frame is the next one that is not a key frame, as from a
  // server that forwards whatever the camera sends next; it has to wait for the next key
  // frame to decode. False: it starts at the next key frame.
  bool startMidGop = false;
  // Frames leave in groups of this many, together, once every `burst` frame periods (a
  // group when its last frame is captured), as from a camera or server that buffers its
  // output. Each frame keeps its own capture time. 1: evenly at the frame rate.
  std::uint32_t burst = 1;
};

struct SimUser {
  std::string name;
  std::string password;
};

struct SimConfig {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 22609;  // 0 = ephemeral, read back with Simulator::Port()
  std::vector<SimUser> users;
  std::vector<SimCamera> cameras;
};

// Reads a simulator configuration file; false and a message in `error` when unusable.
bool LoadSimConfig(const std::string& path, SimConfig& config, std::string& error);

class Simulator {
 public:
  explicit Simulator(SimConfig config);
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Indexes the media files, binds and starts serving. False and `error` on failure.
  bool Start(std::string* error = nullptr);
  void Stop();
  std::uint16_t Port() const;

  // Faults.
  void DropAllConnections();
  void RefuseConnections(std::chrono::milliseconds duration);  // accept and close at once
  void RefuseLogins(bool refuse);
  void SetCameraFormat(std::uint32_t cameraId, std::int32_t format);  // catalogue update sent
  // The camera is set up for another codec: the catalogue update is sent, and from then on
  // the camera sends `mediaFile` (of that format) from its first frame, each subscriber
  // from its next key frame. False and `error` when the file cannot be served; nothing
  // changes then. Frames(cameraId) taken before stays valid until the simulator is gone.
  bool SetCameraFormat(std::uint32_t cameraId, std::int32_t format, const std::string& mediaFile,
                       std::string* error = nullptr);
  void SetCameraEnabled(std::uint32_t cameraId, bool enabled);
  void StallCamera(std::uint32_t cameraId, bool stalled);  // stops sending its frames

  // Observation.
  std::size_t Connections() const;
  std::size_t Subscribers(std::uint32_t cameraId) const;   // connections subscribed to it
  std::uint64_t FramesSent(std::uint32_t cameraId) const;  // summed over connections
  // The camera's clip split into frames, exactly as each is sent (empty for a camera
  // without media or an unknown id). Valid after a successful Start, until destruction;
  // a camera set up for another codec since sends another clip.
  const std::vector<std::vector<std::uint8_t>>& Frames(std::uint32_t cameraId) const;
  // Whether frame `index` of Frames(cameraId) is a key frame.
  bool IsKeyFrame(std::uint32_t cameraId, std::size_t index) const;

  // Receives one line per thing worth telling an operator (listening, connections,
  // logins, subscriptions, faults). Set before Start; none by default. Called on the
  // simulator's I/O thread and on the threads calling the fault functions.
  void SetLogger(std::function<void(const std::string&)> logger);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvyn
