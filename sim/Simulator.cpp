/*
 * Runs a simulated camera server on one I/O thread. Start splits each camera's clip into frames,
 * binds the listening socket and launches Run, which polls an eventfd used for wake-ups, the
 * listening socket and every connection. Each round hands client messages to OnMessage (login,
 * subscribe, ping), lets Tick queue each frame that is due to every subscriber, and flushes the
 * send queues. Shared state sits in Impl under one mutex: the public fault calls change it from
 * other threads and wake the loop, and log lines gathered under the lock reach the logger only
 * after the lock is released.
 */
#include "sim/Simulator.h"

#include "hvapi/WireFormat.h"
#include "sim/MediaIndex.h"
#include "sim/SimConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace halvyn {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A loop that fell this far behind (a debugger, a suspended process) skips the frames it
// missed instead of sending them in a burst.
constexpr std::chrono::milliseconds kMaxLateness{1000};

// Names the camera format codes for the startup log; any code other than 0, 4, 5 and 6 is logged
// as unsupported.
const char* FormatText(std::int32_t format) {
  switch (format) {
    case 0:
      return "JPEG";
    case 4:
      return "MPEG4";
    case 5:
      return "H264";
    case 6:
      return "H265";
    default:
      return "unsupported";
  }
}

// Formats a peer as its numeric host and port, without a name lookup.
std::string PeerName(const sockaddr_storage& addr) {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), host, sizeof(host), port,
                sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string(host) + ":" + port;
}

// Wall-clock time, used only to stamp frames with a capture time; pacing uses the steady Clock.
std::uint64_t NowMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// Holds the simulator's state behind the public Simulator, so one lock covers the cameras, the
// connections and the fault switches.
struct Simulator::Impl {
  struct Camera {
    SimCamera config;  // format and enabled change through faults
    // What the camera sends: its first clip, or the latest one it was set up with. Earlier
    // clips are kept, since Frames() handed out references to them.
    std::shared_ptr<MediaClip> clipHolder = std::make_shared<MediaClip>();
    // Queued frame chunks also point into a clip's frames, so an old clip must outlive those as
    // well.
    std::vector<std::shared_ptr<MediaClip>> earlierClips;
    MediaClip& clip() { return *clipHolder; }
    const MediaClip& clip() const { return *clipHolder; }
    bool stalled = false;
    bool hasDeltaFrames = false;  // a clip of key frames only cannot start mid-GOP
    Clock::duration period{};
    Clock::time_point start;  // the camera's clock: frame n is captured at start + n * period
    // Index of the next frame on the camera's clock; the clip frame sent is next modulo the clip
    // length, so the clip loops.
    std::uint64_t next = 0;
    // Counts frame deliveries, one per subscriber: two subscribers receiving the same frame add
    // two.
    std::uint64_t framesSent = 0;

    Clock::time_point Captured(std::uint64_t n) const {
      return start + period * static_cast<Clock::rep>(n);
    }
    // When frame n leaves: as it is captured, or in bursts, with the last of its group.
    Clock::time_point Due(std::uint64_t n) const {
      // With burst 3 and n = 4 the group is frames 3 to 5, and 4 - 1 + 3 - 1 = 5, so all three
      // frames leave when frame 5 is captured.
      const std::uint64_t burst = config.burst > 1 ? config.burst : 1;
      return Captured(n - n % burst + burst - 1);
    }
  };

  // Cameras start without frames; IndexCameras fills their clips and periods when Start first
  // runs.
  explicit Impl(SimConfig c) : config(std::move(c)) {
    for (const SimCamera& sc : config.cameras) {
      Camera camera;
      camera.config = sc;
      cameras.push_back(std::move(camera));
    }
  }

  // --- everything below runs under `lock`, except where said

  Camera* FindCamera(std::uint32_t id) {
    // A linear search. Returned pointers stay valid because `cameras` never changes size after
    // construction.
    for (Camera& c : cameras) {
      if (c.config.id == id) return &c;
    }
    return nullptr;
  }
  // Reuses the non-const search; nothing is changed through the cast.
  const Camera* FindCamera(std::uint32_t id) const {
    return const_cast<Impl*>(this)->FindCamera(id);
  }

