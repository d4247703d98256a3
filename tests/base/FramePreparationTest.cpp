// How one SDK frame becomes the units a source receives, byte for byte, by format.

#include "base/CameraFormat.h"
#include "base/FramePreparation.h"
#include "support/RecordingSource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::RecordingSource;

// Single nonzero payload bytes standing for A, B, C, D, X.
constexpr std::uint8_t A = 0xA1, B = 0xB2, C = 0xC3, D = 0xD4, X = 0x5A;

// Each case pairs one frame in a given format with the exact units QueueCameraFrame must hand the
// source, in order; an empty units list means nothing may be queued at all.
struct Case {
  std::string name;
  std::int32_t format;
  Bytes frame;
  std::vector<Bytes> units;
};

// Printing only the name makes a failing parameter show up under its case name rather than as a
// dump of its bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class FramePreparationTest : public ::testing::TestWithParam<Case> {};

// Every unit cut from one frame must carry that frame's single timestamp, and only the final unit
// may have last set; a frame that gives one unit has that unit flagged.
TEST_P(FramePreparationTest, QueuesTheUnitsInOrderWithOneTimeAndTheLastFlagged) {
  const Case& c = GetParam();
  RecordingSource source;
  // Any fixed value would do: the check is that each unit gets exactly this one, unchanged.
  constexpr std::int64_t kTime = 1700000000123456789;
  QueueCameraFrame(c.format, c.frame.data(), c.frame.size(), source, kTime);

  const auto units = source.Units();
  ASSERT_EQ(units.size(), c.units.size());
  for (std::size_t i = 0; i < c.units.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i));
    EXPECT_EQ(units[i].bytes, c.units[i]);
    EXPECT_EQ(units[i].timeNs, kTime);
    // i + 1 equals the size only at the final index, so for three expected units only
    // units[2].last may be true.
    EXPECT_EQ(units[i].last, i + 1 == c.units.size());
  }
}

// A minimal SOI, APP0, EOI sequence; JPEG frames are expected back as one unit, byte for byte.
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x00, 0x00, 0x01, 0xFF, 0xD9};

