// End to end, the life of a session around its clients and its camera: the simulated
// Halvyn server in this process, the real server on loopback, and real clients.

#include "RtspTestSupport.h"
#include "base/Clock.h"
#include "sim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::RtspPlayer;
using test::WaitFor;

constexpr std::uint8_t kRtpChannel = 0;  // interleaved channel of RTP (RTCP is 1)

bool HasLine(const std::string& text, const std::string& line) {
  return text.find(line + "\r\n") != std::string::npos;
}

// The H.264 NAL unit type of an RTP payload (RFC 6184): of the unit itself, or of the unit
// a fragment (FU-A) belongs to.
int H264NalType(const std::string& payload) {
  if (payload.empty()) return -1;
  const int type = static_cast<unsigned char>(payload[0]) & 0x1f;
  if (type == 28 && payload.size() > 1) return static_cast<unsigned char>(payload[1]) & 0x1f;
  return type;
}

// The payload of an RTP packet (no CSRC, no extension: what the payloaders send).
std::string RtpPayload(const std::string& packet) {
  return packet.size() > 12 ? packet.substr(12) : "";
}

std::uint32_t Be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Seconds from 1900 (NTP) to 1970 (the epoch).
constexpr std::int64_t kNtpEpochOffset = 2208988800;

// Steps the wall clock the server reads for as long as it lives.
class WallClockStep {
 public:
  explicit WallClockStep(std::chrono::nanoseconds step) { SetWallClockOffsetForTest(step); }
  ~WallClockStep() { SetWallClockOffsetForTest(std::chrono::nanoseconds(0)); }
  WallClockStep(const WallClockStep&) = delete;
  WallClockStep& operator=(const WallClockStep&) = delete;
};

class LifecycleTest : public test::SimServerTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(halvyn::SampleSimConfig())); }

  static std::string Clip(const char* file) { return std::string(ORVANE_MEDIA_DIR) + "/" + file; }
};

// The lobby camera is set up for H.265 while a client plays it as H.264: that client is
// sent away, the H.264 payloader never gets an H.265 unit, the change is told once, and
// the next client is served H.265.
TEST_F(LifecycleTest, AFormatChangeEndsThePlayingSessionAndTheNextDescribeGetsTheNewCodec) {
  RtspPlayer player(Port(), Url("lobby/1"));
  const auto described = player.Describe();
  ASSERT_EQ(described.status, 200);
  ASSERT_TRUE(HasLine(described.body, "a=rtpmap:98 H264/90000")) << described.body;
  ASSERT_EQ(player.Setup(), 200);
  ASSERT_EQ(player.Play(), 200);

  // What the H.264 session sent before the change, then up to its end.
  std::set<int> before;
  player.Connection().ReadInterleaved(1500ms,
                                      [&](std::uint8_t channel, const std::string& packet, auto) {
                                        if (channel == kRtpChannel)
                                          before.insert(H264NalType(RtpPayload(packet)));
                                      });
  ASSERT_TRUE(before.count(5)) << "no IDR picture before the change";

  std::string error;
  ASSERT_TRUE(sim_->SetCameraFormat(halvyn::kLobbyCamera, 6, Clip("h265.265"), &error)) << error;
  std::set<int> after;
  const bool closed = player.Connection().ReadInterleaved(
      10s, [&](std::uint8_t channel, const std::string& packet, auto) {
        if (channel == kRtpChannel) after.insert(H264NalType(RtpPayload(packet)));
      });
  EXPECT_TRUE(closed) << "the H.264 client was not sent away";
  // An H.265 parameter set or picture read as H.264 is a unit type the camera's H.264
  // stream never had (a VPS reads as the forbidden type 0).
  for (int type : after) EXPECT_TRUE(before.count(type)) << "NAL unit type " << type;
  EXPECT_EQ(log_.Count("camera 1 on lobby: format changed from H264 to H265; its sessions end"),
            1u);

  RtspPlayer next(Port(), Url("lobby/1"));
  const auto redescribed = next.Describe();
  ASSERT_EQ(redescribed.status, 200);
  EXPECT_TRUE(HasLine(redescribed.body, "a=rtpmap:98 H265/90000")) << redescribed.body;
  const auto probe = test::Run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0", Url("lobby/1")},
                               20s);
  ASSERT_FALSE(probe.timedOut);
  EXPECT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_EQ(probe.out, "hevc\n");
  EXPECT_EQ(log_.Messages(Severity::WARNING).size(), 1u);
}

