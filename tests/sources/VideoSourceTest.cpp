// What a source pushes into its appsrc: one buffer per unit with the frame's time, the
// marker on the last unit of a frame, from a key frame on, and the hand-over of the most
// recent group of pictures when the media starts playing.
#include "Harness.h"
#include "base/CameraFormat.h"
#include "base/Codec.h"
#include "sources/CameraSource.h"
#include "sources/JPEGSource.h"
#include "support/LogCapture.h"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvane::test {
namespace {

VideoSource::Params LiveParams(std::int32_t format) {
  VideoSource::Params params;
  params.format = format;
  params.cameraId = 12;
  params.streamName = "lobby/12";
  params.serverName = "lobby";
  return params;
}

// Units of a small H.264 stream: parameter sets and an IDR slice, then non-IDR slices.
// The last byte tells frames apart.
const Bytes kSps{0x67, 0x42, 0x00, 0x1f};
const Bytes kPps{0x68, 0xce, 0x3c, 0x80};
Bytes Idr(std::uint8_t tag) { return {0x65, 0x88, 0x84, tag}; }
Bytes Slice(std::uint8_t tag) { return {0x41, 0x9a, 0x02, tag}; }
std::vector<Bytes> KeyFrame(std::uint8_t tag) { return {kSps, kPps, Idr(tag)}; }
std::vector<Bytes> DeltaFrame(std::uint8_t tag) { return {Slice(tag)}; }

constexpr std::int64_t kFrameNs = 40 * 1000 * 1000;

class H264SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = VideoSource::Create(LiveParams(H264), h_.appsrc());
    ASSERT_TRUE(source_);
  }
  void TearDown() override { source_.reset(); }
  // Runs the pipeline. Before any key frame the source describes the media with a unit
  // decoders skip (no parameter sets are remembered here): it comes out first.
  void PlayDescribed() {
    ASSERT_TRUE(h_.Play());
    Output placeholder;
    ASSERT_TRUE(h_.Pull(placeholder));
    EXPECT_EQ(placeholder.data, WithStartCode({0x0c, 0xff, 0x80}));
  }
  // Queues a frame stamped `index` frame intervals after the start of the test.
  void Queue(const std::vector<Bytes>& units, int index) {
    QueueUnits(*source_, units, t0_ + index * kFrameNs);
  }
  // The last payload byte of every buffer that came out: which frames went through.
  std::vector<std::uint8_t> Tags(const std::vector<Output>& outputs) {
    std::vector<std::uint8_t> tags;
    for (const Output& out : outputs) tags.push_back(out.data.back());
    return tags;
  }

  Harness h_;
  std::shared_ptr<VideoSource> source_;
  std::int64_t t0_ = MonotonicNs() + GST_SECOND;  // after the pipeline's base time
};

TEST_F(H264SourceTest, EachUnitIsOneBufferWithStartCodeFrameTimeAndMarkerOnTheLast) {
  PlayDescribed();
  source_->StartFlowing();
  Queue(KeyFrame(1), 0);
  Queue(DeltaFrame(2), 1);

  const std::vector<Output> out = h_.PullAll(4);
  ASSERT_EQ(out.size(), 4u);
  const std::vector<Bytes> expected{WithStartCode(kSps), WithStartCode(kPps), WithStartCode(Idr(1)),
                                    WithStartCode(Slice(2))};
  const GstClockTime base = h_.BaseTime();
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].data, expected[i]);
    // One presentation time per camera frame: its arrival time on the pipeline's clock.
    const std::int64_t frameTime = t0_ + (i < 3 ? 0 : kFrameNs);
    EXPECT_EQ(out[i].pts, static_cast<GstClockTime>(frameTime) - base);
    EXPECT_EQ(out[i].marker, i >= 2);  // the IDR ends frame 1, the slice frame 2
    EXPECT_EQ(out[i].delta, i == 3);
  }
}

TEST_F(H264SourceTest, NothingFlowsBeforeTheFirstKeyFrame) {
  PlayDescribed();
  source_->StartFlowing();
  Queue(DeltaFrame(1), 0);
  Queue({kSps, kPps}, 1);  // parameter sets alone do not start a stream
  Queue(DeltaFrame(2), 2);
  Queue(KeyFrame(3), 3);
  Queue(DeltaFrame(4), 4);
  EXPECT_EQ(Tags(h_.PullAll(4)), (std::vector<std::uint8_t>{kSps.back(), kPps.back(), 3, 4}));
}

