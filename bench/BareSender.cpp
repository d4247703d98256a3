/*
 * Replays a recorded RTP stream as a minimal RTSP server on loopback to every client that has sent
 * PLAY. MakeFrames cuts the recording into frames at marker bits and builds each frame's
 * interleaved TCP form once. BareSender then runs one epoll loop: a timerfd, armed for the next
 * frame's due time, drives SendDueFrames, and socket readiness drives OnReadable, Answer, Queue
 * and Flush. SendFrame rewrites sequence numbers and timestamps in place in each Frame's single
 * buffer, so TCP and UDP clients get the same bytes. Open must succeed before Run, which ends on
 * SIGTERM or SIGINT read from a signalfd.
 */
#include "BareSender.h"

#include "RtpRecording.h"
#include "base/ThreadName.h"
#include "base/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

namespace orvane::bench {

namespace {

// DueNs and the loop length convert between these ticks and nanoseconds with it.
constexpr std::int64_t kRtpClock = 90000;  // ticks a second, as video RTP counts them
// Bytes a TCP client may have waiting; its frames are dropped beyond, as a server must do
// for a reader that cannot keep up.
constexpr std::size_t kBacklogLimit = 4 << 20;
// SendFrame splits the datagram list into calls of at most this many messages.
constexpr std::size_t kDatagramsPerCall = 1024;  // UIO_MAXIOV, sendmmsg's limit
// A request head longer than this is not one of the load clients'.
constexpr std::size_t kRequestLimit = 64 << 10;

// One frame of the clip, cut at its marker bit; its packet pointers stay valid only because
// frames_ never changes after construction.
struct Frame {
  std::uint32_t timestamp = 0;  // as recorded
  // The packets, each behind its interleaved framing; UDP sends the packets out of it.
  std::string interleaved;
  // Each iov_base is filled in by MakeFrames only after every frame has been moved into the
  // vector, using `offsets`.
  std::vector<iovec> packets;        // into `interleaved`: each packet without its framing
  std::vector<std::size_t> offsets;  // of each packet in `interleaved`
};

struct Connection {
  UniqueFd fd;
  // Bytes stay here until a blank line ends a request head and any Content-Length body has also
  // arrived.
  std::string in;   // what has been read and is not yet a whole request
  // While this is non-empty, new data is appended behind it instead of written, so that bytes
  // reach the client in order.
  std::string out;  // what the socket has not taken yet, in order
  // Assigned on the first SETUP and kept for later SETUPs on the same connection.
  std::string session;
  bool setUp = false;
  bool interleaved = false;
  bool playing = false;
  // Filled in by a UDP SETUP; the address is always loopback, and only the client's port is taken
  // from the request.
  sockaddr_in udpTo{};
};

// One request's head: method, URL and the headers it needs, by lower-case name.
struct Request {
  std::string method;
  std::string url;
  std::unordered_map<std::string, std::string> headers;
};

// Splits the head at CRLF: the request line gives the method (up to the first space) and URL (up
// to the next); each later line with a colon becomes a header. A repeated name keeps its last
// value, and leading spaces are cut from values.
Request ParseRequest(const std::string& head) {
  Request request;
  std::size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const std::size_t space = first.find(' ');
  request.method = first.substr(0, space);
  if (space != std::string::npos)
    request.url = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
  while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    request.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  return request;
}

// The recorded packets cut into frames at their marker bits, each framed for TCP once.
std::vector<Frame> MakeFrames(const RtpRecording& recording) {
  std::vector<Frame> frames;
  Frame frame;
  for (const std::string& packet : recording.packets) {
    // Anything shorter than a fixed 12-byte RTP header is skipped.
    if (packet.size() < 12) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
    // The frame's timestamp is the big-endian RTP timestamp (bytes 4 to 7) of its first packet.
    if (frame.interleaved.empty())
      frame.timestamp = (static_cast<std::uint32_t>(bytes[4]) << 24) | (bytes[5] << 16) |
                        (bytes[6] << 8) | bytes[7];
    // Interleaved framing: '$', channel 0, then the packet length as two big-endian bytes.
    const char head[4] = {'$', 0, static_cast<char>(packet.size() >> 8),
                          static_cast<char>(packet.size() & 0xff)};
    frame.interleaved.append(head, 4);
    frame.offsets.push_back(frame.interleaved.size());
    frame.interleaved += packet;
    frame.packets.push_back(iovec{nullptr, packet.size()});
    // The marker bit (top bit of byte 1) ends a frame; packets after the recording's last marker
    // never make a frame and are not sent.
    if ((bytes[1] & 0x80) == 0) continue;
    frames.push_back(std::move(frame));
    frame = Frame{};
  }
  // Pointers last, once no frame moves any more (moving the vector itself keeps them).
  for (Frame& each : frames)
    for (std::size_t i = 0; i < each.offsets.size(); ++i)
      each.packets[i].iov_base = each.interleaved.data() + each.offsets[i];
  return frames;
}

// Splits a non-negative nanosecond count into the timespec that timerfd_settime takes.
timespec At(std::int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class BareSender {
 public:
  BareSender(std::vector<Frame> frames, std::string description)
      : frames_(std::move(frames)), description_(std::move(description)) {
    // Ticks from the first frame to the last, as unsigned difference so a timestamp wrap inside
    // the clip still gives the forward distance.
    const std::int64_t last = static_cast<std::uint32_t>(frames_.back().timestamp - Base());
    // A whole loop of the clip: the next loop's first frame one mean frame time after the
    // last.
    loopTicks_ = frames_.size() > 1 ? last + last / static_cast<std::int64_t>(frames_.size() - 1)
                                    : kRtpClock / 25;
  }

  // False (and why on standard error) when a descriptor could not be had.
  bool Open(std::uint16_t port) {
    epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    listen_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    udp_ = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    timer_ = UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // The stop signals must be blocked before signalfd so that they queue on the descriptor
    // instead of ending the process.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    signals_ = UniqueFd(signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!epoll_ || !listen_ || !udp_ || !timer_ || !signals_) {
      std::perror("bare sender");
      return false;
    }
    const int one = 1;
    // Lets a rerun bind the port while old connections linger in TIME_WAIT.
    setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only loopback clients can connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_.get(), SOMAXCONN) != 0) {
      std::perror("bare sender: port");
      return false;
    }
    for (int fd : {listen_.get(), timer_.get(), signals_.get()}) Watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    return true;
  }

