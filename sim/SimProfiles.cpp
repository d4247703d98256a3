/*
 * Builds the test cameras from a fixed table. Each Profile row gives a camera's id, name, format
 * code, size, frame rate, clip file name, mid-GOP start and burst size. MakeCamera turns a row
 * into a SimCamera with the settings every profile shares. ProfileSimConfig wraps all rows in a
 * configuration with one admin account on the loopback address and an ephemeral port.
 * BenchSimCamera builds its single camera from a row of its own, outside the table.
 */
#include "sim/SimProfiles.h"

namespace halvyn {
namespace {

// One table row; file is a name inside the media folder, not a path.
struct Profile {
  std::uint32_t id;
  const char* name;
  std::int32_t format;
  std::int32_t width;
  std::int32_t height;
  double frameRate;
  const char* file;
  bool startMidGop;
  std::uint32_t burst;
};

// Kept in step with the cameras of sim/halvyn-sim.xml (a test compares them).
const Profile kProfiles[] = {
    {kH264SlicesCamera, "H264 1080p 68 slices", 5, 1920, 1080, 25, "h264-1080p-68slices.264", false,
     1},
    {kH265SlicesCamera, "H265 1080p 8 slices", 6, 1920, 1080, 25, "h265-1080p-8slices.265", false,
     1},
    {kH264Gop10sCamera, "H264 key frame every 10 s", 5, 640, 360, 15, "h264-gop10s.264", false, 1},
    {kH265Gop10sCamera, "H265 key frame every 10 s", 6, 640, 360, 15, "h265-gop10s.265", false, 1},
    {kH264Gop30sCamera, "H264 key frame every 30 s", 5, 640, 360, 15, "h264-gop30s.264", false, 1},
    {kH264AudSeiCamera, "H264 AUD and SEI in every frame", 5, 1280, 720, 25, "h264-aud-sei.264",
     false, 1},
    {kH264BigKeyFrameCamera, "H264 1080p key frames over 1 MB", 5, 1920, 1080, 25,
     "h264-1080p-bigkey.264", false, 1},
    {kJpeg1080p420Camera, "MJPEG 1080p 4:2:0", 0, 1920, 1080, 10, "mjpeg-1080p-420.mjpeg", false,
     1},
    {kJpeg1080p422Camera, "MJPEG 1080p 4:2:2", 0, 1920, 1080, 10, "mjpeg-1080p-422.mjpeg", false,
     1},
    {kJpeg1080p420RestartCamera, "MJPEG 1080p 4:2:0 restart markers", 0, 1920, 1080, 10,
     "mjpeg-1080p-420-restart.mjpeg", false, 1},
    {kJpeg1080p422RestartCamera, "MJPEG 1080p 4:2:2 restart markers", 0, 1920, 1080, 10,
     "mjpeg-1080p-422-restart.mjpeg", false, 1},
    {kJpeg2592x1944_420Camera, "MJPEG 2592x1944 4:2:0", 0, 2592, 1944, 5,
     "mjpeg-2592x1944-420.mjpeg", false, 1},
    {kJpeg2592x1944_422Camera, "MJPEG 2592x1944 4:2:2", 0, 2592, 1944, 5,
     "mjpeg-2592x1944-422.mjpeg", false, 1},
    {kJpeg1080p444Camera, "MJPEG 1080p 4:4:4", 0, 1920, 1080, 10, "mjpeg-1080p-444.mjpeg", false,
     1},
    {kH264MidGopCamera, "H264 starts mid-GOP", 5, 1280, 720, 25, "h264.264", true, 1},
    {kH265MidGopCamera, "H265 starts mid-GOP", 6, 1280, 720, 25, "h265.265", true, 1},
    {kH264BurstCamera, "H264 bursts of 3 frames", 5, 1280, 720, 25, "h264.264", false, 3},
};

// Every profile camera is enabled with quality 75. Its clip path is mediaDir joined with the row's
// file name, so "media" and "h264.264" give "media/h264.264".
SimCamera MakeCamera(const Profile& p, const std::string& mediaDir) {
  SimCamera c;
  c.id = p.id;
  c.name = p.name;
  c.enabled = true;
  c.format = p.format;
  c.quality = 75;
  c.width = p.width;
  c.height = p.height;
  c.frameRate = p.frameRate;
  c.mediaFile = mediaDir + "/" + p.file;
  c.startMidGop = p.startMidGop;
  c.burst = p.burst;
  return c;
}

}  // namespace

SimConfig ProfileSimConfig(const std::string& mediaDir) {
  SimConfig config;
  config.listenAddress = "127.0.0.1";
  // Port 0 leaves the choice to the system, so several simulators can listen at once without
  // colliding.
  config.port = 0;
  config.users.push_back(SimUser{"admin", "admin"});
  for (const Profile& p : kProfiles) config.cameras.push_back(MakeCamera(p, mediaDir));
  return config;
}

// Takes the same defaults as the table cameras; the caller adds the camera to a configuration
// itself.
SimCamera BenchSimCamera(const std::string& mediaDir) {
  return MakeCamera(Profile{kH264UhdSlicesCamera, "H264 2160p 135 slices", 5, 3840, 2160, 25,
                            "h264-2160p-135slices.264", false, 1},
                    mediaDir);
}

}  // namespace halvyn
