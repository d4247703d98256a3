// The indexer on the generated clips (the sample cameras and the camera profiles) and on
// small hand-made streams.
#include "sim/MediaIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using halvyn::IndexMedia;
using halvyn::IndexMediaFile;
using halvyn::MediaClip;
using halvyn::MediaKind;
using Bytes = std::vector<std::uint8_t>;

// The stream is opened at its end so that tellg gives the size. If the file cannot be opened,
// tellg returns -1 and the max clamps it to 0, so a missing clip reads as empty bytes and fails
// the later comparisons instead of throwing.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Joins the ORVANE_MEDIA_DIR build value and a file name, so Media("h264.264") is that folder
// followed by "/h264.264".
std::string Media(const char* file) { return std::string(ORVANE_MEDIA_DIR) + "/" + file; }

// Offsets of the payloads (byte after 00 00 01) of every start code in `b`.
std::vector<std::size_t> StartCodePayloads(const Bytes& b) {
  std::vector<std::size_t> at;
  // The loop stops three bytes short of the end, so every recorded offset has a payload byte, and
  // 00 00 01 in the last three bytes is not recorded. A four-byte code 00 00 00 01 matches on its
  // last three bytes. So a frame opening with a four-byte code yields 4 first, and one opening
  // with a three-byte code yields 3.
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) at.push_back(i + 3);
  }
  return at;
}

// Accepts either start-code length, and the size checks require at least one byte after the code.
bool StartsWithStartCode(const Bytes& f) {
  return (f.size() > 3 && f[0] == 0 && f[1] == 0 && f[2] == 1) ||
         (f.size() > 4 && f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1);
}

// NAL unit type of the unit whose payload starts at `p`.
int NalType(const Bytes& f, std::size_t p, MediaKind kind) {
  // H.264 keeps the type in the low five bits of its one-byte header, and H.265 keeps it in bits 1
  // to 6 of the first of its two header bytes. For example, a first byte of 0x4c gives 0x4c & 0x1f
  // = 12 for H.264 and (0x4c >> 1) & 0x3f = 38 for H.265.
  return kind == MediaKind::H264 ? (f[p] & 0x1f) : ((f[p] >> 1) & 0x3f);
}

// Picture-carrying unit types: 1 to 5 for H.264 and 0 to 31 for H.265. The shape test reads the
// first-slice bit only from units in these ranges.
bool IsVcl(int type, MediaKind kind) {
  return kind == MediaKind::H264 ? (type >= 1 && type <= 5) : (type >= 0 && type <= 31);
}

// The segments of a JPEG file up to its first scan: marker -> segment body.
std::vector<std::pair<std::uint8_t, Bytes>> JpegHeader(const Bytes& f) {
  std::vector<std::pair<std::uint8_t, Bytes>> segments;
  // Starts after the two-byte SOI. Each segment is FF, a marker byte, then a big-endian length
  // that counts its own two bytes. So a length of 4 means a two-byte body at i + 4, and the next
  // segment starts at i + 2 + 4.
  std::size_t i = 2;
  // The walk ends at a byte that is not 0xff or when fewer than four bytes remain.
  while (i + 4 <= f.size() && f[i] == 0xff) {
    const std::uint8_t marker = f[i + 1];
    const std::size_t length = (std::size_t{f[i + 2]} << 8) | f[i + 3];
    // A length running past the end of the file drops that segment and stops the walk.
    if (i + 2 + length > f.size()) break;
    segments.emplace_back(marker, Bytes(f.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                        f.begin() + static_cast<std::ptrdiff_t>(i + 2 + length)));
    // The SOS segment is kept but ends the walk, because entropy-coded data follows its header
    // rather than further segments.
    if (marker == 0xda) break;
    i += 2 + length;
  }
  return segments;
}