  // Builds one catalogue message from the cameras' current settings, so a fault that changes a
  // camera shows up in the next catalogue.
  Bytes CatalogueMessage() const {
    std::vector<hvapi::wire::CameraEntry> entries;
    for (const Camera& c : cameras) {
      hvapi::wire::CameraEntry e;
      e.id = c.config.id;
      e.name = c.config.name;
      e.enabled = c.config.enabled;
      e.format = c.config.format;
      e.quality = c.config.quality;
      e.width = c.config.width;
      e.height = c.config.height;
      entries.push_back(std::move(e));
    }
    return hvapi::wire::Message(hvapi::wire::kCatalogue, hvapi::wire::CatalogueBody(entries));
  }

  // Only logged-in connections receive catalogues. The immediate flush sends the catalogue without
  // waiting for the next loop round.
  void BroadcastCatalogue() {
    const Bytes message = CatalogueMessage();
    for (auto& [id, conn] : connections) {
      if (conn->loggedIn) {
        conn->QueueMessage(message);
        if (!conn->Flush()) conn->Shutdown();  // the I/O thread reaps it
      }
    }
  }

  // Lines are only gathered here, under the lock; EmitLog passes them on after the lock is
  // released, so the logger never runs under it.
  void Say(std::string line) { pendingLog.push_back(std::move(line)); }