TEST_F(H264SourceTest, BeforePlayNothingButThePlaceholderGoesOutThenPlayStartsAtTheNewest) {
  PlayDescribed();
  Queue(DeltaFrame(1), 0);  // no key frame yet: dropped
  Queue(KeyFrame(2), 1);
  Queue(DeltaFrame(3), 2);
  Queue(KeyFrame(4), 3);
  Queue(DeltaFrame(5), 4);
  Queue(DeltaFrame(6), 5);
  EXPECT_TRUE(h_.PullAll(0).empty());
  EXPECT_FALSE(source_->flowing());

  source_->StartFlowing();
  Queue(DeltaFrame(7), 6);
  const std::vector<Output> played = h_.PullAll(6);
  EXPECT_EQ(Tags(played), (std::vector<std::uint8_t>{kSps.back(), kPps.back(), 4, 5, 6, 7}));
  ASSERT_EQ(played.size(), 6u);
  // The cached frames keep the times they arrived at.
  EXPECT_EQ(played[2].pts, static_cast<GstClockTime>(t0_ + 3 * kFrameNs) - h_.BaseTime());
  EXPECT_EQ(played[5].pts, static_cast<GstClockTime>(t0_ + 6 * kFrameNs) - h_.BaseTime());
}

// A key frame that is there when the pipeline starts describes the media itself (with the
// next frame to come), and PLAY continues from it.
TEST_F(H264SourceTest, PlayContinuesFromTheKeyFrameThatDescribedTheMedia) {
  ASSERT_TRUE(h_.SetState(GST_STATE_READY));
  Queue(KeyFrame(1), 0);
  ASSERT_TRUE(h_.Play());
  Queue(DeltaFrame(2), 1);
  EXPECT_EQ(Tags(h_.PullAll(4)), (std::vector<std::uint8_t>{kSps.back(), kPps.back(), 1, 2}));
  Queue(DeltaFrame(3), 2);
  source_->StartFlowing();
  source_->StartFlowing();  // a second start while flowing changes nothing
  Queue(DeltaFrame(4), 3);
  EXPECT_EQ(Tags(h_.PullAll(2)), (std::vector<std::uint8_t>{3, 4}));
}

TEST_F(H264SourceTest, AGroupOfPicturesTooLongToCacheMakesPlayWaitForTheNextKeyFrame) {
  PlayDescribed();
  int index = 0;
  Queue(KeyFrame(1), index++);
  for (std::size_t n = 0; n <= VideoSource::kMaxCachedUnits; ++n) Queue(DeltaFrame(2), index++);
  source_->StartFlowing();
  Queue(DeltaFrame(3), index++);
  Queue(KeyFrame(4), index++);
  Queue(DeltaFrame(5), index++);
  EXPECT_EQ(Tags(h_.PullAll(4)), (std::vector<std::uint8_t>{kSps.back(), kPps.back(), 4, 5}));
}

// Cameras that cut each picture into one slice per macroblock row send frames of a
// hundred units and more: such a frame is cached before PLAY and pushed whole after it.
TEST_F(H264SourceTest, AFrameOfManySlicesIsCachedAndPushedWhole) {
  constexpr std::size_t kSlices = 135;
  auto manySlices = [](std::uint8_t first, std::uint8_t tag) {
    std::vector<Bytes> units;
    if (first == 0x65) units = {kSps, kPps};
    for (std::size_t i = 0; i < kSlices; ++i) units.push_back({first, 0x88, 0x84, tag});
    return units;
  };
  PlayDescribed();
  Queue(manySlices(0x65, 1), 0);
  Queue(manySlices(0x65, 2), 1);
  Queue(manySlices(0x41, 3), 2);
  source_->StartFlowing();
  Queue(manySlices(0x41, 4), 3);
  const std::vector<Output> played = h_.PullAll(4 * kSlices);
  ASSERT_EQ(played.size(), 3 * kSlices + 2);
  EXPECT_EQ(played[2].data.back(), 2);
  EXPECT_EQ(played[kSlices + 2].data.back(), 3);
  EXPECT_EQ(played.back().data.back(), 4);
  EXPECT_TRUE(played.back().marker);
}

