#pragma once
// The private state of the VideoStreamer, shared by the files that implement it
// (VideoStreamer.cpp, ServerConnection.cpp). Not for use outside link/.

#include "link/ServerConnection.h"
#include "link/VideoStreamer.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

enum RequestKind : std::int32_t { AddCamera = 1, DelCamera = 2, OpenServer = 3, LoginServer = 4 };

// One request for the worker. AddCamera/DelCamera carry the camera id and ask the worker
// to bring the camera's subscription in line with its registered sources; OpenServer and
// LoginServer carry the connection.
struct StreamRequest {
  std::int32_t kind = 0;
  HVAPI_HANDLE handle = nullptr;
  std::int32_t cameraId = 0;
  ServerConnection* connection = nullptr;
};

// (server handle, camera id); the id compares as a signed 32-bit number.
struct RegistrationKey {
  HVAPI_HANDLE handle;
  std::int32_t cameraId;
  bool operator<(const RegistrationKey& other) const {
    if (handle != other.handle) return std::less<HVAPI_HANDLE>()(handle, other.handle);
    return cameraId < other.cameraId;
  }
};

// An eventfd that wakes the worker when it waits with nothing to do.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void Signal();  // async-signal-safe
  void Clear();
  int Fd() const { return fd_; }

 private:
  int fd_;
};

struct VideoStreamer::Impl {
  Impl();
  ~Impl();

  // The event loop's context; released last, after everything that could use it.
  GMainContext* context;
  std::atomic<bool> stop{false};
  WakeEvent wake;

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
  std::set<RegistrationKey> subscribed;

  std::atomic<std::uint64_t> passes{0};
  std::thread worker;
};

const char* RequestKindName(std::int32_t kind);

}  // namespace orvane
