// The indexer on the generated sample clips and on small hand-made streams.
#include "sim/MediaIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

using halvyn::IndexMedia;
using halvyn::IndexMediaFile;
using halvyn::MediaClip;
using halvyn::MediaKind;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string Media(const char* file) { return std::string(ORVANE_MEDIA_DIR) + "/" + file; }

// Offsets of the payloads (byte after 00 00 01) of every start code in `b`.
std::vector<std::size_t> StartCodePayloads(const Bytes& b) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) at.push_back(i + 3);
  }
  return at;
}

bool StartsWithStartCode(const Bytes& f) {
  return (f.size() > 3 && f[0] == 0 && f[1] == 0 && f[2] == 1) ||
         (f.size() > 4 && f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1);
}

struct ClipCase {
  const char* name;
  const char* file;
  MediaKind kind;
  std::size_t frames;
  std::size_t keyInterval;
};

class SampleClip : public ::testing::TestWithParam<ClipCase> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(IndexMediaFile(GetParam().kind, Media(GetParam().file), clip, error)) << error;
  }
  MediaClip clip;
};

TEST_P(SampleClip, SplitsIntoTenSecondsOfFramesWithRegularKeyFrames) {
  const ClipCase& c = GetParam();
  ASSERT_EQ(clip.frames.size(), c.frames);
  ASSERT_EQ(clip.keyFrames.size(), c.frames);
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    EXPECT_EQ(clip.keyFrames[i], i % c.keyInterval == 0) << "frame " << i;
  }
}

TEST_P(SampleClip, FramesHaveTheShapeCamerasSend) {
  const ClipCase& c = GetParam();
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    const Bytes& f = clip.frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_GT(f.size(), 8u);
    switch (c.kind) {
      case MediaKind::H264:
      case MediaKind::H265: {
        ASSERT_TRUE(StartsWithStartCode(f));
        std::vector<int> types;
        for (std::size_t p : StartCodePayloads(f)) {
          types.push_back(c.kind == MediaKind::H264 ? (f[p] & 0x1f) : ((f[p] >> 1) & 0x3f));
        }
        if (clip.keyFrames[i]) {
          const std::vector<int> sets =
              c.kind == MediaKind::H264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
          ASSERT_GE(types.size(), sets.size() + 1);
          for (std::size_t k = 0; k < sets.size(); ++k) EXPECT_EQ(types[k], sets[k]);
          const int slice = types.back();
          EXPECT_TRUE(c.kind == MediaKind::H264 ? slice == 5 : (slice >= 16 && slice <= 21));
        } else {
          EXPECT_EQ(types.size(), 1u) << "a P frame is one slice";
        }
        break;
      }
      case MediaKind::Mpeg4: {
        const std::vector<std::size_t> codes = StartCodePayloads(f);
        if (clip.keyFrames[i]) {
          // 00 00 01 01, then the VOL, then the VOP; nothing else.
          ASSERT_EQ(codes.size(), 3u);
          EXPECT_EQ(codes[0], 3u);
          EXPECT_EQ(f[3], 0x01);
          EXPECT_EQ(codes[1], 4u + 3u) << "the VOL follows the video object start code";
          EXPECT_GE(f[codes[1]], 0x20);
          EXPECT_LE(f[codes[1]], 0x2f);
          EXPECT_EQ(f[codes[2]], 0xb6);
        } else {
          ASSERT_EQ(codes.size(), 1u);
          EXPECT_EQ(codes[0], 3u);
          EXPECT_EQ(f[3], 0xb6);
        }
        for (std::size_t p : codes) {
          EXPECT_NE(f[p], 0xb0) << "no visual object sequence header";
          EXPECT_NE(f[p], 0xb5) << "no visual object header";
        }
        break;
      }
      case MediaKind::Jpeg:
        EXPECT_EQ(f[0], 0xff);
        EXPECT_EQ(f[1], 0xd8);
        EXPECT_EQ(f[f.size() - 2], 0xff);
        EXPECT_EQ(f[f.size() - 1], 0xd9);
        break;
    }
  }
}