// A frame over the bounds is dropped whole, never cut, and the stream resumes at the next
// key frame; the drop is told once.
TEST_F(H264SourceTest, AFrameOverTheBoundsIsDroppedWholeAndTold) {
  LogCapture log;
  PlayDescribed();
  source_->StartFlowing();
  Queue(KeyFrame(1), 0);
  EXPECT_EQ(h_.PullAll(3).size(), 3u);
  std::vector<Bytes> huge(VideoSource::kMaxUnitsPerFrame + 1, Slice(2));
  Queue(huge, 1);
  Queue(DeltaFrame(3), 2);  // follows the dropped frame: skipped
  Queue(KeyFrame(4), 3);
  EXPECT_EQ(Tags(h_.PullAll(3)), (std::vector<std::uint8_t>{kSps.back(), kPps.back(), 4}));
  EXPECT_TRUE(log.Contains(
      "stream lobby/12: frames dropped since the last report: 0 for a full queue (the "
      "pipeline fell behind), 1 over 4096 units or 16 MiB; 0 more skipped until the next key "
      "frame"));
}

TEST_F(H264SourceTest, AKeyFrameThatArrivesBeforeThePipelineRunsIsPushedOnceItRuns) {
  ASSERT_TRUE(h_.SetState(GST_STATE_READY));
  Queue(KeyFrame(1), 0);
  ASSERT_TRUE(h_.Play());
  Queue(DeltaFrame(2), 1);
  EXPECT_EQ(Tags(h_.PullAll(4)), (std::vector<std::uint8_t>{kSps.back(), kPps.back(), 1, 2}));
}

TEST_F(H264SourceTest, PausedMediaCachesAgainAndResumesAtTheNewestKeyFrame) {
  PlayDescribed();
  source_->StartFlowing();
  Queue(KeyFrame(1), 0);
  EXPECT_EQ(h_.PullAll(3).size(), 3u);
  source_->StopFlowing();
  Queue(DeltaFrame(2), 1);
  Queue(KeyFrame(3), 2);
  Queue(DeltaFrame(4), 3);
  EXPECT_TRUE(h_.PullAll(0).empty());
  source_->StartFlowing();
  EXPECT_EQ(Tags(h_.PullAll(4)), (std::vector<std::uint8_t>{kSps.back(), kPps.back(), 3, 4}));
}

TEST_F(H264SourceTest, AFrameWithoutItsLastUnitEndsWhereTheNextFrameBegins) {
  PlayDescribed();
  source_->StartFlowing();
  const std::int64_t t1 = t0_;
  source_->QueueFrame(kSps.data(), kSps.size(), t1, false);
  source_->QueueFrame(kPps.data(), kPps.size(), t1, false);
  const Bytes idr = Idr(1);
  source_->QueueFrame(idr.data(), idr.size(), t1, false);  // never flagged
  Queue(DeltaFrame(2), 1);
  const std::vector<Output> out = h_.PullAll(4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[2].marker);
  EXPECT_EQ(out[2].pts, out[0].pts);
  EXPECT_TRUE(out[3].marker);
  EXPECT_GT(out[3].pts, out[2].pts);
}

TEST_F(H264SourceTest, LogsTheFirstByteOfEveryUnit) {
  LogCapture log;
  ASSERT_TRUE(h_.Play());
  Queue(KeyFrame(1), 0);
  const Bytes odd{0x0a, 0x01};
  source_->QueueFrame(odd.data(), odd.size(), t0_ + kFrameNs, true);
  EXPECT_EQ(log.Count("QueueFrame: NAL type = 0x67"), 1u);
  EXPECT_EQ(log.Count("QueueFrame: NAL type = 0x68"), 1u);
  EXPECT_EQ(log.Count("QueueFrame: NAL type = 0x65"), 1u);
  EXPECT_EQ(log.Count("QueueFrame: NAL type = 0x0a"), 1u);
}

