// Measures the RTSP server end to end, the real executable against the simulated Halvyn
// server in this process, everything on loopback:
//
//  1. One H.264 camera (1280x720, 25 fps) shared by 1, 10 and 50 clients, over TCP
//     (interleaved) and over UDP. The clients are ours: a minimal RTSP client on raw
//     sockets (DESCRIBE, SETUP, PLAY), all of them read by one epoll thread. Per case:
//     - server CPU per delivered megabyte: utime+stime of the server process
//       (/proc/<pid>/stat) over the measuring window, divided by the RTP payload bytes
//       (RTP header, CSRCs, extension and padding excluded) all clients received in it;
//     - packet loss: RTP sequence-number gaps per client, summed;
//     - latency from the simulator's send of a frame to a client's receipt of the RTP
//       packet that ends it (marker bit), p50 and p99 over all frames of all clients.
//       The simulator stamps every frame with its wall-clock send time, the same for
//       every connection; a direct SDK client of our own on the same camera collects
//       those stamps, keyed by the hash of the frame's last NAL unit. Each client
//       reassembles the last NAL unit of every access unit from the RTP payloads (single
//       NAL, STAP-A, FU-A) and looks its hash up. The figure therefore includes the
//       simulator->server TCP hop, the server's SDK intake, frame preparation, appsrc,
//       payloader and RTP send, the loopback hop and our reading thread's wake-up; the
//       direct SDK client's own delay (simulator->SDK callback in this process) is
//       printed beside it as the floor.
//  2. Time from sending DESCRIBE to the first decoded picture: GStreamer's rtspsrc !
//     decodebin ! fakesink in this process; the DESCRIBE time is taken in rtspsrc's
//     "before-send" signal, the picture time by a probe on decodebin's source pad (the
//     decoder's output). "cold": no other client, so the session, the camera
//     subscription and the wait for a key frame are all part of it; "warm": another
//     client already plays the camera. Median (and min/max) over a few runs each.
//
// Speed figures are printed, never checked. The server runs from a temporary folder with
// its own rtsp-server.conf and is stopped by its PID (SIGTERM, SIGKILL if it lingers).

#include "DirectSdkClient.h"
#include "base/GRef.h"
#include "sim/Simulator.h"
#include "support/RtspResponse.h"
#include "support/SimFixture.h"

#include <gst/gst.h>
#include <gst/rtsp/rtsp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::bench::DirectSdkClient;
using orvane::bench::RealtimeMicros;

constexpr std::uint32_t kCamera = halvyn::kLobbyCamera;  // H.264 1280x720 25 fps
constexpr auto kWarmUp = 1s;
constexpr auto kWindow = 8s;          // utime/stime count in ticks of 10 ms
constexpr int kFirstPictureRuns = 7;  // per case, unless given on the command line

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::uint64_t Fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// A NAL unit's identity: its bytes without trailing zero bytes (a byte stream may carry
// them after the unit; a NAL unit itself never ends in zero).
std::uint64_t NalHash(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  return Fnv1a(data, size);
}

// The last NAL unit of an Annex-B access unit.
std::uint64_t LastNalHash(const std::uint8_t* data, std::size_t size) {
  std::size_t start = 0;
  for (std::size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      start = i + 3;
      i += 2;
    }
  }
  return NalHash(data + start, size - start);
}

// ---------------------------------------------------------------------------------------
// The simulator's send time of every frame, collected by a direct SDK client.

class SendTimes {
 public:
  SendTimes(std::uint16_t port, std::uint32_t cameraId)
      : client_(port, cameraId,
                [this](std::int32_t, const std::uint8_t* frame, std::uint64_t length,
                       std::int64_t sentUs) {
                  const std::uint64_t hash = LastNalHash(frame, static_cast<std::size_t>(length));
                  std::lock_guard<std::mutex> guard(mutex_);
                  auto& sends = times_[hash];
                  if (sends.size() >= 8) sends.erase(sends.begin());  // a few loops of the clip
                  sends.push_back(sentUs);
                }) {}