// H.264, H.265 and JPEG clips already have the camera shape: the frames are the file cut
// up. An MPEG-4 clip's headers are rewritten, but its VOPs are the file's, in order.
TEST_P(SampleClip, EveryPictureOfTheFileIsSentOnceInOrder) {
  const Bytes file = ReadFile(Media(GetParam().file));
  Bytes joined, expected;
  if (GetParam().kind != MediaKind::Mpeg4) {
    for (const Bytes& f : clip.frames) joined.insert(joined.end(), f.begin(), f.end());
    expected = file;
  } else {
    for (const Bytes& f : clip.frames) {
      const std::vector<std::size_t> codes = StartCodePayloads(f);
      joined.insert(joined.end(), f.begin() + static_cast<std::ptrdiff_t>(codes.back() - 3),
                    f.end());
    }
    const std::vector<std::size_t> codes = StartCodePayloads(file);
    for (std::size_t k = 0; k < codes.size(); ++k) {
      if (file[codes[k]] != 0xb6) continue;
      const std::size_t end = k + 1 < codes.size() ? codes[k + 1] - 3 : file.size();
      expected.insert(expected.end(), file.begin() + static_cast<std::ptrdiff_t>(codes[k] - 3),
                      file.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  EXPECT_EQ(joined.size(), expected.size());
  EXPECT_TRUE(joined == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Generated, SampleClip,
    ::testing::Values(ClipCase{"H264", "h264.264", MediaKind::H264, 250, 25},
                      ClipCase{"H265", "h265.265", MediaKind::H265, 250, 25},
                      ClipCase{"Mpeg4", "mpeg4.m4v", MediaKind::Mpeg4, 250, 25},
                      ClipCase{"Jpeg", "mjpeg.mjpeg", MediaKind::Jpeg, 150, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaIndex, KeyFrameWithoutParameterSetsGetsTheLatestOnes) {
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};
  const Bytes pps = {0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const Bytes p = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
  Bytes stream;
  for (const Bytes* part : {&sps, &pps, &idr, &p, &idr}) {
    stream.insert(stream.end(), part->begin(), part->end());
  }
  MediaClip clip;
  std::string error;
  ASSERT_TRUE(IndexMedia(MediaKind::H264, stream, clip, error)) << error;
  ASSERT_EQ(clip.frames.size(), 3u);
  Bytes expected = sps;
  expected.insert(expected.end(), pps.begin(), pps.end());
  expected.insert(expected.end(), idr.begin(), idr.end());
  EXPECT_EQ(clip.frames[0], expected);
  EXPECT_EQ(clip.frames[1], p);
  EXPECT_EQ(clip.frames[2], expected);
  EXPECT_EQ(clip.keyFrames, (std::vector<bool>{true, false, true}));
}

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
  for (const Bytes* part : {&vos, &vo, &voStart, &vol, &user, &gov, &iVop, &pVop}) {
    stream.insert(stream.end(), part->begin(), part->end());
  }
  MediaClip clip;
  std::string error;
  ASSERT_TRUE(IndexMedia(MediaKind::Mpeg4, stream, clip, error)) << error;
  ASSERT_EQ(clip.frames.size(), 2u);
  Bytes expected = {0, 0, 1, 0x01};
  expected.insert(expected.end(), vol.begin(), vol.end());
  expected.insert(expected.end(), iVop.begin(), iVop.end());
  EXPECT_EQ(clip.frames[0], expected);
  EXPECT_EQ(clip.frames[1], pVop);
}

TEST(MediaIndex, TruncatedJpegAtTheEndIsLeftOut) {
  const Bytes jpeg = {0xff, 0xd8, 0xff, 0xda, 0x00, 0x02, 0x12, 0xff, 0x00, 0x34, 0xff, 0xd9};
  Bytes stream = jpeg;
  stream.insert(stream.end(), jpeg.begin(), jpeg.end() - 3);
  MediaClip clip;
  std::string error;
  ASSERT_TRUE(IndexMedia(MediaKind::Jpeg, stream, clip, error)) << error;
  ASSERT_EQ(clip.frames.size(), 1u);
  EXPECT_EQ(clip.frames[0], jpeg);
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
  EXPECT_FALSE(IndexMedia(GetParam().kind, GetParam().bytes, clip, error));
  EXPECT_FALSE(error.empty());
}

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
  EXPECT_NE(error.find("/nonexistent/clip.264"), std::string::npos);
}

}  // namespace