// The worker queues while the media starts and pauses again and again on another thread.
// Whatever goes out must be decodable: in order, and after any skipped frame the next one
// is a key frame.
// A camera that changes its format keeps the session's payloader from frames it could not
// carry: the first frame of another format is refused and told once, and so is everything
// after it, whatever its format.
TEST(VideoSourceFormat, AFrameOfAnotherFormatIsRefusedAndToldOnceAndNothingIsTakenAfterIt) {
  Harness h;
  int ended = 0;
  auto source = VideoSource::Create(LiveParams(H264), h.appsrc(), [&ended] { ++ended; });
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->TakesFormat(H264));
  EXPECT_EQ(ended, 0);
  EXPECT_FALSE(source->TakesFormat(H265));
  EXPECT_FALSE(source->TakesFormat(JPEG));
  EXPECT_FALSE(source->TakesFormat(H264));
  EXPECT_EQ(ended, 1);
}

TEST(VideoSourceHandOver, StartAndStopRacingTheWorkerNeverBreakAGroupOfPictures) {
  Harness h;
  auto source = VideoSource::Create(LiveParams(H264), h.appsrc());
  ASSERT_TRUE(source);
  ASSERT_TRUE(h.PlayDescribed(H264));
  const std::int64_t t0 = MonotonicNs() + GST_SECOND;
  constexpr int kTotal = 400;
  constexpr int kGop = 10;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int n = 0; n < kTotal; ++n) {
      const auto hi = static_cast<std::uint8_t>(n >> 8);
      const auto lo = static_cast<std::uint8_t>(n);
      if (n % kGop == 0) {
        QueueUnits(*source, {kSps, kPps, {0x65, 0x88, hi, lo}}, t0 + n * kFrameNs);
      } else {
        QueueUnits(*source, {{0x41, 0x9a, hi, lo}}, t0 + n * kFrameNs);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    done = true;
  });
  for (int round = 0; round < 50 && !done; ++round) {
    source->StartFlowing();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    source->StopFlowing();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  worker.join();
  source->StartFlowing();

  const std::vector<Output> out = h.PullAll(1, 300);
  ASSERT_FALSE(out.empty());
  int previous = -1;
  GstClockTime previousPts = 0;
  for (const Output& unit : out) {
    ASSERT_GE(unit.data.size(), 5u);
    EXPECT_GE(unit.pts, previousPts);
    previousPts = unit.pts;
    const unsigned type = unit.data[4] & 0x1f;
    if (type != 1 && type != 5) continue;
    const int n = (unit.data[unit.data.size() - 2] << 8) | unit.data.back();
    EXPECT_GT(n, previous);
    if (n != previous + 1) {
      EXPECT_EQ(type, 5u) << "frame " << n << " after " << previous;
    }
    previous = n;
  }
}

// A paused live pipeline takes nothing out of the appsrc, so its queue fills.
TEST(VideoSourceQueue, AFullAppsrcDropsTheNewestFrames) {
  Harness h;
  auto source = VideoSource::Create(LiveParams(MPEG4), h.appsrc());
  ASSERT_TRUE(source);
  ASSERT_TRUE(h.SetState(GST_STATE_PAUSED));
  source->StartFlowing();
  const std::int64_t t0 = MonotonicNs() + GST_SECOND;
  auto intraVop = [](std::uint32_t n) {
    return Bytes{0x00,
                 0x00,
                 0x01,
                 0xb6,
                 0x10,
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)};
  };
  const std::uint32_t total = VideoSource::kMaxQueuedUnits + 5;
  for (std::uint32_t n = 0; n < total; ++n) QueueUnits(*source, {intraVop(n)}, t0 + n * kFrameNs);
  EXPECT_EQ(gst_app_src_get_current_level_buffers(GST_APP_SRC(h.appsrc())),
            VideoSource::kMaxQueuedUnits);

  ASSERT_TRUE(h.Play());
  const std::vector<Output> out = h.PullAll(VideoSource::kMaxQueuedUnits);
  ASSERT_EQ(out.size(), VideoSource::kMaxQueuedUnits);
  for (std::uint32_t n = 0; n < out.size(); ++n) EXPECT_EQ(out[n].data, intraVop(n));
  // Room again: the next key frame goes through.
  QueueUnits(*source, {intraVop(total)}, t0 + total * kFrameNs);
  Output next;
  ASSERT_TRUE(h.Pull(next));
  EXPECT_EQ(next.data, intraVop(total));
}