// One generated clip and the facts the tests hold it to. The fields after keyInterval have
// defaults, so the Nal and Jpeg helpers fill only the first five by aggregate initialisation and
// set the rest by name.
struct ClipCase {
  const char* name;
  const char* file;
  MediaKind kind;
  // The exact number of frames the indexer must produce from the clip.
  std::size_t frames;
  std::size_t keyInterval;  // frames from one key frame to the next; the clip loops
  // H.264 / H.265: slices in every picture; whether every frame starts with an access
  // unit delimiter and carries SEI; the least size of a key frame.
  std::size_t slices = 1;
  bool delimiterAndSei = false;
  std::size_t minKeyFrameBytes = 0;
  // JPEG: the luma sampling factors (chroma is 1x1) and the restart interval in MCUs.
  std::uint8_t lumaSampling = 0x22;
  std::size_t restartInterval = 0;
  // Made only when asked for (the benchmark's clip): skipped when absent.
  bool madeOnRequest = false;
};

// Lets gtest print a failing case as its file name.
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.file; }

class SampleClip : public ::testing::TestWithParam<ClipCase> {
 protected:
  // A skip or a failed ASSERT here stops the test before its body runs, so every body can rely on
  // clip holding the indexed frames.
  void SetUp() override {
    // !std::ifstream(...) is true when the file cannot be opened. Only madeOnRequest cases are
    // skipped this way; a missing file for any other case fails inside IndexMediaFile below.
    if (GetParam().madeOnRequest && !std::ifstream(Media(GetParam().file))) {
      GTEST_SKIP() << GetParam().file << " is made by make-sample-media.sh --bench only";
    }
    std::string error;
    ASSERT_TRUE(IndexMediaFile(GetParam().kind, Media(GetParam().file), clip, error)) << error;
  }
  // Filled by SetUp and read by every test of the suite.
  MediaClip clip;
};

TEST_P(SampleClip, SplitsIntoItsFramesWithRegularKeyFrames) {
  const ClipCase& c = GetParam();
  // keyFrames runs parallel to frames, with one flag per frame.
  ASSERT_EQ(clip.frames.size(), c.frames);
  ASSERT_EQ(clip.keyFrames.size(), c.frames);
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    // A frame is key exactly when its index is a multiple of keyInterval. With 250 frames and
    // interval 25, frames 0, 25, …, 225 are key. An interval equal to the frame count, as in the
    // Gop cases, leaves only frame 0 as a key frame.
    EXPECT_EQ(clip.keyFrames[i], i % c.keyInterval == 0) << "frame " << i;
  }
}