  // Outside the lock: hands the lines gathered under it to the logger.
  void EmitLog() {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard<std::mutex> guard(lock);
      lines.swap(pendingLog);
      sink = logger;
    }
    // The logger was copied under the lock, so a concurrent SetLogger cannot swap it while these
    // lines are written.
    if (!sink || lines.empty()) return;
    // The I/O thread and the fault callers both emit: one at a time, lines whole.
    std::lock_guard<std::mutex> emitting(logLock);
    for (const std::string& line : lines) sink(line);
  }

  // Adds one to the eventfd counter, which makes poll in Run return so the loop sees new state or
  // `stopping`.
  void Wake() {
    const std::uint64_t one = 1;
    if (wakeFd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof(one));
    }
  }

  void OnMessage(SimConnection& conn, std::uint16_t type, const std::uint8_t* body,
                 std::size_t size) {
    hvapi::wire::Reader r(body, size);
    switch (type) {
      case hvapi::wire::kLogin: {
        std::string user, password;
        std::uint32_t status = hvapi::wire::kLoginAccepted;
        // A body without both strings gets kLoginMalformed. While refuseLogins is set, logins are
        // refused before any credential check.
        if (!r.String16(user) || !r.String16(password)) {
          status = hvapi::wire::kLoginMalformed;
        } else if (refuseLogins) {
          status = hvapi::wire::kLoginRefused;
        } else {
          // The status stays bad credentials unless some configured user matches both name and
          // password exactly. No failed login closes the connection, so the client may try again.
          status = hvapi::wire::kLoginBadCredentials;
          for (const SimUser& u : config.users) {
            if (u.name == user && u.password == password) status = hvapi::wire::kLoginAccepted;
          }
        }
        Bytes result;
        hvapi::wire::PutU32(result, status);
        if (status == hvapi::wire::kLoginAccepted) {
          conn.loggedIn = true;
          conn.user = user;
          // The catalogue goes first, so that it is there when the login completes.
          conn.QueueMessage(CatalogueMessage());
          Say("connection " + std::to_string(conn.Id()) + ": user \"" + user + "\" logged in");
        } else {
          Say("connection " + std::to_string(conn.Id()) + ": login of \"" + user +
              "\" refused (status " + std::to_string(status) + ")");
        }
        conn.QueueMessage(hvapi::wire::Message(hvapi::wire::kLoginResult, result));
        break;
      }
      case hvapi::wire::kSubscribe:
      case hvapi::wire::kUnsubscribe: {
        std::uint32_t id = 0;
        // A request without a camera id, or from a connection that is not logged in, is ignored
        // without a reply.
        if (!r.U32(id) || !conn.loggedIn) break;
        const bool add = type == hvapi::wire::kSubscribe;
        if (add) {
          if (FindCamera(id) == nullptr) {
            Say("connection " + std::to_string(conn.Id()) + ": subscribe to unknown camera " +
                std::to_string(id) + " ignored");
            break;
          }
          const SimConnection::Subscription start =
              FindCamera(id)->config.startMidGop ? SimConnection::Subscription::kAwaitingDeltaFrame
                                                 : SimConnection::Subscription::kAwaitingKeyFrame;
          // emplace keeps an existing subscription and its state, so subscribing twice does not
          // send the subscriber back to waiting for a key frame.
          if (conn.subscriptions.emplace(id, start).second) {
            Say("connection " + std::to_string(conn.Id()) + ": subscribed camera " +
                std::to_string(id));
          }
        } else if (conn.subscriptions.erase(id) > 0) {
          Say("connection " + std::to_string(conn.Id()) + ": unsubscribed camera " +
              std::to_string(id));
        }
        break;
      }
      case hvapi::wire::kPing: {
        std::uint32_t sequence = 0;
        // A ping without a sequence number is still answered, with 0.
        r.U32(sequence);
        Bytes pong;
        hvapi::wire::PutU32(pong, sequence);
        conn.QueueMessage(hvapi::wire::Message(hvapi::wire::kPong, pong));
        break;
      }
      default:
        break;  // unknown messages are skipped: room for later versions
    }
  }

  void AcceptAll() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      // Accepts until none is pending, since one readable event on the listening socket may stand
      // for several connections.
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or a transient error (EMFILE, ECONNABORTED): try on next wake
      }
      const std::string peer = PeerName(addr);
      // While connections are refused, each one is accepted and closed at once, so the client's
      // connect succeeds and then meets end of stream.
      if (Clock::now() < refuseUntil) {
        ::close(fd);
        Say("connection from " + peer + " refused");
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      const std::uint64_t id = ++lastConnectionId;
      auto conn = std::make_unique<SimConnection>(fd, id, peer);
      Bytes hello;
      hvapi::wire::PutU16(hello, hvapi::wire::kProtocolVersion);
      // Hello body: the protocol version, a zero 16-bit field, then the server name's bytes up to
      // the end of the body, without a length.
      hvapi::wire::PutU16(hello, 0);
      const std::string name = "halvyn-sim";
      hello.insert(hello.end(), name.begin(), name.end());
      conn->QueueMessage(hvapi::wire::Message(hvapi::wire::kHello, hello));
      Say("connection " + std::to_string(id) + " from " + peer);
      connections.emplace(id, std::move(conn));
    }
  }

  // Sends every frame that is due; returns when the next one is.
  Clock::time_point Tick(Clock::time_point now) {
    using Subscription = SimConnection::Subscription;
    // With no frame due within a second, the loop still wakes once a second.
    Clock::time_point wake = now + std::chrono::seconds(1);
    const std::uint64_t wallNow = NowMicros();
    for (Camera& c : cameras) {
      // A camera without frames (no media file) sends nothing and sets no wake time.
      if (c.clip().frames.empty()) continue;
      if (now - c.Due(c.next) > kMaxLateness) {
        // Example with a 40 ms period and burst 3: 2.5 s after start gives frame 62, which is
        // rounded down to 60, the start of its group.
        c.next = static_cast<std::uint64_t>((now - c.start) / c.period);
        c.next -= c.next % std::max<std::uint32_t>(c.config.burst, 1);  // whole groups only
      }
      for (;;) {
        const Clock::time_point due = c.Due(c.next);
        if (due > now) {
          if (due < wake) wake = due;
          break;
        }
        const std::uint64_t n = c.next++;
        const std::size_t index = static_cast<std::size_t>(n % c.clip().frames.size());
        // A stalled camera still advances its clock, so on resume it goes on from the current
        // frame instead of sending a backlog.
        if (c.stalled) continue;
        const bool key = c.clip().keyFrames[index];
        // The wall-clock time of the frame's capture, which a burst sends later.
        const std::uint64_t capture =
            wallNow -
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - c.Captured(n)).count());
        // Every subscribed connection receives a reference to the same frame bytes.
        for (auto& [connId, conn] : connections) {
          auto sub = conn->subscriptions.find(c.config.id);
          if (sub == conn->subscriptions.end()) continue;
          if (sub->second == Subscription::kAwaitingKeyFrame && !key) continue;
          // A mid-GOP subscriber skips key frames, except on a clip of key frames only, where it
          // would otherwise never receive one.
          if (sub->second == Subscription::kAwaitingDeltaFrame && key && c.hasDeltaFrames) {
            continue;
          }
          if (conn->QueueFrame(c.config.id, key, capture, c.clip().frames[index])) {
            sub->second = Subscription::kSending;
            ++c.framesSent;
          } else {
            // Too far behind: lost frames make the following ones undecodable until the
            // next key frame, so skip to it, whatever the camera's start.
            sub->second = Subscription::kAwaitingKeyFrame;
          }
        }
      }
    }
    return wake;
  }

  // The I/O thread: accepts, reads requests, paces frames and writes, until Stop.
  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;  // connection id of fds[i], 0 for listen and wake
    // The first round polls without waiting, so frames due at start go out at once.
    Clock::time_point wake = Clock::now();
    for (;;) {
      fds.clear();
      ids.clear();
      {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) break;
        fds.push_back(pollfd{wakeFd, POLLIN, 0});
        ids.push_back(0);
        fds.push_back(pollfd{listenFd, POLLIN, 0});
        ids.push_back(0);
        for (auto& [id, conn] : connections) {
          fds.push_back(pollfd{conn->Fd(),
                               static_cast<short>(POLLIN | (conn->WantsWrite() ? POLLOUT : 0)), 0});
          ids.push_back(id);
        }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
      // Adds a millisecond because the cast truncates: 12.4 ms becomes 13 ms, so poll does not
      // return just before the frame is due and loop again.
      const int timeout = wait.count() <= 0 ? 0 : static_cast<int>(wait.count()) + 1;
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      // On EINTR the round goes on; any other poll failure ends the thread.
      if (ready < 0 && errno != EINTR) break;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) break;
        // Drains the eventfd counter so the wake-up does not stay pending.
        if (fds[0].revents != 0) {
          std::uint64_t count = 0;
          [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof(count));
        }
        if (fds[1].revents != 0) AcceptAll();
        // fds and ids were built together, so ids[i] names the connection whose events are in
        // fds[i].
        for (std::size_t i = 2; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          auto it = connections.find(ids[i]);
          if (it == connections.end()) continue;  // dropped meanwhile
          SimConnection& conn = *it->second;
          bool open = true;
          // Errors and hangups also go through Read, which returns false once recv reports the
          // failure or end of stream.
          if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
            open = conn.Read([&](std::uint16_t type, const std::uint8_t* body, std::size_t size) {
              OnMessage(conn, type, body, size);
            });
          }
          if (!open) {
            Say("connection " + std::to_string(conn.Id()) + " closed");
            connections.erase(it);
          }
        }
        // Runs after the reads, so a subscription made this round can receive a frame due now; the
        // returned time bounds the next poll.
        wake = Tick(Clock::now());
        // A failed flush drops the connection, and its destructor closes the socket.
        for (auto it = connections.begin(); it != connections.end();) {
          if (!it->second->Flush()) {
            Say("connection " + std::to_string(it->first) + " lost");
            it = connections.erase(it);
          } else {
            ++it;
          }
        }
      }
      EmitLog();
    }
    // Emits lines gathered in a round that ended at a break.
    EmitLog();
  }

  bool Listen(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const std::string port = std::to_string(config.port);
    // AF_UNSPEC lets the address decide between IPv4 and IPv6. An empty listenAddress together
    // with AI_PASSIVE binds the wildcard address.
    const char* host = config.listenAddress.empty() ? nullptr : config.listenAddress.c_str();
    const int rc = ::getaddrinfo(host, port.c_str(), &hints, &result);
    if (rc != 0) {
      error = "cannot resolve listen address " + config.listenAddress + ": " + gai_strerror(rc);
      return false;
    }
    // This message is kept when no address yields a socket; each failed bind or listen replaces it
    // with its own reason.
    error = "no usable listen address";
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      const int fd =
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
        sockaddr_storage bound{};
        socklen_t len = sizeof(bound);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        // Reads back the port actually bound, which is how port 0 becomes the port that Port()
        // reports.
        boundPort = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listenFd = fd;
        break;
      }
      error = "cannot listen on " + config.listenAddress + ":" + port + ": " + std::strerror(errno);
      ::close(fd);
    }
    ::freeaddrinfo(result);
    return listenFd >= 0;
  }

  bool IndexCameras(std::string& error) {
    // Clips are read only once, so a Start after Stop reuses them.
    if (indexed) return true;
    for (Camera& c : cameras) {
      if (c.config.mediaFile.empty()) continue;
      MediaKind kind;
      if (!MediaKindOf(c.config.mediaFile, c.config.format, kind)) {
        error = "camera " + std::to_string(c.config.id) + ": cannot tell the codec of " +
                c.config.mediaFile;
        return false;
      }
      std::string message;
      if (!IndexMediaFile(kind, c.config.mediaFile, c.clip(), message)) {
        error = "camera " + std::to_string(c.config.id) + ": " + message;
        return false;
      }
      c.hasDeltaFrames = std::find(c.clip().keyFrames.begin(), c.clip().keyFrames.end(), false) !=
                         c.clip().keyFrames.end();
      // 25 fps gives 40 ms; the fallback covers a conversion that comes out at zero or less.
      c.period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / c.config.frameRate));
      if (c.period.count() <= 0) c.period = std::chrono::milliseconds(40);
    }
    indexed = true;
    return true;
  }

  SimConfig config;
  std::vector<Camera> cameras;  // fixed after construction; entries change under `lock`
  bool indexed = false;

  std::mutex logLock;       // serialises calls of the logger; never taken with `lock`
  mutable std::mutex lock;  // everything below
  std::function<void(const std::string&)> logger;
  std::vector<std::string> pendingLog;
  std::map<std::uint64_t, std::unique_ptr<SimConnection>> connections;
  std::uint64_t lastConnectionId = 0;
  Clock::time_point refuseUntil{};
  bool refuseLogins = false;
  bool stopping = false;

  int listenFd = -1;
  int wakeFd = -1;
  std::uint16_t boundPort = 0;
  std::thread thread;  // "halvyn-sim io"
};

