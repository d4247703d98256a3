/*
 * Implements one server connection. Create gives the connection an SDK handle whose callback
 * points back at it, and ConnectAtStartUp opens and logs in with blocking calls. After that, the
 * worker calls Watch on each pass, and the pacer decides when to queue an OpenServer request
 * through the owner. SDK events arrive through OnSdkEvent into OnEvent, which chains a successful
 * connect into a queued LoginServer and passes login results to the pacer and the owner. Frames go
 * to the owner. While starting_ is true, events drive no requests and no pacing.
 */
#include "link/ServerConnection.h"

#include "base/Log.h"
#include "base/Printable.h"
#include "link/CameraCatalogue.h"
#include "link/StreamRequest.h"

namespace orvane {

SharedHandle MakeSharedHandle(HVAPI_HANDLE handle, HandleCleanup cleanup) {
  return SharedHandle(handle, [cleanup](HVAPI_HANDLE h) { cleanup(h); });
}

std::unique_ptr<ServerConnection> ServerConnection::Create(Owner& owner,
                                                           const ServerConfig& config) {
  SharedHandle handle = MakeSharedHandle(HVAPI_Init());
  if (!handle) {
    LOG(ERROR) << "hvAPI initialization failed";
    return nullptr;
  }
  auto connection = std::make_unique<ServerConnection>(owner, std::move(handle), config);
  // Registered only once the connection sits at its final heap address, since that address is the
  // callback's user pointer for as long as the handle lives.
  HVAPI_SetCallbackEx(connection->handle(), &ServerConnection::OnSdkEvent, connection.get());
  return connection;
}

ServerConnection::ServerConnection(Owner& owner, SharedHandle handle, const ServerConfig& config)
    : owner_(owner), handle_(std::move(handle)), config_(config) {}

bool ServerConnection::ConnectAtStartUp() {
  if (HVAPI_Open(handle(), config_.address.c_str(), config_.port) != 0) {
    LOG(ERROR) << "server connect failed";
    return false;
  }
  if (HVAPI_Login(handle(), config_.username.c_str(), config_.password.c_str()) != 0) {
    LOG(ERROR) << "server login failed";
    return false;
  }
  ListCameras(handle());
  // Cleared only after the camera listing, so CONNECTED and LOGIN events raised by the blocking
  // open and login above queue nothing and leave the pacer untouched.
  starting_ = false;
  // Switched only now, so the start-up calls above block until they finish.
  HVAPI_SetNonBlocking(handle(), 1);
  return true;
}

// The SDK's callback: the user pointer is the connection. The service thread inside the
// blocking open and login of start-up, the worker thread inside its selects afterwards.
int HVAPI_CALL ServerConnection::OnSdkEvent(std::uint32_t event, std::uint32_t status,
                                            const std::uint32_t* data, std::uint64_t /*reserved*/,
                                            void* user) {
  if (auto* connection = static_cast<ServerConnection*>(user)) {
    connection->OnEvent(event, status, data);
  }
  return 0;
}

void ServerConnection::OnEvent(std::uint32_t event, std::uint32_t status,
                               const std::uint32_t* data) {
  switch (event) {
    case HVAPI_EVENT_CONNECTED:
      if (!starting_) owner_.QueueServerRequest(LoginServer, *this);
      break;
    case HVAPI_EVENT_LOGIN:
      // Only the low 8 bits decide the outcome: a status of 0x100 counts as a successful login,
      // and 0x101 counts as a failure.
      if ((status & 0xFFu) != 0) {
        if (!starting_) reconnect_.AttemptFailed();
        break;
      }
      LOG(INFO) << "successful login to " << Printable(config_.address) << ":" << config_.port;
      if (!starting_) {
        reconnect_.LoggedIn();
        owner_.ServerLoggedInAgain(*this);
      }
      break;
    case HVAPI_EVENT_FRAME:
      // The camera id is read from the first word of data, and a null data pointer drops the
      // event.
      if (data) owner_.CameraFrameArrived(*this, static_cast<std::int32_t>(*data));
      break;
    default:
      break;
  }
}

int ServerConnection::Watch() {
  const auto now = ReconnectPacer::Clock::now();
  const int socket = HVAPI_GetSocket(handle());
  if (socket == -1) {
    if (reconnect_.SocketLost(now)) {
      LOG(WARNING) << "hvAPI connection to " << Printable(config_.address) << ":" << config_.port
                   << " lost";
    }
  } else {
    reconnect_.SocketPresent(now);
  }
  if (reconnect_.Due(now)) RetryConnect();
  return socket;
}

// Queues a reconnection; the pacer decided that it is time for one.
void ServerConnection::RetryConnect() {
  const auto now = ReconnectPacer::Clock::now();
  if (reconnect_.LogAttempt(now)) {
    LOG(INFO) << "retry connect to server " << Printable(config_.address) << ":" << config_.port;
  }
  // Paced even when the queue was full: the socket is still gone on a later pass, which
  // asks for the next attempt.
  owner_.QueueServerRequest(OpenServer, *this);
  reconnect_.Attempted(now);
}

void ServerConnection::Open() {
  LOG(DEBUG) << "hvh " << static_cast<const void*>(handle()) << " open "
             << Printable(config_.address) << ":" << config_.port;
  // A successful open is not the end of the attempt: the CONNECTED event that follows queues the
  // login.
  if (HVAPI_Open(handle(), config_.address.c_str(), config_.port) != 0) {
    reconnect_.AttemptFailed();
  }
}

void ServerConnection::Login() {
  LOG(DEBUG) << "hvh " << static_cast<const void*>(handle()) << " login to " << config_.address
             << ":" << config_.port;
  if (HVAPI_Login(handle(), config_.username.c_str(), config_.password.c_str()) != 0) {
    reconnect_.AttemptFailed();
  }
}

// A zero timeout: WorkerLoop has already waited on the sockets, so this only handles what is
// ready.
void ServerConnection::Select() { HVAPI_Select(handle(), 0); }

}  // namespace orvane
