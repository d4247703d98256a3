#include "link/VideoStreamer.h"

#include "base/Clock.h"
#include "base/Codec.h"
#include "base/FramePreparation.h"
#include "base/Log.h"
#include "base/Printable.h"
#include "base/ThreadName.h"
#include "base/VideoBase.h"
#include "link/ServerConnection.h"
#include "link/StreamRequest.h"
#include "link/WorkerWait.h"

#include <glib.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvane {

// (server handle, camera id); the id compares as a signed 32-bit number.
struct RegistrationKey {
  HVAPI_HANDLE handle;
  std::int32_t cameraId;
  bool operator<(const RegistrationKey& other) const {
    if (handle != other.handle) return std::less<HVAPI_HANDLE>()(handle, other.handle);
    return cameraId < other.cameraId;
  }
};

namespace {

// The longest a worker pass waits for a server's socket or a new request.
constexpr int kWaitMs = 100;
// A subscribed camera of a connected server that sends nothing for this long is told once.
constexpr std::chrono::seconds kSilentCamera{10};

// What the worker knows of a camera it subscribed.
struct CameraWatch {
  std::chrono::steady_clock::time_point lastFrame;
  bool silent = false;               // told as silent, not yet as sending again
  std::int64_t lastFrameTimeNs = 0;  // the time stamped on its latest frame
  std::int32_t format = -1;          // the camera's format at its latest frame (-1: none yet)
};

// Frames read in one pass (a camera's burst, or a worker that fell behind) still get
// distinct times, at least this far apart: equal times would give two pictures one RTP
// timestamp, which players take for one picture.
constexpr std::int64_t kMinFrameSpacingNs = 1'000'000;

}  // namespace

// Lock order: serversLock, then the SDK's own catalogue lock (CameraSettingsOf). lock,
// pushLock and configLock are leaves: nothing else is taken while one is held. Callers
// from the RTSP side hold a claim on the current link (no lock) for the whole call.
struct VideoStreamer::Impl {
  Impl() : context(g_main_context_new()) {}
  ~Impl() { g_main_context_unref(context); }

  // The event loop's context; released last, after everything that could use it.
  GMainContext* context;
  std::atomic<bool> stop{false};
  WorkerWait wait;

  // Pushed by the event-loop thread and by the worker itself; pushes are serialised by
  // pushLock, the worker pops without a lock.
  boost::lockfree::spsc_queue<StreamRequest> requests{32};
  std::mutex pushLock;
  // Set when a request found the queue full: the worker then compares every camera's
  // subscription with the registration table, so nothing stays lost.
  std::atomic<bool> resync{false};

  // Guards the registration table and nothing else.
  mutable std::mutex lock;
  std::map<RegistrationKey, std::vector<std::shared_ptr<VideoBase>>> registrations;

  // Filled on the service thread at start-up while the worker already runs; the worker
  // copies the list under serversLock at the start of each pass.
  mutable std::mutex serversLock;
  std::map<std::string, std::unique_ptr<ServerConnection>> servers;

  // Worker thread only: the cameras the worker has subscribed at the SDK.
  std::map<RegistrationKey, CameraWatch> subscribed;

  // The latest parameter sets of every camera that sent some, by server name and camera
  // id: bounded by the cameras the servers list. A leaf lock.
  mutable std::mutex configLock;
  std::map<std::pair<std::string, std::int32_t>, ConfigUnits> configs;

  std::atomic<std::uint64_t> passes{0};
  std::thread worker;
};

VideoStreamer::VideoStreamer() : impl_(std::make_unique<Impl>()) {
  impl_->worker = std::thread([this] { WorkerLoop(); });
  SetCurrent(this);
}

// Service thread, after the RTSP server has gone. No longer current first, and only once
// every claim on it has been released (a client thread in the middle of a lookup or an
// attach finishes it), so no other thread reaches the tables or the SDK from here on. The
// worker is joined before the server table goes, so no SDK call is in flight when the
// handles are released; requests still queued are discarded.
VideoStreamer::~VideoStreamer() {
  RequestStop();
  ClearCurrent(this);
  if (impl_->worker.joinable()) impl_->worker.join();
  {
    std::map<std::string, std::unique_ptr<ServerConnection>> servers;
    {
      std::lock_guard<std::mutex> guard(impl_->serversLock);
      servers.swap(impl_->servers);
    }
  }
  {
    // Sources may be destroyed here and detach themselves; they find no VideoStreamer.
    decltype(impl_->registrations) registrations;
    {
      std::lock_guard<std::mutex> guard(impl_->lock);
      registrations.swap(impl_->registrations);
    }
  }
  impl_->requests.reset();
}

bool VideoStreamer::RequestStopOfCurrent() {
  const Claim link = CameraLink::Current();
  auto* streamer = dynamic_cast<VideoStreamer*>(link.get());
  if (streamer == nullptr) return false;
  streamer->RequestStop();
  return true;
}

