#pragma once
// One hvAPI handle: a session with one Halvyn server over one Connection. It turns the
// server's messages into the SDK's events and answers the catalogue calls.
//
// Threads: every call except the catalogue queries and GetSocket belongs to the thread
// doing the handle's network work (one at a time); events are delivered on that thread,
// inside Open/Login (blocking mode) or Select. The catalogue queries and GetSocket may
// be called from any thread at any time.

#include "Catalogue.h"
#include "Connection.h"
#include "hvapi.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace hvapi {

class Client {
 public:
  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetCallback(HVAPI_CALLBACK callback, void* user);
  int Open(const char* address, std::uint16_t port);
  int Login(const char* username, const char* password);
  void SetNonBlocking(bool enable) { nonBlocking_ = enable; }
  int GetSocket() const;
  int Select(int timeoutMs);
  int Subscribe(std::uint32_t cameraId, bool add);
  int GetCompressedFrame(const std::uint8_t** data, std::uint64_t* length) const;
  const Catalogue& catalogue() const { return catalogue_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Idle, AwaitingHello, Ready };

  // One round of network work: waits up to timeoutMs, then delivers every complete
  // message. Ends the connection when the link is gone or the server is silent.
  void Service(int timeoutMs);
  // Delivers the complete messages in the input; false when a callback replaced or
  // ended the connection, or the server broke the protocol.
  bool DeliverMessages();
  void OnMessage(std::uint16_t type, const std::uint8_t* body, std::size_t size);
  void CheckTimers();
  void Event(std::uint32_t event, std::uint32_t status, const std::uint32_t* data,
             std::uint64_t value);
  bool SendMessage(std::uint16_t type, const std::uint8_t* body, std::size_t size);
  void Drop();
  // Runs Service until `done` or the deadline; for the blocking calls.
  template <typename Done>
  void ServiceUntil(Clock::time_point deadline, Done done);

  HVAPI_CALLBACK callback_ = nullptr;
  void* user_ = nullptr;
  std::atomic<bool> nonBlocking_{false};
  Connection connection_;
  Phase phase_ = Phase::Idle;
  std::uint64_t generation_ = 0;  // changes whenever the connection is replaced or ended
  int depth_ = 0;                 // > 0 while inside Service: network calls are refused
  bool broken_ = false;           // a send failed while inside Service
  Clock::time_point connectDeadline_{};
  bool loggedIn_ = false;
  bool loginPending_ = false;
  std::uint32_t loginStatus_ = 0;

  // Keep-alive: after a quiet spell a ping; a server that answers nothing is gone.
  Clock::time_point lastReceived_{};
  Clock::time_point pingSent_{};
  bool pingOutstanding_ = false;
  std::uint32_t pingSequence_ = 0;
  std::chrono::milliseconds keepAliveIdle_{};
  std::chrono::milliseconds keepAliveTimeout_{};

  // The frame of the event 8 being delivered, for GetCompressedFrame on that thread.
  std::atomic<std::thread::id> frameThread_{};
  const std::uint8_t* frameData_ = nullptr;
  std::uint64_t frameSize_ = 0;
  std::uint32_t frameCamera_ = 0;

  Catalogue catalogue_;
};

}  // namespace hvapi