TEST_P(SampleClip, FramesHaveTheShapeCamerasSend) {
  const ClipCase& c = GetParam();
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    const Bytes& f = clip.frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    // At least nine bytes, so f[3] and the last two bytes read below exist.
    ASSERT_GT(f.size(), 8u);
    switch (c.kind) {
      case MediaKind::H264:
      case MediaKind::H265: {
        ASSERT_TRUE(StartsWithStartCode(f));
        const bool h264 = c.kind == MediaKind::H264;
        // NAL header bytes before the slice header: one in H.264, two in H.265.
        const std::size_t header = h264 ? 1 : 2;
        std::vector<int> types;
        std::vector<bool> firstSlice;  // of each VCL unit, in order
        for (std::size_t p : StartCodePayloads(f)) {
          const int type = NalType(f, p, c.kind);
          types.push_back(type);
          // The top bit of the first slice-header byte is set only on the slice that starts a
          // picture. In H.264 it is a ue(v) first_mb_in_slice of 0 (code "1"); in H.265 it is
          // first_slice_segment_in_pic_flag.
          if (IsVcl(type, c.kind)) firstSlice.push_back((f[p + header] & 0x80) != 0);
        }
        std::size_t at = 0;
        if (c.delimiterAndSei) {
          ASSERT_EQ(types[0], h264 ? 9 : 35) << "the access unit delimiter comes first";
          // With a delimiter first, the parameter sets of a key frame are expected from index 1,
          // right after it.
          at = 1;
          EXPECT_TRUE(std::any_of(types.begin(), types.end(), [&](int t) {
            return t == (h264 ? 6 : 39);
          })) << "SEI in every frame";
        }
        // Parameter-set types in the order they must appear: SPS then PPS for H.264, and VPS, SPS,
        // then PPS for H.265.
        const std::vector<int> sets = h264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
        if (clip.keyFrames[i]) {
          // A key frame must open (after any delimiter) with the parameter sets in order, and its
          // last unit must be a key picture slice: IDR type 5 for H.264, or IRAP types 16 to 21
          // for H.265. The size check guards the indexing below. A minKeyFrameBytes of 0 lets
          // every clip but the big-key one pass the size test.
          ASSERT_GE(types.size(), at + sets.size() + 1);
          for (std::size_t k = 0; k < sets.size(); ++k) EXPECT_EQ(types[at + k], sets[k]);
          const int slice = types.back();
          EXPECT_TRUE(h264 ? slice == 5 : (slice >= 16 && slice <= 21));
          EXPECT_GE(f.size(), c.minKeyFrameBytes);
        } else {
          // A non-key frame carries no parameter set anywhere in it.
          for (int t : sets) EXPECT_EQ(std::count(types.begin(), types.end(), t), 0);
        }
        // One picture per frame: exactly its slices, the first of them starting it.
        ASSERT_EQ(firstSlice.size(), c.slices);
        EXPECT_TRUE(firstSlice[0]);
        EXPECT_EQ(std::count(firstSlice.begin(), firstSlice.end(), true), 1);
        break;
      }
      case MediaKind::Mpeg4: {
        const std::vector<std::size_t> codes = StartCodePayloads(f);
        if (clip.keyFrames[i]) {
          // 00 00 01 01, then the VOL, then the VOP; nothing else.
          ASSERT_EQ(codes.size(), 3u);
          // codes[0] == 3 means the frame opens with a three-byte start code at offset 0, and f[3]
          // is that code's byte.
          EXPECT_EQ(codes[0], 3u);
          EXPECT_EQ(f[3], 0x01);
          // codes[1] == 7 means the VOL's start code follows the four-byte video object start code
          // directly, with nothing between them.
          EXPECT_EQ(codes[1], 4u + 3u) << "the VOL follows the video object start code";
          // VOL start code values run from 0x20 to 0x2f.
          EXPECT_GE(f[codes[1]], 0x20);
          EXPECT_LE(f[codes[1]], 0x2f);
          EXPECT_EQ(f[codes[2]], 0xb6);
        } else {
          ASSERT_EQ(codes.size(), 1u);
          EXPECT_EQ(codes[0], 3u);
          EXPECT_EQ(f[3], 0xb6);
        }
        // The stream's own sequence and visual object headers must not pass through into any
        // frame.
        for (std::size_t p : codes) {
          EXPECT_NE(f[p], 0xb0) << "no visual object sequence header";
          EXPECT_NE(f[p], 0xb5) << "no visual object header";
        }
        break;
      }
      case MediaKind::Jpeg: {
        // SOI as the first two bytes and EOI as the last two.
        EXPECT_EQ(f[0], 0xff);
        EXPECT_EQ(f[1], 0xd8);
        EXPECT_EQ(f[f.size() - 2], 0xff);
        EXPECT_EQ(f[f.size() - 1], 0xd9);
        std::size_t restartInterval = 0;
        std::vector<std::uint8_t> sampling;
        for (const auto& [marker, body] : JpegHeader(f)) {
          // The DRI body is the two-byte big-endian interval; for example, 00 78 gives 120.
          if (marker == 0xdd && body.size() == 2) restartInterval = (body[0] << 8) | body[1];
          if (marker == 0xc0 && body.size() >= 6) {
            // The SOF0 body holds precision, height and width (five bytes), then body[5]
            // components of three bytes each: id, sampling and table. So the sampling byte of
            // component k is at 6 + 3k + 1. The bound stops the loop at a short body.
            for (std::size_t k = 0; k < body[5] && 6 + 3 * k + 1 < body.size(); ++k) {
              sampling.push_back(body[6 + 3 * k + 1]);
            }
          }
        }
        // Luma sampling as configured, with both chroma components at 1x1. This is 0x22 for the
        // 4:2:0 cases, 0x21 for 4:2:2 and 0x11 for 4:4:4.
        EXPECT_EQ(sampling, (std::vector<std::uint8_t>{c.lumaSampling, 0x11, 0x11}));
        EXPECT_EQ(restartInterval, c.restartInterval);
        // Restart markers inside the scan did not end the frame early.
        std::size_t restarts = 0;
        // Counts FF D0 to FF D7 anywhere in the frame. A clip with a restart interval needs at
        // least one; a clip without one must have none.
        for (std::size_t k = 0; k + 1 < f.size(); ++k) {
          if (f[k] == 0xff && f[k + 1] >= 0xd0 && f[k + 1] <= 0xd7) ++restarts;
        }
        EXPECT_EQ(restarts > 0, c.restartInterval > 0) << restarts << " restart markers";
        break;
      }
    }
  }
}

