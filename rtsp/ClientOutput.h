#pragma once
// ClientOutput: everything a plain RTSP connection is sent (its responses, and the RTP and
// RTCP of its interleaved streams), written by us in place of the library's own writer,
// for two reasons:
//  - a client joining a stream that plays already is sent the stream's latest key frame
//    and what followed (KeyFrameCache) between its PLAY answer and its first live packet,
//    in sequence, so that its player shows a picture at once instead of waiting for the
//    camera's next key frame. The replayed frames get timestamps a few milliseconds apart
//    just before the live ones, so that a player that honours timestamps is at live right
//    after them; the PLAY answer's RTP-Info names the first replayed packet.
//  - no write ever waits: what the socket does not take at once is queued and written from
//    the socket-events thread as the socket drains. A peer that leaves more than 4 MiB (beyond a
//    replay in progress) unread is taken for gone and its connection reset, so a reader
//    that stops holds up nobody and holds little.
//
// HTTP tunnels keep the library's writer (their output is the GET connection's).
//
// Threads: Send runs under the library's send lock of the connection, on the connection's
// thread (responses) or the stream's sending thread (media); PrepareJoin on the
// connection's thread; the queued writes on the socket-events thread. Lock order: the
// library's send lock, then lock_, then the socket events' own; the callbacks run outside
// lock_.

#include "base/GRef.h"
#include "rtsp/KeyFrameCache.h"
#include "rtsp/SocketWatch.h"

#include <gst/rtsp/gstrtspmessage.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class ClientOutput : public std::enable_shared_from_this<ClientOutput> {
 public:
  static constexpr std::size_t kMaxUnsentBytes = 4u << 20;

  struct Callbacks {
    std::function<void()> close;   // ends the connection once its last answer is out
    std::function<void()> giveUp;  // resets it: the peer no longer reads
  };
  // `socket`: our handle on the connection's socket; `events`: where writes that had to
  // wait are finished; `address`: the peer, for log lines.
  ClientOutput(std::unique_ptr<SocketWatch> socket, std::shared_ptr<SocketEvents> events,
               std::string address, Callbacks callbacks);
  ~ClientOutput();
  ClientOutput(const ClientOutput&) = delete;
  ClientOutput& operator=(const ClientOutput&) = delete;

  // The library's send function: `messages` go out in order (or are queued); `close`:
  // the connection ends after them. False once the connection has failed.
  bool Send(GstRTSPMessage* messages, unsigned count, bool close);

  // What a PLAY answer announces for a stream (RTP-Info).
  struct Announce {
    std::uint16_t seq;
    std::uint32_t rtptime;
  };
  // A PLAY answer is about to go out for the stream sent on interleaved `channel`: it will
  // be followed at once by `replay` (a key frame and what followed, from `cache`), and the
  // stream's first live packet by what the stream sent in between (from `cache`). Nothing
  // when `replay` is empty. The caller asks at a stream's first PLAY only (not after PAUSE).
  std::optional<Announce> PrepareJoin(std::uint8_t channel, std::vector<RtpPacket> replay,
                                      std::shared_ptr<KeyFrameCache> cache);

  // The connection has closed: nothing more is written, the socket handle goes.
  void Shutdown();

 private:
  struct Join {
    std::vector<RtpPacket> replay;
    std::vector<std::uint32_t> timestamps;  // the replayed packets' new timestamps
    std::shared_ptr<KeyFrameCache> cache;
    bool replayed = false;  // it went out after the PLAY answer
  };
  // A piece of what a connection is sent: bytes of our own, or a packet's buffer (from an
  // offset on), held and mapped while it waits, so that a packet queued for many clients
  // (or replayed) is never copied.
  class Chunk {
   public:
    explicit Chunk(std::string bytes) : owned_(std::move(bytes)) { Point(); }
    Chunk(GstBuffer* buffer, std::size_t from) : from_(from) {
      if (!gst_buffer_map(buffer, &map_, GST_MAP_READ)) return;
      buffer_ = GRef<GstBuffer>::Ref(buffer);
      from_ = std::min(from_, map_.size);
      Point();
    }
    Chunk(Chunk&& other) noexcept
        : owned_(std::move(other.owned_)),
          buffer_(std::move(other.buffer_)),
          map_(other.map_),
          from_(other.from_) {
      Point();
    }
    Chunk& operator=(Chunk&&) = delete;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() {
      if (buffer_) gst_buffer_unmap(buffer_.get(), &map_);
    }

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

   private:
    // A moved string's characters may move with it.
    void Point() {
      if (buffer_) {
        data_ = reinterpret_cast<const char*>(map_.data) + from_;
        size_ = map_.size - from_;
      } else {
        data_ = owned_.data();
        size_ = owned_.size();
      }
    }

    std::string owned_;
    GRef<GstBuffer> buffer_;
    GstMapInfo map_{};
    std::size_t from_ = 0;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
  };
  // What one Send has to write.
  class Batch;

  void AddData(Batch& batch, std::uint8_t channel, GstRTSPMessage& message);
  // The replay, right after the PLAY answer.
  void AddReplay(Batch& batch, std::uint8_t channel, Join& join);
  // At the first live packet: what the stream sent between the replay's last packet and it.
  void AddGap(Batch& batch, std::uint8_t channel, Join& join, std::uint16_t firstLive);
  // Under lock_: queues `batch` behind what waits, and writes what the socket takes. False
  // when the connection failed or overflowed (`overflowed` tells which).
  bool WriteLocked(Batch* batch, bool& overflowed);
  // Under lock_: nothing more is written (the socket failed, or the peer stopped reading).
  bool FailLocked();
  // The socket-events thread, when the socket takes more.
  void Flush();

  std::mutex lock_;  // guards all below
  std::unique_ptr<SocketWatch> socket_;
  std::shared_ptr<SocketEvents> events_;
  std::string address_;
  Callbacks callbacks_;
  std::deque<Chunk> unsent_;
  std::size_t unsentOffset_ = 0;  // into unsent_.front()
  std::size_t unsentBytes_ = 0;
  std::size_t replayAllowance_ = 0;  // bytes of a replay that may wait beyond the limit
  std::unique_ptr<SocketEvents::Registration> writable_;  // while something waits
  bool closeWhenSent_ = false;
  bool failed_ = false;
  std::map<std::uint8_t, Join> joins_;                // by channel, until its first packet
  std::map<std::uint8_t, std::uint16_t> replayedTo_;  // live packets up to this are sent
};

}  // namespace orvane
