#pragma once
// The one object joining the RTSP side to the Halvyn servers. It owns the event loop's
// GLib main context, the stop flag, the server table, the registration table of live
// sources, the request queue and the worker thread that makes every SDK call after
// start-up.
//
// Threads: the service thread constructs and destroys it, connects the servers and runs
// the event loop on Context(); the worker thread ("hv-worker") runs WorkerLoop, in which
// the SDK delivers every event after start-up, frames included; the control handler only
// calls RequestStop through Current().
//
// The worker waits (up to 100 ms per pass) on the connected servers' sockets and on a
// wake-up that every queued request and RequestStop signal, so it uses no CPU while idle.
// A lost server is reported once and retried at once, then 1 s, 2 s, ... up to 30 s
// apart; after a new login every camera with a registered live source is subscribed
// again.

#include "hvapi.h"
#include "link/ServerConfig.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace orvane {

class VideoBase;
struct ServerConnection;
struct StreamRequest;

class VideoStreamer {
 public:
  VideoStreamer();
  ~VideoStreamer();
  VideoStreamer(const VideoStreamer&) = delete;
  VideoStreamer& operator=(const VideoStreamer&) = delete;

  // The process-wide current VideoStreamer, or null when none exists.
  static VideoStreamer* Current();
  // Sets the stop flag of the current VideoStreamer, if there is one; false when none
  // exists. Safe against the current one being destroyed at the same moment.
  static bool RequestStopOfCurrent();

  // The event loop's main context (the RTSP server and every source live in it).
  GMainContext* Context() const;

  // The stop flag: 0 while running. Safe from any thread, also from the control handler.
  void RequestStop();
  bool StopRequested() const;

  // Start-up, service thread, blocking SDK calls: connect, log in, list the cameras and
  // enter the server in the server table under config.path. Logs its own failures.
  void ConnectServer(const ServerConfig& config);

  // The handle of the server named exactly `serverName`, or null. The table is filled
  // before the event loop runs and read-only afterwards.
  HVAPI_HANDLE FindServerHandle(const std::string& serverName) const;

  // Event-loop thread. A live source attaches to its camera: the registration table keeps
  // a reference to it and the camera is subscribed when its first source registers.
  void AddSource(const std::string& serverName, std::int32_t cameraId,
                 std::shared_ptr<VideoBase> source);
  // Event-loop thread. Detaches `source`; a source with a search window never registered
  // and changes nothing. The camera is unsubscribed when its last source leaves. Once this
  // returns, the worker starts no new hand-off to `source` (one already under way holds
  // its own reference).
  void DelSource(const std::string& serverName, std::int32_t cameraId, bool hasSearchWindow,
                 const VideoBase* source);

  // Worker thread (frame intake). Replaces `out` with the live sources registered for
  // (handle, cameraId), each held by a reference of the caller's.
  void FindSource(HVAPI_HANDLE handle, std::int32_t cameraId,
                  std::vector<std::shared_ptr<VideoBase>>& out) const;

  // The handler behind the SDK callback of `connection`: the service thread inside the
  // blocking open and login of start-up, the worker thread inside its selects afterwards.
  void OnServerEvent(std::uint32_t event, std::uint32_t status, const std::uint32_t* data,
                     ServerConnection& connection);

  // Diagnostics for tests and benchmarks.
  std::size_t RegisteredSources(const std::string& serverName, std::int32_t cameraId) const;
  std::uint64_t WorkerPasses() const;

 private:
  struct Impl;

  bool PushRequest(const StreamRequest& request);
  void WorkerLoop();
  void TakeRequests();
  void ResyncSubscriptions();
  void SyncSubscription(HVAPI_HANDLE handle, std::int32_t cameraId);
  int WatchServer(ServerConnection& connection);
  void RetryConnect(ServerConnection& connection);
  void HandleOpenServer(ServerConnection& connection);
  void HandleLoginServer(ServerConnection& connection);
  void ResubscribeCameras(ServerConnection& connection);

  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
