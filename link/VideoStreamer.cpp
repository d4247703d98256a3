#include "link/VideoStreamer.h"

#include "link/VideoStreamerImpl.h"
#include "shell/Log.h"
#include "sources/VideoBase.h"

#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace orvane {

namespace {

// The current VideoStreamer. Its lock lets the control handler (main thread) set the stop
// flag of the current one without racing its destruction on the service thread.
std::mutex currentLock;
VideoStreamer* current = nullptr;

// The longest a worker pass waits for a server's socket or a new request.
constexpr int kWaitMs = 100;

}  // namespace

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}
void WakeEvent::Signal() {
  const std::uint64_t one = 1;
  if (fd_ >= 0) {
    // A full counter already wakes the worker, so a failed write loses nothing.
    [[maybe_unused]] auto written = write(fd_, &one, sizeof one);
  }
}
void WakeEvent::Clear() {
  std::uint64_t value = 0;
  if (fd_ >= 0) {
    [[maybe_unused]] auto got = read(fd_, &value, sizeof value);
  }
}

const char* RequestKindName(std::int32_t kind) {
  switch (kind) {
    case AddCamera:
      return "add camera";
    case DelCamera:
      return "del camera";
    case OpenServer:
      return "open server";
    case LoginServer:
      return "login server";
    default:
      return "unknown request";
  }
}

VideoStreamer::Impl::Impl() : context(g_main_context_new()) {}
VideoStreamer::Impl::~Impl() { g_main_context_unref(context); }

VideoStreamer::VideoStreamer() : impl_(std::make_unique<Impl>()) {
  impl_->worker = std::thread([this] { WorkerLoop(); });
  std::lock_guard<std::mutex> guard(currentLock);
  current = this;
}

// Service thread. The worker is joined before the server table goes, so no SDK call is
// in flight when the handles are released; requests still queued are discarded.
VideoStreamer::~VideoStreamer() {
  RequestStop();
  {
    std::lock_guard<std::mutex> guard(currentLock);
    current = nullptr;
  }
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

VideoStreamer* VideoStreamer::Current() {
  std::lock_guard<std::mutex> guard(currentLock);
  return current;
}

bool VideoStreamer::RequestStopOfCurrent() {
  std::lock_guard<std::mutex> guard(currentLock);
  if (current == nullptr) return false;
  current->RequestStop();
  return true;
}

GMainContext* VideoStreamer::Context() const { return impl_->context; }

void VideoStreamer::RequestStop() {
  impl_->stop = true;
  impl_->wake.Signal();
}

bool VideoStreamer::StopRequested() const { return impl_->stop; }

HVAPI_HANDLE VideoStreamer::FindServerHandle(const std::string& serverName) const {
  std::lock_guard<std::mutex> guard(impl_->serversLock);
  auto it = impl_->servers.find(serverName);
  return it == impl_->servers.end() ? nullptr : it->second->handle.get();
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
                   << request.connection->config.address << ":" << request.connection->config.port
                   << " postponed";
    } else {
      LOG(WARNING) << "request queue full: " << RequestKindName(request.kind) << " hvh "
                   << static_cast<const void*>(request.handle) << " camid " << request.cameraId
                   << " postponed";
      impl_->resync = true;
    }
  }
  impl_->wake.Signal();
  return pushed;
}

void VideoStreamer::AddSource(const std::string& serverName, std::int32_t cameraId,
                              std::shared_ptr<VideoBase> source) {
  if (!source) return;
  HVAPI_HANDLE handle = FindServerHandle(serverName);
  if (!handle) {
    LOG(WARNING) << "add source for unknown server " << serverName << " camid " << cameraId;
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
  HVAPI_HANDLE handle = FindServerHandle(serverName);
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

void VideoStreamer::FindSource(HVAPI_HANDLE handle, std::int32_t cameraId,
                               std::vector<std::shared_ptr<VideoBase>>& out) const {
  out.clear();
  std::lock_guard<std::mutex> guard(impl_->lock);
  auto it = impl_->registrations.find(RegistrationKey{handle, cameraId});
  if (it != impl_->registrations.end()) out = it->second;
}

std::size_t VideoStreamer::RegisteredSources(const std::string& serverName,
                                             std::int32_t cameraId) const {
  HVAPI_HANDLE handle = FindServerHandle(serverName);
  std::lock_guard<std::mutex> guard(impl_->lock);
  auto it = impl_->registrations.find(RegistrationKey{handle, cameraId});
  return it == impl_->registrations.end() ? 0 : it->second.size();
}

std::uint64_t VideoStreamer::WorkerPasses() const { return impl_->passes; }

// Worker thread. One pass: take every waiting request, check each server's socket, wait
// up to 100 ms until one of them or the request queue has something, then let the SDK do
// each connected server's work (its events, frames included, are delivered in there).
void VideoStreamer::WorkerLoop() {
  pthread_setname_np(pthread_self(), "hv-worker");
  std::vector<ServerConnection*> servers;
  std::vector<ServerConnection*> connected;
  std::vector<pollfd> fds;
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
    fds.clear();
    for (ServerConnection* connection : servers) {
      const int socket = WatchServer(*connection);
      if (socket == -1) continue;
      connected.push_back(connection);
      fds.push_back(pollfd{socket, POLLIN, 0});
    }
    fds.push_back(pollfd{impl_->wake.Fd(), POLLIN, 0});
    const bool pending = impl_->requests.read_available() > 0 || impl_->stop;
    if (poll(fds.data(), fds.size(), pending ? 0 : kWaitMs) < 0 && errno != EINTR) {
      // Still no spinning: the pass waits its time out, and the failure is told once.
      if (!waitFailed) LOG(ERROR) << "worker wait failed, errno " << errno;
      waitFailed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(pending ? 0 : kWaitMs));
    }
    impl_->wake.Clear();
    for (ServerConnection* connection : connected) {
      if (impl_->stop) break;
      HVAPI_Select(connection->handle.get(), 0);
    }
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
        SyncSubscription(request.handle, request.cameraId);
        break;
      case OpenServer:
        if (request.connection) HandleOpenServer(*request.connection);
        break;
      case LoginServer:
        if (request.connection) HandleLoginServer(*request.connection);
        break;
      default:
        break;
    }
  }
}

// Worker thread. Subscribes the camera while it has registered live sources and
// unsubscribes it once it has none, whatever order the requests came in.
void VideoStreamer::SyncSubscription(HVAPI_HANDLE handle, std::int32_t cameraId) {
  const RegistrationKey key{handle, cameraId};
  bool wanted;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    wanted = impl_->registrations.count(key) > 0;
  }
  const bool subscribed = impl_->subscribed.count(key) > 0;
  if (wanted && !subscribed) {
    LOG(DEBUG) << "hvh " << static_cast<const void*>(handle) << " add camid " << cameraId;
    HVAPI_StreamAddCamera(handle, static_cast<std::uint32_t>(cameraId));
    impl_->subscribed.insert(key);
  } else if (!wanted && subscribed) {
    LOG(DEBUG) << "hvh " << static_cast<const void*>(handle) << " del camid " << cameraId;
    HVAPI_StreamDelCamera(handle, static_cast<std::uint32_t>(cameraId));
    impl_->subscribed.erase(key);
  }
}

// Worker thread, after a request found the queue full.
void VideoStreamer::ResyncSubscriptions() {
  std::set<RegistrationKey> keys = impl_->subscribed;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (const auto& entry : impl_->registrations) keys.insert(entry.first);
  }
  for (const auto& key : keys) SyncSubscription(key.handle, key.cameraId);
}

}  // namespace orvane
