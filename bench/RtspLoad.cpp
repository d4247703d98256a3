/*
 * LoadClient is one RTSP client: Start sends DESCRIBE, SETUP and PLAY on its TCP connection, then
 * media arrive interleaved on that connection or on a UDP port pair. Every RTP packet passes
 * through OnRtp, which counts bytes, sequence gaps and frames and, through NoteStart, records when
 * the first picture and the first key frame arrived. ReadUntil serves a single client on the
 * calling thread; RunLoad reads many clients from one epoll thread, with an atomic flag marking
 * the window whose statistics count, and samples the server's CPU and footprint around it. The
 * order is construct, Start, read, Teardown.
 */
#include "RtspLoad.h"

#include "support/Wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace orvane::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RtspResponse;

// TCP_NODELAY sends each small RTSP request at once instead of holding it back under Nagle's
// algorithm.
LoadClient::LoadClient(std::uint16_t port, std::string url, bool udp)
    : connection_(port), url_(std::move(url)), udp_(udp) {
  const int one = 1;
  if (connection_.Connected())
    setsockopt(connection_.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool LoadClient::Start(std::string& error) {
  const auto describeSent = Clock::now();
  const RtspResponse describe = connection_.Request("DESCRIBE", url_, {"Accept: application/sdp"});
  // Times only the DESCRIBE round trip; Profiles prints it as the cold DESCRIBE.
  times_.describeMs =
      std::chrono::duration<double, std::milli>(Clock::now() - describeSent).count();
  times_.describeStatus = describe.status;
  if (describe.status != 200) {
    error = "DESCRIBE answered " + std::to_string(describe.status);
    return false;
  }
  description_ = describe.body;
  std::string line;
  // The last rtpmap naming H264 or H265 decides how payloads are parsed; with neither, payload_
  // keeps its initial value.
  for (std::istringstream sdp(describe.body); std::getline(sdp, line);) {
    if (line.rfind("a=rtpmap:", 0) != 0) continue;
    if (line.find(" H264/") != std::string::npos) payload_ = Payload::kH264;
    if (line.find(" H265/") != std::string::npos) payload_ = Payload::kH265;
  }
  auto base = describe.headers.find("content-base");
  std::string contentBase = base != describe.headers.end() ? base->second : url_;
  if (contentBase.back() != '/') contentBase += "/";
  std::string control = "stream=0";
  // Stops at the first a=control without "*", skipping the session-level one; if none matches,
  // control ends up holding a line that fails the check below and falls back to stream=0.
  for (std::istringstream sdp(describe.body); std::getline(sdp, control);) {
    if (control.rfind("a=control:", 0) == 0 && control.find('*') == std::string::npos) break;
  }
  if (control.rfind("a=control:", 0) == 0) {
    control = control.substr(10);
    // SDP lines end in CRLF; getline leaves the CR.
    if (!control.empty() && control.back() == '\r') control.pop_back();
  } else {
    control = "stream=0";
  }
  const std::string track = control.rfind("rtsp://", 0) == 0 ? control : contentBase + control;
  std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1";
  if (udp_) {
    udpPorts_ = std::make_unique<test::UdpPortPair>();
    const std::uint16_t clientPort = udpPorts_->RtpPort();
    // Port 0 means the pair could not be bound.
    if (clientPort == 0) {
      error = "no UDP ports";
      return false;
    }
    // Non-blocking so that OnReadable's drain loop ends at EAGAIN instead of waiting.
    for (int fd : {udpPorts_->RtpFd(), udpPorts_->RtcpFd()})
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Room for a key frame burst: the figure is about the server, not our reading thread.
    const int size = 2 * 1024 * 1024;
    setsockopt(udpPorts_->RtpFd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Offers the RTP port and the one above it for RTCP.
    transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(clientPort) + "-" +
                std::to_string(clientPort + 1);
  }
  RtspResponse setup = connection_.Request("SETUP", track, {transport});
  if (setup.status != 200) {
    error = "SETUP answered " + std::to_string(setup.status);
    return false;
  }
  // Keeps the id before ";", dropping parameters such as a timeout; a missing header gives an
  // empty id.
  session_ = setup.headers["session"].substr(0, setup.headers["session"].find(';'));
  if (udp_) {
    const std::string& reply = setup.headers["transport"];
    const auto at = reply.find("server_port=");
    if (at != std::string::npos) {
      // Takes the number after the dash of server_port, the server's RTCP port:
      // "server_port=6970-6971" gives 6971.
      serverRtcp_ = static_cast<std::uint16_t>(std::atoi(reply.c_str() + reply.find('-', at) + 1));
    }
  }
  playUrl_ = contentBase;
  const RtspResponse play =
      connection_.Request("PLAY", playUrl_, {"Session: " + session_, "Range: npt=0-"});
  // The reference for the first-picture and first-key times, taken as soon as PLAY's answer is in.
  times_.playAnsweredUs = RealtimeMicros();
  if (play.status != 200) {
    error = "PLAY answered " + std::to_string(play.status);
    return false;
  }
  // Media that came in with the answer arrived no later than it.
  tcpBuffer_ = connection_.TakePending();
  // Interleaved frames already buffered are parsed with the answer's time and are not counted as
  // measured.
  if (!udp_) TakeInterleaved(times_.playAnsweredUs, false);
  return true;
}

// The answer, should one come on the connection, is skipped by TakeInterleaved as an RTSP message.
void LoadClient::Teardown() { connection_.Send("TEARDOWN", playUrl_, {"Session: " + session_}); }

int LoadClient::DataFd() const {
  // Over TCP the RTSP connection carries the media; over UDP the RTP socket, or -1 before Start
  // made the ports.
  if (!udp_) return connection_.Fd();
  return udpPorts_ ? udpPorts_->RtpFd() : -1;
}

// Only UDP clients that learned the server's RTCP port send; RunLoad calls this every 2 s.
void LoadClient::SendReceiverReport() {
  if (!udp_ || RtcpFd() < 0 || serverRtcp_ == 0) return;
  const std::uint8_t report[8] = {0x80, 201, 0, 1, 0x0b, 0xe4, 0x0c, 0x11};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(serverRtcp_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(RtcpFd(), report, sizeof report, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Returns false only when the TCP peer closed or failed; UDP reads drain the socket and always
// return true. Data on the RTCP socket are read and discarded.
bool LoadClient::OnReadable(int fd, bool measuring) {
  std::uint8_t buffer[65536];
  if (udp_) {
    for (;;) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) return true;
      if (fd == DataFd()) OnRtp(buffer, static_cast<std::size_t>(got), RealtimeMicros(), measuring);
    }
  }
  const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got == 0) return false;
  // Errors other than these are treated like a closed connection.
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  tcpBuffer_.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
  TakeInterleaved(RealtimeMicros(), measuring);
  return true;
}

// True when done() holds or the deadline passes, false only on a closed connection. Each poll
// waits at most 100 ms so done() is checked again often; nothing read here counts as measured.
bool LoadClient::ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) {
    pollfd readable{DataFd(), POLLIN, 0};
    if (poll(&readable, 1, std::min(100, test::MillisecondsUntil(deadline))) > 0 &&
        !OnReadable(readable.fd, false))
      return false;
  }
  return true;
}

// An interleaved frame is "$", a channel and a 16-bit length, then the packet: "$", 0, 0x05, 0xdc
// needs 1504 bytes in all. Only channel 0, RTP, is parsed. An incomplete frame or message stays
// buffered for the next read, and the consumed prefix is erased once at the end.
void LoadClient::TakeInterleaved(std::int64_t now, bool measuring) {
  std::size_t at = 0;
  while (tcpBuffer_.size() - at >= 4) {
    if (tcpBuffer_[at] != '$') {
      // An RTSP message (the answer to a keep-alive or TEARDOWN): skip its head.
      const std::size_t end = tcpBuffer_.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      at = end + 4;
      continue;
    }
    const auto* head = reinterpret_cast<const std::uint8_t*>(tcpBuffer_.data() + at);
    const std::size_t length = (head[2] << 8) | head[3];
    if (tcpBuffer_.size() - at < 4 + length) break;
    if (head[1] == 0) OnRtp(head + 4, length, now, measuring);
    at += 4 + length;
  }
  tcpBuffer_.erase(0, at);
}

void LoadClient::OnRtp(const std::uint8_t* packet, std::size_t size, std::int64_t now,
                       bool measuring) {
  // Drops packets shorter than the fixed header or not RTP version 2.
  if (size < 12 || (packet[0] >> 6) != 2) return;
  // The tap sees each valid packet, including late or repeated ones dropped below.
  if (tap_) tap_(packet, size);
  // Skips the 12-byte header and the CSRCs; an extension adds 4 bytes plus its length in 32-bit
  // words: no CSRC and an extension of length 1 give 12 + 4 + 4 = 20.
  std::size_t offset = 12 + 4 * (packet[0] & 0x0f);
  if ((packet[0] & 0x10) && size >= offset + 4)
    offset += 4 + 4 * ((packet[offset + 2] << 8) | packet[offset + 3]);
  std::size_t end = size;
  // The last byte of a padded packet counts the padding bytes, clamped to the packet's size.
  if ((packet[0] & 0x20) && size > 0) end -= std::min<std::size_t>(packet[size - 1], size);
  if (offset > end) return;
  const bool marker = (packet[1] & 0x80) != 0;
  const std::uint16_t seq = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
  if (haveSeq_) {
    // Modular distance: 5 after 3 gives 1 lost; 3 after 5 gives 65533, at least 0x8000, so the
    // packet is late and ignored.
    const std::uint16_t gap = static_cast<std::uint16_t>(seq - lastSeq_ - 1);
    if (gap < 0x8000 && measuring) stats_.lost += gap;
    if (gap >= 0x8000) return;  // late or repeated
  }
  haveSeq_ = true;
  lastSeq_ = seq;
  const std::uint32_t timestamp = (static_cast<std::uint32_t>(packet[4]) << 24) |
                                  (packet[5] << 16) | (packet[6] << 8) | packet[7];
  // A packet starts a new frame after a marker or when the timestamp changes; its arrival time
  // becomes the frame's start.
  if (!inFrame_ || timestamp != frameTimestamp_) {
    frameTimestamp_ = timestamp;
    frameStartUs_ = now;
  }
  inFrame_ = !marker;
  // Start detection runs until the first key frame is seen.
  if (times_.firstKeyUs == 0 && end > offset) NoteStart(packet + offset, end - offset, now);
  if (measuring) {
    stats_.payloadBytes += end - offset;
    ++stats_.packets;
  }

  const std::uint8_t* payload = packet + offset;
  const std::size_t length = end - offset;
  if (length == 0) return;
  const int type = payload[0] & 0x1f;
  // Single NAL units 1 to 23 replace the unit being assembled; STAP-A keeps its last unit; an FU-A
  // start rebuilds the NAL header from the indicator's top bits and the header's type, later
  // fragments append.
  if (type >= 1 && type <= 23) {
    nal_.assign(payload, payload + length);
  } else if (type == 24) {  // STAP-A: the last aggregated unit
    std::size_t at = 1;
    while (at + 2 <= length) {
      const std::size_t unit = (payload[at] << 8) | payload[at + 1];
      if (at + 2 + unit > length) break;
      nal_.assign(payload + at + 2, payload + at + 2 + unit);
      at += 2 + unit;
    }
  } else if (type == 28 && length >= 2) {  // FU-A
    if (payload[1] & 0x80) {
      nal_.assign(1, static_cast<std::uint8_t>((payload[0] & 0xe0) | (payload[1] & 0x1f)));
    }
    nal_.insert(nal_.end(), payload + 2, payload + length);
  }
  // At the marker, the frame's last unit is hashed with its arrival time so that RunLoad can match
  // it with the send times.
  if (!marker) return;
  if (measuring) {
    ++stats_.frames;
    stats_.arrivals.emplace_back(NalHash(nal_.data(), nal_.size()), now);
  }
  nal_.clear();
}

void LoadClient::NoteStart(const std::uint8_t* payload, std::size_t length, std::int64_t now) {
  bool picture = false;
  bool key = false;
  // One NAL unit type: whether it is a slice, and of a key picture.
  auto unit = [&](int type) {
    // H.264 slices are types 1 to 5, IDR alone a key picture.
    if (payload_ == Payload::kH264) {
      picture = picture || (type >= 1 && type <= 5);
      key = key || type == 5;  // IDR
    } else {
      // H.265 types 0 to 31 are picture slices.
      picture = picture || type <= 31;
      key = key || (type >= 16 && type <= 23);  // IRAP: BLA, IDR, CRA
    }
  };
  // Any other payload, such as JPEG, counts every packet as a picture and a key frame.
  if (payload_ == Payload::kOther) {
    picture = key = true;
  } else if (payload_ == Payload::kH264) {
    const int type = payload[0] & 0x1f;
    if (type == 24) {  // STAP-A
      for (std::size_t at = 1; at + 3 <= length;) {
        const std::size_t size = (payload[at] << 8) | payload[at + 1];
        if (size == 0) break;
        unit(payload[at + 2] & 0x1f);
        at += 2 + size;
      }
    } else if (type == 28 || type == 29) {  // FU-A, FU-B
      if (length >= 2) unit(payload[1] & 0x1f);
    } else if (type < 24) {
      unit(type);
    }
  } else if (length >= 2) {
    // The H.265 NAL header is two bytes with the type in bits 1 to 6 of the first; aggregated
    // units begin after it, and a fragment's type is the low 6 bits of the third byte.
    const int type = (payload[0] >> 1) & 0x3f;
    if (type == 48) {  // aggregation packet
      for (std::size_t at = 2; at + 3 <= length;) {
        const std::size_t size = (payload[at] << 8) | payload[at + 1];
        if (size == 0) break;
        unit((payload[at + 2] >> 1) & 0x3f);
        at += 2 + size;
      }
    } else if (type == 49) {  // fragmentation unit
      if (length >= 3) unit(payload[2] & 0x3f);
    } else if (type < 48) {
      unit(type);
    }
  }
  if (picture && times_.firstPictureUs == 0) times_.firstPictureUs = now;
  // The key picture's frame began with its first packet, which may have carried only the
  // parameter sets.
  if (key) times_.firstKeyUs = payload_ == Payload::kOther ? now : frameStartUs_;
}

LoadResult RunLoad(ServerProcess& server, halvyn::Simulator& sim, const LoadCase& load,
                   std::vector<std::unique_ptr<LoadClient>> started) {
  return RunLoad(LoadTarget{server.Port(), server.Pid()}, sim, load, std::move(started));
}

// Already-started clients count first and the rest are created here: 1 given and 10 wanted start 9
// more, numbered 2 to 10 in errors. The first failure stops creation, and the run goes on with
// those playing.
LoadResult RunLoad(const LoadTarget& target, halvyn::Simulator& sim, const LoadCase& load,
                   std::vector<std::unique_ptr<LoadClient>> started) {
  LoadResult result;
  result.transport = load.udp ? "UDP" : "TCP";
  result.clients = load.clients;
  std::vector<std::unique_ptr<LoadClient>> players = std::move(started);
  for (int i = static_cast<int>(players.size()); i < load.clients; ++i) {
    auto client = std::make_unique<LoadClient>(target.port, load.url, load.udp);
    std::string error;
    if (!client->Start(error)) {
      result.error = "client " + std::to_string(i + 1) + ": " + error;
      break;
    }
    players.push_back(std::move(client));
  }
  result.playing = static_cast<int>(players.size());

  // One thread reads every client, as a receiving host would.
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, LoadClient*> byFd;
  for (auto& client : players) {
    // Both RTP and RTCP sockets are watched; byFd leads an event back to its client.
    for (int fd : {client->DataFd(), client->RtcpFd()}) {
      if (fd < 0) continue;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
      byFd[fd] = client.get();
    }
  }
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    epoll_event events[64];
    auto nextReport = Clock::now();
    while (!stop) {
      const int ready = epoll_wait(epollFd, events, 64, 50);
      // Read once per wake, so every event of a batch is counted the same way.
      const bool counting = measuring;
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        LoadClient* client = byFd[fd];
        if (!client->OnReadable(fd, counting)) {
          // A closed connection leaves the epoll set so it stops waking the loop.
          epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
      // The first reports go out at once, then every 2 s, from the reader thread.
      if (Clock::now() >= nextReport) {
        for (auto& c : players) c->SendReceiverReport();
        nextReport = Clock::now() + 2s;
      }
    }
  });

  // Warm-up traffic is not counted; the direct client's delays are cleared so its figures cover
  // only the window.
  std::this_thread::sleep_for(load.warmUp);
  if (load.sendTimes) load.sendTimes->Client().ClearOwnDelays();
  const double cpuStart = ProcessCpuSeconds(target.pid);
  const auto start = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(load.window / 2);
  // Subscriptions and threads are sampled mid-window; the direct SDK client's own subscription is
  // subtracted, and the thread count replaces the one read at the end.
  const std::size_t subscribers = sim.Subscribers(load.camera);
  const std::size_t ours = load.sendTimes ? 1 : 0;  // our direct SDK client
  result.subscriptions = subscribers > ours ? subscribers - ours : 0;
  const long threads = FootprintOf(target.pid).threads;
  std::this_thread::sleep_for(load.window - load.window / 2);
  measuring = false;
  // Seconds come from the elapsed time, which can exceed the nominal window.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpuSeconds = ProcessCpuSeconds(target.pid) - cpuStart;
  result.footprint = FootprintOf(target.pid);
  result.footprint.threads = threads;
  if (load.sendTimes) result.direct = Summarise(load.sendTimes->Client().OwnDelaysMs());
  // The reader stops and is joined before the statistics are read, so no thread still writes them.
  stop = true;
  reader.join();
  close(epollFd);

  std::vector<double> latencies;
  for (auto& client : players) {
    const ClientStats& stats = client->Stats();
    result.payloadBytes += stats.payloadBytes;
    result.packets += stats.packets;
    result.lost += stats.lost;
    result.frames += stats.frames;
    if (!load.sendTimes) continue;
    for (const auto& [hash, arrived] : stats.arrivals) {
      const std::int64_t sent = load.sendTimes->SentAt(hash, arrived);
      // Older than a few seconds: a unit from an earlier loop of the clip, not this frame.
      if (sent > 0 && arrived - sent < 5'000'000) latencies.push_back((arrived - sent) / 1000.0);
    }
  }
  result.latency = Summarise(std::move(latencies));
  // Teardowns first, then a pause, then destroying the clients closes their sockets, then a
  // further wait before the next case.
  for (auto& client : players) client->Teardown();
  std::this_thread::sleep_for(300ms);
  players.clear();
  std::this_thread::sleep_for(700ms);  // let the session leave before the next case
  return result;
}

LoadResult RunLoad(ServerProcess& server, halvyn::Simulator& sim, SendTimes& sendTimes, int clients,
                   bool udp) {
  LoadCase load;
  load.url = server.Url();
  load.clients = clients;
  load.udp = udp;
  load.sendTimes = &sendTimes;
  return RunLoad(server, sim, load);
}

// Raises the soft descriptor limit to the hard one and returns the soft limit in force; if raising
// fails, the value is read back; 0 when the limit cannot be read at all.
std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace orvane::bench