Simulator::Simulator(SimConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Simulator::~Simulator() { Stop(); }

void Simulator::SetLogger(std::function<void(const std::string&)> logger) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->logger = std::move(logger);
}

bool Simulator::Start(std::string* error) {
  Impl& d = *impl_;
  // A running simulator is left as it is and the call reports success.
  if (d.thread.joinable()) return true;
  std::string message;
  // A clip error stops Start before any socket is opened.
  if (!d.IndexCameras(message) || !d.Listen(message)) {
    if (error != nullptr) *error = message;
    return false;
  }
  // The eventfd is created after Listen, so its failure closes the listening socket and a failed
  // Start holds no socket.
  d.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d.wakeFd < 0) {
    if (error != nullptr) *error = std::string("eventfd: ") + std::strerror(errno);
    ::close(d.listenFd);
    d.listenFd = -1;
    return false;
  }
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.stopping = false;
    d.Say("listening on " + d.config.listenAddress + ":" + std::to_string(d.boundPort));
    for (Impl::Camera& c : d.cameras) {
      // Every camera's clock restarts now, so frame 0 is due at once and a restarted simulator
      // does not skip ahead.
      c.start = now;
      c.next = 0;
      std::ostringstream line;
      line << "camera " << c.config.id << " \"" << c.config.name << "\" "
           << FormatText(c.config.format) << " " << c.config.width << "x" << c.config.height
           << (c.config.enabled ? "" : " disabled") << ": ";
      if (c.clip().frames.empty()) {
        line << "no media, sends no frames";
      } else {
        line << c.clip().frames.size() << " frames at " << c.config.frameRate << " fps";
        if (c.config.burst > 1) line << " in bursts of " << c.config.burst;
        if (c.config.startMidGop) line << ", subscribers start mid-GOP";
        line << " from " << c.config.mediaFile;
      }
      d.Say(line.str());
    }
  }
  d.EmitLog();
  // The lambda keeps a reference to Impl, which lives until the destructor's Stop has joined the
  // thread.
  d.thread = std::thread([&d] { d.Run(); });
  return true;
}

