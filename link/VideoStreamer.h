#pragma once
// The one object joining the RTSP side to the Halvyn servers. It owns the event loop's
// GLib main context, the stop flag, the server table, the registration table of live
// sources, the request queue and the worker thread that makes every SDK call after
// start-up. It is the frame sources' camera link.
//
// Threads: the service thread constructs and destroys it, connects the servers and runs
// the event loop on Context(); the worker thread ("hv-worker") runs WorkerLoop, in which
// the SDK delivers every event after start-up, frames included; the control handler only
// calls RequestStopOfCurrent.
//
// The worker waits (up to 100 ms per pass) on the connected servers' sockets and on a
// wake-up that every queued request and RequestStop signal, so it uses no CPU while idle.
// A lost server is reported once and retried at once, after 1 s, then every 2 s (see
// ReconnectPacer); after a new login every camera with a registered live source is subscribed
// again.

#include "link/ServerConfig.h"
#include "link/ServerConnectionOwner.h"
#include "sources/CameraLink.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace orvane {

struct RegistrationKey;
struct StreamRequest;

class VideoStreamer : public CameraLink, private ServerConnectionOwner {
 public:
  VideoStreamer();
  ~VideoStreamer();
  VideoStreamer(const VideoStreamer&) = delete;
  VideoStreamer& operator=(const VideoStreamer&) = delete;

  // Sets the stop flag of the current VideoStreamer, if there is one; false when none
  // exists or its end has begun. Safe against the current one being destroyed at the
  // same moment (it holds a claim on the current link, CameraLink::Current).
  static bool RequestStopOfCurrent();

  // The event loop's main context (the RTSP server and every source live in it).
  GMainContext* Context() const;

  // The stop flag: 0 while running. Safe from any thread, also from the control handler.
  void RequestStop();
  bool StopRequested() const;

  // Start-up, service thread, blocking SDK calls: connect, log in, list the cameras and
  // enter the server in the server table under config.path. Logs its own failures.
  void ConnectServer(const ServerConfig& config);

  // The SDK handle of the server named exactly `serverName`, as an opaque token (the one
  // the DEBUG log lines show as "hvh"), or null. The table is filled before the event loop runs and
  // read-only afterwards.
  const void* FindServer(const std::string& serverName) const;

  // CameraLink, from event-loop and client threads.
  void AddSource(const std::string& serverName, std::int32_t cameraId,
                 std::shared_ptr<VideoBase> source) override;
  void DelSource(const std::string& serverName, std::int32_t cameraId, bool hasSearchWindow,
                 const VideoBase* source) override;
  CameraSettings CameraSettingsOf(const std::string& serverName,
                                  std::int32_t cameraId) const override;
  void RememberConfig(const std::string& serverName, std::int32_t cameraId,
                      const ConfigUnits& units) override;
  ConfigUnits RememberedConfig(const std::string& serverName, std::int32_t cameraId) const override;

  // Diagnostics for tests and benchmarks.
  std::size_t RegisteredSources(const std::string& serverName, std::int32_t cameraId) const;
  std::uint64_t WorkerPasses() const;

 private:
  struct Impl;

  // ServerConnectionOwner, worker thread.
  void QueueServerRequest(std::int32_t kind, ServerConnection& connection) override;
  void ServerLoggedInAgain(ServerConnection& connection) override;
  void CameraFrameArrived(ServerConnection& connection, std::int32_t cameraId) override;

  ServerConnection* FindConnection(const std::string& serverName) const;
  bool PushRequest(const StreamRequest& request);
  void WorkerLoop();
  void WatchCameras(const std::vector<ServerConnection*>& connected);
  void TakeRequests();
  void ResyncSubscriptions();
  void SyncSubscription(const RegistrationKey& key);

  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