// H.264, H.265 and JPEG clips already have the camera shape: the frames are the file cut
// up. An MPEG-4 clip's headers are rewritten, but its VOPs are the file's, in order.
TEST_P(SampleClip, EveryPictureOfTheFileIsSentOnceInOrder) {
  const Bytes file = ReadFile(Media(GetParam().file));
  Bytes joined, expected;
  if (GetParam().kind != MediaKind::Mpeg4) {
    // For H.264, H.265 and JPEG, the frames joined back together must equal the file byte for
    // byte. So nothing was dropped, repeated or reordered.
    for (const Bytes& f : clip.frames) joined.insert(joined.end(), f.begin(), f.end());
    expected = file;
  } else {
    for (const Bytes& f : clip.frames) {
      const std::vector<std::size_t> codes = StartCodePayloads(f);
      // In an MPEG-4 frame the VOP's start code is the last one, so codes.back() - 3 is where it
      // begins. The start code and VOL added before it are left out of the comparison.
      joined.insert(joined.end(), f.begin() + static_cast<std::ptrdiff_t>(codes.back() - 3),
                    f.end());
    }
    const std::vector<std::size_t> codes = StartCodePayloads(file);
    for (std::size_t k = 0; k < codes.size(); ++k) {
      if (file[codes[k]] != 0xb6) continue;
      // Each VOP of the file (code 0xb6) runs up to the next start code or the end of the file.
      // For example, payloads at 10 and 20 give the bytes from 7 up to 17.
      const std::size_t end = k + 1 < codes.size() ? codes[k + 1] - 3 : file.size();
      expected.insert(expected.end(), file.begin() + static_cast<std::ptrdiff_t>(codes[k] - 3),
                      file.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  // Comparing sizes first gives a short failure message, and the bool comparison keeps gtest from
  // printing two whole clips.
  EXPECT_EQ(joined.size(), expected.size());
  EXPECT_TRUE(joined == expected);
}

ClipCase Nal(const char* name, const char* file, MediaKind kind, std::size_t frames,
             std::size_t keyInterval, std::size_t slices = 1) {
  // Aggregate initialisation fills name, file, kind, frames and keyInterval. The delimiter,
  // big-key and JPEG fields keep their defaults.
  ClipCase c{name, file, kind, frames, keyInterval};
  c.slices = slices;
  return c;
}

ClipCase Jpeg(const char* name, const char* file, std::size_t frames, std::uint8_t lumaSampling,
              std::size_t restartInterval = 0) {
  // A keyInterval of 1 makes every JPEG frame a key frame in the splitting test.
  ClipCase c{name, file, MediaKind::Jpeg, frames, 1};
  c.lumaSampling = lumaSampling;
  c.restartInterval = restartInterval;
  return c;
}

ClipCase AudSei() {
  ClipCase c = Nal("H264AudSei", "h264-aud-sei.264", MediaKind::H264, 100, 25);
  // The shape test then expects the access unit delimiter as each frame's first unit and an SEI
  // somewhere in each frame.
  c.delimiterAndSei = true;
  return c;
}

ClipCase BigKeyFrames() {
  ClipCase c = Nal("H264BigKeyFrames", "h264-1080p-bigkey.264", MediaKind::H264, 50, 25);
  // Each key frame of this clip must be at least one million bytes.
  c.minKeyFrameBytes = 1000 * 1000;
  return c;
}

ClipCase BenchSlices() {
  ClipCase c = Nal("H264UhdSlices", "h264-2160p-135slices.264", MediaKind::H264, 250, 25, 135);
  // The case is skipped in SetUp when its file has not been made.
  c.madeOnRequest = true;
  return c;
}

// The lambda names each instance after its case name, for example
// Generated/SampleClip.SplitsIntoItsFramesWithRegularKeyFrames/H264.
INSTANTIATE_TEST_SUITE_P(
    Generated, SampleClip,
    ::testing::Values(
        // The four sample cameras.
        Nal("H264", "h264.264", MediaKind::H264, 250, 25),
        Nal("H265", "h265.265", MediaKind::H265, 250, 25),
        Nal("Mpeg4", "mpeg4.m4v", MediaKind::Mpeg4, 250, 25),
        Jpeg("Jpeg", "mjpeg.mjpeg", 150, 0x22),
        // The camera profiles.
        Nal("H264Slices", "h264-1080p-68slices.264", MediaKind::H264, 100, 25, 68),
        Nal("H265Slices", "h265-1080p-8slices.265", MediaKind::H265, 100, 25, 8),
        Nal("H264Gop10s", "h264-gop10s.264", MediaKind::H264, 150, 150),
        Nal("H265Gop10s", "h265-gop10s.265", MediaKind::H265, 150, 150),
        Nal("H264Gop30s", "h264-gop30s.264", MediaKind::H264, 450, 450), AudSei(), BigKeyFrames(),
        Jpeg("Jpeg1080p420", "mjpeg-1080p-420.mjpeg", 20, 0x22),
        Jpeg("Jpeg1080p422", "mjpeg-1080p-422.mjpeg", 20, 0x21),
        // 1920 / 16 MCUs: one interval per MCU row; 64 MCUs cross the ends of rows.
        Jpeg("Jpeg1080p420Restart", "mjpeg-1080p-420-restart.mjpeg", 20, 0x22, 120),
        Jpeg("Jpeg1080p422Restart", "mjpeg-1080p-422-restart.mjpeg", 20, 0x21, 64),
        Jpeg("Jpeg2592x1944_420", "mjpeg-2592x1944-420.mjpeg", 10, 0x22),
        Jpeg("Jpeg2592x1944_422", "mjpeg-2592x1944-422.mjpeg", 10, 0x21),
        Jpeg("Jpeg1080p444", "mjpeg-1080p-444.mjpeg", 20, 0x11),
        // The benchmark's.
        BenchSlices()),
    [](const auto& info) { return std::string(info.param.name); });

// A hand-made stream: its parts joined, and the frames the indexer must make of it, each
// listed as the parts it is made of, in order.
struct StreamCase {
  const char* name;
  MediaKind kind;
  std::vector<Bytes> parts;
  // Indices into parts, one list per expected frame. An index may repeat when the indexer copies
  // earlier parameter sets into a later key frame.
  std::vector<std::vector<std::size_t>> frames;
  // One flag per expected frame, compared as a whole with the clip's flags.
  std::vector<bool> keyFrames;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class HandMadeStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HandMadeStream, SplitsIntoTheFramesACameraSends) {
  const StreamCase& c = GetParam();
  Bytes stream;
  // The stream is the parts joined in order, so each frame boundary falls on a part boundary.
  for (const Bytes& part : c.parts) stream.insert(stream.end(), part.begin(), part.end());
  MediaClip clip;
  std::string error;
  ASSERT_TRUE(IndexMedia(c.kind, stream, clip, error)) << error;
  ASSERT_EQ(clip.frames.size(), c.frames.size());
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    Bytes expected;
    // The expected frame is its listed parts joined in the listed order.
    for (std::size_t part : c.frames[i]) {
      expected.insert(expected.end(), c.parts[part].begin(), c.parts[part].end());
    }
    EXPECT_EQ(clip.frames[i], expected) << "frame " << i;
  }
  EXPECT_EQ(clip.keyFrames, c.keyFrames);
}

// H.264 units: the byte after the header starts with first_mb_in_slice, ue(v) coded: 1 is
// macroblock 0 (a picture's first slice), 010 macroblock 1, 011 macroblock 2.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xf0};
const Bytes kSei = {0, 0, 1, 0x06, 0x01, 0x01, 0x24, 0x80};  // picture timing
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
// Later slices of the same IDR picture, with three-byte start codes and a non-zero first
// macroblock under the ue(v) rule above, so they continue the picture kIdr starts.
const Bytes kIdrRow1 = {0, 0, 1, 0x65, 0x40, 0x84, 0x21};
const Bytes kIdrRow2 = {0, 0, 1, 0x65, 0x60, 0x84, 0x21};
const Bytes kP = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
const Bytes kPRow1 = {0, 0, 1, 0x41, 0x40, 0x02, 0x03};
// Data partitions: A carries first_mb_in_slice; B and C start with slice_id (here 0).
const Bytes kPartA = {0, 0, 1, 0x22, 0x80, 0x11};
const Bytes kPartB = {0, 0, 1, 0x23, 0x80, 0x12};
const Bytes kPartC = {0, 0, 1, 0x24, 0x80, 0x13};

// H.265 units (two-byte header, temporal id 1): the byte after it starts with
// first_slice_segment_in_pic_flag.
const Bytes kVps = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01};
const Bytes kHevcSps = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01};
const Bytes kHevcPps = {0, 0, 0, 1, 0x44, 0x01, 0xc1, 0x72};
const Bytes kHevcAud = {0, 0, 0, 1, 0x46, 0x01, 0x50};
const Bytes kPrefixSei = {0, 0, 1, 0x4e, 0x01, 0x01, 0x02, 0x80};
const Bytes kSuffixSei = {0, 0, 1, 0x50, 0x01, 0x84, 0x01, 0x80};
const Bytes kHevcIdr = {0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x11};
const Bytes kHevcIdrSegment = {0, 0, 1, 0x26, 0x01, 0x2f, 0x12};
const Bytes kTrail = {0, 0, 0, 1, 0x02, 0x01, 0xd0, 0x13};
const Bytes kTrailSegment = {0, 0, 1, 0x02, 0x01, 0x50, 0x14};

