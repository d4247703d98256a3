// Joining a camera that plays already: the newcomer is sent the latest key frame and what
// followed at once, in sequence, before the live packets, instead of waiting for the
// camera's next key frame.

#include "RtspTestSupport.h"
#include "sim/SimProfiles.h"
#include "sim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/Ports.h"
#include "support/RtspsrcPlayer.h"
#include "support/SimFixture.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::RtspPlayer;

struct JoinCase {
  std::string name;
  std::uint32_t camera;
  std::string codec;  // "h264", "hevc", "mpeg4", "mjpeg"
};

std::ostream& operator<<(std::ostream& out, const JoinCase& c) { return out << c.name; }

const JoinCase kJoinCases[] = {
    {"H264", halvyn::kLobbyCamera, "h264"},
    {"H265", halvyn::kParkingCamera, "hevc"},
    {"MPEG4", halvyn::kLoadingDockCamera, "mpeg4"},
    {"JPEG", halvyn::kServerRoomCamera, "mjpeg"},
};

struct RtpInfo {
  long seq = -1;
  long long rtptime = -1;
};

RtpInfo ParseRtpInfo(const std::string& header) {
  RtpInfo info;
  for (const std::string key : {"seq=", "rtptime="}) {
    const auto at = header.find(key);
    if (at == std::string::npos) continue;
    const long long value = std::stoll(header.substr(at + key.size()));
    if (key == "seq=") {
      info.seq = static_cast<long>(value);
    } else {
      info.rtptime = value;
    }
  }
  return info;
}

// The NAL unit type a packet's payload begins a frame with, through the aggregation and
// fragmentation units of RFC 6184 and RFC 7798; -1 when it continues one.
int FirstUnitType(const std::string& codec, const std::string& payload) {
  if (payload.size() < 3) return -1;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(payload[i]); };
  if (codec == "h264") {
    const int type = byte(0) & 0x1f;
    if (type == 24) return byte(3) & 0x1f;                            // STAP-A
    if (type == 28) return (byte(1) & 0x80) ? (byte(1) & 0x1f) : -1;  // FU-A
    return type;
  }
  const int type = (byte(0) >> 1) & 0x3f;
  if (type == 48 && payload.size() > 4) return (byte(4) >> 1) & 0x3f;  // aggregation
  if (type == 49) return (byte(2) & 0x80) ? (byte(2) & 0x3f) : -1;     // fragmentation
  return type;
}

bool StartsKeyFrame(const std::string& codec, int type) {
  if (codec == "h264") return type == 5 || type == 7 || type == 8;
  return (type >= 16 && type <= 21) || (type >= 32 && type <= 34);  // IRAP, VPS/SPS/PPS
}

class JoinTest : public test::SimServerTest, public ::testing::WithParamInterface<JoinCase> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(halvyn::SampleSimConfig())); }
  std::string StreamName() const { return "lobby/" + std::to_string(GetParam().camera); }
};

class KeyFrameJoinTest : public JoinTest {};

struct Packet {
  std::uint16_t seq;
  std::uint32_t timestamp;
  std::string payload;
};

Packet ParsePacket(const std::string& packet) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(packet[i]); };
  return {static_cast<std::uint16_t>(byte(2) << 8 | byte(3)),
          static_cast<std::uint32_t>(byte(4)) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7),
          packet.substr(12)};
}

// The RTP datagrams that reach `fd` within `duration`, in the order they came.
std::vector<Packet> ReceiveDatagrams(int fd, std::chrono::milliseconds duration) {
  std::vector<Packet> packets;
  const auto end = std::chrono::steady_clock::now() + duration;
  std::string buffer(65536, '\0');
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    pollfd ready{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 12) packets.push_back(ParsePacket(buffer.substr(0, static_cast<std::size_t>(got))));
  }
  return packets;
}

