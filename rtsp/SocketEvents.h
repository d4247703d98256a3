#pragma once
// SocketEvents: one thread, "client io", that waits on the sockets of every client
// connection at once and runs what each registration waits for: data arriving (see
// ClientConnectionFloods) or room to write (see ClientOutput).
//
// Why not a GLib main context: it polls every descriptor it holds on every wake-up, and
// with a thousand connections their drained sockets (and, with real players, their RTCP
// reports) wake it a hundred times a second and more: those polls over all connections
// were a quarter of the server's CPU at 1000 TCP clients. Here a wake-up costs what is
// ready (epoll).
//
// Threads: Start, the registrations and their cancelling on any thread. The callbacks run
// on the "client io" thread, one at a time. Cancelling never waits for a callback that is
// running: a callback may still run once after its registration was cancelled, so it must
// hold only weak references to what it acts on (as a GSource's callback would). The lock
// inside is a leaf lock; no callback runs under it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orvane {

class SocketEvents {
 public:
  // Cancels when it goes. The descriptor it watches must stay open until then.
  class Registration {
   public:
    virtual ~Registration() = default;
  };

  // Starts the thread; null, with the reason in `error`, when the system refuses.
  static std::shared_ptr<SocketEvents> Start(std::string& error);
  // Ends the thread (after the callback running, if any); registrations left may still
  // be let go. When the last owner lets go inside a callback, the thread ends by itself
  // right after the callbacks of its current wake-up.
  virtual ~SocketEvents() = default;

  // Runs `arrived` when data from the peer waits to be read on socket `descriptor`, at
  // most once per `spacing`: it stops watching in between, so that data nobody reads yet
  // cannot keep the thread busy. It ends by itself when the connection fails or hangs up.
  virtual std::unique_ptr<Registration> OnArrival(int descriptor, std::chrono::milliseconds spacing,
                                                  std::function<void()> arrived) = 0;
  // Runs `writable` whenever socket `descriptor` takes more (or has failed), until
  // cancelled.
  virtual std::unique_ptr<Registration> OnWritable(int descriptor,
                                                   std::function<void()> writable) = 0;
};

}  // namespace orvane