// A full appsrc in the middle of a group of pictures: the rest of the group is useless
// without the dropped frame, so the source waits for the next key frame.
TEST(VideoSourceQueue, AfterADropTheStreamResumesAtAKeyFrame) {
  Harness h;
  auto source = VideoSource::Create(LiveParams(H264), h.appsrc());
  ASSERT_TRUE(source);
  ASSERT_TRUE(h.SetState(GST_STATE_PAUSED));
  source->StartFlowing();
  const std::int64_t t0 = MonotonicNs() + GST_SECOND;
  int index = 0;
  QueueUnits(*source, KeyFrame(0), t0 + kFrameNs * index++);
  while (gst_app_src_get_current_level_buffers(GST_APP_SRC(h.appsrc())) <
             VideoSource::kMaxQueuedUnits &&
         index < 10000) {
    QueueUnits(*source, DeltaFrame(1), t0 + kFrameNs * index++);
  }
  QueueUnits(*source, DeltaFrame(2), t0 + kFrameNs * index++);  // dropped: full
  ASSERT_TRUE(h.Play());
  EXPECT_EQ(h.PullAll(VideoSource::kMaxQueuedUnits).size(), VideoSource::kMaxQueuedUnits);
  QueueUnits(*source, DeltaFrame(3), t0 + kFrameNs * index++);  // dropped: waits for a key
  QueueUnits(*source, KeyFrame(4), t0 + kFrameNs * index++);
  const std::vector<Output> out = h.PullAll(3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].data.back(), 4);
}

struct ConfigCase {
  std::int32_t format;
  std::string caps;
};

class CreateTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(CreateTest, ConfiguresTheAppsrcForTheCodec) {
  Harness h;
  auto source = VideoSource::Create(LiveParams(GetParam().format), h.appsrc());
  ASSERT_TRUE(source);
  GstElement* appsrc = h.appsrc();
  gboolean live = FALSE;
  gboolean block = TRUE;
  GstFormat format = GST_FORMAT_UNDEFINED;
  guint64 maxBuffers = 0;
  gint64 minLatency = -1;
  GstAppLeakyType leaky = GST_APP_LEAKY_TYPE_NONE;
  GstCaps* rawCaps = nullptr;
  g_object_get(appsrc, "is-live", &live, "block", &block, "format", &format, "max-buffers",
               &maxBuffers, "min-latency", &minLatency, "leaky-type", &leaky, "caps", &rawCaps,
               nullptr);
  GRef<GstCaps> caps = GRef<GstCaps>::Adopt(rawCaps);
  EXPECT_TRUE(live);
  EXPECT_FALSE(block);
  EXPECT_EQ(format, GST_FORMAT_TIME);
  EXPECT_EQ(maxBuffers, VideoSource::kMaxQueuedUnits + VideoSource::kMaxUnitsPerFrame);
  EXPECT_EQ(minLatency, 0);
  EXPECT_EQ(leaky, GST_APP_LEAKY_TYPE_UPSTREAM);  // the newest is dropped
  ASSERT_TRUE(caps);
  GRef<GstCaps> expected = GRef<GstCaps>::Adopt(gst_caps_from_string(GetParam().caps.c_str()));
  EXPECT_TRUE(gst_caps_is_equal(caps.get(), expected.get()))
      << GCharPtr(gst_caps_to_string(caps.get())).get();
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CreateTest,
    ::testing::Values(ConfigCase{H264, "video/x-h264, stream-format=byte-stream, alignment=nal"},
                      ConfigCase{H265, "video/x-h265, stream-format=byte-stream, alignment=nal"},
                      // No configuration seen yet: the headers decoders want before a
                      // video object layer, for the description.
                      ConfigCase{MPEG4,
                                 "video/mpeg, mpegversion=4, systemstream=false, "
                                 "codec_data=(buffer)000001b003000001b509"},
                      // No streamer here, so no resolution: a stand-in size (the SOF of each frame
                      // gives the real one).
                      ConfigCase{JPEG, "image/jpeg, width=640, height=480"}));

