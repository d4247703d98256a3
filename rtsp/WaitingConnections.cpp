/*
 * Each accepted socket is stored under a fresh id, with a readiness source attached to the table's
 * context. When the socket turns readable or its peer ends it, the source calls Ready through a
 * weak pointer. Ready takes the entry out under the lock and passes the socket to the hand-over
 * outside it. CloseIdle and CloseAll instead destroy the source and close the socket, returning
 * the peers. CloseAll also sets closed_, so later Add calls close their socket at once; the
 * destructor runs it.
 */
#include "rtsp/WaitingConnections.h"

#include <utility>

namespace orvane {

namespace {

// What a readiness source holds: the table (which may be gone) and its entry.
struct ReadyHold {
  // Weak, so a source that fires after the table is gone does nothing; the source's destroy notify
  // frees this hold.
  std::weak_ptr<WaitingConnections> table;
  std::uint64_t id;
};

}  // namespace

// weak_from_this in Add is empty unless a shared_ptr owns the object, so the constructor is
// private and this is the only way to make one.
std::shared_ptr<WaitingConnections> WaitingConnections::Create(GRef<GMainContext> context,
                                                               HandOver handOver) {
  return std::shared_ptr<WaitingConnections>(
      new WaitingConnections(std::move(context), std::move(handOver)));
}

WaitingConnections::~WaitingConnections() { CloseAll(); }

void WaitingConnections::Close(Waiting& waiting) {
  // The source is destroyed before the socket is closed, so its callback cannot run for an entry
  // being closed.
  if (waiting.ready) g_source_destroy(waiting.ready.get());
  waiting.ready.reset();
  if (waiting.socket) g_socket_close(waiting.socket.get(), nullptr);
}

void WaitingConnections::Add(GRef<GSocket> socket, Peer peer) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_) {
    g_socket_close(socket.get(), nullptr);
    return;
  }
  // Ids start at 1 and only grow, so an id whose entry is gone matches nothing later.
  const std::uint64_t id = nextId_++;
  Waiting& waiting = waiting_[id];
  waiting.socket = std::move(socket);
  waiting.peer = std::move(peer);
  waiting.since = std::chrono::steady_clock::now();
  // Readable: data, or the peer's end (which the library then sees for itself).
  waiting.ready = GRef<GSource>::Adopt(g_socket_create_source(
      waiting.socket.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr));
  g_source_set_callback(waiting.ready.get(),
                        G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) -> gboolean {
                          auto* hold = static_cast<ReadyHold*>(data);
                          if (auto table = hold->table.lock()) table->Ready(hold->id);
                          // Removed after its first dispatch: each source hands over at most once.
                          return G_SOURCE_REMOVE;
                        }),
                        new ReadyHold{weak_from_this(), id},
                        [](gpointer data) { delete static_cast<ReadyHold*>(data); });
  g_source_attach(waiting.ready.get(), context_.get());
}

void WaitingConnections::Ready(std::uint64_t id) {
  Waiting ready;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = waiting_.find(id);
    // CloseIdle or CloseAll already took the entry, so there is nothing to hand over.
    if (found == waiting_.end()) return;
    ready = std::move(found->second);
    waiting_.erase(found);
  }
  // Its source is the one dispatching: it ends by returning G_SOURCE_REMOVE.
  ready.ready.reset();
  // Called outside the lock, so the hand-over may call Add or Count without deadlocking on the
  // non-recursive mutex.
  handOver_(std::move(ready.socket), ready.peer);
}

std::vector<WaitingConnections::Peer> WaitingConnections::CloseIdle(
    std::chrono::steady_clock::duration limit) {
  std::vector<Peer> closed;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // With a 30 s limit, an entry that has waited 29 s stays; one that has waited exactly 30 s is
    // closed.
    if (now - it->second.since < limit) {
      ++it;
      continue;
    }
    Close(it->second);
    closed.push_back(std::move(it->second.peer));
    it = waiting_.erase(it);
  }
  return closed;
}

std::vector<WaitingConnections::Peer> WaitingConnections::CloseAll() {
  std::vector<Peer> closed;
  std::lock_guard<std::mutex> guard(lock_);
  // Set under the same lock that Add checks, so no Add that comes after this can leave an entry
  // behind.
  closed_ = true;
  for (auto& [id, waiting] : waiting_) {
    Close(waiting);
    closed.push_back(std::move(waiting.peer));
  }
  waiting_.clear();
  return closed;
}

std::size_t WaitingConnections::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_.size();
}

}  // namespace orvane
