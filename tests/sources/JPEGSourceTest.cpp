// The camera settings a JPEG source reads from the SDK: the RTP JPEG header values they
// correspond to, and the appsrc caps.
#include "Harness.h"
#include "base/CameraFormat.h"
#include "sources/JPEGSource.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Each case pairs the camera's quality, width and height in pixels with the header bytes q, w and
// h expected from them.
struct HeaderCase {
  std::int32_t quality;
  std::int32_t width;
  std::int32_t height;
  unsigned q;
  unsigned w;
  unsigned h;
};

class JpegHeaderValuesTest : public ::testing::TestWithParam<HeaderCase> {};

// Quality 300 keeps its low byte, 44 (300 - 256), and 1920x1080 becomes 240x135 in blocks of
// eight; type is 1 in every case.
TEST_P(JpegHeaderValuesTest, LowEightBitsOfQualityAndOfPixelsOverEight) {
  const HeaderCase& c = GetParam();
  const JPEGSource::HeaderValues v = JPEGSource::HeaderValuesOf(c.quality, c.width, c.height);
  EXPECT_EQ(v.type, 1);
  EXPECT_EQ(v.qFactor, c.q);
  EXPECT_EQ(v.width, c.w);
  EXPECT_EQ(v.height, c.h);
}

// 2048/8 = 256 wraps to 0; 2056/8 = 257 wraps to 1, and 1282/8 = 160.25 truncates to 160; quality
// -1 keeps its low byte 255, while 7 and 15 pixels give 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Settings, JpegHeaderValuesTest,
    ::testing::Values(HeaderCase{75, 640, 480, 75, 80, 60},
                      HeaderCase{300, 1920, 1080, 44, 240, 135},
                      HeaderCase{75, 2048, 2048, 75, 0, 0},    // 256 stored as 0
                      HeaderCase{75, 2056, 1282, 75, 1, 160},  // wraps; remainder dropped
                      HeaderCase{0, 0, 0, 0, 0, 0}, HeaderCase{-1, 7, 15, 255, 0, 1}));

// The header values come from the constructor's quality and size, but the caps carry the full
// camera resolution rather than the divided, wrapped values.
TEST(JpegSourceCaps, CarryTheCameraResolution) {
  Harness h;
  VideoSource::Params params;
  params.format = JPEG;
  params.cameraId = 4;
  JPEGSource source(params, h.appsrc(), 300, 1920, 1080);
  EXPECT_EQ(source.type(), 1);
  EXPECT_EQ(source.qFactor(), 44);
  EXPECT_EQ(source.width(), 240);
  EXPECT_EQ(source.height(), 135);
  GRef<GstCaps> caps = source.Caps();
  GRef<GstCaps> expected =
      GRef<GstCaps>::Adopt(gst_caps_from_string("image/jpeg, width=1920, height=1080"));
  EXPECT_TRUE(gst_caps_is_equal(caps.get(), expected.get()))
      << GCharPtr(gst_caps_to_string(caps.get())).get();
}

}  // namespace
}  // namespace orvane::test
