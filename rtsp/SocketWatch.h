#pragma once
// A handle of our own on a client connection's socket, whatever the RTSP library does with
// its own: how much the peer has sent, and a way to stop taking its data that works while
// the library's thread is busy reading (see ClientConnectionFloods).

#include <gio/gio.h>

#include <cstdint>
#include <memory>

namespace orvane {

class SocketWatch {
 public:
  // Null when the system gives no second handle.
  static std::unique_ptr<SocketWatch> Of(GSocket* connection);
  virtual ~SocketWatch() = default;
  // The bytes the peer has sent so far; -1 when the system cannot tell.
  virtual std::int64_t ReceivedBytes() const = 0;
  // Resets the connection: the peer's sending fails, what is queued is dropped, and the
  // library's next read fails.
  virtual void StopReceiving() = 0;
};

}  // namespace orvane
