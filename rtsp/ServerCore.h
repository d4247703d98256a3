#pragma once
// What the server's GObject parts (client connections, sessions, their media) share.
// Held through a shared_ptr by every one of them, so a late callback from a library
// thread never outlives it.

#include "base/GRef.h"
#include "base/ReportPacer.h"
#include "rtsp/ClientSessionPools.h"
#include "rtsp/SessionTable.h"
#include "rtsp/SocketEvents.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvane {

class CameraLink;
class VideoStreamer;

struct ServerCore {
  ServerCore(VideoStreamer& streamer, GRef<GstRTSPMountPoints> mounts, unsigned reclamationSeconds);

  // The link this server was made for; only compared with the current link, and used
  // through a claim on that (CameraLink::Current), never through this pointer.
  const CameraLink* link;
  SessionTable sessions;  // with the library's mount points
  // The client sessions, in a pool per connection.
  ClientSessionPools clientSessions;
  // Client sessions silent for this long are reclaimed.
  unsigned reclamationSeconds;
  // Server-side RTP/RTCP ports are taken from here, from 6970 up.
  GRef<GstRTSPAddressPool> addressPool;
  // Every media pipeline runs on the monotonic system clock, as the frames are stamped
  // (base/Clock.h): a step of the wall clock must not hold buffers back. Wall-clock time
  // reaches clients only in RTCP sender reports, which the RTP session stamps itself.
  GRef<GstClock> clock;
  // The event loop's context: timers of the media are attached to it. A reference of
  // our own: a late callback on a library thread may still attach to it while the
  // VideoStreamer (and its context) goes.
  GRef<GMainContext> context;
  // The thread that watches the client connections' sockets (arriving data, room to
  // write); null when the system refused one (logged at start).
  std::shared_ptr<SocketEvents> socketEvents;
  // A connection with no client session that answers no request for this long is closed:
  // an idle connection holds a descriptor and memory for nothing.
  std::atomic<std::chrono::milliseconds::rep> idleConnectionLimitMs{60000};
  // How long a DESCRIBE waits for the camera's first key frame before 503.
  std::chrono::milliseconds describeTimeout{4000};

  // Client connections open now (counted from "connected" to "connection closed"), and
  // how many may be: more are closed at accept, so that the process never runs out of
  // descriptors.
  std::atomic<std::size_t> openConnections{0};
  std::size_t maxConnections = 0;

  std::uint64_t NextSerial() { return nextSerial_.fetch_add(1) + 1; }

  // A name refused at the session limits: told at most once a minute, with the count.
  void TellSessionLimit(const std::string& streamName, const std::string& camera);

 private:
  std::atomic<std::uint64_t> nextSerial_{0};
  std::mutex limitLock_;  // a leaf lock
  std::uint64_t refusedAtLimit_ = 0;
  ReportPacer limitReports_{std::chrono::minutes(1)};
};

}  // namespace orvane