// The newcomer's first packet is the one its PLAY answer announces and starts a key
// frame; its sequence numbers then run on without a gap or a repeat into the live ones,
// timestamps never going back (over UDP too: ffmpeg decodes a repeated packet twice).
TEST_P(KeyFrameJoinTest, AClientJoiningAPlayingCameraStartsAtItsLatestKeyFrame) {
  const std::string& codec = GetParam().codec;
  test::UdpPortPair ports;
  RtspPlayer first(Port(), Url(StreamName()));
  ASSERT_EQ(first.Describe().status, 200);
  ASSERT_EQ(first.Setup(&ports), 200);
  ASSERT_EQ(first.Play(), 200);

  for (const std::string transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    // Into the camera's key-frame interval (1 s), and then some.
    std::this_thread::sleep_for(1300ms);
    test::UdpPortPair joinPorts;
    RtspPlayer joiner(Port(), Url(StreamName()));
    ASSERT_EQ(joiner.Describe().status, 200);
    ASSERT_EQ(joiner.Setup(transport == "udp" ? &joinPorts : nullptr), 200);
    const auto answer = joiner.PlayAnswer();
    ASSERT_EQ(answer.status, 200);
    const std::string rtpInfo =
        answer.headers.count("rtp-info") ? answer.headers.at("rtp-info") : "";
    const RtpInfo announced = ParseRtpInfo(rtpInfo);
    ASSERT_GE(announced.seq, 0) << "RTP-Info: " << rtpInfo;

    std::vector<Packet> packets;
    if (transport == "tcp") {
      joiner.Connection().ReadInterleaved(
          1500ms, [&](std::uint8_t channel, const std::string& packet, auto) {
            if (channel == 0 && packet.size() >= 12) packets.push_back(ParsePacket(packet));
          });
    } else {
      packets = ReceiveDatagrams(joinPorts.RtpFd(), 1500ms);
    }
    ASSERT_GT(packets.size(), 20u);
    EXPECT_EQ(packets.front().seq, announced.seq);
    EXPECT_EQ(packets.front().timestamp, announced.rtptime);
    const int type = FirstUnitType(codec, packets.front().payload);
    EXPECT_TRUE(StartsKeyFrame(codec, type)) << "first unit type " << type;
    for (std::size_t i = 1; i < packets.size(); ++i) {
      ASSERT_EQ(packets[i].seq, static_cast<std::uint16_t>(packets[i - 1].seq + 1))
          << "packet " << i;
      ASSERT_GE(static_cast<std::int32_t>(packets[i].timestamp - packets[i - 1].timestamp), 0)
          << "packet " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, KeyFrameJoinTest, ::testing::Values(kJoinCases[0], kJoinCases[1]),
                         [](const auto& info) { return info.param.name; });

// A camera whose key frames are too big to replay over UDP in one burst (1.5 MB and more):
// a UDP client joining it is held back until the camera's next key frame and then starts
// with that frame's first packet, its sequence numbers running on without a gap or a
// repeat, instead of starting mid-frame among pictures it cannot decode.
class BigKeyFrameJoinTest : public test::SimServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start(halvyn::ProfileSimConfig(ORVANE_MEDIA_DIR)));
  }
};

TEST_F(BigKeyFrameJoinTest, AUdpClientStartsAtTheNextKeyFrame) {
  const std::string name = "lobby/" + std::to_string(halvyn::kH264BigKeyFrameCamera);
  test::UdpPortPair ports;
  RtspPlayer first(Port(), Url(name));
  ASSERT_EQ(first.Describe().status, 200);
  ASSERT_EQ(first.Setup(&ports), 200);
  ASSERT_EQ(first.Play(), 200);
  std::this_thread::sleep_for(1300ms);

  test::UdpPortPair joinPorts;
  // The camera sends 29 Mbit/s in bursts of a key frame: room for a few of them, so that
  // this reader loses nothing (as root the system's ceiling does not apply).
  const int room = 16 << 20;
  if (setsockopt(joinPorts.RtpFd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    setsockopt(joinPorts.RtpFd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  RtspPlayer joiner(Port(), Url(name));
  ASSERT_EQ(joiner.Describe().status, 200);
  ASSERT_EQ(joiner.Setup(&joinPorts), 200);
  ASSERT_EQ(joiner.Play(), 200);
  const std::vector<Packet> packets = ReceiveDatagrams(joinPorts.RtpFd(), 2500ms);
  ASSERT_GT(packets.size(), 100u);
  const int type = FirstUnitType("h264", packets.front().payload);
  EXPECT_TRUE(StartsKeyFrame("h264", type)) << "first unit type " << type;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].seq, static_cast<std::uint16_t>(packets[i - 1].seq + 1)) << "packet " << i;
  }
}

// Real players joining a camera another client plays decode from their first frame on,
// with no error.
TEST_P(JoinTest, PlayersDecodeWithoutErrorWhenJoiningAPlayingCamera) {
  test::UdpPortPair ports;
  RtspPlayer first(Port(), Url(StreamName()));
  ASSERT_EQ(first.Describe().status, 200);
  ASSERT_EQ(first.Setup(&ports), 200);
  ASSERT_EQ(first.Play(), 200);
  std::this_thread::sleep_for(1300ms);

  for (const std::string transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    const auto ffmpeg =
        test::Run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i",
                   Url(StreamName()), "-frames:v", "50", "-f", "framecrc", "-"},
                  30s);
    ASSERT_FALSE(ffmpeg.timedOut) << ffmpeg.err;
    EXPECT_EQ(ffmpeg.exitCode, 0) << ffmpeg.err;
    EXPECT_EQ(ffmpeg.err, "");

    const auto rtspsrc = test::PlayWithRtspsrc(Url(StreamName()), transport, 30, 30s);
    ASSERT_FALSE(rtspsrc.process.timedOut) << rtspsrc.process.out << rtspsrc.process.err;
    EXPECT_TRUE(rtspsrc.decoded) << rtspsrc.process.out << rtspsrc.process.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, JoinTest, ::testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane
