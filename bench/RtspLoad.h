#pragma once
// The RTSP benchmark's load: clients of its own on raw sockets (DESCRIBE, SETUP, PLAY over
// TCP interleaved or UDP), all read by one epoll thread as a receiving host would, and one
// case of N of them measured over a window. Each client also times its own start: the
// DESCRIBE's answer, and from the PLAY's answer to the first picture data and to the first
// key frame.

#include "FrameTimes.h"
#include "Measure.h"
#include "ServerProcess.h"
#include "sim/Simulator.h"
#include "support/Ports.h"
#include "support/RawRtspClient.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bench {

constexpr std::chrono::seconds kWarmUp{1};
constexpr std::chrono::seconds kWindow{8};  // utime/stime count in ticks of 10 ms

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

// How a client's start went. Times are wall-clock µs (RealtimeMicros); 0: not (yet) seen.
struct StartTimes {
  int describeStatus = 0;  // 0: no answer
  double describeMs = 0;   // DESCRIBE sent -> its answer read
  std::int64_t playAnsweredUs = 0;
  // The first RTP packet that carries part of a picture: a slice (H.264, H.265), or any
  // packet of a codec whose payload has no units to tell apart (JPEG, MPEG-4). Parameter
  // sets and the filler units a server sends before the first key frame do not count.
  std::int64_t firstPictureUs = 0;
  // The first RTP packet of the first key frame: of the frame (the packets of one RTP
  // timestamp, up to the marker) that holds an IDR slice (H.264) or an IRAP one (H.265),
  // alone, aggregated or fragmented; so its parameter sets when they lead it. For JPEG and
  // MPEG-4 as firstPictureUs.
  std::int64_t firstKeyUs = 0;
};

// One playing client: its RTSP connection and, over UDP, its RTP/RTCP sockets. Fed by
// the reading thread only.
class LoadClient {
 public:
  LoadClient(std::uint16_t port, std::string url, bool udp);
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  // DESCRIBE, SETUP, PLAY; false (and why in `error`) when one fails.
  bool Start(std::string& error);
  void Teardown();
  const StartTimes& Times() const { return times_; }
  // The session description of the DESCRIBE's answer, once Start has had it.
  const std::string& Description() const { return description_; }

  // Every RTP packet as it is read, whole, header and all (reading thread; the packets
  // that come with the PLAY's answer on Start's): for a recording. Set before Start.
  using PacketTap = std::function<void(const std::uint8_t* packet, std::size_t size)>;
  void SetPacketTap(PacketTap tap) { tap_ = std::move(tap); }

  // Reading thread: the descriptors to watch.
  int DataFd() const;
  int RtcpFd() const { return udpPorts_ ? udpPorts_->RtcpFd() : -1; }

  // Reading thread: an empty receiver report from our RTCP port keeps a UDP session alive.
  void SendReceiverReport();
  // Reading thread: reads what is there on `fd`; false when the connection is gone.
  bool OnReadable(int fd, bool measuring);
  // Reads this client on the calling thread (its reading thread meanwhile) until `done`
  // holds or `limit` has passed; false when the connection closed first.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  ClientStats& Stats() { return stats_; }

 private:
  // What the described payload is, for telling picture data and key frames apart.
  enum class Payload { kOther, kH264, kH265 };

  // The whole interleaved packets at the front of tcpBuffer_, read at `now`.
  void TakeInterleaved(std::int64_t now, bool measuring);
  void OnRtp(const std::uint8_t* packet, std::size_t size, std::int64_t now, bool measuring);
  void NoteStart(const std::uint8_t* payload, std::size_t length, std::int64_t now);

  test::RawRtspClient connection_;
  std::string url_;
  bool udp_;
  std::string description_;
  PacketTap tap_;
  std::string session_;
  std::string playUrl_;
  std::unique_ptr<test::UdpPortPair> udpPorts_;
  std::uint16_t serverRtcp_ = 0;
  std::string tcpBuffer_;
  bool haveSeq_ = false;
  std::uint16_t lastSeq_ = 0;
  std::vector<std::uint8_t> nal_;
  // The frame being read: its timestamp and when its first packet came.
  bool inFrame_ = false;
  std::uint32_t frameTimestamp_ = 0;
  std::int64_t frameStartUs_ = 0;
  ClientStats stats_;
  Payload payload_ = Payload::kOther;
  StartTimes times_;
};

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
  // Of the measured process: its threads mid-window, its peak RSS (VmHWM) at the window's
  // end.
  Footprint footprint;
};

// One case of the load.
struct LoadCase {
  std::string url;
  std::uint32_t camera = kCamera;  // its subscriptions on the simulator are counted
  int clients = 1;
  bool udp = false;
  std::chrono::milliseconds warmUp = kWarmUp;
  std::chrono::milliseconds window = kWindow;
  // The send times of the camera's frames, for the latency; null: no latency figures.
  // Its direct SDK client is one of the camera's subscribers, not counted as the server's.
  SendTimes* sendTimes = nullptr;
};

// What a load runs against: the port its clients connect to, and the process whose CPU,
// memory and threads are measured.
struct LoadTarget {
  std::uint16_t port = 0;
  pid_t pid = -1;
};

// `load.clients` clients of the camera: those in `started` (already playing, read from
// here on) and as many new ones as make up the number; warm-up, then the window; then
// every client tears down.
LoadResult RunLoad(const LoadTarget& target, halvyn::Simulator& sim, const LoadCase& load,
                   std::vector<std::unique_ptr<LoadClient>> started = {});
LoadResult RunLoad(ServerProcess& server, halvyn::Simulator& sim, const LoadCase& load,
                   std::vector<std::unique_ptr<LoadClient>> started = {});

// `clients` clients of the server's camera over TCP or UDP: warm-up, then the window.
LoadResult RunLoad(ServerProcess& server, halvyn::Simulator& sim, SendTimes& sendTimes, int clients,
                   bool udp);

// A client holds a descriptor (three over UDP): raises this process's soft limit on open
// descriptors to the hard one, for loads of many clients. The limit now.
std::size_t RaiseDescriptorLimit();

}  // namespace orvane::bench