TEST(CreateRefuses, AFormatThatIsNotServedAndAnElementThatIsNotAnAppsrc) {
  Harness h;
  EXPECT_FALSE(VideoSource::Create(LiveParams(7), h.appsrc()));
  EXPECT_FALSE(VideoSource::Create(LiveParams(NoCamera), h.appsrc()));
  GRef<GstElement> fake = Own(gst_element_factory_make("fakesrc", nullptr));
  EXPECT_FALSE(VideoSource::Create(LiveParams(H264), fake.get()));
  EXPECT_FALSE(VideoSource::Create(LiveParams(H264), nullptr));
}

TEST(CreateMakes, TheSourceOfTheCodec) {
  Harness h;
  auto camera = VideoSource::Create(LiveParams(H265), h.appsrc());
  EXPECT_TRUE(dynamic_cast<CameraSource*>(camera.get()));
  Harness h2;
  auto jpeg = VideoSource::Create(LiveParams(JPEG), h2.appsrc());
  EXPECT_TRUE(dynamic_cast<JPEGSource*>(jpeg.get()));
}

struct KeyCase {
  std::int32_t format;
  Bytes unit;
  bool key;
};

class KeyUnitTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyUnitTest, TellsKeyUnits) {
  const KeyCase& c = GetParam();
  const std::uint8_t* data = c.unit.data();
  const std::uint64_t size = c.unit.size();
  switch (c.format) {
    case H264:
      EXPECT_EQ(IsH264KeyUnit(data, size), c.key);
      break;
    case H265:
      EXPECT_EQ(IsH265KeyUnit(data, size), c.key);
      break;
    default:
      EXPECT_EQ(IsMpeg4KeyFrame(data, size), c.key);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, KeyUnitTest,
    ::testing::Values(
        KeyCase{H264, {0x65, 0x88}, true},   // IDR slice
        KeyCase{H264, {0x25, 0x88}, true},   // IDR slice, other nal_ref_idc
        KeyCase{H264, {0x41, 0x9a}, false},  // non-IDR slice
        KeyCase{H264, {0x67, 0x42}, false},  // SPS
        KeyCase{H264, {0x68, 0xce}, false},  // PPS
        KeyCase{H264, {0x06, 0x05}, false},  // SEI
        KeyCase{H264, {}, false}, KeyCase{H265, {0x20, 0x01}, true},  // 16 BLA_W_LP
        KeyCase{H265, {0x26, 0x01}, true},                            // 19 IDR_W_RADL
        KeyCase{H265, {0x28, 0x01}, true},                            // 20 IDR_N_LP
        KeyCase{H265, {0x2a, 0x01}, true},                            // 21 CRA
        KeyCase{H265, {0x2e, 0x01}, true},                            // 23 reserved IRAP
        KeyCase{H265, {0x30, 0x01}, false},                           // 24
        KeyCase{H265, {0x1e, 0x01}, false},                           // 15
        KeyCase{H265, {0x02, 0x01}, false},                           // 1 TRAIL_R
        KeyCase{H265, {0x40, 0x01}, false},                           // VPS
        KeyCase{H265, {0x42, 0x01}, false},                           // SPS
        KeyCase{H265, {0x26}, false},                                 // truncated header
        KeyCase{MPEG4, {0, 0, 1, 0xb6, 0x10}, true},                  // I-VOP
        KeyCase{MPEG4, {0, 0, 1, 0xb6, 0x50}, false},                 // P-VOP
        KeyCase{MPEG4, {0, 0, 1, 0xb6, 0x90}, false},                 // B-VOP
        KeyCase{MPEG4, {0, 0, 1, 0xb6}, false},                       // truncated
        KeyCase{MPEG4, {0, 0, 1, 0xb0, 3, 0, 0, 1, 0xb5, 9, 0, 0, 1, 0, 0, 0, 1, 0x20}, true},
        KeyCase{MPEG4, {0, 0, 1, 0x20, 0x08, 0, 0, 1, 0xb6, 0x50}, true},  // VOL
        KeyCase{MPEG4, {0, 0, 1, 0xb3, 0x00, 0, 0, 1, 0xb6, 0x10}, true},  // GOV, then I
        KeyCase{MPEG4, {0, 0, 1, 0xb3, 0x00, 0, 0, 1, 0xb6, 0x50}, false},
        KeyCase{MPEG4, {0x12, 0x34}, false}));

}  // namespace
}  // namespace orvane::test