GMainContext* VideoStreamer::Context() const { return impl_->context; }

void VideoStreamer::RequestStop() {
  impl_->stop = true;
  impl_->wait.Wake();
}

bool VideoStreamer::StopRequested() const { return impl_->stop; }

ServerConnection* VideoStreamer::FindConnection(const std::string& serverName) const {
  std::lock_guard<std::mutex> guard(impl_->serversLock);
  auto it = impl_->servers.find(serverName);
  return it == impl_->servers.end() ? nullptr : it->second.get();
}

const void* VideoStreamer::FindServer(const std::string& serverName) const {
  ServerConnection* connection = FindConnection(serverName);
  return connection ? connection->handle() : nullptr;
}

CameraSettings VideoStreamer::CameraSettingsOf(const std::string& serverName,
                                               std::int32_t cameraId) const {
  CameraSettings settings;
  ServerConnection* connection = FindConnection(serverName);
  if (!connection) return settings;
  // Catalogue reads: a short lock in the SDK, no network round trip.
  const auto id = static_cast<std::uint32_t>(cameraId);
  HVAPI_HANDLE handle = connection->handle();
  settings.format = HVAPI_GetCameraFormat(handle, id);
  settings.quality = HVAPI_GetCameraQuality(handle, id);
  HVAPI_GetCameraResolution(handle, id, &settings.width, &settings.height);
  return settings;
}

void VideoStreamer::RememberConfig(const std::string& serverName, std::int32_t cameraId,
                                   const ConfigUnits& units) {
  if (!FindConnection(serverName)) return;  // only cameras of configured servers
  std::lock_guard<std::mutex> guard(impl_->configLock);
  impl_->configs[{serverName, cameraId}] = units;
}

CameraLink::ConfigUnits VideoStreamer::RememberedConfig(const std::string& serverName,
                                                        std::int32_t cameraId) const {
  std::lock_guard<std::mutex> guard(impl_->configLock);
  auto it = impl_->configs.find({serverName, cameraId});
  return it == impl_->configs.end() ? ConfigUnits{} : it->second;
}

bool VideoStreamer::PushRequest(const StreamRequest& request) {
  bool pushed;
  {
    std::lock_guard<std::mutex> guard(impl_->pushLock);
    pushed = impl_->requests.push(request);
  }
  if (!pushed) {
    // Not silent, and not lost: a camera's subscription is brought in line with the
    // registration table on the next pass, a server request is retried by its pacer.
    if (request.connection) {
      LOG(WARNING) << "request queue full: " << RequestKindName(request.kind) << " hvh "
                   << static_cast<const void*>(request.handle) << " "
                   << Printable(request.connection->config().address) << ":"
                   << request.connection->config().port << " postponed";
    } else {
      LOG(WARNING) << "request queue full: " << RequestKindName(request.kind) << " hvh "
                   << static_cast<const void*>(request.handle) << " camid " << request.cameraId
                   << " postponed";
      impl_->resync = true;
    }
  }
  impl_->wait.Wake();
  return pushed;
}

void VideoStreamer::AddSource(const std::string& serverName, std::int32_t cameraId,
                              std::shared_ptr<VideoBase> source) {
  if (!source) return;
  ServerConnection* connection = FindConnection(serverName);
  HVAPI_HANDLE handle = connection ? connection->handle() : nullptr;
  if (!handle) {
    LOG(WARNING) << "add source for unknown server " << Printable(serverName) << " camid "
                 << cameraId;
    return;
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    LOG(DEBUG) << "add source " << static_cast<const void*>(source.get()) << " hvh "
               << static_cast<const void*>(handle) << " camid " << cameraId;
    auto& sources = impl_->registrations[RegistrationKey{handle, cameraId}];
    if (std::find(sources.begin(), sources.end(), source) != sources.end()) return;
    first = sources.empty();
    sources.push_back(std::move(source));
  }
  if (first) PushRequest(StreamRequest{AddCamera, handle, cameraId, nullptr});
}

void VideoStreamer::DelSource(const std::string& serverName, std::int32_t cameraId,
                              bool hasSearchWindow, const VideoBase* source) {
  ServerConnection* connection = FindConnection(serverName);
  HVAPI_HANDLE handle = connection ? connection->handle() : nullptr;
  if (!handle) return;
  bool last = false;
  // The reference leaves the table under the lock but is dropped after it, so a source
  // destroyed by this never runs its destructor under the lock.
  std::shared_ptr<VideoBase> removed;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    LOG(DEBUG) << "del source hvh " << static_cast<const void*>(handle) << " camid " << cameraId
               << " pfrmsrc " << static_cast<const void*>(source);
    // A source with a search window never registered: it leaves the live ones alone.
    if (hasSearchWindow) return;
    auto it = impl_->registrations.find(RegistrationKey{handle, cameraId});
    if (it == impl_->registrations.end()) return;
    auto& sources = it->second;
    auto found = std::find_if(sources.begin(), sources.end(),
                              [source](const auto& s) { return s.get() == source; });
    if (found == sources.end()) return;
    removed = std::move(*found);
    sources.erase(found);
    if (sources.empty()) {
      impl_->registrations.erase(it);
      last = true;
    }
  }
  if (last) PushRequest(StreamRequest{DelCamera, handle, cameraId, nullptr});
}