// JPEG: a scan with a stuffed FF 00, restart markers and fill bytes before the EOI; an
// APP1 segment whose body holds what looks like SOI and EOI (an embedded thumbnail).
const Bytes kJpegWithRestarts = {0xff, 0xd8, 0xff, 0xdd, 0x00, 0x04, 0x00, 0x02, 0xff, 0xda,
                                 0x00, 0x02, 0x12, 0xff, 0x00, 0x34, 0xff, 0xd0, 0x56, 0xff,
                                 0xd1, 0x78, 0xff, 0xd2, 0x9a, 0xff, 0xff, 0xff, 0xd9};
const Bytes kJpegWithThumbnail = {0xff, 0xd8, 0xff, 0xe1, 0x00, 0x08, 0xff, 0xd8, 0x01, 0x02,
                                  0xff, 0xd9, 0xff, 0xda, 0x00, 0x02, 0x12, 0x34, 0xff, 0xd9};
const Bytes kPlainJpeg = {0xff, 0xd8, 0xff, 0xda, 0x00, 0x02, 0x12, 0xff, 0x00, 0x34, 0xff, 0xd9};
// The plain JPEG without its last three bytes, so it has no EOI.
const Bytes kCutJpeg(kPlainJpeg.begin(), kPlainJpeg.end() - 3);