void Simulator::Stop() {
  Impl& d = *impl_;
  // When the thread is not running there is nothing to stop, so a second Stop, or the
  // destructor's, returns here.
  if (!d.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.stopping = true;
  }
  // stopping is set before the wake-up, so Run sees it whether it is inside poll or about to enter
  // it.
  d.Wake();
  d.thread.join();
  // Connections are destroyed after the join, which closes their sockets; resetting the
  // descriptors to -1 lets a later Start open new ones.
  std::lock_guard<std::mutex> guard(d.lock);
  d.connections.clear();
  ::close(d.listenFd);
  ::close(d.wakeFd);
  d.listenFd = -1;
  d.wakeFd = -1;
}

std::uint16_t Simulator::Port() const { return impl_->boundPort; }

void Simulator::DropAllConnections() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.Say("fault: dropping " + std::to_string(d.connections.size()) + " connection(s)");
    // Shutdown comes first, so peers see end of stream at once; clearing the map then destroys the
    // connections and closes their sockets.
    for (auto& [id, conn] : d.connections) conn->Shutdown();
    d.connections.clear();
  }
  // Wakes the loop so that its next poll no longer lists the closed sockets.
  d.Wake();
  d.EmitLog();
}

void Simulator::RefuseConnections(std::chrono::milliseconds duration) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // Only later accepts are refused; connections that already exist stay open.
    d.refuseUntil = Clock::now() + duration;
    d.Say("fault: refusing connections for " + std::to_string(duration.count()) + " ms");
  }
  d.EmitLog();
}

