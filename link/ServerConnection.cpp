#include "link/ServerConnection.h"

#include "link/CameraCatalogue.h"
#include "link/FrameIntake.h"
#include "link/VideoStreamerImpl.h"
#include "shell/Log.h"

#include <algorithm>

namespace orvane {

SharedHandle MakeSharedHandle(HVAPI_HANDLE handle, HandleCleanup cleanup) {
  return SharedHandle(handle, [cleanup](HVAPI_HANDLE h) { cleanup(h); });
}

bool ReconnectPacer::SocketLost(Clock::time_point now) {
  attemptInFlight_ = false;
  if (lost_) {
    retryPending_ = true;
    return false;
  }
  lost_ = true;
  retryPending_ = true;
  nextAttempt_ = now;  // the first attempt after a loss goes at once
  return true;
}

void ReconnectPacer::SocketPresent(Clock::time_point now) {
  if (lost_ && attemptInFlight_ && now - lastAttempt_ >= kAttemptTimeout) {
    attemptInFlight_ = false;
    retryPending_ = true;
  }
}

void ReconnectPacer::Attempted(Clock::time_point now) {
  retryPending_ = false;
  attemptInFlight_ = true;
  lastAttempt_ = now;
  nextAttempt_ = now + delay_;
  delay_ = std::min<Clock::duration>(delay_ * 2, kMaxDelay);
}

void ReconnectPacer::LoggedIn() {
  lost_ = false;
  retryPending_ = false;
  attemptInFlight_ = false;
  delay_ = kFirstDelay;
}

namespace {

// The SDK's callback: the user pointer is the connection; its owner handles the event.
int HVAPI_CALL ServerCallback(std::uint32_t event, std::uint32_t status, const std::uint32_t* data,
                              std::uint64_t /*reserved*/, void* user) {
  auto* connection = static_cast<ServerConnection*>(user);
  if (connection) connection->owner.OnServerEvent(event, status, data, *connection);
  return 0;
}

}  // namespace

std::unique_ptr<ServerConnection> CreateConnection(VideoStreamer& owner,
                                                   const ServerConfig& config) {
  SharedHandle handle = MakeSharedHandle(HVAPI_Init());
  if (!handle) {
    LOG(ERROR) << "hvAPI initialization failed";
    return nullptr;
  }
  auto connection = std::make_unique<ServerConnection>(owner, std::move(handle), config);
  HVAPI_SetCallbackEx(connection->handle.get(), &ServerCallback, connection.get());
  return connection;
}

// Service thread, blocking SDK calls. A server that fails here is not retried.
void VideoStreamer::ConnectServer(const ServerConfig& config) {
  std::unique_ptr<ServerConnection> connection = CreateConnection(*this, config);
  if (!connection) return;
  HVAPI_HANDLE handle = connection->handle.get();
  if (HVAPI_Open(handle, config.address.c_str(), config.port) != 0) {
    LOG(ERROR) << "server connect failed";
    return;
  }
  if (HVAPI_Login(handle, config.username.c_str(), config.password.c_str()) != 0) {
    LOG(ERROR) << "server login failed";
    return;
  }
  ListCameras(handle);
  connection->starting = 0;
  HVAPI_SetNonBlocking(handle, 1);
  {
    std::lock_guard<std::mutex> guard(impl_->serversLock);
    impl_->servers.try_emplace(config.path, std::move(connection));
  }
  // When the path was taken, try_emplace left `connection` here: the later entry is
  // released now, outside the lock, and the first one stays. Nothing is logged.
}

void VideoStreamer::OnServerEvent(std::uint32_t event, std::uint32_t status,
                                  const std::uint32_t* data, ServerConnection& connection) {
  switch (event) {
    case HVAPI_EVENT_CONNECTED:
      if (!connection.starting) {
        PushRequest(StreamRequest{LoginServer, connection.handle.get(), 0, &connection});
      }
      break;
    case HVAPI_EVENT_LOGIN:
      if ((status & 0xFFu) != 0) {
        if (!connection.starting) connection.reconnect.AttemptFailed();
        break;
      }
      LOG(INFO) << "successful login to " << connection.config.address << ":"
                << connection.config.port;
      if (!connection.starting) {
        connection.reconnect.LoggedIn();
        ResubscribeCameras(connection);
      }
      break;
    case HVAPI_EVENT_FRAME:
      if (data) OnFrame(*this, connection.handle.get(), static_cast<std::int32_t>(*data));
      break;
    default:
      break;
  }
}

// Worker thread. A re-login starts with no subscription at the server: every camera that
// still has a registered live source on it is subscribed again.
void VideoStreamer::ResubscribeCameras(ServerConnection& connection) {
  HVAPI_HANDLE handle = connection.handle.get();
  auto& subscribed = impl_->subscribed;
  for (auto it = subscribed.begin(); it != subscribed.end();) {
    it = it->handle == handle ? subscribed.erase(it) : std::next(it);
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

// Worker thread. Queues a reconnection; the pacer decided that it is time for one.
void VideoStreamer::RetryConnect(ServerConnection& connection) {
  LOG(INFO) << "retry connect to server " << connection.config.address << ":"
            << connection.config.port;
  // Paced even when the queue was full: the socket is still gone on a later pass, which
  // asks for the next attempt.
  PushRequest(StreamRequest{OpenServer, connection.handle.get(), 0, &connection});
  connection.reconnect.Attempted(ReconnectPacer::Clock::now());
}

// Worker thread, once per server in every pass. Returns the server's socket, or -1 when
// it has none (then the loss is reported once and reconnections are paced).
int VideoStreamer::WatchServer(ServerConnection& connection) {
  const auto now = ReconnectPacer::Clock::now();
  const int socket = HVAPI_GetSocket(connection.handle.get());
  if (socket == -1) {
    if (connection.reconnect.SocketLost(now)) {
      LOG(WARNING) << "hvAPI connection to " << connection.config.address << ":"
                   << connection.config.port << " lost";
    }
  } else {
    connection.reconnect.SocketPresent(now);
  }
  if (connection.reconnect.Due(now)) RetryConnect(connection);
  return socket;
}

void VideoStreamer::HandleOpenServer(ServerConnection& connection) {
  const ServerConfig& config = connection.config;
  LOG(DEBUG) << "hvh " << static_cast<const void*>(connection.handle.get()) << " open "
             << config.address << ":" << config.port;
  if (HVAPI_Open(connection.handle.get(), config.address.c_str(), config.port) != 0) {
    connection.reconnect.AttemptFailed();
  }
}

void VideoStreamer::HandleLoginServer(ServerConnection& connection) {
  const ServerConfig& config = connection.config;
  LOG(DEBUG) << "hvh " << static_cast<const void*>(connection.handle.get()) << " login to "
             << config.address << ":" << config.port;
  if (HVAPI_Login(connection.handle.get(), config.username.c_str(), config.password.c_str()) != 0) {
    connection.reconnect.AttemptFailed();
  }
}

}  // namespace orvane