// Worker thread, inside HVAPI_Select. Fetches the frame (also when nobody is registered,
// so the SDK's frame is consumed), stamps it once with its arrival time and prepares it
// for every live source registered for the camera. Nothing is logged.
void VideoStreamer::CameraFrameArrived(ServerConnection& connection, std::int32_t cameraId) {
  HVAPI_HANDLE handle = connection.handle();
  auto watched = impl_->subscribed.find(RegistrationKey{handle, cameraId});
  if (watched != impl_->subscribed.end()) {
    watched->second.lastFrame = std::chrono::steady_clock::now();
    if (watched->second.silent) {
      watched->second.silent = false;
      LOG(INFO) << "camera " << cameraId << " on " << Printable(connection.config().path)
                << ": video again";
    }
  }
  // Every unit of the frame carries this one time, so the units of an access unit share
  // their RTP timestamp.
  std::int64_t frameTimeNs = MonotonicNs();
  if (watched != impl_->subscribed.end()) {
    frameTimeNs = std::max(frameTimeNs, watched->second.lastFrameTimeNs + kMinFrameSpacingNs);
    watched->second.lastFrameTimeNs = frameTimeNs;
  }
  const std::int32_t format = HVAPI_GetCameraFormat(handle, static_cast<std::uint32_t>(cameraId));
  if (watched != impl_->subscribed.end()) {
    // Told here, once per change, for all the camera's sessions: each of them ends when its
    // source sees the first frame of the new format (VideoBase::TakesFormat).
    const std::int32_t before = watched->second.format;
    if (before != -1 && before != format) {
      LOG(WARNING) << "camera " << cameraId << " on " << Printable(connection.config().path)
                   << ": format changed from " << FormatText(before) << " to " << FormatText(format)
                   << "; its sessions end";
    }
    watched->second.format = format;
  }

  // References taken under the registration lock and used after it: a source detached
  // meanwhile still finishes this frame safely, and gets no further one.
  thread_local std::vector<std::shared_ptr<VideoBase>> sources;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->registrations.find(RegistrationKey{handle, cameraId});
    if (it != impl_->registrations.end()) sources = it->second;
  }

  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
  const bool fetched = HVAPI_GetCompressedFrame(handle, &data, &length) == 0;
  if (fetched && data) {
    for (const auto& source : sources) {
      if (source->TakesFormat(format)) QueueCameraFrame(format, data, length, *source, frameTimeNs);
    }
  }
  // Dropped now rather than at the next frame, so a detached source is not kept alive.
  sources.clear();
}

std::size_t VideoStreamer::RegisteredSources(const std::string& serverName,
                                             std::int32_t cameraId) const {
  ServerConnection* connection = FindConnection(serverName);
  HVAPI_HANDLE handle = connection ? connection->handle() : nullptr;
  std::lock_guard<std::mutex> guard(impl_->lock);
  auto it = impl_->registrations.find(RegistrationKey{handle, cameraId});
  return it == impl_->registrations.end() ? 0 : it->second.size();
}

std::uint64_t VideoStreamer::WorkerPasses() const { return impl_->passes; }

// Worker thread. One pass: take every waiting request, check each server's socket, wait
// up to 100 ms until one of them or the request queue has something, then let the SDK do
// each connected server's work (its events, frames included, are delivered in there).
void VideoStreamer::WorkerLoop() {
  SetThreadName("hv-worker");
  std::vector<ServerConnection*> servers;
  std::vector<ServerConnection*> connected;
  std::vector<int> sockets;
  bool waitFailed = false;
  while (!impl_->stop) {
    ++impl_->passes;
    TakeRequests();
    if (impl_->resync.exchange(false)) ResyncSubscriptions();

    servers.clear();
    {
      std::lock_guard<std::mutex> guard(impl_->serversLock);
      for (auto& entry : impl_->servers) servers.push_back(entry.second.get());
    }
    connected.clear();
    sockets.clear();
    for (ServerConnection* connection : servers) {
      const int socket = connection->Watch();
      if (socket == -1) continue;
      connected.push_back(connection);
      sockets.push_back(socket);
    }
    const bool pending = impl_->requests.read_available() > 0 || impl_->stop;
    int error = 0;
    if (!impl_->wait.Wait(sockets, pending ? 0 : kWaitMs, error)) {
      // Still no spinning: the pass waits its time out, and the failure is told once.
      if (!waitFailed) LOG(ERROR) << "worker wait failed, errno " << error;
      waitFailed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(pending ? 0 : kWaitMs));
    }
    for (ServerConnection* connection : connected) {
      if (impl_->stop) break;
      connection->Select();
    }
    WatchCameras(connected);
  }
}