// In the first case, the third frame {0, 1, 4} shows the second kIdr arriving without parameter
// sets; the indexer puts the latest kSps and kPps in front of it. With a delimiter, the sets go
// after it: {6, 1, 2, 7, 8} for H.264 and {10, 1, 2, 3, 11} for H.265. In the SEI case, a kSei
// following slices opens the next frame rather than ending the current one.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandMadeStream,
    ::testing::Values(StreamCase{"H264KeyFrameWithoutParameterSetsGetsTheLatestOnes",
                                 MediaKind::H264,
                                 {kSps, kPps, kIdr, kP, kIdr},
                                 {{0, 1, 2}, {3}, {0, 1, 4}},
                                 {true, false, true}},
                      StreamCase{"H264SlicesOfOnePictureAreOneFrame",
                                 MediaKind::H264,
                                 {kSps, kPps, kIdr, kIdrRow1, kIdrRow2, kP, kPRow1, kP},
                                 {{0, 1, 2, 3, 4}, {5, 6}, {7}},
                                 {true, false, false}},
                      StreamCase{"H264DelimiterAndSeiStayWithTheirPicture",
                                 MediaKind::H264,
                                 {kAud, kSps, kPps, kSei, kIdr, kIdrRow1, kAud, kSei, kP, kPRow1,
                                  kAud, kSei, kP},
                                 {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9}, {10, 11, 12}},
                                 {true, false, false}},
                      StreamCase{"H264SeiAfterSlicesStartsTheNextPicture",
                                 MediaKind::H264,
                                 {kSps, kPps, kSei, kIdr, kIdrRow1, kSei, kP, kPRow1, kP},
                                 {{0, 1, 2, 3, 4}, {5, 6, 7}, {8}},
                                 {true, false, false}},
                      // The parameter sets go after the delimiter, which must stay first.
                      StreamCase{"H264ParameterSetsAddedAfterTheDelimiter",
                                 MediaKind::H264,
                                 {kAud, kSps, kPps, kIdr, kAud, kP, kAud, kSei, kIdr},
                                 {{0, 1, 2, 3}, {4, 5}, {6, 1, 2, 7, 8}},
                                 {true, false, true}},
                      StreamCase{"H264DataPartitionsStayWithTheirPicture",
                                 MediaKind::H264,
                                 {kSps, kPps, kIdr, kPartA, kPartB, kPartC, kPartA, kPartB},
                                 {{0, 1, 2}, {3, 4, 5}, {6, 7}},
                                 {true, false, false}},
                      StreamCase{"H265SliceSegmentsOfOnePictureAreOneFrame",
                                 MediaKind::H265,
                                 {kVps, kHevcSps, kHevcPps, kHevcIdr, kHevcIdrSegment, kTrail,
                                  kTrailSegment, kSuffixSei, kTrail},
                                 {{0, 1, 2, 3, 4}, {5, 6, 7}, {8}},
                                 {true, false, false}},
                      StreamCase{"H265DelimiterAndSeiStayWithTheirPicture",
                                 MediaKind::H265,
                                 {kHevcAud, kVps, kHevcSps, kHevcPps, kPrefixSei, kHevcIdr,
                                  kHevcAud, kPrefixSei, kTrail, kTrailSegment, kHevcAud, kHevcIdr},
                                 {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9}, {10, 1, 2, 3, 11}},
                                 {true, false, true}},
                      StreamCase{"JpegRestartMarkersAndThumbnailsDoNotSplitAFrame",
                                 MediaKind::Jpeg,
                                 {kJpegWithRestarts, kJpegWithThumbnail, kJpegWithRestarts},
                                 {{0}, {1}, {2}},
                                 {true, true, true}},
                      StreamCase{"JpegCutShortAtTheEndIsLeftOut",
                                 MediaKind::Jpeg,
                                 {kPlainJpeg, kCutJpeg},
                                 {{0}},
                                 {true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaIndex, Mpeg4HeadersAreReshapedAsCamerasSendThem) {
  const Bytes vos = {0, 0, 1, 0xb0, 0x03};
  const Bytes vo = {0, 0, 1, 0xb5, 0x89, 0x13};
  const Bytes voStart = {0, 0, 1, 0x00};
  const Bytes vol = {0, 0, 1, 0x20, 0x00, 0xc4, 0x8d};
  const Bytes user = {0, 0, 1, 0xb2, 'L', 'a', 'v', 'c'};
  const Bytes gov = {0, 0, 1, 0xb3, 0x00, 0x10};
  const Bytes iVop = {0, 0, 1, 0xb6, 0x10, 0x22};
  const Bytes pVop = {0, 0, 1, 0xb6, 0x51, 0x23};
  Bytes stream;
  // The headers and VOPs joined in stream order.
  for (const Bytes* part : {&vos, &vo, &voStart, &vol, &user, &gov, &iVop, &pVop}) {
    stream.insert(stream.end(), part->begin(), part->end());
  }
  MediaClip clip;
  std::string error;
  ASSERT_TRUE(IndexMedia(MediaKind::Mpeg4, stream, clip, error)) << error;
  ASSERT_EQ(clip.frames.size(), 2u);
  // The first frame must be rebuilt as a video object start code ending in 01 (the stream's ends
  // in 00), then the VOL, then the I-VOP. The sequence, visual object, user data and GOV headers
  // are dropped.
  Bytes expected = {0, 0, 1, 0x01};
  expected.insert(expected.end(), vol.begin(), vol.end());
  expected.insert(expected.end(), iVop.begin(), iVop.end());
  EXPECT_EQ(clip.frames[0], expected);
  // The P-VOP becomes a frame by itself, with no headers added.
  EXPECT_EQ(clip.frames[1], pVop);
}

struct BadInput {
  const char* name;
  MediaKind kind;
  Bytes bytes;
};

class MediaIndexRejects : public ::testing::TestWithParam<BadInput> {};

TEST_P(MediaIndexRejects, InputWithoutFrames) {
  MediaClip clip;
  std::string error;
  // Each input must be refused with a message rather than give an empty clip.
  EXPECT_FALSE(IndexMedia(GetParam().kind, GetParam().bytes, clip, error));
  EXPECT_FALSE(error.empty());
}

// The inputs are empty H.264, a P slice with no SPS or PPS, a VOP with no VOL, and text given as
// JPEG.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaIndexRejects,
    ::testing::Values(BadInput{"EmptyH264", MediaKind::H264, {}},
                      BadInput{"H264WithoutParameterSets", MediaKind::H264, {0, 0, 1, 0x41, 0x9a}},
                      BadInput{"Mpeg4WithoutVol", MediaKind::Mpeg4, {0, 0, 1, 0xb6, 0x10}},
                      BadInput{"TextAsJpeg", MediaKind::Jpeg, {'h', 'e', 'l', 'l', 'o'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaIndex, MissingFileIsAnError) {
  MediaClip clip;
  std::string error;
  EXPECT_FALSE(IndexMediaFile(MediaKind::H264, "/nonexistent/clip.264", clip, error));
  // The message must name the path that could not be read.
  EXPECT_NE(error.find("/nonexistent/clip.264"), std::string::npos);
}

}  // namespace
