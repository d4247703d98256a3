// Sources against the real VideoStreamer logged in to the simulated Halvyn server: a live
// source registers with its camera and gets its frames, Detach unregisters it, a windowed
// source attaches to nothing, and a JPEG source reads its camera's settings from the SDK.
#include "Harness.h"
#include "base/CameraFormat.h"
#include "link/VideoStreamer.h"
#include "sources/CameraSource.h"
#include "sources/JPEGSource.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

class SourceRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGStreamer();
    halvyn::SimConfig config = halvyn::SampleSimConfig();
    for (halvyn::SimCamera& camera : config.cameras) {
      if (camera.id == halvyn::kServerRoomCamera) {
        camera.quality = 300;
        camera.width = 1920;
        camera.height = 1080;
      }
    }
    sim_ = std::make_unique<halvyn::Simulator>(config);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    streamer_ = std::make_unique<VideoStreamer>();
    streamer_->ConnectServer(test::SimServer(sim_->Port()));
    ASSERT_TRUE(streamer_->FindServer("lobby"));
  }
  void TearDown() override {
    streamer_.reset();
    sim_.reset();
  }

  static VideoSource::Params Params(std::int32_t format, std::uint32_t camera,
                                    const std::string& name, std::int64_t start = -1,
                                    std::int64_t end = -1) {
    VideoSource::Params params;
    params.format = format;
    params.cameraId = static_cast<std::int32_t>(camera);
    params.hasSearchWindow = start != -1 || end != -1;
    params.searchStart = start;
    params.searchEnd = end;
    params.streamName = name;
    params.serverName = "lobby";
    return params;
  }

  std::unique_ptr<halvyn::Simulator> sim_;
  std::unique_ptr<VideoStreamer> streamer_;
};

TEST_F(SourceRegistrationTest, ALiveSourceRegistersGetsItsCameraFromAKeyFrameAndDetachLeaves) {
  Harness h;
  auto source = VideoSource::Create(Params(H264, halvyn::kLobbyCamera, "lobby/1"), h.appsrc());
  ASSERT_TRUE(source);
  EXPECT_EQ(streamer_->RegisteredSources("lobby", halvyn::kLobbyCamera), 1u);
  ASSERT_TRUE(WaitFor([&] { return sim_->Subscribers(halvyn::kLobbyCamera) == 1; }, 10s));

  ASSERT_TRUE(h.PlayDescribed(H264));
  source->StartFlowing();
  // The first frame out is a key frame: its units up to the marker hold an IDR slice.
  bool sawIdr = false;
  Output out;
  for (int n = 0; n < 64; ++n) {
    ASSERT_TRUE(h.Pull(out, 5000));
    ASSERT_GE(out.data.size(), 5u);
    EXPECT_EQ(out.data[3], 1) << "start code";
    sawIdr = sawIdr || (out.data[4] & 0x1f) == 5;
    if (out.marker) break;
  }
  EXPECT_TRUE(sawIdr);

  std::weak_ptr<VideoSource> weak = source;
  source->Detach();
  source->Detach();  // idempotent
  EXPECT_EQ(streamer_->RegisteredSources("lobby", halvyn::kLobbyCamera), 0u);
  EXPECT_TRUE(WaitFor([&] { return sim_->Subscribers(halvyn::kLobbyCamera) == 0; }, 10s));
  source.reset();
  // The registration let go of it (a hand-off under way holds it only briefly).
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }, 10s));
}

TEST_F(SourceRegistrationTest, TwoLiveSourcesOfOneCameraRegisterSeparately) {
  Harness h1;
  Harness h2;
  auto first = VideoSource::Create(Params(H264, halvyn::kLobbyCamera, "lobby/1"), h1.appsrc());
  auto second = VideoSource::Create(Params(H264, halvyn::kLobbyCamera, "lobby/01"), h2.appsrc());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(streamer_->RegisteredSources("lobby", halvyn::kLobbyCamera), 2u);
  second->Detach();
  EXPECT_EQ(streamer_->RegisteredSources("lobby", halvyn::kLobbyCamera), 1u);
  ASSERT_TRUE(WaitFor([&] { return sim_->Subscribers(halvyn::kLobbyCamera) == 1; }, 10s));
  // The remaining one still gets frames.
  ASSERT_TRUE(h1.Play());
  first->StartFlowing();
  Output out;
  EXPECT_TRUE(h1.Pull(out, 5000));
  first->Detach();
}

TEST_F(SourceRegistrationTest, AWindowedSourceAttachesToNothing) {
  Harness h;
  auto source = VideoSource::Create(
      Params(H264, halvyn::kLobbyCamera, "lobby/1?start=1&length=2", 1, 3), h.appsrc());
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->hasSearchWindow());
  EXPECT_EQ(streamer_->RegisteredSources("lobby", halvyn::kLobbyCamera), 0u);
  EXPECT_EQ(source.use_count(), 1);  // nobody else holds it
  // A few worker passes later still nothing is subscribed.
  const std::uint64_t passes = streamer_->WorkerPasses();
  ASSERT_TRUE(WaitFor([&] { return streamer_->WorkerPasses() >= passes + 3; }, 10s));
  EXPECT_EQ(sim_->Subscribers(halvyn::kLobbyCamera), 0u);
  source->Detach();
}

TEST_F(SourceRegistrationTest, AJpegSourceReadsQualityAndResolutionFromTheServer) {
  Harness h;
  auto source = VideoSource::Create(Params(JPEG, halvyn::kServerRoomCamera, "lobby/4"), h.appsrc());
  ASSERT_TRUE(source);
  auto* jpeg = dynamic_cast<JPEGSource*>(source.get());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->qFactor(), 44);  // 300, low 8 bits
  EXPECT_EQ(jpeg->width(), 240);   // 1920 / 8
  EXPECT_EQ(jpeg->height(), 135);  // 1080 / 8
  GstCaps* raw = nullptr;
  g_object_get(h.appsrc(), "caps", &raw, nullptr);
  GRef<GstCaps> caps = GRef<GstCaps>::Adopt(raw);
  GRef<GstCaps> expected =
      GRef<GstCaps>::Adopt(gst_caps_from_string("image/jpeg, width=1920, height=1080"));
  ASSERT_TRUE(caps);
  EXPECT_TRUE(gst_caps_is_equal(caps.get(), expected.get()));
  source->Detach();
}

}  // namespace
}  // namespace orvane::test
