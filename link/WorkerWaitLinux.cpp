#include "link/WorkerWait.h"

#include "base/UniqueFd.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace orvane {

// An eventfd wakes the poll on the servers' sockets.
struct WorkerWait::Impl {
  UniqueFd wake{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  std::vector<pollfd> fds;
};

WorkerWait::WorkerWait() : impl_(std::make_unique<Impl>()) {}
WorkerWait::~WorkerWait() = default;

void WorkerWait::Wake() {
  const std::uint64_t one = 1;
  if (impl_->wake) {
    // A full counter already wakes the worker, so a failed write loses nothing.
    [[maybe_unused]] auto written = write(impl_->wake.get(), &one, sizeof one);
  }
}

bool WorkerWait::Wait(const std::vector<int>& sockets, int timeoutMs, int& error) {
  auto& fds = impl_->fds;
  fds.clear();
  for (int socket : sockets) fds.push_back(pollfd{socket, POLLIN, 0});
  fds.push_back(pollfd{impl_->wake.get(), POLLIN, 0});
  const bool ok = poll(fds.data(), fds.size(), timeoutMs) >= 0 || errno == EINTR;
  error = ok ? 0 : errno;
  std::uint64_t value = 0;
  if (impl_->wake) {
    [[maybe_unused]] auto got = read(impl_->wake.get(), &value, sizeof value);
  }
  return ok;
}

}  // namespace orvane
