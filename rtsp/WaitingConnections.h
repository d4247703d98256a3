#pragma once
// Connections accepted that have sent nothing yet. The RTSP library gives every
// connection it takes a client, a connection object and a watch with its buffers (about
// 11 KB); a connection that never asks anything would hold all that for the idle limit.
// So a new connection waits here, held by its socket and one event-loop source, until
// its first bytes arrive (or its peer ends it), and only then goes to the library.
//
// Threads: Add, the hand-over and CloseIdle run on the event loop; CloseAll on any thread
// (the server's end). The lock guards the table; the hand-over runs outside it.

#include "base/GRef.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

class WaitingConnections : public std::enable_shared_from_this<WaitingConnections> {
 public:
  struct Peer {
    std::string address;  // dotted IPv4
    std::uint16_t port = 0;
  };
  // Event loop: the connection has data (or has ended): it is the library's now.
  using HandOver = std::function<void(GRef<GSocket> socket, const Peer& peer)>;

  static std::shared_ptr<WaitingConnections> Create(GRef<GMainContext> context, HandOver handOver);
  ~WaitingConnections();
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // Holds `socket` until it is readable. Ignored once CloseAll has run (the socket is
  // closed).
  void Add(GRef<GSocket> socket, Peer peer);
  // Closes those that have waited `limit` or longer; their peers, for the log.
  std::vector<Peer> CloseIdle(std::chrono::steady_clock::duration limit);
  // Closes every one and takes no more; their peers, for the log.
  std::vector<Peer> CloseAll();
  std::size_t Count() const;

 private:
  struct Waiting {
    GRef<GSocket> socket;
    GRef<GSource> ready;
    Peer peer;
    std::chrono::steady_clock::time_point since;
  };

  WaitingConnections(GRef<GMainContext> context, HandOver handOver)
      : context_(std::move(context)), handOver_(std::move(handOver)) {}
  void Ready(std::uint64_t id);
  static void Close(Waiting& waiting);

  GRef<GMainContext> context_;
  HandOver handOver_;
  mutable std::mutex lock_;
  bool closed_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Waiting> waiting_;
};

}  // namespace orvane