  // Until a signal ends it.
  void Run() {
    // Frame 0's offset is 0 ticks, so the first arm makes it due at once.
    startNs_ = MonotonicNs();
    ArmTimer();
    epoll_event events[256];
    for (;;) {
      // On EINTR `ready` is negative, so the inner loop does nothing and the wait repeats.
      const int ready = epoll_wait(epoll_.get(), events, 256, -1);
      if (ready < 0 && errno != EINTR) {
        std::perror("bare sender: epoll_wait");
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == signals_.get()) {
          std::printf("bare sender: %llu frames sent, %llu dropped for TCP clients behind\n",
                      static_cast<unsigned long long>(sent_),
                      static_cast<unsigned long long>(dropped_));
          return;
        }
        if (fd == listen_.get()) {
          Accept();
        } else if (fd == timer_.get()) {
          std::uint64_t expirations = 0;
          // Draining the count clears the timerfd's readiness; SendDueFrames works from the clock,
          // not from the count.
          if (read(fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return;
          SendDueFrames();
        } else {
          const auto found = connections_.find(fd);
          if (found == connections_.end()) continue;
          Connection& connection = *found->second;
          bool open = true;
          // Pending output is flushed before new requests are read, so replies queue behind it in
          // order.
          if (events[i].events & EPOLLOUT) open = Flush(connection);
          if (open && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            open = OnReadable(connection);
          // Erasing drops the Connection together with its UniqueFd.
          if (!open) connections_.erase(found);
        }
      }
    }
  }

 private:
  std::uint32_t Base() const { return frames_.front().timestamp; }

  void Watch(int fd, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    epoll_ctl(epoll_.get(), operation, fd, &event);
  }

  void Accept() {
    for (;;) {
      // The listening socket is non-blocking, so the loop takes every waiting connection and stops
      // when accept4 fails.
      const int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto connection = std::make_unique<Connection>();
      connection->fd = UniqueFd(fd);
      Watch(fd, EPOLLIN, EPOLL_CTL_ADD);
      connections_[fd] = std::move(connection);
    }
  }

  // Reads what is there and answers every whole request; false when the connection is
  // done with.
  bool OnReadable(Connection& c) {
    char buffer[16384];
    for (;;) {
      const ssize_t got = recv(c.fd.get(), buffer, sizeof buffer, 0);
      // Zero means the client closed its side.
      if (got == 0) return false;
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return false;
      }
      c.in.append(buffer, static_cast<std::size_t>(got));
    }
    for (;;) {
      // Example: bytes '$', 1, 0, 8 followed by 8 bytes make a 12-byte block that is erased whole;
      // with fewer bytes, the wait goes on for the rest.
      if (c.in.size() >= 4 && c.in[0] == '$') {  // a client's interleaved RTCP: dropped
        const std::size_t length =
            (static_cast<std::uint8_t>(c.in[2]) << 8) | static_cast<std::uint8_t>(c.in[3]);
        if (c.in.size() < 4 + length) break;
        c.in.erase(0, 4 + length);
        continue;
      }
      const std::size_t end = c.in.find("\r\n\r\n");
      // An incomplete head keeps the connection only while the buffer stays within kRequestLimit.
      if (end == std::string::npos) return c.in.size() <= kRequestLimit;
      const Request request = ParseRequest(c.in.substr(0, end));
      std::size_t body = 0;
      if (const auto length = request.headers.find("content-length");
          length != request.headers.end())
        body = std::strtoul(length->second.c_str(), nullptr, 10);
      // The head and its whole body must both be present before the request is answered and
      // erased.
      if (c.in.size() < end + 4 + body) break;
      c.in.erase(0, end + 4 + body);
      const std::string answer = Answer(c, request);
      if (!Queue(c, answer.data(), answer.size())) return false;
    }
    return true;
  }

  std::string Answer(Connection& c, const Request& request) {
    const auto cseq = request.headers.find("cseq");
    const std::string head =
        "CSeq: " + (cseq != request.headers.end() ? cseq->second : std::string("0")) + "\r\n";
    const std::string ok = "RTSP/1.0 200 OK\r\n" + head;
    const std::string& method = request.method;
    if (method == "OPTIONS")
      return ok + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n";
    if (method == "DESCRIBE") {
      const std::string base =
          request.url + (!request.url.empty() && request.url.back() == '/' ? "" : "/");
      return ok + "Content-Type: application/sdp\r\nContent-Base: " + base +
             "\r\nContent-Length: " + std::to_string(description_.size()) + "\r\n\r\n" +
             description_;
    }
    if (method == "SETUP") {
      const auto found = request.headers.find("transport");
      const std::string transport = found != request.headers.end() ? found->second : "";
      std::string reply;
      const std::size_t ports = transport.find("client_port=");
      // Interleaved is chosen when both forms appear in the Transport header.
      if (transport.find("interleaved=") != std::string::npos) {
        c.interleaved = true;
        reply = "RTP/AVP/TCP;unicast;interleaved=0-1";
      } else if (ports != std::string::npos) {
        // Reads the digits after "client_port=" (12 characters): "client_port=5000-5001" gives
        // 5000 and the reply 5000-5001.
        const int port = std::atoi(transport.c_str() + ports + 12);
        c.interleaved = false;
        c.udpTo.sin_family = AF_INET;
        c.udpTo.sin_port = htons(static_cast<std::uint16_t>(port));
        c.udpTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        reply =
            "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
      } else {
        return "RTSP/1.0 461 Unsupported Transport\r\n" + head + "\r\n";
      }
      if (c.session.empty()) c.session = std::to_string(++sessions_);
      c.setUp = true;
      return ok + "Session: " + c.session + ";timeout=60\r\nTransport: " + reply + "\r\n\r\n";
    }
    if (method == "PLAY" || method == "TEARDOWN" || method == "GET_PARAMETER") {
      // PLAY, TEARDOWN and GET_PARAMETER need an earlier SETUP on this connection.
      if (!c.setUp) return "RTSP/1.0 455 Method Not Valid in This State\r\n" + head + "\r\n";
      if (method == "PLAY") {
        c.playing = true;
        return ok + "Session: " + c.session + "\r\nRange: npt=now-\r\n\r\n";
      }
      // TEARDOWN stops sending but keeps the connection and its session number; a new SETUP reuses
      // it.
      if (method == "TEARDOWN") c.setUp = c.playing = false;
      return ok + "Session: " + c.session + "\r\n\r\n";
    }
    return "RTSP/1.0 501 Not Implemented\r\n" + head + "\r\n";
  }

  // Writes what is waiting, then `data` (one writev when nothing waits), keeping what the
  // socket does not take; false when the connection failed.
  bool Queue(Connection& c, const char* data, std::size_t size) {
    // Nothing is written now; the EPOLLOUT watch already set sends it through Flush.
    if (!c.out.empty()) {
      c.out.append(data, size);
      return true;
    }
    iovec piece{const_cast<char*>(data), size};
    const ssize_t wrote = writev(c.fd.get(), &piece, 1);
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const std::size_t taken = wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    if (taken == size) return true;
    // The untaken tail is copied into `out`, and EPOLLOUT is watched so that Flush runs when the
    // socket has room.
    c.out.assign(data + taken, size - taken);
    Watch(c.fd.get(), EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    return true;
  }

  bool Flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t wrote = send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      // Would-block keeps the rest and the connection; any other error closes it.
      if (wrote < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.out.erase(0, static_cast<std::size_t>(wrote));
    }
    // Once everything is sent, only EPOLLIN is watched, so a level-triggered EPOLLOUT stops waking
    // the loop.
    Watch(c.fd.get(), EPOLLIN, EPOLL_CTL_MOD);
    return true;
  }

  std::int64_t DueNs() const {
    // Due time = completed loops times the loop length plus the frame's offset from the first
    // frame; e.g. loop 1, frame 0, loop 180000 ticks gives 2 s after startNs_.
    const std::int64_t ticks = static_cast<std::int64_t>(loop_) * loopTicks_ +
                               static_cast<std::uint32_t>(frames_[next_].timestamp - Base());
    return startNs_ + ticks * 1'000'000'000 / kRtpClock;
  }

  void ArmTimer() {
    itimerspec due{};
    due.it_value = At(DueNs());
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &due, nullptr);
  }