  // Send time (µs, wall clock) of the latest frame with this last NAL unit sent no later
  // than `arrivedUs`; 0 when none. The clip loops, so a unit recurs every loop.
  std::int64_t SentAt(std::uint64_t hash, std::int64_t arrivedUs) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = times_.find(hash);
    if (it == times_.end()) return 0;
    std::int64_t best = 0;
    for (std::int64_t sent : it->second)
      if (sent <= arrivedUs && sent > best) best = sent;
    return best;
  }
  DirectSdkClient& Client() { return client_; }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::vector<std::int64_t>> times_;
  DirectSdkClient client_;  // last: its thread ends before the table goes
};

// ---------------------------------------------------------------------------------------
// The server executable, run from a temporary folder.

std::uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

int ConnectTcp(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class ServerProcess {
 public:
  ServerProcess(std::uint16_t simPort) {
    std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    const fs::path program = folder_ / "orvane-rtsp-server";
    std::error_code error;
    fs::create_hard_link(ORVANE_SERVER_BINARY, program, error);
    if (error) fs::copy_file(ORVANE_SERVER_BINARY, program, error);
    port_ = FreeTcpPort();
    std::ofstream(folder_ / "rtsp-server.conf")
        << "<?xml version=\"1.0\"?>\n<RTSPServer Port=\"" << port_ << "\">\n"
        << "  <Server Address=\"127.0.0.1\" Port=\"" << simPort
        << "\" Username=\"admin\" Password=\"admin\" Path=\"demo\"/>\n</RTSPServer>\n";
    const std::string programPath = program.string();
    const std::string outPath = (folder_ / "stdout.txt").string();
    const std::string folderPath = folder_.string();
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      if (chdir(folderPath.c_str()) != 0) _exit(126);
      execl(programPath.c_str(), programPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ServerProcess() {
    Stop();
    std::error_code ignored;
    if (!folder_.empty() && !keepFolder_) fs::remove_all(folder_, ignored);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const fs::path& Folder() const { return folder_; }
  // Leaves the folder (its log and output) in place for a look afterwards.
  void KeepFolder() { keepFolder_ = true; }
  // How the process ended, once it has.
  std::string ExitDescription() const {
    if (!exited_) return "running";
    if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return std::string("signal ") + strsignal(WTERMSIG(status_));
    return "ended";
  }
  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/demo/1"; }
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // SIGTERM to our child, by its PID; SIGKILL after 10 s.
  void Stop() {
    if (!Running()) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    exited_ = true;
  }
  // utime + stime of the process in seconds.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the command come state (3) ... utime (14), stime (15).
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::string Output() const {
    std::ifstream in(folder_ / "stdout.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string Log() const {
    std::error_code error;
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder_ / "logs", error)) {
      std::ifstream in(entry.path());
      text += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return text;
  }

 private:
  fs::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  bool keepFolder_ = false;
};

// ---------------------------------------------------------------------------------------
// A minimal RTSP client on raw sockets.

using Response = orvane::test::RtspResponse;

class RtspConnection {
 public:
  explicit RtspConnection(std::uint16_t port) : fd_(ConnectTcp(port)) {}
  ~RtspConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RtspConnection(const RtspConnection&) = delete;
  RtspConnection& operator=(const RtspConnection&) = delete;
  int Fd() const { return fd_; }
  // Bytes read past the last response (interleaved data that came with it).
  std::string TakePending() { return std::move(pending_); }

  Response Request(const std::string& method, const std::string& url,
                   const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
    Response response;
    if (fd_ < 0) return response;
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                       "\r\nUser-Agent: orvane-bench\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    text += "\r\n";
    if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      return response;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (orvane::test::TakeRtspResponse(pending_, response)) return response;
      if (!Fill(deadline)) return Response{};
    }
  }

  void Send(const std::string& method, const std::string& url,
            const std::vector<std::string>& headers) {
    if (fd_ < 0) return;
    std::string text =
        method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    text += "\r\n";
    [[maybe_unused]] const ssize_t sent = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }

 private:
  bool Fill(Clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    char buffer[16384];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  int cseq_ = 0;
  std::string pending_;
};

// Two consecutive UDP ports (even, odd) on 127.0.0.1.
bool BindUdpPair(int& rtp, int& rtcp, std::uint16_t& port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(rtp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(rtp, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ntohs(address.sin_port) % 2 != 0 || ntohs(address.sin_port) == 65534) {
      close(rtp);
      continue;
    }
    port = ntohs(address.sin_port);
    rtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    address.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    if (bind(rtcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(rtp);
      close(rtcp);
      continue;
    }
    // Room for a key frame burst: the figure is about the server, not our reading thread.
    const int size = 2 * 1024 * 1024;
    setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return true;
  }
  return false;
}

// What one client counted while the window was open.
struct ClientStats {
  std::uint64_t payloadBytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  std::uint64_t frames = 0;  // access units ended (marker bit)
  // Hash of each frame's last NAL unit and when its last packet arrived (µs, wall clock);
  // matched to the send times after the window, when every send time is known.
  std::vector<std::pair<std::uint64_t, std::int64_t>> arrivals;
};

// One playing client: its RTSP connection and, over UDP, its RTP/RTCP sockets. Fed by
// the reading thread only.
class Client {
 public:
  Client(std::uint16_t port, std::string url, bool udp)
      : connection_(port), url_(std::move(url)), udp_(udp) {}
  ~Client() {
    if (rtp_ >= 0) close(rtp_);
    if (rtcp_ >= 0) close(rtcp_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // DESCRIBE, SETUP, PLAY; false (and why in `error`) when one fails.
  bool Start(std::string& error) {
    const Response describe =
        connection_.Request("DESCRIBE", url_, {"Accept: application/sdp"}, 15s);
    if (describe.status != 200) {
      error = "DESCRIBE answered " + std::to_string(describe.status);
      return false;
    }
    auto base = describe.headers.find("content-base");
    std::string contentBase = base != describe.headers.end() ? base->second : url_;
    if (contentBase.back() != '/') contentBase += "/";
    std::string control = "stream=0";
    for (std::istringstream sdp(describe.body); std::getline(sdp, control);) {
      if (control.rfind("a=control:", 0) == 0 && control.find('*') == std::string::npos) break;
    }
    if (control.rfind("a=control:", 0) == 0) {
      control = control.substr(10);
      if (!control.empty() && control.back() == '\r') control.pop_back();
    } else {
      control = "stream=0";
    }
    const std::string track = control.rfind("rtsp://", 0) == 0 ? control : contentBase + control;
    std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1";
    std::uint16_t clientPort = 0;
    if (udp_) {
      if (!BindUdpPair(rtp_, rtcp_, clientPort)) {
        error = "no UDP ports";
        return false;
      }
      transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(clientPort) + "-" +
                  std::to_string(clientPort + 1);
    }
    Response setup = connection_.Request("SETUP", track, {transport}, 15s);
    if (setup.status != 200) {
      error = "SETUP answered " + std::to_string(setup.status);
      return false;
    }
    session_ = setup.headers["session"].substr(0, setup.headers["session"].find(';'));
    if (udp_) {
      const std::string& reply = setup.headers["transport"];
      const auto at = reply.find("server_port=");
      if (at != std::string::npos) {
        serverRtcp_ =
            static_cast<std::uint16_t>(std::atoi(reply.c_str() + reply.find('-', at) + 1));
      }
    }
    playUrl_ = contentBase;
    const Response play =
        connection_.Request("PLAY", playUrl_, {"Session: " + session_, "Range: npt=0-"}, 15s);
    if (play.status != 200) {
      error = "PLAY answered " + std::to_string(play.status);
      return false;
    }
    tcpBuffer_ = connection_.TakePending();
    return true;
  }

  void Teardown() { connection_.Send("TEARDOWN", playUrl_, {"Session: " + session_}); }

  // Reading thread: the descriptors to watch.
  int DataFd() const { return udp_ ? rtp_ : connection_.Fd(); }
  int RtcpFd() const { return rtcp_; }

  // Reading thread: an empty receiver report from our RTCP port keeps a UDP session alive.
  void SendReceiverReport() {
    if (!udp_ || rtcp_ < 0 || serverRtcp_ == 0) return;
    const std::uint8_t report[8] = {0x80, 201, 0, 1, 0x0b, 0xe4, 0x0c, 0x11};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(serverRtcp_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(rtcp_, report, sizeof report, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // Reading thread: reads what is there on `fd`; false when the connection is gone.
  bool OnReadable(int fd, bool measuring) {
    std::uint8_t buffer[65536];
    if (udp_) {
      for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return true;
        if (fd == rtp_) OnRtp(buffer, static_cast<std::size_t>(got), RealtimeMicros(), measuring);
      }
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const std::int64_t now = RealtimeMicros();
    tcpBuffer_.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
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
    return true;
  }

  ClientStats& Stats() { return stats_; }

 private:
  void OnRtp(const std::uint8_t* packet, std::size_t size, std::int64_t now, bool measuring) {
    if (size < 12 || (packet[0] >> 6) != 2) return;
    std::size_t offset = 12 + 4 * (packet[0] & 0x0f);
    if ((packet[0] & 0x10) && size >= offset + 4)
      offset += 4 + 4 * ((packet[offset + 2] << 8) | packet[offset + 3]);
    std::size_t end = size;
    if ((packet[0] & 0x20) && size > 0) end -= std::min<std::size_t>(packet[size - 1], size);
    if (offset > end) return;
    const bool marker = (packet[1] & 0x80) != 0;
    const std::uint16_t seq = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
    if (haveSeq_) {
      const std::uint16_t gap = static_cast<std::uint16_t>(seq - lastSeq_ - 1);
      if (gap < 0x8000 && measuring) stats_.lost += gap;
      if (gap >= 0x8000) return;  // late or repeated
    }
    haveSeq_ = true;
    lastSeq_ = seq;
    if (measuring) {
      stats_.payloadBytes += end - offset;
      ++stats_.packets;
    }

    const std::uint8_t* payload = packet + offset;
    const std::size_t length = end - offset;
    if (length == 0) return;
    const int type = payload[0] & 0x1f;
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
    if (!marker) return;
    if (measuring) {
      ++stats_.frames;
      stats_.arrivals.emplace_back(NalHash(nal_.data(), nal_.size()), now);
    }
    nal_.clear();
  }

  RtspConnection connection_;
  std::string url_;
  bool udp_;
  std::string session_;
  std::string playUrl_;
  int rtp_ = -1;
  int rtcp_ = -1;
  std::uint16_t serverRtcp_ = 0;
  std::string tcpBuffer_;
  bool haveSeq_ = false;
  std::uint16_t lastSeq_ = 0;
  std::vector<std::uint8_t> nal_;
  ClientStats stats_;
};

// ---------------------------------------------------------------------------------------
// Load cases.

struct Percentiles {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
};

Percentiles Summarise(std::vector<double> values) {
  Percentiles result;
  result.count = values.size();
  if (values.empty()) return result;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
  };
  result.p50 = at(0.5);
  result.p99 = at(0.99);
  return result;
}

struct LoadResult {
  std::string transport;
  int clients = 0;
  int playing = 0;
  std::string error;
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t payloadBytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  std::uint64_t frames = 0;
  Percentiles latency;
  Percentiles direct;
  std::size_t subscriptions = 0;  // the server's subscriptions of the camera, mid-window
};

LoadResult RunLoad(ServerProcess& server, halvyn::Simulator& sim, SendTimes& sendTimes, int clients,
                   bool udp) {
  LoadResult result;
  result.transport = udp ? "UDP" : "TCP";
  result.clients = clients;
  std::vector<std::unique_ptr<Client>> players;
  for (int i = 0; i < clients; ++i) {
    auto client = std::make_unique<Client>(server.Port(), server.Url(), udp);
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
  std::unordered_map<int, Client*> byFd;
  for (auto& client : players) {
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
      const bool counting = measuring;
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        Client* client = byFd[fd];
        if (!client->OnReadable(fd, counting)) {
          epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
      if (Clock::now() >= nextReport) {
        for (auto& c : players) c->SendReceiverReport();
        nextReport = Clock::now() + 2s;
      }
    }
  });

  std::this_thread::sleep_for(kWarmUp);
  sendTimes.Client().ClearOwnDelays();
  const double cpuStart = server.CpuSeconds();
  const auto start = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(kWindow / 2);
  // Our direct SDK client is one of the simulator's subscribers.
  result.subscriptions = sim.Subscribers(kCamera) - 1;
  std::this_thread::sleep_for(kWindow - kWindow / 2);
  measuring = false;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpuSeconds = server.CpuSeconds() - cpuStart;
  result.direct = Summarise(sendTimes.Client().OwnDelaysMs());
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
    for (const auto& [hash, arrived] : stats.arrivals) {
      const std::int64_t sent = sendTimes.SentAt(hash, arrived);
      // Older than a few seconds: a unit from an earlier loop of the clip, not this frame.
      if (sent > 0 && arrived - sent < 5'000'000) latencies.push_back((arrived - sent) / 1000.0);
    }
  }
  result.latency = Summarise(std::move(latencies));
  for (auto& client : players) client->Teardown();
  std::this_thread::sleep_for(300ms);
  players.clear();
  std::this_thread::sleep_for(700ms);  // let the session leave before the next case
  return result;
}

// ---------------------------------------------------------------------------------------
// DESCRIBE to first decoded picture, with GStreamer.

struct FirstPicture {
  std::mutex mutex;
  std::int64_t describeUs = 0;
  std::int64_t pictureUs = 0;
};

gboolean OnBeforeSend(GstElement*, GstRTSPMessage* message, gpointer user) {
  auto* state = static_cast<FirstPicture*>(user);
  GstRTSPMethod method;
  const gchar* uri = nullptr;
  GstRTSPVersion version;
  if (gst_rtsp_message_get_type(message) == GST_RTSP_MESSAGE_REQUEST &&
      gst_rtsp_message_parse_request(message, &method, &uri, &version) == GST_RTSP_OK &&
      method == GST_RTSP_DESCRIBE) {
    std::lock_guard<std::mutex> guard(state->mutex);
    if (state->describeUs == 0) state->describeUs = RealtimeMicros();
  }
  return TRUE;
}

GstPadProbeReturn OnPicture(GstPad*, GstPadProbeInfo*, gpointer user) {
  auto* state = static_cast<FirstPicture*>(user);
  std::lock_guard<std::mutex> guard(state->mutex);
  if (state->pictureUs == 0) state->pictureUs = RealtimeMicros();
  return GST_PAD_PROBE_REMOVE;
}

void OnDecodedPad(GstElement*, GstPad* pad, gpointer user) {
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &OnPicture, user, nullptr);
}

// Milliseconds from DESCRIBE to the first decoded picture; negative when none came in 15 s.
// `decoder` receives the name of the decoder decodebin chose.
double TimeToFirstPicture(const std::string& url, bool tcp, std::string& decoder) {
  using orvane::GRef;
  FirstPicture state;
  GError* parseError = nullptr;
  const std::string description =
      "rtspsrc name=src latency=0 protocols=" + std::string(tcp ? "tcp" : "udp") +
      " location=" + url + " ! decodebin name=dec ! fakesink sync=false";
  GstElement* parsed = gst_parse_launch(description.c_str(), &parseError);
  orvane::GErrorPtr error(parseError);
  if (parsed == nullptr) {
    std::fprintf(stderr, "pipeline: %s\n", error ? error->message : "?");
    return -1;
  }
  auto pipeline = GRef<GstElement>::Adopt(GST_ELEMENT(gst_object_ref_sink(parsed)));
  auto source = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  auto decodebin = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "dec"));
  g_signal_connect(source.get(), "before-send", G_CALLBACK(&OnBeforeSend), &state);
  g_signal_connect(decodebin.get(), "pad-added", G_CALLBACK(&OnDecodedPad), &state);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  auto bus = GRef<GstBus>::Adopt(gst_element_get_bus(pipeline.get()));
  const auto deadline = Clock::now() + 15s;
  double result = -1;
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      if (state.pictureUs != 0 && state.describeUs != 0) {
        result = static_cast<double>(state.pictureUs - state.describeUs) / 1000.0;
        break;
      }
    }
    auto message = GRef<GstMessage>::Adopt(
        gst_bus_timed_pop_filtered(bus.get(), 10 * GST_MSECOND, GST_MESSAGE_ERROR));
    if (message) {
      GError* failure = nullptr;
      gst_message_parse_error(message.get(), &failure, nullptr);
      orvane::GErrorPtr owned(failure);
      std::fprintf(stderr, "first picture: %s\n", owned ? owned->message : "?");
      break;
    }
  }
  if (decoder.empty()) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(decodebin.get()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
      if (factory != nullptr &&
          std::strstr(gst_element_factory_get_klass(factory), "Decoder") != nullptr)
        decoder = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  // Stopping sends TEARDOWN; the state change returns when rtspsrc has closed.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return result;
}

struct FirstPictureResult {
  std::string what;
  std::vector<double> runs;
};

// Median, min and max of the successful runs.
void PrintFirstPicture(const FirstPictureResult& r) {
  std::vector<double> ok;
  for (double v : r.runs)
    if (v >= 0) ok.push_back(v);
  std::sort(ok.begin(), ok.end());
  if (ok.empty()) {
    std::printf("  %-36s %6s   no picture in %zu runs\n", r.what.c_str(), "-", r.runs.size());
    return;
  }
  std::printf("  %-36s %6.0f   min %5.0f  max %5.0f  (%zu/%zu runs:", r.what.c_str(),
              ok[ok.size() / 2], ok.front(), ok.back(), ok.size(), r.runs.size());
  for (double v : r.runs) std::printf(" %.0f", v);
  std::printf(")\n");
}

// Whether the server answers DESCRIBE for the camera with 200 within the limit.
bool ServerStreams(ServerProcess& server, std::chrono::seconds limit, std::string& why) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && server.Running()) {
    RtspConnection connection(server.Port());
    if (connection.Fd() >= 0) {
      const Response response =
          connection.Request("DESCRIBE", server.Url(), {"Accept: application/sdp"}, 10s);
      if (response.status == 200 && response.body.find("m=video") != std::string::npos) return true;
      why = "DESCRIBE answered " + std::to_string(response.status);
    } else {
      why = "the RTSP port does not accept connections";
    }
    std::this_thread::sleep_for(500ms);
  }
  if (!server.Running()) why = "the server exited";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  signal(SIGPIPE, SIG_IGN);
  // --first-picture-only [runs]: skip the load cases (runs: per first-picture case).
  bool loadCases = true;
  int firstPictureRuns = kFirstPictureRuns;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--first-picture-only") {
      loadCases = false;
      if (i + 1 < argc && std::atoi(argv[i + 1]) > 0) firstPictureRuns = std::atoi(argv[++i]);
    } else {
      std::printf("usage: %s [--first-picture-only [runs]]\n", argv[0]);
      return arg == "--help" || arg == "-h" ? 0 : 1;
    }
  }
  const auto benchStart = Clock::now();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);

  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::string simError;
  if (!sim.Start(&simError)) {
    std::fprintf(stderr, "simulator: %s\n", simError.c_str());
    return 1;
  }
  // Frames of the clip whose last NAL unit is not unique would be matched ambiguously.
  {
    std::map<std::uint64_t, int> seen;
    for (const auto& frame : sim.Frames(kCamera)) ++seen[LastNalHash(frame.data(), frame.size())];
    std::size_t repeated = 0;
    for (const auto& [hash, count] : seen)
      if (count > 1) repeated += static_cast<std::size_t>(count);
    if (repeated > 0)
      std::printf("note: %zu of %zu frames share their last NAL unit with another frame\n",
                  repeated, sim.Frames(kCamera).size());
  }

  ServerProcess server(sim.Port());
  if (server.Pid() <= 0) {
    std::fprintf(stderr, "could not start %s\n", ORVANE_SERVER_BINARY);
    return 1;
  }
  std::string why;
  if (!ServerStreams(server, 20s, why)) {
    std::fprintf(stderr, "the server does not stream %s: %s\n--- output\n%s--- log\n%s",
                 server.Url().c_str(), why.c_str(), server.Output().c_str(), server.Log().c_str());
    return 2;
  }
  std::this_thread::sleep_for(1s);  // the probing session leaves

  SendTimes sendTimes(sim.Port(), kCamera);
  std::this_thread::sleep_for(500ms);

  // The server's own cost with no client (the link to the simulator, the event loop).
  const double idleCpuStart = server.CpuSeconds();
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(3s);
  const double idleCpuPercent = 100.0 * (server.CpuSeconds() - idleCpuStart) /
                                std::chrono::duration<double>(Clock::now() - idleStart).count();

  std::vector<LoadResult> loads;
  for (bool udp : {false, true}) {
    if (!loadCases) break;
    for (int clients : {1, 10, 50}) {
      std::fprintf(stderr, "measuring %d %s client(s)...\n", clients, udp ? "UDP" : "TCP");
      loads.push_back(RunLoad(server, sim, sendTimes, clients, udp));
    }
  }

  std::fprintf(stderr, "measuring time to first picture...\n");
  std::string decoder;
  std::vector<FirstPictureResult> first;
  // Only our direct SDK client is subscribed when the server has let the camera go.
  auto serverUnsubscribed = [&] {
    const auto deadline = Clock::now() + 5s;
    while (sim.Subscribers(kCamera) > 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return sim.Subscribers(kCamera) <= 1;
  };
  std::srand(static_cast<unsigned>(RealtimeMicros()));
  int notCold = 0;
  int notWarm = 0;  // warm runs begun with the camera not subscribed
  for (bool tcp : {true, false}) {
    FirstPictureResult cold{std::string("cold (no other client), ") + (tcp ? "TCP" : "UDP"), {}};
    for (int i = 0; i < firstPictureRuns; ++i) {
      if (!serverUnsubscribed()) ++notCold;
      // A random phase against the camera's key frames (one a second).
      std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
      cold.runs.push_back(TimeToFirstPicture(server.Url(), tcp, decoder));
    }
    first.push_back(cold);
  }
  for (bool tcp : {true, false}) {
    // A client of ours keeps the session and the subscription alive; over UDP, so that
    // not reading it costs nothing.
    Client holder(server.Port(), server.Url(), true);
    std::string error;
    if (!holder.Start(error)) {
      std::fprintf(stderr, "warm case skipped: %s\n", error.c_str());
      continue;
    }
    std::this_thread::sleep_for(500ms);
    FirstPictureResult warm{std::string("warm (camera already playing), ") + (tcp ? "TCP" : "UDP"),
                            {}};
    for (int i = 0; i < firstPictureRuns; ++i) {
      holder.SendReceiverReport();  // a silent UDP client is reclaimed after 10 s
      if (sim.Subscribers(kCamera) < 2) ++notWarm;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
      warm.runs.push_back(TimeToFirstPicture(server.Url(), tcp, decoder));
    }
    first.push_back(warm);
    holder.Teardown();
    // A DESCRIBE within a few ms of the last client's TEARDOWN has been answered 503
    // (the leaving session is still found): give it time to go.
    std::this_thread::sleep_for(500ms);
  }

  const bool survived = server.Running();
  const std::string ending = survived ? std::string() : server.ExitDescription();
  server.Stop();

  std::printf(
      "\nOrvane RTSP server, camera 1 (H.264 1280x720 25 fps) of the in-process simulator,\n"
      "server process %d on loopback; %.0f s window per case after %.0f s warm-up; "
      "%ld CPU(s) shared with the clients.\n",
      static_cast<int>(server.Pid()), std::chrono::duration<double>(kWindow).count(),
      std::chrono::duration<double>(kWarmUp).count(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("Load average at start %.2f; server CPU with no client: %.2f %%\n\n", load[0],
              idleCpuPercent);
  if (!loads.empty()) {
    std::printf("%-5s %7s %7s %4s %6s %7s %10s %8s %5s %7s %9s %9s %9s %9s\n", "trans", "clients",
                "playing", "subs", "CPU %", "Mbit/s", "CPU ms/MB", "packets", "lost", "frames",
                "lat p50", "lat p99", "SDK p50", "SDK p99");
    for (const auto& r : loads) {
      const double megabytes = static_cast<double>(r.payloadBytes) / 1e6;
      const double cpuPerMb = megabytes > 0 ? 1000.0 * r.cpuSeconds / megabytes : 0;
      std::printf(
          "%-5s %7d %7d %4zu %6.1f %7.2f %10.2f %8llu %5llu %7llu %7.2fms %7.2fms %7.2fms "
          "%7.2fms\n",
          r.transport.c_str(), r.clients, r.playing, r.subscriptions,
          100.0 * r.cpuSeconds / r.seconds, 8.0 * megabytes / r.seconds, cpuPerMb,
          static_cast<unsigned long long>(r.packets), static_cast<unsigned long long>(r.lost),
          static_cast<unsigned long long>(r.frames), r.latency.p50, r.latency.p99, r.direct.p50,
          r.direct.p99);
      if (!r.error.empty()) std::printf("      (%s)\n", r.error.c_str());
      if (r.frames > 0 && r.latency.count < r.frames)
        std::printf("      (%llu of %llu frames matched to a send time)\n",
                    static_cast<unsigned long long>(r.latency.count),
                    static_cast<unsigned long long>(r.frames));
    }
    std::printf(
        "\n  subs: the server's subscriptions of the camera on the simulator (one shared source);\n"
        "  CPU %%: server utime+stime / window; Mbit/s and MB: RTP payload received by all\n"
        "  clients; lost: RTP sequence gaps summed over clients; lat: simulator send ->\n"
        "  client receipt of the frame's last RTP packet (all frames of all clients); SDK p50:\n"
        "  simulator send -> SDK callback of a direct client in the bench process (the floor).\n");
  }
  std::printf("\nDESCRIBE -> first decoded picture (rtspsrc ! decodebin[%s] ! fakesink), ms\n",
              decoder.empty() ? "?" : decoder.c_str());
  std::printf("  %-36s %6s\n", "case", "median");
  for (const auto& r : first) PrintFirstPicture(r);
  std::printf("  (the clip has a key frame every 25 frames, 1 s; runs start at a random phase)\n");
  if (notWarm > 0)
    std::printf("  (%d warm runs began with the camera no longer subscribed)\n", notWarm);
  if (notCold > 0)
    std::printf("  (%d cold runs began while the previous session still held the camera)\n",
                notCold);
  std::printf("\nTotal run time %.0f s\n",
              std::chrono::duration<double>(Clock::now() - benchStart).count());
  if (!survived) {
    server.KeepFolder();
    std::printf("\nWARNING: the server ended during the run (%s); its folder is kept: %s\n",
                ending.c_str(), server.Folder().c_str());
  }
  return 0;
}
