#pragma once
// One client connection of the simulated server: its socket, the bytes read but not yet
// parsed, the queue of bytes to send and the state of the session (login, subscribed
// cameras). Runs on the simulator's I/O thread only, under the simulator's lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace halvyn {

class SimConnection {
 public:
  // Takes ownership of the connected, non-blocking socket `fd`.
  SimConnection(int fd, std::uint64_t id, std::string peer);
  ~SimConnection();
  SimConnection(const SimConnection&) = delete;
  SimConnection& operator=(const SimConnection&) = delete;

  int Fd() const { return fd_; }
  std::uint64_t Id() const { return id_; }
  const std::string& Peer() const { return peer_; }

  using MessageHandler =
      std::function<void(std::uint16_t type, const std::uint8_t* body, std::size_t size)>;
  // Reads what the socket holds and hands over every complete message. False when the
  // peer closed, the link broke or the peer broke the protocol: the connection is done.
  bool Read(const MessageHandler& onMessage);

  void QueueMessage(std::vector<std::uint8_t> message);
  // Queues a frame message whose bytes stay with the caller (they must outlive the
  // connection). False, and nothing queued, when the peer is too far behind.
  bool QueueFrame(std::uint32_t cameraId, bool key, std::uint64_t captureTimeUs,
                  const std::vector<std::uint8_t>& frame);
  // Sends what the socket takes now. False when the link broke.
  bool Flush();
  bool WantsWrite() const { return !queue_.empty(); }
  void Shutdown();  // wakes a peer blocked on us: it reads end of stream

  bool loggedIn = false;
  std::string user;
  // Where a subscription stands. A new subscriber, or one that lost frames, waits for a
  // key frame so that it starts with a decodable frame; a camera that starts its
  // subscribers mid-GOP makes them wait for a frame that is not one instead.
  enum class Subscription { kSending, kAwaitingKeyFrame, kAwaitingDeltaFrame };
  std::map<std::uint32_t, Subscription> subscriptions;

 private:
  struct Chunk {
    std::vector<std::uint8_t> owned;            // header, or a whole small message
    const std::vector<std::uint8_t>* external;  // frame bytes after `owned`, or null
    std::size_t offset;                         // bytes of owned+external already sent
  };

  int fd_;
  std::uint64_t id_;
  std::string peer_;
  std::vector<std::uint8_t> in_;
  std::deque<Chunk> queue_;
  std::size_t queuedBytes_ = 0;
};

}  // namespace halvyn