void Simulator::RefuseLogins(bool refuse) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.refuseLogins = refuse;
    d.Say(std::string("fault: ") + (refuse ? "refusing" : "accepting") + " logins");
  }
  d.EmitLog();
}

void Simulator::SetCameraFormat(std::uint32_t cameraId, std::int32_t format) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    Impl::Camera* c = d.FindCamera(cameraId);
    if (c == nullptr) return;
    // Changes only the advertised format; the camera keeps sending its current clip.
    c->config.format = format;
    d.Say("fault: camera " + std::to_string(cameraId) + " format " + std::to_string(format));
    d.BroadcastCatalogue();
  }
  d.Wake();
  d.EmitLog();
}

bool Simulator::SetCameraFormat(std::uint32_t cameraId, std::int32_t format,
                                const std::string& mediaFile, std::string* error) {
  Impl& d = *impl_;
  // Read and split outside the lock: frames keep flowing meanwhile.
  auto clip = std::make_shared<MediaClip>();
  MediaKind kind;
  std::string message;
  if (!MediaKindOf(mediaFile, format, kind)) {
    message = "cannot tell the codec of " + mediaFile;
  } else {
    // Its result is not checked here: an empty clip below decides failure, using this message when
    // there is one.
    IndexMediaFile(kind, mediaFile, *clip, message);
  }
  if (clip->frames.empty()) {
    if (error != nullptr) *error = message.empty() ? mediaFile + " holds no frame" : message;
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(d.lock);
    Impl::Camera* c = d.FindCamera(cameraId);
    if (c == nullptr) {
      if (error != nullptr) *error = "no camera " + std::to_string(cameraId);
      return false;
    }
    c->config.format = format;
    c->config.mediaFile = mediaFile;
    // The old clip moves to earlierClips, since Frames() callers and queued frame chunks may still
    // refer to it.
    c->earlierClips.push_back(std::move(c->clipHolder));
    c->clipHolder = std::move(clip);
    c->hasDeltaFrames = std::find(c->clip().keyFrames.begin(), c->clip().keyFrames.end(), false) !=
                        c->clip().keyFrames.end();
    // Only a camera that had no media at Start lacks a period; any other camera keeps its pace.
    if (c->period.count() <= 0) {
      c->period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / c->config.frameRate));
      if (c->period.count() <= 0) c->period = std::chrono::milliseconds(40);
    }
    // The new clip starts at its frame 0 now.
    c->start = Clock::now();
    c->next = 0;
    // A decoder of the new format starts at a key frame of it.
    for (auto& [id, conn] : d.connections) {
      // Every subscriber waits for a key frame, even on a camera set to start mid-GOP.
      auto sub = conn->subscriptions.find(cameraId);
      if (sub != conn->subscriptions.end()) {
        sub->second = SimConnection::Subscription::kAwaitingKeyFrame;
      }
    }
    d.Say("fault: camera " + std::to_string(cameraId) + " format " + std::to_string(format) +
          " from " + mediaFile);
    // The catalogue goes out before the first frame of the new format.
    d.BroadcastCatalogue();
  }
  d.Wake();
  d.EmitLog();
  return true;
}

