#pragma once
// One configured Halvyn server: its SDK handle, its configuration and its reconnection.
// It logs in at start-up, watches its socket on every worker pass, paces reconnections
// after a loss, and turns the SDK's events into calls on its owner.
//
// Threads: created and connected on the service thread at start-up; after that only the
// worker thread uses it (Watch, Open, Login, Select, and the events those deliver). The
// connection is the user pointer of its handle's callback, so it never moves while the
// handle lives (its owner holds it by unique_ptr).

#include "hvapi.h"
#include "link/ReconnectPacer.h"
#include "link/ServerConfig.h"
#include "link/ServerConnectionOwner.h"

#include <cstdint>
#include <memory>

namespace orvane {

// The SDK instance of one server, released with HVAPI_Cleanup by its last owner; the
// release runs for a null handle too (a failed HVAPI_Init).
using SharedHandle = std::shared_ptr<HVAPI_Instance>;
using HandleCleanup = void(HVAPI_CALL*)(HVAPI_HANDLE);
SharedHandle MakeSharedHandle(HVAPI_HANDLE handle, HandleCleanup cleanup = &HVAPI_Cleanup);

class ServerConnection {
 public:
  using Owner = ServerConnectionOwner;

  // HVAPI_Init and HVAPI_SetCallbackEx for a new connection; null (after logging
  // "hvAPI initialization failed") when the SDK gives no handle.
  static std::unique_ptr<ServerConnection> Create(Owner& owner, const ServerConfig& config);

  ServerConnection(Owner& owner, SharedHandle handle, const ServerConfig& config);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Service thread, blocking SDK calls: open, log in, list the cameras, then switch the
  // handle to non-blocking mode for the worker. False (logged) when it could not connect
  // or log in; such a server is not retried.
  bool ConnectAtStartUp();

  // Worker thread, once per pass. The server's socket, or -1 when it has none (then the
  // loss is reported once and reconnections are paced).
  int Watch();
  // Worker thread: the queued requests.
  void Open();
  void Login();
  // Worker thread: let the SDK do this server's work; its events come from in here.
  void Select();

  HVAPI_HANDLE handle() const { return handle_.get(); }
  const ServerConfig& config() const { return config_; }

 private:
  static int HVAPI_CALL OnSdkEvent(std::uint32_t event, std::uint32_t status,
                                   const std::uint32_t* data, std::uint64_t reserved, void* user);
  void OnEvent(std::uint32_t event, std::uint32_t status, const std::uint32_t* data);
  void RetryConnect();

  Owner& owner_;
  SharedHandle handle_;
  ServerConfig config_;
  // True from creation until the start-up login and catalogue are done; written only by
  // the service thread before the connection reaches the worker.
  bool starting_ = true;
  ReconnectPacer reconnect_;  // worker thread only
};

}  // namespace orvane
