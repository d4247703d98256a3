// Sources in front of the real payloaders of the RTSP media, fed with camera frames of
// the sample clips through the frame preparation: one RTP timestamp per camera frame
// and the marker at the end of each, for every codec; Motion JPEG as RFC 2435 has it.
#include "Clips.h"
#include "base/Codec.h"
#include "base/FramePreparation.h"
#include "sources/JPEGSource.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::test {
namespace {

constexpr std::int64_t kFrameNs = 40 * 1000 * 1000;  // 25 frames per second
constexpr std::size_t kFrames = 50;

struct CodecCase {
  const char* name;
  std::int32_t format;
  const char* clip;
  const char* payloader;
  unsigned payloadType;
  // rtpmp4vpay sends a VOP only when the next one begins, so the newest stays behind.
  std::size_t heldBack;
};

std::ostream& operator<<(std::ostream& out, const CodecCase& c) { return out << c.name; }

std::vector<Bytes> CameraFrames(const CodecCase& c) {
  const Bytes clip = ReadFile(std::string(ORVANE_MEDIA_DIR) + "/" + c.clip);
  switch (c.format) {
    case H264:
    case H265:
      return AccessUnits(clip, c.format, kFrames);
    case MPEG4:
      return Mpeg4Frames(clip, kFrames);
    default:
      return JpegFrames(clip, kFrames);
  }
}

// Enough RTP packets to hold `frames` whole frames.
std::function<bool(const std::vector<Output>&)> FramesEnded(std::size_t frames) {
  return [frames](const std::vector<Output>& all) {
    std::size_t ended = 0;
    for (const Output& out : all) ended += out.data.size() > 1 && (out.data[1] & 0x80);
    return ended >= frames;
  };
}

class PayloaderTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(PayloaderTest, OneTimestampPerCameraFrameAndTheMarkerAtItsEnd) {
  const CodecCase& c = GetParam();
  const std::vector<Bytes> frames = CameraFrames(c);
  ASSERT_EQ(frames.size(), kFrames) << "sample clip " << c.clip;

  Harness h(c.payloader);
  VideoSource::Params params;
  params.format = c.format;
  params.cameraId = 3;
  params.streamName = "lobby/3";
  params.serverName = "lobby";
  auto source = VideoSource::Create(params, h.appsrc());
  ASSERT_TRUE(source);
  ASSERT_TRUE(h.PlayDescribed(c.format));
  source->StartFlowing();

  const std::int64_t t0 = MonotonicNs() + GST_SECOND;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    QueueCameraFrame(c.format, frames[n].data(), frames[n].size(), *source,
                     t0 + static_cast<std::int64_t>(n) * kFrameNs);
  }