  void SendDueFrames() {
    const std::int64_t now = MonotonicNs();
    // Every frame already overdue is sent in turn, so a late wake catches up rather than drifting.
    while (DueNs() <= now) {
      SendFrame(frames_[next_]);
      if (++next_ == frames_.size()) {
        next_ = 0;
        ++loop_;
      }
    }
    ArmTimer();
  }

  void SendFrame(Frame& frame) {
    ++sent_;
    // The same bytes go to every client: numbered once, carried on across loops.
    const std::uint32_t timestamp =
        frame.timestamp + static_cast<std::uint32_t>(static_cast<std::int64_t>(loop_) * loopTicks_);
    for (const iovec& packet : frame.packets) {
      auto* header = static_cast<std::uint8_t*>(packet.iov_base);
      // The 16-bit sequence runs on across frames and loops and wraps at 65536.
      header[2] = static_cast<std::uint8_t>(sequence_ >> 8);
      header[3] = static_cast<std::uint8_t>(sequence_ & 0xff);
      ++sequence_;
      for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    }
    std::vector<int> failed;
    datagrams_.clear();
    for (auto& [fd, connection] : connections_) {
      Connection& c = *connection;
      if (!c.playing) continue;
      if (!c.interleaved) {
        for (iovec& packet : frame.packets) {
          mmsghdr message{};
          message.msg_hdr.msg_name = &c.udpTo;
          message.msg_hdr.msg_namelen = sizeof c.udpTo;
          message.msg_hdr.msg_iov = &packet;
          message.msg_hdr.msg_iovlen = 1;
          // Each message points at the Frame's own iovec, which stays valid until sendmmsg runs
          // below.
          datagrams_.push_back(message);
        }
        continue;
      }
      // A whole frame is dropped, never part of one, so the client's interleaved stream stays
      // aligned; with nothing waiting, a frame is queued whatever its size.
      if (!c.out.empty() && c.out.size() + frame.interleaved.size() > kBacklogLimit) {
        ++dropped_;
        continue;
      }
      if (!Queue(c, frame.interleaved.data(), frame.interleaved.size())) failed.push_back(fd);
    }
    for (std::size_t at = 0; at < datagrams_.size();) {
      const unsigned count =
          static_cast<unsigned>(std::min(kDatagramsPerCall, datagrams_.size() - at));
      const int sentNow = sendmmsg(udp_.get(), datagrams_.data() + at, count, 0);
      // A datagram the socket refused is skipped, as it would be lost on the way.
      at += sentNow > 0 ? static_cast<std::size_t>(sentNow) : 1;
    }
    // Failed connections are erased only after the loop so that the map is not changed while it is
    // iterated.
    for (int fd : failed) connections_.erase(fd);
  }

