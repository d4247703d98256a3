// The per-codec rules of the codec table that decide what reaches players: which JPEG
// files RTP can carry, which units are parameter sets, and the placeholder units.

#include "base/Codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The head of a JPEG file up to its scan: SOI, a frame header and a start of scan.
Bytes JpegHead(std::uint8_t sofMarker, std::uint8_t precision, unsigned width, unsigned height,
               const Bytes& sampling) {
  Bytes b{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x00, 0x00};  // SOI, an APP0 segment
  const auto components = static_cast<std::uint8_t>(sampling.size());
  const unsigned length = 8 + 3 * components;
  b.insert(
      b.end(),
      {0xff, sofMarker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
       precision, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
       static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), components});
  for (std::uint8_t i = 0; i < components; ++i)
    b.insert(b.end(), {std::uint8_t(i + 1), sampling[i], 0});
  b.insert(b.end(), {0xff, 0xda, 0x00, 0x02, 0x00, 0xff, 0xd9});
  return b;
}

struct CarriageCase {
  std::string name;
  Bytes data;
  bool refused;
  bool caveat;
};
std::ostream& operator<<(std::ostream& out, const CarriageCase& c) { return out << c.name; }

class JpegCarriageTest : public ::testing::TestWithParam<CarriageCase> {};

TEST_P(JpegCarriageTest, RefusesWhatNoPlayerCouldShowAndWarnsOfWhatSomeCannot) {
  const CarriageCase& c = GetParam();
  const FrameCarriage verdict = JpegCarriage(c.data.data(), c.data.size());
  EXPECT_EQ(verdict.refusal != nullptr, c.refused) << (verdict.refusal ? verdict.refusal : "");
  EXPECT_EQ(verdict.caveat != nullptr, c.caveat);
  EXPECT_EQ(FindCodec(JPEG)->carriage, &JpegCarriage);
}

INSTANTIATE_TEST_SUITE_P(
    Files, JpegCarriageTest,
    ::testing::Values(
        CarriageCase{"Baseline420", JpegHead(0xc0, 8, 1920, 1080, {0x22, 0x11, 0x11}), false,
                     false},
        CarriageCase{"Baseline422", JpegHead(0xc0, 8, 1920, 1080, {0x21, 0x11, 0x11}), false,
                     false},
        CarriageCase{"Exactly2040", JpegHead(0xc0, 8, 2040, 2040, {0x22, 0x11, 0x11}), false,
                     false},
        CarriageCase{"Wider2592", JpegHead(0xc0, 8, 2592, 1944, {0x22, 0x11, 0x11}), false, true},
        CarriageCase{"Sampling444", JpegHead(0xc0, 8, 1920, 1080, {0x11, 0x11, 0x11}), true, false},
        CarriageCase{"Sampling440", JpegHead(0xc0, 8, 1920, 1080, {0x12, 0x11, 0x11}), true, false},
        CarriageCase{"Grayscale", JpegHead(0xc0, 8, 640, 480, {0x11}), true, false},
        CarriageCase{"TwelveBit", JpegHead(0xc1, 12, 640, 480, {0x22, 0x11, 0x11}), true, false},
        CarriageCase{"Progressive", JpegHead(0xc2, 8, 640, 480, {0x22, 0x11, 0x11}), true, false},
        // What is not a whole JPEG head is left to the payloader, as before.
        CarriageCase{"Truncated", Bytes{0xff, 0xd8, 0xff, 0xc0, 0x00}, false, false},
        CarriageCase{"NotJpeg", Bytes{0x00, 0x00, 0x00, 0x01, 0x65}, false, false}),
    [](const ::testing::TestParamInfo<CarriageCase>& info) { return info.param.name; });

TEST(CodecTable, ParameterSetsAndPlaceholdersOfTheNalCodecs) {
  const Bytes h264Sps{0x67, 0x42}, h264Pps{0x68, 0xce}, h264Idr{0x65, 0x88};
  EXPECT_TRUE(IsH264ConfigUnit(h264Sps.data(), h264Sps.size()));
  EXPECT_TRUE(IsH264ConfigUnit(h264Pps.data(), h264Pps.size()));
  EXPECT_FALSE(IsH264ConfigUnit(h264Idr.data(), h264Idr.size()));
  const Bytes h265Vps{0x40, 0x01}, h265Sps{0x42, 0x01}, h265Pps{0x44, 0x01}, h265Idr{0x26, 0x01};
  EXPECT_TRUE(IsH265ConfigUnit(h265Vps.data(), h265Vps.size()));
  EXPECT_TRUE(IsH265ConfigUnit(h265Sps.data(), h265Sps.size()));
  EXPECT_TRUE(IsH265ConfigUnit(h265Pps.data(), h265Pps.size()));
  EXPECT_FALSE(IsH265ConfigUnit(h265Idr.data(), h265Idr.size()));

  // The placeholders are filler data units: neither key units nor parameter sets.
  for (std::int32_t format : {H264, H265}) {
    const Codec& codec = *FindCodec(format);
    ASSERT_NE(codec.placeholderUnit, nullptr) << codec.name;
    EXPECT_FALSE(codec.isKeyUnit(codec.placeholderUnit, codec.placeholderSize));
    EXPECT_EQ(codec.configBytes(codec.placeholderUnit, codec.placeholderSize), 0u);
    EXPECT_EQ(codec.configBytes(h264Sps.data(), h264Sps.size()),
              format == H264 ? h264Sps.size() : 0u);
  }
  EXPECT_EQ(FindCodec(JPEG)->placeholderUnit, nullptr);
  EXPECT_EQ(FindCodec(MPEG4)->placeholderUnit, nullptr);
}

// The configuration an MPEG-4 unit starts with ends at its first GOP or VOP header.
TEST(CodecTable, Mpeg4ConfigurationIsTheHeadersBeforeThePicture) {
  const Bytes vos{0x00, 0x00, 0x01, 0xb0, 0x03};
  const Bytes vo{0x00, 0x00, 0x01, 0xb5, 0x09};
  const Bytes vol{0x00, 0x00, 0x01, 0x20, 0x00, 0xc4, 0x88};
  const Bytes gop{0x00, 0x00, 0x01, 0xb3, 0x00, 0x10};
  const Bytes ivop{0x00, 0x00, 0x01, 0xb6, 0x10, 0x60};
  const Bytes pvop{0x00, 0x00, 0x01, 0xb6, 0x50, 0x60};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    Bytes unit;
    std::size_t config;
  };
  const Case cases[] = {
      {join({vos, vo, vol, ivop}), vos.size() + vo.size() + vol.size()},
      {join({vol, gop, ivop}), vol.size()},
      {join({vo, vol, ivop}), vo.size() + vol.size()},
      {ivop, 0},                    // a key frame without headers
      {pvop, 0},                    // an inter frame
      {join({vos, vo, vol}), 0},    // headers with no picture after them
      {Bytes{0x00, 0x00, 0x01}, 0}  // too short
  };
  const Codec& codec = *FindCodec(MPEG4);
  for (const Case& c : cases) {
    EXPECT_EQ(codec.configBytes(c.unit.data(), c.unit.size()), c.config);
  }
  // A cold camera is described with a configuration the payloader takes from the caps.
  ASSERT_NE(codec.capsConfig, nullptr);
  EXPECT_EQ(codec.configBytes(codec.capsConfig, codec.capsConfigSize), 0u);
}

}  // namespace
}  // namespace orvane
