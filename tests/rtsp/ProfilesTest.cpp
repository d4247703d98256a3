// Every camera profile through the real server, played by real players at once: ffmpeg
// over UDP and over TCP and GStreamer's rtspsrc, with no decoder error. The profiles are
// shaped like real IP cameras' streams (sim/SimProfiles.h): many slices per picture, long
// key-frame intervals, big key frames, access unit delimiters and SEI, 4:2:2 and large
// Motion JPEG, subscriptions that start mid-GOP, frames in bursts.

#include "RtspTestSupport.h"
#include "sim/SimProfiles.h"
#include "sim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/RtspsrcPlayer.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RtspPlayer;
using test::ServerHarness;

// What players make of a camera.
enum class Outcome {
  Plays,    // ffmpeg (UDP and TCP) and rtspsrc decode it without error
  GstOnly,  // sent with x-dimensions: rtspsrc shows it, ffmpeg cannot (and is not asked)
  Refused,  // RTP cannot carry its frames: 503 and a log line naming the reason
};

struct ProfileCase {
  std::string name;
  std::uint32_t camera;
  Outcome outcome;
  // Longest wait for the first picture: the camera's key-frame interval and then some.
  std::chrono::seconds firstPicture;
  // ffmpeg's receive buffer over UDP, when its default (about 200 KiB) cannot hold a key
  // frame that arrives as one burst of packets; empty: the default.
  std::string udpBuffer = {};
};
std::ostream& operator<<(std::ostream& out, const ProfileCase& c) { return out << c.name; }

const ProfileCase kProfiles[] = {
    {"DemoH264", halvyn::kLobbyCamera, Outcome::Plays, 10s},
    {"DemoH265", halvyn::kParkingCamera, Outcome::Plays, 10s},
    {"DemoMpeg4", halvyn::kLoadingDockCamera, Outcome::Plays, 10s},
    {"DemoJpeg", halvyn::kServerRoomCamera, Outcome::Plays, 10s},
    {"H264Slices68", halvyn::kH264SlicesCamera, Outcome::Plays, 10s},
    {"H265Slices8", halvyn::kH265SlicesCamera, Outcome::Plays, 10s},
    {"H264KeyEvery10s", halvyn::kH264Gop10sCamera, Outcome::Plays, 20s},
    {"H265KeyEvery10s", halvyn::kH265Gop10sCamera, Outcome::Plays, 20s},
    {"H264KeyEvery30s", halvyn::kH264Gop30sCamera, Outcome::Plays, 40s},
    {"H264AudSei", halvyn::kH264AudSeiCamera, Outcome::Plays, 10s},
    {"H264BigKeyFrames", halvyn::kH264BigKeyFrameCamera, Outcome::Plays, 10s, "4000000"},
    {"Jpeg1080p420", halvyn::kJpeg1080p420Camera, Outcome::Plays, 10s},
    {"Jpeg1080p422", halvyn::kJpeg1080p422Camera, Outcome::Plays, 10s},
    {"Jpeg1080p420Restart", halvyn::kJpeg1080p420RestartCamera, Outcome::Plays, 10s},
    {"Jpeg1080p422Restart", halvyn::kJpeg1080p422RestartCamera, Outcome::Plays, 10s},
    {"Jpeg2592x1944_420", halvyn::kJpeg2592x1944_420Camera, Outcome::GstOnly, 10s},
    {"Jpeg2592x1944_422", halvyn::kJpeg2592x1944_422Camera, Outcome::GstOnly, 10s},
    {"Jpeg1080p444", halvyn::kJpeg1080p444Camera, Outcome::Refused, 10s},
    {"H264MidGop", halvyn::kH264MidGopCamera, Outcome::Plays, 10s},
    {"H265MidGop", halvyn::kH265MidGopCamera, Outcome::Plays, 10s},
    {"H264Bursts", halvyn::kH264BurstCamera, Outcome::Plays, 10s},
};

std::size_t FrameLines(const std::string& framecrc) {
  std::size_t frames = 0;
  std::istringstream in(framecrc);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') ++frames;
  }
  return frames;
}

class ProfileTest : public test::SimServerTest, public ::testing::WithParamInterface<ProfileCase> {
 protected:
  void SetUp() override {
    halvyn::SimConfig config = halvyn::SampleSimConfig();
    for (const auto& camera : halvyn::ProfileSimConfig(ORVANE_MEDIA_DIR).cameras) {
      config.cameras.push_back(camera);
    }
    ASSERT_NO_FATAL_FAILURE(Start(config));
  }
  std::string StreamName() const { return "lobby/" + std::to_string(GetParam().camera); }
};

