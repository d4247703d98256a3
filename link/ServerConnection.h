#pragma once
// One configured Halvyn server: its shared SDK handle, its configuration and the state of
// its reconnection. The connection is the user pointer of its handle's callback, so it
// never moves while the handle lives (the server table holds it by unique_ptr).

#include "hvapi.h"
#include "link/ServerConfig.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvane {

class VideoStreamer;

// The SDK instance of one server, released with HVAPI_Cleanup by its last owner; the
// release runs for a null handle too (a failed HVAPI_Init).
using SharedHandle = std::shared_ptr<HVAPI_Instance>;
using HandleCleanup = void(HVAPI_CALL*)(HVAPI_HANDLE);
SharedHandle MakeSharedHandle(HVAPI_HANDLE handle, HandleCleanup cleanup = &HVAPI_Cleanup);

// When to try a lost server again: the first attempt at once, then 1 s doubling up to 30 s
// between attempts, back to the start once a login succeeds. Keeps a server that stays
// unreachable from being hammered and from flooding the log. Worker thread only.
class ReconnectPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Clock::duration kMaxDelay = std::chrono::seconds(30);
  // An attempt that neither failed nor logged in within this time is given up.
  static constexpr Clock::duration kAttemptTimeout = std::chrono::seconds(10);

  // The socket is gone. True when this starts a new loss (the one time it is reported).
  bool SocketLost(Clock::time_point now);
  // The socket is there; an attempt stuck without an answer for too long is retried.
  void SocketPresent(Clock::time_point now);
  // An open or login failed: try again when the pace allows.
  void AttemptFailed() { retryPending_ = true; }
  // True when a retry is wanted and its time has come.
  bool Due(Clock::time_point now) const { return retryPending_ && now >= nextAttempt_; }
  // A retry was queued now.
  void Attempted(Clock::time_point now);
  // A login succeeded: the connection is whole again.
  void LoggedIn();

  bool Lost() const { return lost_; }
  Clock::duration CurrentDelay() const { return delay_; }

 private:
  bool lost_ = false;
  bool retryPending_ = false;
  bool attemptInFlight_ = false;
  Clock::time_point lastAttempt_{};
  Clock::time_point nextAttempt_{};
  Clock::duration delay_ = kFirstDelay;
};

struct ServerConnection {
  ServerConnection(VideoStreamer& owner, SharedHandle handle, const ServerConfig& config)
      : owner(owner), handle(std::move(handle)), config(config) {}
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  VideoStreamer& owner;  // receives this server's SDK events
  SharedHandle handle;
  ServerConfig config;
  // 1 from creation until the start-up login and catalogue are done; written only by the
  // service thread before the connection enters the server table.
  std::uint8_t starting = 1;
  ReconnectPacer reconnect;  // worker thread only
};

// HVAPI_Init and HVAPI_SetCallbackEx for a new connection of `owner`; null (after logging
// "hvAPI initialization failed") when the SDK gives no handle.
std::unique_ptr<ServerConnection> CreateConnection(VideoStreamer& owner,
                                                   const ServerConfig& config);

}  // namespace orvane
