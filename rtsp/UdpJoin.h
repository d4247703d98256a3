#pragma once
// Joining a playing stream over UDP. The library sends a stream's UDP clients their live
// packets from one sink (a multiudpsink) and adds a client to it as it handles the PLAY,
// before the answer goes out. A client that joins a media others play must get, in order
// and once each, a key frame and what followed; any other start shows broken pictures
// until the next key frame, and a packet that comes twice is not always dropped: ffmpeg
// takes a repeat of the packet it took last as the next one and decodes the data twice.
//
// So the library's adding of such a client is held back (its "add" on the sink is stopped)
// and done from the sink's own streaming thread, just before the packet the client is to
// get first, after the packets it still lacks:
//  - with a replay (the latest key frame and what followed, sent to it from the stream's
//    RTP socket as the PLAY is answered): the packets after the replay's last that the
//    sink sent meanwhile, from the key-frame cache;
//  - without one (too big for a player's socket buffer in one burst): at the next key
//    frame, with that frame's packets the sink sent before the one that showed it is one;
//    or, when none has come within kKeyFrameWait, at the start of the frame then under
//    way: players give up on a stream that sends nothing for a while (ffmpeg over UDP
//    after 10 s), and cameras with key frames tens of seconds apart are common.
// Until then, and if the client leaves first, the sink sends it nothing.
//
// Threads: Expect and Decide on the connection's thread; the sink's "add" and "remove" handlers on
// the thread that changes the sink's clients (a connection's, or the media's); the probe on the
// sink's streaming thread. Lock order: ours, then the key-frame cache's; the sink's signals
// are emitted without ours.

#include "base/GRef.h"
#include "rtsp/KeyFrameCache.h"

#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class UdpJoins {
 public:
  // A replay bigger than this is not sent: the whole of it reaches the player before it
  // reads (it goes out with the PLAY answer), and a player's socket holds about 200 KiB
  // by default and some 400 KiB where rtspsrc or ffmpeg ask for more on a stock system.
  static constexpr std::size_t kMaxReplayBytes = 256 * 1024;
  // How long a client sent no replay waits for a key frame at most.
  static constexpr std::chrono::seconds kKeyFrameWait{2};

  explicit UdpJoins(std::shared_ptr<KeyFrameCache> cache) : cache_(std::move(cache)) {}
  UdpJoins(const UdpJoins&) = delete;
  UdpJoins& operator=(const UdpJoins&) = delete;

  // As a media is built, before it prepares: hooks every UDP sink the library adds to
  // `pipeline`.
  static void Watch(const std::shared_ptr<UdpJoins>& joins, GstBin* pipeline);

  struct Replay {
    std::vector<std::string> packets;  // as they are to be sent
    std::uint16_t lastSeq = 0;
  };
  // Connection thread, before the library handles the PLAY of a client joining the media:
  // the library's adding of the client of `transport` to the sink is to be held back.
  // False when it cannot be (not a unicast UDP transport, no socket); the library then
  // adds it as usual.
  bool Expect(GstRTSPStreamTransport* transport);
  // Connection thread, as that PLAY is answered: sends the client `replay` (if any) now,
  // and lets it be added as described above. False when the client was not expected.
  bool Decide(GstRTSPStreamTransport* transport, const std::optional<Replay>& replay);

 private:
  enum class State { Expected, Held, Adding };
  struct Pending {
    const GstRTSPStreamTransport* transport = nullptr;  // compared only
    std::string host;
    int port = 0;
    GRef<GSocket> socket;
    GRef<GSocketAddress> address;
    // When whether it was sent a replay became known; none until then.
    std::optional<std::chrono::steady_clock::time_point> decidedAt;
    // The client has the packets up to this one; unknown until a key frame when it was
    // sent no replay.
    std::optional<std::uint16_t> through;
    State state = State::Expected;
    GstElement* sink = nullptr;  // the sink whose "add" was held back (not owned)
    bool removed = false;        // the library removed it while it was being added
    std::chrono::steady_clock::time_point since;
  };

  static void OnElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data);
  static void OnAdd(GstElement* sink, const gchar* host, gint port, gpointer data);
  static void OnRemove(GstElement* sink, const gchar* host, gint port, gpointer data);
  static GstPadProbeReturn OnSinkData(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  // The pending join of `host`:`port` on `sink` (whose socket must be the client's).
  std::list<Pending>::iterator Find(GstElement* sink, const gchar* host, gint port);
  // Streaming thread: adds the held clients of `sink` that are to get `seq` first.
  void AddReady(GstElement* sink, std::uint16_t seq);

  const std::shared_ptr<KeyFrameCache> cache_;
  std::mutex lock_;
  std::list<Pending> pending_;
  std::atomic<int> held_{0};  // entries Held: the probe's quick way out
};

}  // namespace orvane