TEST_P(ProfileTest, PlaysInEveryPlayerOrIsRefusedClearly) {
  const ProfileCase& c = GetParam();
  const std::string url = harness_->Url(StreamName());

  // A DESCRIBE never waits for the camera's next key frame (a refusal waits for the first
  // frame, which shows what the camera sends).
  // (Its connection closes before the players come: a connection that has described a
  // camera keeps its media, and players would then join it mid-GOP.)
  auto describer = std::make_unique<RtspPlayer>(harness_->Port(), url);
  const auto started = std::chrono::steady_clock::now();
  const auto described = describer->Describe();
  const auto describeTime = std::chrono::steady_clock::now() - started;
  describer.reset();
  if (c.outcome == Outcome::Refused) {
    EXPECT_EQ(described.status, 503);
    EXPECT_EQ(log_.Count("stream " + StreamName() + ": camera " + std::to_string(c.camera) +
                         " on lobby sends frames RTP cannot carry (4:4:4 chroma sampling); "
                         "refusing the stream"),
              1u);
    return;
  }
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_LT(describeTime, 3s) << "the DESCRIBE waited for video";

  // The players start together where the camera's key frame is seconds away (all of them
  // then start at it) and one after another otherwise: a player joining a playing camera
  // starts mid-GOP, which is another matter than the camera's shape.
  const bool together = c.firstPicture > 10s;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(c.firstPicture + 20s);
  std::vector<std::vector<std::string>> ffmpegRuns;
  if (c.outcome == Outcome::Plays) {
    for (const std::string transport : {"udp", "tcp"}) {
      std::vector<std::string> argv{"ffmpeg", "-nostdin",        "-v",
                                    "error",  "-rtsp_transport", transport};
      if (transport == "udp" && !c.udpBuffer.empty()) {
        argv.insert(argv.end(), {"-buffer_size", c.udpBuffer});
      }
      // Decoding is what is checked: frames keep the times they came with (no conversion
      // to a constant frame rate, which rounds a late frame onto its neighbour).
      argv.insert(argv.end(), {"-i", url, "-frames:v", "50", "-fps_mode", "passthrough", "-f",
                               "framecrc", "-"});
      ffmpegRuns.push_back(std::move(argv));
    }
  }
  const std::vector<std::string> rtspsrcRun = test::RtspsrcCommand(url, "tcp", 30);

  auto checkFfmpeg = [&](test::ChildProcess& ffmpeg) {
    const auto status = ffmpeg.Wait(limit);
    ASSERT_TRUE(status.has_value()) << "no 50 frames in time";
    EXPECT_EQ(*status, 0) << ffmpeg.Stderr();
    EXPECT_EQ(ffmpeg.Stderr(), "") << "decoder errors";
    EXPECT_EQ(FrameLines(ffmpeg.Stdout()), 50u);
  };
  auto checkRtspsrc = [&](test::ChildProcess& rtspsrc) {
    const auto status = rtspsrc.Wait(limit);
    ASSERT_TRUE(status.has_value()) << "rtspsrc got no 30 pictures in time";
    // 30 pictures decoded: the end of stream reached the sink before any error (gst-launch's
    // exit status at that end is rtspsrc's own race, see support/RtspsrcPlayer.h).
    const bool decoded = test::RtspsrcDecoded(rtspsrc.Stdout());
    EXPECT_TRUE(*status == 0 || decoded) << rtspsrc.Stdout() << rtspsrc.Stderr();
    EXPECT_TRUE(decoded) << rtspsrc.Stdout() << rtspsrc.Stderr();
  };
  const char* transports[] = {"udp", "tcp"};
  if (together) {
    std::vector<std::unique_ptr<test::ChildProcess>> ffmpeg;
    for (auto& argv : ffmpegRuns) ffmpeg.push_back(std::make_unique<test::ChildProcess>(argv));
    test::ChildProcess rtspsrc(rtspsrcRun);
    for (std::size_t i = 0; i < ffmpeg.size(); ++i) {
      SCOPED_TRACE(transports[i]);
      checkFfmpeg(*ffmpeg[i]);
    }
    checkRtspsrc(rtspsrc);
  } else {
    for (std::size_t i = 0; i < ffmpegRuns.size(); ++i) {
      SCOPED_TRACE(transports[i]);
      test::ChildProcess ffmpeg(ffmpegRuns[i]);
      checkFfmpeg(ffmpeg);
    }
    test::ChildProcess rtspsrc(rtspsrcRun);
    checkRtspsrc(rtspsrc);
  }
  if (c.outcome == Outcome::GstOnly) {
    EXPECT_GE(log_.Count("stream " + StreamName() + ": camera " + std::to_string(c.camera) +
                         " on lobby: pictures over 2040 pixels wide or high are sent with the "
                         "SDP attribute x-dimensions, which GStreamer players read and "
                         "ffmpeg-based players do not"),
              1u);  // once for each session made
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return info.param.name; });

class ProfileCameraTest : public test::SimServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start(halvyn::ProfileSimConfig(ORVANE_MEDIA_DIR)));
  }
};

// A Motion JPEG camera whose first frame comes only after its DESCRIBE was answered, and
// RTP cannot carry it: the session ends then, its player is sent away with the reason in
// the log, and the next DESCRIBE, which sees the frames, is refused.
TEST_F(ProfileCameraTest, FramesRtpCannotCarryEndASessionDescribedBeforeThem) {
  const std::uint32_t camera = halvyn::kJpeg1080p444Camera;
  const std::string name = "lobby/" + std::to_string(camera);
  const std::string told = "stream " + name + ": camera " + std::to_string(camera) +
                           " on lobby sends frames RTP cannot carry (4:4:4 chroma sampling); "
                           "refusing the stream";
  sim_->StallCamera(camera, true);
  RtspPlayer player(Port(), Url(name));
  ASSERT_EQ(player.Describe().status, 200);
  ASSERT_EQ(player.Setup(), 200);
  ASSERT_EQ(player.Play(), 200);
  EXPECT_EQ(log_.Count(told), 0u);

  sim_->StallCamera(camera, false);
  EXPECT_TRUE(player.Connection().WaitClosed(5s)) << "the player was not sent away";
  EXPECT_EQ(log_.Count(told), 1u);
  EXPECT_TRUE(test::WaitFor(
      [&] { return harness_->Streamer().RegisteredSources("lobby", camera) == 0; }, 5s));

  RtspPlayer next(Port(), Url(name));
  EXPECT_EQ(next.Describe().status, 503);
}

}  // namespace
}  // namespace orvane