// Two traced edges: with 00 00 00 00 01 the extra leading zero becomes a unit {00} of its own,
// while after a unit's payload the extra zero before 00 00 00 01 stays on the end of that unit.
// MPEG-4 frames whose byte 3 is 0x01 get a ten-byte prefix and that byte rewritten to 0x00,
// whatever bytes 0 to 2 hold. Format 2 is not split and passes whole.
INSTANTIATE_TEST_SUITE_P(
    Examples, FramePreparationTest,
    ::testing::Values(
        Case{"H264_SpsPpsSliceWithMixedStartCodes",
             H264,
             {0, 0, 0, 1, 0x67, A, B, 0, 0, 0, 1, 0x68, C, 0, 0, 1, 0x65, D},
             {{0x67, A, B}, {0x68, C}, {0x65, D}}},
        Case{"H265_SplitLikeH264",
             H265,
             {0, 0, 0, 1, 0x40, 0x01, A, 0, 0, 1, 0x42, 0x01, B, 0, 0, 0, 1, 0x26, 0x01, C},
             {{0x40, 0x01, A}, {0x42, 0x01, B}, {0x26, 0x01, C}}},
        Case{"H264_NoStartCodeIsOneUnit", H264, {0x65, A, B, C}, {{0x65, A, B, C}}},
        Case{"H264_FiveByteLeadKeepsOneZeroUnit",
             H264,
             {0, 0, 0, 0, 1, 0x65, A},
             {{0x00}, {0x65, A}}},
        Case{"H264_ExtraZerosStayWithThePrecedingUnit",
             H264,
             {0x41, A, 0, 0, 0, 0, 1, 0x41, B},
             {{0x41, A, 0}, {0x41, B}}},
        Case{"H264_EndingInStartCodeQueuesNothingAfter",
             H264,
             {0, 0, 1, 0x65, A, 0, 0, 1},
             {{0x65, A}}},
        Case{"H264_BytesBeforeFirstStartCodeAreAUnit",
             H264,
             {A, B, 0, 0, 1, 0x65, C},
             {{A, B}, {0x65, C}}},
        Case{"H264_ZeroZeroTwoAndThreeNeverSplit",
             H264,
             {0, 0, 1, 0x65, 0, 0, 2, A, 0, 0, 3, B},
             {{0x65, 0, 0, 2, A, 0, 0, 3, B}}},
        Case{"H264_OnlyAStartCodeQueuesNothing", H264, {0, 0, 0, 1}, {}},
        Case{"H264_ShortFrameWithoutStartCodeIsWhole", H264, {0, 0}, {{0, 0}}},
        Case{"H264_EmptyQueuesNothing", H264, {}, {}},
        Case{"H265_EmptyQueuesNothing", H265, {}, {}},
        Case{"Mpeg4_VideoObjectStartGetsThePrefix",
             MPEG4,
             {0, 0, 1, 0x01, X, A, B},
             {{0, 0, 1, 0xB0, 0x03, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, X, A, B}}},
        Case{"Mpeg4_OnlyTheFourthByteIsTested",
             MPEG4,
             {A, B, C, 0x01},
             {{0, 0, 1, 0xB0, 0x03, 0, 0, 1, 0xB5, 0x09, A, B, C, 0x00}}},
        Case{"Mpeg4_VopUnchanged", MPEG4, {0, 0, 1, 0xB6, X, A}, {{0, 0, 1, 0xB6, X, A}}},
        Case{"Mpeg4_ShorterThanFourBytesUnchanged", MPEG4, {0, 0, 1}, {{0, 0, 1}}},
        Case{"Mpeg4_EmptyQueuesNothing", MPEG4, {}, {}},
        Case{"Jpeg_WholeAsReturned", JPEG, kJpeg, {kJpeg}},
        Case{"Jpeg_EmptyQueuesNothing", JPEG, {}, {}},
        Case{"UnservedFormatWhole", 2, {0, 0, 1, 0x65, A}, {{0, 0, 1, 0x65, A}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The bytes before the frame and after it are never touched: the split works inside the
// SDK's buffer and the MPEG-4 copy is exactly ten bytes longer than the frame.
TEST(FramePreparation, ReadsNothingOutsideTheFrame) {
  // Lengths 1 to 6 cover frames shorter than, equal to and just longer than a four-byte start
  // code.
  for (std::size_t length = 1; length <= 6; ++length) {
    for (std::int32_t format : {H264, H265, MPEG4, JPEG}) {
      SCOPED_TRACE("length " + std::to_string(length) + " format " + std::to_string(format));
      // Heap copies of exactly the frame's length, so ASan sees any overrun.
      std::vector<std::uint8_t> frame(length, 0x00);
      // A trailing 0x01 makes the tail look like the end of a start code, so length 4 gives
      // exactly 00 00 00 01, and it puts 0x01 in MPEG-4 byte 3 only at length 4.
      frame.back() = 0x01;
      RecordingSource source;
      QueueCameraFrame(format, frame.data(), frame.size(), source, 1);
      const auto units = source.Units();
      std::uint64_t total = 0;
      for (const auto& unit : units) {
        // Splitting must never queue an empty unit, even for a frame that is nothing but a start
        // code.
        EXPECT_FALSE(unit.bytes.empty());
        total += unit.bytes.size();
      }
      // MPEG-4 and JPEG always give one unit; the ten extra bytes appear only for MPEG-4 with byte
      // 3 equal to 0x01, which in this loop means length 4.
      if (format == MPEG4 || format == JPEG) {
        ASSERT_EQ(units.size(), 1u);
        const bool prefixed = format == MPEG4 && length >= 4 && frame[3] == 0x01;
        EXPECT_EQ(total, length + (prefixed ? 10 : 0));
      } else {
        // H.264 and H.265 splitting can only drop start-code bytes, so the units never add up to
        // more than the frame.
        EXPECT_LE(total, length);
      }
    }
  }
}

}  // namespace
}  // namespace orvane