// Worker thread. Tells once when a subscribed camera of a connected server has sent
// nothing for a while (a lost server is told on its own).
void VideoStreamer::WatchCameras(const std::vector<ServerConnection*>& connected) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [key, watch] : impl_->subscribed) {
    if (watch.silent || now - watch.lastFrame < kSilentCamera) continue;
    auto server = std::find_if(connected.begin(), connected.end(),
                               [&](ServerConnection* c) { return c->handle() == key.handle; });
    if (server == connected.end()) continue;
    watch.silent = true;
    LOG(WARNING) << "camera " << key.cameraId << " on " << Printable((*server)->config().path)
                 << ": no video for " << kSilentCamera.count() << " s";
  }
}

// Worker thread. Takes what is waiting now; requests queued while these are handled wait
// for the next pass, so a request that queues another cannot keep the worker here.
void VideoStreamer::TakeRequests() {
  std::size_t waiting = impl_->requests.read_available();
  StreamRequest request;
  while (waiting-- > 0 && impl_->requests.pop(request)) {
    switch (request.kind) {
      case AddCamera:
      case DelCamera:
        SyncSubscription(RegistrationKey{request.handle, request.cameraId});
        break;
      case OpenServer:
        if (request.connection) request.connection->Open();
        break;
      case LoginServer:
        if (request.connection) request.connection->Login();
        break;
      default:
        break;
    }
  }
}

// Worker thread. Subscribes the camera while it has registered live sources and
// unsubscribes it once it has none, whatever order the requests came in.
void VideoStreamer::SyncSubscription(const RegistrationKey& key) {
  HVAPI_HANDLE handle = key.handle;
  const std::int32_t cameraId = key.cameraId;
  bool wanted;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    wanted = impl_->registrations.count(key) > 0;
  }
  const bool subscribed = impl_->subscribed.count(key) > 0;
  if (wanted && !subscribed) {
    LOG(DEBUG) << "hvh " << static_cast<const void*>(handle) << " add camid " << cameraId;
    HVAPI_StreamAddCamera(handle, static_cast<std::uint32_t>(cameraId));
    impl_->subscribed[key] = CameraWatch{std::chrono::steady_clock::now(), false, 0, -1};
  } else if (!wanted && subscribed) {
    LOG(DEBUG) << "hvh " << static_cast<const void*>(handle) << " del camid " << cameraId;
    HVAPI_StreamDelCamera(handle, static_cast<std::uint32_t>(cameraId));
    impl_->subscribed.erase(key);
  }
}

// Worker thread, after a request found the queue full.
void VideoStreamer::ResyncSubscriptions() {
  std::set<RegistrationKey> keys;
  for (const auto& entry : impl_->subscribed) keys.insert(entry.first);
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (const auto& entry : impl_->registrations) keys.insert(entry.first);
  }
  for (const auto& key : keys) SyncSubscription(key);
}

// Service thread, blocking SDK calls. A server that fails here is not retried.
void VideoStreamer::ConnectServer(const ServerConfig& config) {
  std::unique_ptr<ServerConnection> connection = ServerConnection::Create(*this, config);
  if (!connection || !connection->ConnectAtStartUp()) return;
  std::lock_guard<std::mutex> guard(impl_->serversLock);
  impl_->servers.try_emplace(config.path, std::move(connection));
  // When the path was taken, try_emplace left `connection` here: the later entry is
  // released when this returns, and the first one stays. Nothing is logged.
}

void VideoStreamer::QueueServerRequest(std::int32_t kind, ServerConnection& connection) {
  PushRequest(StreamRequest{kind, connection.handle(), 0, &connection});
}

// Worker thread. A re-login starts with no subscription at the server: every camera that
// still has a registered live source on it is subscribed again.
void VideoStreamer::ServerLoggedInAgain(ServerConnection& connection) {
  HVAPI_HANDLE handle = connection.handle();
  auto& subscribed = impl_->subscribed;
  for (auto it = subscribed.begin(); it != subscribed.end();) {
    it = it->first.handle == handle ? subscribed.erase(it) : std::next(it);
  }
  std::vector<std::int32_t> cameras;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (const auto& entry : impl_->registrations) {
      if (entry.first.handle == handle) cameras.push_back(entry.first.cameraId);
    }
  }
  for (std::int32_t cameraId : cameras) {
    PushRequest(StreamRequest{AddCamera, handle, cameraId, nullptr});
  }
}

}  // namespace orvane
