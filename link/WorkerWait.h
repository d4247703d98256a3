#pragma once
// The worker's wait: until one of the servers' sockets has something to read, or another
// thread has something for the worker (Wake), or the time is up. The one place where the
// link waits on the operating system.

#include <memory>
#include <vector>

namespace orvane {

class WorkerWait {
 public:
  WorkerWait();
  ~WorkerWait();
  WorkerWait(const WorkerWait&) = delete;
  WorkerWait& operator=(const WorkerWait&) = delete;

  // Any thread; async-signal-safe. The next (or current) Wait returns at once.
  void Wake();

  // Worker thread. Waits up to `timeoutMs` for `sockets` or a wake-up, and consumes the
  // wake-up. False when the wait failed; `error` is then the system's error code.
  bool Wait(const std::vector<int>& sockets, int timeoutMs, int& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