  std::vector<RtpPacket> packets;
  for (const Output& out : h.PullUntil(FramesEnded(kFrames - c.heldBack))) {
    RtpPacket packet;
    ASSERT_TRUE(ParseRtp(out.data, packet));
    packets.push_back(std::move(packet));
  }
  ASSERT_FALSE(packets.empty());
  std::vector<std::uint32_t> frameTimestamps;
  bool frameOpen = false;
  for (const RtpPacket& packet : packets) {
    EXPECT_EQ(packet.payloadType, c.payloadType);
    if (!frameOpen) frameTimestamps.push_back(packet.timestamp);
    // Every packet of one frame carries the frame's timestamp.
    EXPECT_EQ(packet.timestamp, frameTimestamps.back());
    frameOpen = !packet.marker;
  }
  EXPECT_FALSE(frameOpen) << "the last frame ends without a marker";
  ASSERT_EQ(frameTimestamps.size(), kFrames - c.heldBack);
  for (std::size_t n = 1; n < frameTimestamps.size(); ++n) {
    // 40 ms at 90 kHz: the frames' arrival times, not the times they were pushed.
    EXPECT_EQ(frameTimestamps[n] - frameTimestamps[n - 1], 3600u) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PayloaderTest,
    ::testing::Values(
        CodecCase{"H264", H264, "h264.264", "rtph264pay pt=98 config-interval=-1", 98, 0},
        CodecCase{"H265", H265, "h265.265", "rtph265pay pt=98 config-interval=-1", 98, 0},
        CodecCase{"MPEG4", MPEG4, "mpeg4.m4v", "rtpmp4vpay pt=96", 96, 1},
        CodecCase{"JPEG", JPEG, "mjpeg.mjpeg", "rtpjpegpay", 26, 0}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// An MPEG-4 media is described without a packet (a gap event, with the configuration in
// the caps): nothing reaches the wire before PLAY, and then the key frame comes first and
// the frames after it follow without a gap.
TEST(Mpeg4Description, NothingReachesTheWireBeforePlayAndThenTheKeyFrameFirst) {
  const std::vector<Bytes> frames =
      CameraFrames(CodecCase{"MPEG4", MPEG4, "mpeg4.m4v", "rtpmp4vpay pt=96", 96, 1});
  ASSERT_GE(frames.size(), 4u);
  Harness h("rtpmp4vpay pt=96");
  VideoSource::Params params;
  params.format = MPEG4;
  params.cameraId = 3;
  auto source = VideoSource::Create(params, h.appsrc());
  ASSERT_TRUE(source);
  ASSERT_TRUE(h.Play());
  const std::int64_t t0 = MonotonicNs() + GST_SECOND;
  for (std::size_t n = 0; n < 3; ++n) {
    QueueCameraFrame(MPEG4, frames[n].data(), frames[n].size(), *source,
                     t0 + static_cast<std::int64_t>(n) * kFrameNs);
  }
  Output early;
  EXPECT_FALSE(h.Pull(early, 300)) << "a packet went out before PLAY";

  source->StartFlowing();
  QueueCameraFrame(MPEG4, frames[3].data(), frames[3].size(), *source, t0 + 3 * kFrameNs);
  std::vector<std::uint32_t> timestamps;
  bool first = true;
  std::uint32_t firstTimestamp = 0;
  for (const Output& out : h.PullUntil(FramesEnded(3))) {
    RtpPacket packet;
    ASSERT_TRUE(ParseRtp(out.data, packet));
    if (first) {
      ASSERT_GT(out.data.size(), 12u);
      EXPECT_TRUE(IsMpeg4KeyFrame(out.data.data() + 12, out.data.size() - 12));
      firstTimestamp = packet.timestamp;
      first = false;
    }
    if (packet.marker) timestamps.push_back(packet.timestamp - firstTimestamp);
  }
  // Frames 0, 1 and 2 (frame 3 is held in the payloader until the next one begins).
  EXPECT_EQ(timestamps, (std::vector<std::uint32_t>{0, 3600, 7200}));
}

// Where the scan data of a JPEG file starts, its dimensions, and the quantization
// tables of its first two components (luma, chroma) in that order.
struct JpegLayout {
  Bytes tables;
  std::size_t scanStart = 0;
  int width = 0;
  int height = 0;
};

JpegLayout LayoutOf(const Bytes& jpeg) {
  JpegLayout layout;
  std::map<int, Bytes> tables;
  std::vector<int> componentTables;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xff) {
    const std::uint8_t marker = jpeg[i + 1];
    const std::size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
    const std::size_t body = i + 4;
    if (marker == 0xdb) {
      for (std::size_t t = body; t + 65 <= i + 2 + length; t += 65) {
        tables[jpeg[t] & 0x0f].assign(jpeg.begin() + t + 1, jpeg.begin() + t + 65);
      }
    } else if (marker == 0xc0) {
      layout.height = (jpeg[body + 1] << 8) | jpeg[body + 2];
      layout.width = (jpeg[body + 3] << 8) | jpeg[body + 4];
      for (int c = 0; c < jpeg[body + 5]; ++c) componentTables.push_back(jpeg[body + 8 + 3 * c]);
    } else if (marker == 0xda) {
      layout.scanStart = i + 2 + length;
      break;
    }
    i += 2 + length;
  }
  for (std::size_t c = 0; c < componentTables.size() && c < 2; ++c) {
    const Bytes& table = tables[componentTables[c]];
    layout.tables.insert(layout.tables.end(), table.begin(), table.end());
  }
  return layout;
}

// The camera says 1280x720 at quality 300; the frames are 640x480 with their own tables.
// On the wire: the frame's dimensions, its tables in-band, its scan data as payload.
TEST(JpegOnTheWire, CarriesTheFramesOwnTablesDimensionsAndScanData) {
  const Bytes clip = ReadFile(std::string(ORVANE_MEDIA_DIR) + "/mjpeg.mjpeg");
  const std::vector<Bytes> frames = JpegFrames(clip, 3);
  ASSERT_EQ(frames.size(), 3u);
  const JpegLayout layout = LayoutOf(frames[0]);
  ASSERT_FALSE(layout.tables.empty());
  ASSERT_GT(layout.scanStart, 0u);

  Harness h("rtpjpegpay");
  VideoSource::Params params;
  params.format = JPEG;
  params.cameraId = 4;
  params.serverName = "lobby";
  params.streamName = "lobby/4";
  auto source = std::make_shared<JPEGSource>(params, h.appsrc(), 300, 1280, 720);
  source->ConfigureAppsrc();
  EXPECT_EQ(source->qFactor(), 44);
  EXPECT_EQ(source->width(), 160);
  ASSERT_TRUE(h.Play());
  source->StartFlowing();
  const std::int64_t t0 = MonotonicNs() + GST_SECOND;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    QueueCameraFrame(JPEG, frames[n].data(), frames[n].size(), *source,
                     t0 + static_cast<std::int64_t>(n) * kFrameNs);
  }

  std::vector<RtpPacket> packets;
  for (const Output& out : h.PullUntil(FramesEnded(frames.size()))) {
    RtpPacket packet;
    ASSERT_TRUE(ParseRtp(out.data, packet));
    packets.push_back(std::move(packet));
  }
  ASSERT_GE(packets.size(), 3u);
  // The first frame, reassembled.
  Bytes scan;
  bool sawTables = false;
  for (const RtpPacket& packet : packets) {
    ASSERT_GE(packet.payload.size(), 8u);
    const Bytes& p = packet.payload;
    const std::uint32_t offset = (p[1] << 16) | (p[2] << 8) | p[3];
    EXPECT_EQ(p[6], layout.width / 8);
    EXPECT_EQ(p[7], layout.height / 8);
    EXPECT_GE(p[5], 128) << "Q must announce in-band tables";
    std::size_t data = 8;
    if (offset == 0 && p[5] >= 128) {
      const std::size_t length = (p[10] << 8) | p[11];
      ASSERT_GE(p.size(), 12 + length);
      const Bytes tables(p.begin() + 12, p.begin() + 12 + length);
      if (scan.empty()) {
        EXPECT_EQ(tables, layout.tables);
        sawTables = true;
      }
      data = 12 + length;
    }
    scan.insert(scan.end(), p.begin() + data, p.end());
    if (packet.marker) break;
  }
  EXPECT_TRUE(sawTables);
  const Bytes expected(frames[0].begin() + layout.scanStart, frames[0].end());
  ASSERT_LE(scan.size(), expected.size());
  EXPECT_GE(scan.size() + 2, expected.size());  // the payloader may leave out the EOI
  EXPECT_TRUE(std::equal(scan.begin(), scan.end(), expected.begin()));
}

}  // namespace
}  // namespace orvane::test