void Simulator::SetCameraEnabled(std::uint32_t cameraId, bool enabled) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    Impl::Camera* c = d.FindCamera(cameraId);
    if (c == nullptr) return;
    c->config.enabled = enabled;
    d.Say("fault: camera " + std::to_string(cameraId) + (enabled ? " enabled" : " disabled"));
    d.BroadcastCatalogue();
  }
  d.Wake();
  d.EmitLog();
}

void Simulator::StallCamera(std::uint32_t cameraId, bool stalled) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    Impl::Camera* c = d.FindCamera(cameraId);
    if (c == nullptr) return;
    // Stalling stops delivery in Tick but not the camera's clock, and no catalogue is broadcast.
    c->stalled = stalled;
    d.Say("fault: camera " + std::to_string(cameraId) + (stalled ? " stalled" : " resumed"));
  }
  d.EmitLog();
}

// Counts every accepted connection, whether it is logged in or not.
std::size_t Simulator::Connections() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->connections.size();
}

std::size_t Simulator::Subscribers(std::uint32_t cameraId) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  std::size_t count = 0;
  // count gives 0 or 1 per connection, so the sum is the number of connections subscribed to the
  // camera.
  for (const auto& [id, conn] : impl_->connections) count += conn->subscriptions.count(cameraId);
  return count;
}

std::uint64_t Simulator::FramesSent(std::uint32_t cameraId) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  const Impl::Camera* c = impl_->FindCamera(cameraId);
  return c == nullptr ? 0 : c->framesSent;
}

const std::vector<std::vector<std::uint8_t>>& Simulator::Frames(std::uint32_t cameraId) const {
  // Returned for an unknown camera, so callers always get a reference to a live vector.
  static const std::vector<std::vector<std::uint8_t>> kNone;
  std::lock_guard<std::mutex> guard(impl_->lock);
  const Impl::Camera* c = impl_->FindCamera(cameraId);
  return c == nullptr ? kNone : c->clip().frames;  // the clip outlives a change (earlierClips)
}

bool Simulator::IsKeyFrame(std::uint32_t cameraId, std::size_t index) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  const Impl::Camera* c = impl_->FindCamera(cameraId);
  // An index past the clip's end counts as not a key frame rather than as an error.
  return c != nullptr && index < c->clip().keyFrames.size() && c->clip().keyFrames[index];
}

}  // namespace halvyn