// A backward step of the wall clock (an NTP correction) while a client plays holds
// nothing back: packets keep coming and their RTP timestamps keep increasing. The sender
// reports still carry the wall clock's time, for players that place the stream in real
// time.
TEST_F(LifecycleTest, AWallClockSteppedBackWhileAClientPlaysHoldsNothingBack) {
  RtspPlayer player(Port(), Url("lobby/1"));
  ASSERT_EQ(player.Describe().status, 200);
  ASSERT_EQ(player.Setup(), 200);
  ASSERT_EQ(player.Play(), 200);

  std::int64_t reportedNtpSeconds = 0;  // of the latest sender report
  auto onPacket = [&](std::uint8_t channel, const std::string& packet, auto) {
    if (channel != kRtpChannel && packet.size() >= 16 &&
        static_cast<unsigned char>(packet[1]) == 200) {
      reportedNtpSeconds = Be32(packet, 8);
    }
  };
  player.Connection().ReadInterleaved(1000ms, onPacket);

  const WallClockStep step(-30s);
  std::size_t packets = 0;
  std::size_t frames = 0;
  std::uint32_t lastTimestamp = 0;
  auto lastArrival = std::chrono::steady_clock::now();
  auto longestGap = std::chrono::steady_clock::duration::zero();
  const bool closed = player.Connection().ReadInterleaved(
      6s, [&](std::uint8_t channel, const std::string& packet, auto readAt) {
        onPacket(channel, packet, readAt);
        if (channel != kRtpChannel || packet.size() < 12) return;
        const std::uint32_t timestamp = Be32(packet, 4);
        // Wrap-around aware: later than the previous frame's, or the same frame's.
        if (packets > 0) {
          const auto advance = static_cast<std::int32_t>(timestamp - lastTimestamp);
          EXPECT_GE(advance, 0) << "packet " << packets;
          if (advance > 0) ++frames;
        }
        longestGap = std::max(longestGap, readAt - lastArrival);
        lastArrival = readAt;
        lastTimestamp = timestamp;
        ++packets;
      });
  EXPECT_FALSE(closed);
  // The lobby camera sends 25 frames a second: seconds of them, none held back.
  EXPECT_GT(frames, 50u);
  EXPECT_LT(longestGap, std::chrono::steady_clock::duration(1s));
  // The sender reports carry the real wall-clock time (the step was the product's reading
  // only), to within the few seconds between reports.
  ASSERT_NE(reportedNtpSeconds, 0) << "no sender report";
  EXPECT_NEAR(static_cast<double>(reportedNtpSeconds - kNtpEpochOffset),
              static_cast<double>(std::time(nullptr)), 15.0);
}

struct DescribedOnlyCase {
  std::string name;
  // The transport of the connection's SETUP after its DESCRIBE, refused (461); empty:
  // no SETUP.
  std::string refusedTransport;
  // Whether the connection is closed for it: when the library still keeps the described
  // media for it (a SETUP refused before its stream was made leaves it so).
  bool closed;
};

std::ostream& operator<<(std::ostream& out, const DescribedOnlyCase& c) { return out << c.name; }

class DescribedOnlyTest : public LifecycleTest,
                          public ::testing::WithParamInterface<DescribedOnlyCase> {};

// A connection that described the stream and set nothing up, kept open with OPTIONS,
// keeps the camera subscribed at most 10 s after the only player left.
TEST_P(DescribedOnlyTest, KeepsTheCameraSubscribedAtMostTenSecondsAfterTheLastPlayerLeft) {
  RtspPlayer player(Port(), Url("lobby/1"));
  ASSERT_EQ(player.Describe().status, 200);
  ASSERT_EQ(player.Setup(), 200);
  ASSERT_EQ(player.Play(), 200);
  EXPECT_GT(player.Connection().Drain(300ms), 0u);

  test::RawRtspClient describer(Port());
  ASSERT_EQ(describer.Request("DESCRIBE", Url("lobby/1"), {"Accept: application/sdp"}).status, 200);
  if (!GetParam().refusedTransport.empty()) {
    EXPECT_EQ(describer
                  .Request("SETUP", Url("lobby/1/") + "stream=0",
                           {"Transport: " + GetParam().refusedTransport})
                  .status,
              461);
  }

  ASSERT_EQ(player.Teardown(), 200);
  const auto left = std::chrono::steady_clock::now();
  bool unsubscribed = false;
  for (int second = 0; second < 11 && !unsubscribed; ++second) {
    describer.Request("OPTIONS", Url("lobby/1"));  // the connection is kept alive
    unsubscribed = WaitFor([&] { return sim_->Subscribers(halvyn::kLobbyCamera) == 0; }, 1s);
  }
  EXPECT_TRUE(unsubscribed);
  EXPECT_LE(std::chrono::steady_clock::now() - left, std::chrono::steady_clock::duration(11s));
  EXPECT_TRUE(
      WaitFor([&] { return log_.Count("last reference; removing media session") == 1; }, 2s));
  EXPECT_EQ(log_.Count("client 127.0.0.1: described a stream and set up nothing for 10 s; "
                       "closing the connection"),
            GetParam().closed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, DescribedOnlyTest,
    ::testing::Values(DescribedOnlyCase{"DescribeOnly", "", true},
                      DescribedOnlyCase{"SetupRefusedBeforeItsStream",
                                        "RTP/AVP;unicast;client_port=5000-5001;mode=record", true},
                      DescribedOnlyCase{"SetupRefusedAfterItsStream",
                                        "RAW/RAW/UDP;unicast;client_port=5000-5001", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane
