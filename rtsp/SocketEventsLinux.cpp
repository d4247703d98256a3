#include "rtsp/SocketEvents.h"

#include "base/Log.h"
#include "base/ThreadName.h"
#include "base/UniqueFd.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace orvane {

namespace {

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Entry {
  int fd;
  bool arrival;  // else: writable
  std::int64_t spacingUs;
  std::function<void()> callback;
};

// What the thread and the registrations share; it outlives the thread as long as a
// registration holds it.
struct Shared {
  UniqueFd epoll;
  UniqueFd wake;  // an eventfd, registered under id 0
  std::atomic<bool> stop{false};
  // A leaf lock. Every epoll_ctl on a registration's descriptor happens under it with the
  // registration still in the table: its owner closes the descriptor only after
  // cancelling, so the descriptor is the registered socket then.
  std::mutex lock;
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> entries;
  std::uint64_t nextId = 1;

  // Under lock.
  bool Arm(const Entry& entry, std::uint64_t id, int op) {
    epoll_event event{};
    event.events = (entry.arrival ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
    event.data.u64 = id;
    return epoll_ctl(epoll.get(), op, entry.fd, &event) == 0;
  }
  // Under lock.
  void Remove(std::unordered_map<std::uint64_t, std::shared_ptr<Entry>>::iterator it) {
    epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second->fd, nullptr);
    entries.erase(it);
  }
  // Under lock: the system refused to watch the socket again (it never has while the
  // descriptor is open): said, and the registration is dropped.
  void Unwatchable(std::unordered_map<std::uint64_t, std::shared_ptr<Entry>>::iterator it) {
    const int failure = errno;
    LOG(ERROR) << "a client socket can no longer be watched: " << std::strerror(failure);
    Remove(it);
  }
};

class LinuxRegistration : public SocketEvents::Registration {
 public:
  LinuxRegistration(std::shared_ptr<Shared> shared, std::uint64_t id)
      : shared_(std::move(shared)), id_(id) {}
  ~LinuxRegistration() override {
    std::lock_guard<std::mutex> guard(shared_->lock);
    auto it = shared_->entries.find(id_);
    if (it != shared_->entries.end()) shared_->Remove(it);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_;
};

// The "client io" thread.
void Run(const std::shared_ptr<Shared>& shared) {
  SetThreadName("client io");
  // When each arrival registration that ran watches again (this thread's own).
  std::multimap<std::int64_t, std::uint64_t> resumes;
  constexpr int kEventsPerWait = 256;
  epoll_event events[kEventsPerWait];
  while (!shared->stop.load()) {
    int timeoutMs = -1;
    if (!resumes.empty()) {
      const std::int64_t wait = resumes.begin()->first - NowUs();
      timeoutMs = wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
    }
    const int count = epoll_wait(shared->epoll.get(), events, kEventsPerWait, timeoutMs);
    if (count < 0) {
      const int failure = errno;
      if (failure == EINTR) continue;
      LOG(ERROR) << "client sockets can no longer be watched: " << std::strerror(failure);
      return;
    }
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) {
        std::uint64_t drained = 0;
        if (read(shared->wake.get(), &drained, sizeof drained) < 0) {
          // Nothing to drain: the wake-up was read already.
        }
        continue;
      }
      std::shared_ptr<Entry> entry;
      {
        std::lock_guard<std::mutex> guard(shared->lock);
        auto it = shared->entries.find(id);
        if (it == shared->entries.end()) continue;  // cancelled meanwhile
        entry = it->second;
        if (entry->arrival && (events[i].events & (EPOLLHUP | EPOLLERR))) {
          shared->Remove(it);
          continue;
        }
      }
      entry->callback();
      std::lock_guard<std::mutex> guard(shared->lock);
      auto it = shared->entries.find(id);
      if (it == shared->entries.end()) continue;
      // One-shot registrations: an arrival's watches again after its spacing, a writable
      // one at once (its callback wrote until the socket took no more, or cancelled).
      if (entry->arrival) {
        resumes.emplace(NowUs() + entry->spacingUs, id);
      } else if (!shared->Arm(*entry, id, EPOLL_CTL_MOD)) {
        shared->Unwatchable(it);
      }
    }
    const std::int64_t now = NowUs();
    while (!resumes.empty() && resumes.begin()->first <= now) {
      const std::uint64_t id = resumes.begin()->second;
      resumes.erase(resumes.begin());
      std::lock_guard<std::mutex> guard(shared->lock);
      auto it = shared->entries.find(id);
      if (it != shared->entries.end() && !shared->Arm(*it->second, id, EPOLL_CTL_MOD)) {
        shared->Unwatchable(it);
      }
    }
  }
}

class LinuxSocketEvents : public SocketEvents {
 public:
  explicit LinuxSocketEvents(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), thread_([shared = shared_] { Run(shared); }) {}

  ~LinuxSocketEvents() override {
    shared_->stop.store(true);
    const std::uint64_t one = 1;
    if (write(shared_->wake.get(), &one, sizeof one) < 0) {
      // The counter is full: the thread has a wake-up waiting already.
    }
    // The last owner may let go inside a callback, on the thread itself: it ends on its
    // own right after.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  std::unique_ptr<Registration> OnArrival(int descriptor, std::chrono::milliseconds spacing,
                                          std::function<void()> arrived) override {
    return Register(descriptor, true,
                    std::chrono::duration_cast<std::chrono::microseconds>(spacing).count(),
                    std::move(arrived));
  }

  std::unique_ptr<Registration> OnWritable(int descriptor,
                                           std::function<void()> writable) override {
    return Register(descriptor, false, 0, std::move(writable));
  }

 private:
  std::unique_ptr<Registration> Register(int fd, bool arrival, std::int64_t spacingUs,
                                         std::function<void()> callback) {
    auto entry = std::make_shared<Entry>(Entry{fd, arrival, spacingUs, std::move(callback)});
    std::lock_guard<std::mutex> guard(shared_->lock);
    const std::uint64_t id = shared_->nextId++;
    if (!shared_->Arm(*entry, id, EPOLL_CTL_ADD)) {
      const int failure = errno;
      LOG(ERROR) << "cannot watch a client socket: " << std::strerror(failure);
      return nullptr;
    }
    shared_->entries.emplace(id, std::move(entry));
    return std::make_unique<LinuxRegistration>(shared_, id);
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace

std::shared_ptr<SocketEvents> SocketEvents::Start(std::string& error) {
  auto shared = std::make_shared<Shared>();
  shared->epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  shared->wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->epoll || !shared->wake) {
    error = std::strerror(errno);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (epoll_ctl(shared->epoll.get(), EPOLL_CTL_ADD, shared->wake.get(), &event) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  try {
    return std::make_shared<LinuxSocketEvents>(std::move(shared));
  } catch (const std::system_error& failure) {
    error = failure.what();  // no thread could be started
    return nullptr;
  }
}

}  // namespace orvane
