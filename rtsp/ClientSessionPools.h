#pragma once
// A session pool per client connection. The library finds the session a request names in
// its connection's pool before anything of ours runs, and a connection that names a
// session of another one starts watching it: when that connection closes, the library
// tears the session's media down under the client that made it (and aborts in its TCP
// send path when they race). With a pool per connection, a session is found only by the
// connection that made it; every other one gets 454 Session Not Found.
//
// Threads: NewPool on the event loop (the server's accept); CleanUp on the event loop;
// RemoveAllSessions on the thread that ends the server.

#include "base/GRef.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace orvane {

class ClientSessionPools {
 public:
  // A pool for a new client connection.
  GRef<GstRTSPSessionPool> NewPool();

  // Every second: reclaims the sessions silent for their timeout in every pool, and lets
  // go of the pools whose connection has gone and that hold no session any more.
  void CleanUp();

  // Removes every session of every pool (the server ends).
  void RemoveAllSessions();

  std::size_t PoolCount();

 private:
  std::vector<GRef<GstRTSPSessionPool>> Snapshot();

  // Guards the list. Under it only the pools' session counts are read (each behind the
  // pool's own lock, which takes no other).
  std::mutex lock_;
  std::vector<GRef<GstRTSPSessionPool>> pools_;
};

}  // namespace orvane
