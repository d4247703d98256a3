#pragma once
// A handle of our own on a client connection's socket, whatever the RTSP library does with
// its own: how much the peer has sent, a way to stop taking its data that works while
// the library's thread is busy reading (see ClientConnectionFloods), and writes that never
// wait (see ClientOutput).

#include "base/GRef.h"
#include "rtsp/SocketEvents.h"

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Runs `arrived` on the events' thread when data from the peer waits to be read, at most
  // once per `spacing`: it stops watching in between, so that data the library has not
  // read yet cannot keep that thread busy. It ends by itself when the connection fails or
  // hangs up. Let the registration go before this watch goes; null when it cannot watch.
  virtual std::unique_ptr<SocketEvents::Registration> OnArrival(
      SocketEvents& events, std::chrono::milliseconds spacing,
      std::function<void()> arrived) const = 0;

  // One piece of what a send writes.
  struct Piece {
    const void* data;
    std::size_t size;
  };
  static constexpr std::ptrdiff_t kWouldWait = -1;  // the socket takes nothing now
  static constexpr std::ptrdiff_t kFailed = -2;     // the connection is gone
  // Writes what the socket takes now of `pieces`, in order, without waiting: the bytes
  // written, kWouldWait or kFailed.
  virtual std::ptrdiff_t Send(const Piece* pieces, std::size_t count) = 0;
  // Runs `writable` on the events' thread whenever the socket takes more (or has failed).
  // Let the registration go before this watch goes; null when it cannot watch.
  virtual std::unique_ptr<SocketEvents::Registration> OnWritable(
      SocketEvents& events, std::function<void()> writable) const = 0;
};

}  // namespace orvane
