#pragma once
// Camera profiles: simulated cameras shaped like what real IP cameras send where that
// differs from the four sample cameras, so that tests can check the product copes with
// each. They serve the clips of scripts/make-sample-media.sh and are the cameras with ids
// 5 and up of sim/halvyn-sim.xml, with the same names:
//
//   halvyn::Simulator sim(halvyn::ProfileSimConfig(ORVANE_MEDIA_DIR));
//   ASSERT_TRUE(sim.Start());
//   ... subscribe halvyn::kH264SlicesCamera ...

#include "sim/Simulator.h"

#include <cstdint>
#include <string>

namespace halvyn {

// Many slices per picture, 1920x1080 25 fps.
constexpr std::uint32_t kH264SlicesCamera = 5;  // H.264, 68 slices: one per macroblock row
constexpr std::uint32_t kH265SlicesCamera = 6;  // H.265, 8 slices
// Long key-frame intervals (640x360 15 fps).
constexpr std::uint32_t kH264Gop10sCamera = 7;  // H.264, a key frame every 10 s
constexpr std::uint32_t kH265Gop10sCamera = 8;  // H.265, a key frame every 10 s
constexpr std::uint32_t kH264Gop30sCamera = 9;  // H.264, a key frame every 30 s
// H.264 1280x720 25 fps, an access unit delimiter and SEI in every frame.
constexpr std::uint32_t kH264AudSeiCamera = 10;
// H.264 1920x1080 25 fps, key frames above 1 MB.
constexpr std::uint32_t kH264BigKeyFrameCamera = 11;
// Motion JPEG, baseline with the standard Huffman tables.
constexpr std::uint32_t kJpeg1080p420Camera = 12;         // 1920x1080 10 fps 4:2:0
constexpr std::uint32_t kJpeg1080p422Camera = 13;         // 1920x1080 10 fps 4:2:2
constexpr std::uint32_t kJpeg1080p420RestartCamera = 14;  // as 12, restart every MCU row
constexpr std::uint32_t kJpeg1080p422RestartCamera = 15;  // as 13, restart every 64 MCUs
constexpr std::uint32_t kJpeg2592x1944_420Camera = 16;    // 5 fps, wider than 2040
constexpr std::uint32_t kJpeg2592x1944_422Camera = 17;    // 5 fps, wider than 2040
constexpr std::uint32_t kJpeg1080p444Camera = 18;         // 1920x1080 10 fps 4:4:4
// Delivery: the sample H.264 / H.265 clips (1280x720 25 fps, a key frame every second).
constexpr std::uint32_t kH264MidGopCamera = 19;  // subscribers start mid-GOP
constexpr std::uint32_t kH265MidGopCamera = 20;  // subscribers start mid-GOP
constexpr std::uint32_t kH264BurstCamera = 21;   // three frames at once every 120 ms

// The benchmark's camera, not in ProfileSimConfig: its clip is made only on request
// (scripts/make-sample-media.sh <folder> --bench).
constexpr std::uint32_t kH264UhdSlicesCamera = 30;  // H.264 3840x2160 25 fps, 135 slices

// The profile cameras (ids 5 to 21), all enabled, quality 75, serving the clips in
// `mediaDir`; one user "admin" with password "admin"; listening on 127.0.0.1, port 0
// (ephemeral: read it back with Simulator::Port() after Start).
SimConfig ProfileSimConfig(const std::string& mediaDir);

// Camera kH264UhdSlicesCamera "H264 2160p 135 slices", serving the benchmark clip in
// `mediaDir`.
SimCamera BenchSimCamera(const std::string& mediaDir);

}  // namespace halvyn