  std::vector<Frame> frames_;
  std::string description_;
  std::int64_t loopTicks_ = 0;
  UniqueFd epoll_;
  UniqueFd listen_;
  UniqueFd udp_;
  UniqueFd timer_;
  UniqueFd signals_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  // Holds every UDP client's datagrams for one frame.
  std::vector<mmsghdr> datagrams_;  // kept between frames for its room
  std::int64_t startNs_ = 0;
  std::size_t next_ = 0;  // the next frame to send
  // Completed passes over the clip; it scales both due times and timestamps.
  std::uint32_t loop_ = 0;
  std::uint16_t sequence_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
  unsigned sessions_ = 0;
};

}  // namespace

int RunBareSender(const std::string& recordingPath, std::uint16_t port) {
  // A sender whose benchmark has gone (killed before it could stop us) ends too.
  const pid_t parent = getppid();
  // The second getppid catches a parent that died before prctl took effect, since the process has
  // then been reparented.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  SetThreadName("bare-sender");  // its only thread: the process's name in ps and top
  RtpRecording recording;
  if (!LoadRecording(recordingPath, recording)) {
    std::fprintf(stderr, "bare sender: cannot read %s\n", recordingPath.c_str());
    return 1;
  }
  std::vector<Frame> frames = MakeFrames(recording);
  // Checked here because the BareSender constructor reads frames_.front() and frames_.back().
  if (frames.empty()) {
    std::fprintf(stderr, "bare sender: no whole frame in %s\n", recordingPath.c_str());
    return 1;
  }
  BareSender sender(std::move(frames), std::move(recording.description));
  if (!sender.Open(port)) return 1;
  sender.Run();
  return 0;
}

}  // namespace orvane::bench
