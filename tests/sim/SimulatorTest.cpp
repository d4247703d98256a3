// The simulator's configuration, the camera profiles and how their frames are delivered,
// start-up and the halvyn-sim executable.
#include "hvapi.h"
#include "sim/SimProfiles.h"
#include "sim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/SimFixture.h"
#include "support/TempFolder.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace test = orvane::test;

// A scratch folder removed with its content at the end of the test.
// A file of `content` in `folder`; its path.
std::string WriteIn(const test::TempFolder& folder, const std::string& name,
                    const std::string& content) {
  // Returns the path so the caller can hand it to LoadSimConfig.
  const std::string file = folder / name;
  test::WriteFile(file, content);
  return file;
}

// find_last_of gives npos when there is no slash, and npos + 1 wraps to 0, so a bare name comes
// back whole. "/a/b.264" gives "b.264".
std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

TEST(LoadSimConfig, SampleFileDescribesTheDemoCamerasAndTheProfiles) {
  halvyn::SimConfig config;
  std::string error;
  const std::string path = std::string(ORVANE_SOURCE_DIR) + "/sim/halvyn-sim.xml";
  ASSERT_TRUE(halvyn::LoadSimConfig(path, config, error)) << error;
  EXPECT_EQ(config.listenAddress, "127.0.0.1");
  EXPECT_EQ(config.port, 22609);
  ASSERT_EQ(config.users.size(), 1u);
  EXPECT_EQ(config.users[0].name, "admin");
  EXPECT_EQ(config.users[0].password, "admin");
  // The file must list the sample cameras and then the profile cameras, in that order.
  std::vector<halvyn::SimCamera> expected = halvyn::SampleSimConfig().cameras;
  for (const halvyn::SimCamera& c : halvyn::ProfileSimConfig(ORVANE_MEDIA_DIR).cameras) {
    expected.push_back(c);
  }
  ASSERT_EQ(config.cameras.size(), expected.size());
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    const halvyn::SimCamera& a = config.cameras[i];
    const halvyn::SimCamera& b = expected[i];
    SCOPED_TRACE("camera " + std::to_string(b.id));
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.frameRate, b.frameRate);
    EXPECT_EQ(a.startMidGop, b.startMidGop);
    EXPECT_EQ(a.burst, b.burst);
    EXPECT_TRUE(a.enabled);
    // Only the file names are compared here; the next check ties the full path to the
    // configuration file's folder.
    EXPECT_EQ(FileName(a.mediaFile), FileName(b.mediaFile));
    // Relative media paths are taken from the file's folder.
    EXPECT_EQ(a.mediaFile.rfind(std::string(ORVANE_SOURCE_DIR) + "/sim/media/", 0), 0u)
        << a.mediaFile;
  }
}

// What ffprobe reads from a clip: "codec,width,height".
std::string Probe(const std::string& file) {
  // ffprobe prints the first video stream's codec_name, width and height as one CSV line. 2>&1
  // sends its errors into the text, so a broken or missing clip fails the comparison and the
  // failure shows the message.
  const std::string command =
      "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
      "-of csv=p=0 '" +
      file + "' 2>&1";
  std::string text;
  // A failed popen leaves the text empty, which fails every comparison.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The catalogue tells viewers what to expect: each camera's format and resolution must
// be its clip's.
TEST(ProfileSimConfig, EveryCameraDescribesItsClip) {
  std::vector<halvyn::SimCamera> cameras = halvyn::ProfileSimConfig(ORVANE_MEDIA_DIR).cameras;
  ASSERT_FALSE(cameras.empty());
  const halvyn::SimCamera bench = halvyn::BenchSimCamera(ORVANE_MEDIA_DIR);
  // The benchmark camera is probed only when its clip exists.
  if (std::ifstream(bench.mediaFile)) cameras.push_back(bench);  // made on request only
  for (const halvyn::SimCamera& c : cameras) {
    SCOPED_TRACE("camera " + std::to_string(c.id) + " \"" + c.name + "\"");
    // Format 5 is compared as h264, 6 as hevc and any other value as mjpeg.
    const char* codec = c.format == 5 ? "h264" : c.format == 6 ? "hevc" : "mjpeg";
    EXPECT_EQ(Probe(c.mediaFile),
              std::string(codec) + "," + std::to_string(c.width) + "," + std::to_string(c.height));
  }
}

TEST(LoadSimConfig, DefaultsAndAbsoluteMediaPaths) {
  test::TempFolder dir("halvyn-sim-test");
  // Camera 9 has an absolute mediaFile, camera 10 has none, and no Listen element is given.
  const std::string path = WriteIn(dir, "sim.xml",
                                   "<HalvynSim><Camera id='9' mediaFile='/abs/clip.264'/>"
                                   "<Camera id='10' name='Empty'/></HalvynSim>");
  halvyn::SimConfig config;
  std::string error;
  ASSERT_TRUE(halvyn::LoadSimConfig(path, config, error)) << error;
  // With no Listen element the port is 22609. Format 5, burst 1 and startMidGop false come from
  // attributes left out.
  EXPECT_EQ(config.port, 22609);
  ASSERT_EQ(config.cameras.size(), 2u);
  // An absolute path is kept as written, not joined to the configuration's folder.
  EXPECT_EQ(config.cameras[0].mediaFile, "/abs/clip.264");
  EXPECT_EQ(config.cameras[0].format, 5);
  EXPECT_TRUE(config.cameras[1].mediaFile.empty());
  EXPECT_FALSE(config.cameras[0].startMidGop);
  EXPECT_EQ(config.cameras[0].burst, 1u);
}

TEST(LoadSimConfig, DeliveryOptions) {
  test::TempFolder dir("halvyn-sim-test");
  // startMidGop is set on camera 1 only and burst on camera 2 only, so each default is checked
  // beside a set value.
  const std::string path =
      WriteIn(dir, "sim.xml",
              "<HalvynSim><Camera id='1' startMidGop='true'/><Camera id='2' burst='3'/>"
              "</HalvynSim>");
  halvyn::SimConfig config;
  std::string error;
  ASSERT_TRUE(halvyn::LoadSimConfig(path, config, error)) << error;
  ASSERT_EQ(config.cameras.size(), 2u);
  EXPECT_TRUE(config.cameras[0].startMidGop);
  EXPECT_EQ(config.cameras[0].burst, 1u);
  EXPECT_FALSE(config.cameras[1].startMidGop);
  EXPECT_EQ(config.cameras[1].burst, 3u);
}

struct BadConfig {
  const char* name;
  const char* xml;
};

class LoadSimConfigRejects : public ::testing::TestWithParam<BadConfig> {};

TEST_P(LoadSimConfigRejects, WithAMessage) {
  test::TempFolder dir("halvyn-sim-test");
  const std::string path = WriteIn(dir, "sim.xml", GetParam().xml);
  halvyn::SimConfig config;
  std::string error;
  // Each configuration must fail to load and leave a message.
  EXPECT_FALSE(halvyn::LoadSimConfig(path, config, error));
  EXPECT_FALSE(error.empty());
}

// Each case breaks one rule: XML syntax, the root name, a port above 65535, a missing or repeated
// id, a non-numeric format, a zero frame rate, a user without a password, a non-boolean
// startMidGop, or a burst that is zero, negative or not a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSimConfigRejects,
    ::testing::Values(
        BadConfig{"NotXml", "<HalvynSim"}, BadConfig{"WrongRoot", "<Server/>"},
        BadConfig{"PortTooLarge", "<HalvynSim><Listen port='70000'/></HalvynSim>"},
        BadConfig{"CameraWithoutId", "<HalvynSim><Camera name='x'/></HalvynSim>"},
        BadConfig{"DuplicateId", "<HalvynSim><Camera id='1'/><Camera id='1'/></HalvynSim>"},
        BadConfig{"BadFormat", "<HalvynSim><Camera id='1' format='h264'/></HalvynSim>"},
        BadConfig{"ZeroFrameRate", "<HalvynSim><Camera id='1' frameRate='0'/></HalvynSim>"},
        BadConfig{"UserWithoutPassword", "<HalvynSim><User name='admin'/></HalvynSim>"},
        BadConfig{"StartMidGopNotBoolean",
                  "<HalvynSim><Camera id='1' startMidGop='sometimes'/></HalvynSim>"},
        BadConfig{"ZeroBurst", "<HalvynSim><Camera id='1' burst='0'/></HalvynSim>"},
        BadConfig{"NegativeBurst", "<HalvynSim><Camera id='1' burst='-3'/></HalvynSim>"},
        BadConfig{"BurstNotANumber", "<HalvynSim><Camera id='1' burst='three'/></HalvynSim>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Simulator, MissingMediaFileFailsTheStart) {
  halvyn::SimConfig config = halvyn::SampleSimConfig();
  config.cameras[0].mediaFile = "/nonexistent/clip.264";
  halvyn::Simulator sim(config);
  std::string error;
  EXPECT_FALSE(sim.Start(&error));
  // The start fails on the clip, and its message names the path.
  EXPECT_NE(error.find("/nonexistent/clip.264"), std::string::npos) << error;
}

TEST(Simulator, CameraWithoutMediaIsListedButSendsNothing) {
  halvyn::SimConfig config = halvyn::SampleSimConfig();
  // Camera 7 has no mediaFile.
  halvyn::SimCamera silent;
  silent.id = 7;
  silent.name = "Silent";
  silent.format = 2;
  config.cameras.push_back(silent);
  halvyn::Simulator sim(config);
  // Start succeeds without a clip, and Frames(7) is empty.
  ASSERT_TRUE(sim.Start());
  EXPECT_TRUE(sim.Frames(7).empty());

  // HVAPI_Cleanup frees the handle when the test ends.
  std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> h(HVAPI_Init(), HVAPI_Cleanup);
  int frames = 0;
  // A captureless lambda converts to the callback pointer. The user pointer is &frames, so each
  // frame event on this handle raises the counter.
  HVAPI_SetCallbackEx(
      h.get(),
      [](std::uint32_t event, std::uint32_t, const std::uint32_t*, std::uint64_t, void* user) {
        if (event == HVAPI_EVENT_FRAME) ++*static_cast<int*>(user);
        return 0;
      },
      &frames);
  ASSERT_EQ(HVAPI_Open(h.get(), "127.0.0.1", sim.Port()), 0);
  ASSERT_EQ(HVAPI_Login(h.get(), "admin", "admin"), 0);
  // The sample cameras and camera 7 are listed together, five in all.
  EXPECT_EQ(HVAPI_NumMultistreamCameras(h.get()), 5u);
  EXPECT_EQ(HVAPI_GetCameraFormat(h.get(), 7), 2);
  HVAPI_SetNonBlocking(h.get(), 1);
  HVAPI_StreamAddCamera(h.get(), 7);
  // Serves the connection for 600 ms in 100 ms selects, long enough for the subscription to reach
  // the server and for a frame to arrive if one were sent.
  const auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end) HVAPI_Select(h.get(), 100);
  // Subscribed but silent: one subscriber, no frame received and none sent.
  EXPECT_EQ(sim.Subscribers(7), 1u);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(sim.FramesSent(7), 0u);
}

TEST(Simulator, PortInUseFailsTheStart) {
  halvyn::Simulator first(halvyn::SampleSimConfig());
  ASSERT_TRUE(first.Start());
  halvyn::SimConfig config = halvyn::SampleSimConfig();
  // The second simulator asks for the port the first is holding.
  config.port = first.Port();
  halvyn::Simulator second(config);
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_FALSE(error.empty());
}

TEST(Simulator, StopsAndStartsAgain) {
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  ASSERT_TRUE(sim.Start());
  sim.Stop();
  ASSERT_TRUE(sim.Start());
  std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> h(HVAPI_Init(), HVAPI_Cleanup);
  // After Stop and a second Start, a new client can connect on Port().
  EXPECT_EQ(HVAPI_Open(h.get(), "127.0.0.1", sim.Port()), 0);
}

// A client of the simulator through the SDK that keeps every frame it receives, with when
// it arrived and the capture time the server gave it.
class Viewer {
 public:
  struct Delivery {
    std::chrono::steady_clock::time_point arrival;
    std::uint64_t captureUs;
    std::vector<std::uint8_t> bytes;
  };

  // The callback's user pointer is this, so a Viewer must stay at the same address while its
  // handle lives.
  Viewer() : handle_(HVAPI_Init(), HVAPI_Cleanup) {
    HVAPI_SetCallbackEx(handle_.get(), &Viewer::OnEvent, this);
  }

  bool Connect(std::uint16_t port) {
    // Each step runs only if the one before returned 0. Non-blocking mode lets Receive poll with
    // short selects.
    return HVAPI_Open(handle_.get(), "127.0.0.1", port) == 0 &&
           HVAPI_Login(handle_.get(), "admin", "admin") == 0 &&
           HVAPI_SetNonBlocking(handle_.get(), 1) == 0;
  }
  void Subscribe(std::uint32_t camera) { HVAPI_StreamAddCamera(handle_.get(), camera); }

  // Serves the connection until `camera` has delivered `count` frames or `limit` passed.
  void Receive(std::uint32_t camera, std::size_t count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (frames[camera].size() < count && std::chrono::steady_clock::now() < end) {
      // Short selects let the loop recheck the count and the deadline often. OnEvent adds the
      // frames.
      HVAPI_Select(handle_.get(), 5);
    }
  }

  // Deliveries per camera id, in the order the events were handled.
  std::map<std::uint32_t, std::vector<Delivery>> frames;

 private:
  // The camera id is the first word of data. The frame is fetched with HVAPI_GetCompressedFrame
  // and copied together with the time the event was handled. Other events and failed fetches are
  // ignored, and 0 is always returned.
  static int HVAPI_CALL OnEvent(std::uint32_t event, std::uint32_t, const std::uint32_t* data,
                                std::uint64_t captureUs, void* user) {
    Viewer& self = *static_cast<Viewer*>(user);
    const std::uint8_t* bytes = nullptr;
    std::uint64_t length = 0;
    if (event == HVAPI_EVENT_FRAME && data != nullptr &&
        HVAPI_GetCompressedFrame(self.handle_.get(), &bytes, &length) == 0) {
      self.frames[*data].push_back(Delivery{std::chrono::steady_clock::now(), captureUs,
                                            std::vector<std::uint8_t>(bytes, bytes + length)});
    }
    return 0;
  }

  std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> handle_;
};

struct StartCase {
  const char* name;
  std::uint32_t camera;
  bool startsWithKeyFrame;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << "camera " << c.camera; }

class SubscriptionStart : public ::testing::TestWithParam<StartCase> {};

// A subscriber gets consecutive frames of the clip from where the camera starts them: a
// key frame, or (startMidGop) a frame that is not one, and then the key frames that follow.
TEST_P(SubscriptionStart, FirstFrameIsWhereTheCameraStartsSubscribers) {
  const StartCase& c = GetParam();
  halvyn::Simulator sim(halvyn::ProfileSimConfig(ORVANE_MEDIA_DIR));
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  Viewer viewer;
  ASSERT_TRUE(viewer.Connect(sim.Port()));
  viewer.Subscribe(c.camera);
  // All three cameras: 25 fps with a key frame every 25 frames.
  viewer.Receive(c.camera, 30, 5s);
  const std::vector<Viewer::Delivery>& got = viewer.frames[c.camera];
  // Fewer than 30 frames within the 5 s limit fails the test.
  ASSERT_GE(got.size(), 30u);

  const auto& clip = sim.Frames(c.camera);
  std::size_t first = 0;
  while (first < clip.size() && clip[first] != got[0].bytes) ++first;
  ASSERT_LT(first, clip.size()) << "the first frame is not one of the clip's";
  EXPECT_EQ(sim.IsKeyFrame(c.camera, first), c.startsWithKeyFrame) << "frame " << first;
  bool keyLater = false;
  for (std::size_t i = 1; i < got.size(); ++i) {
    // Each later delivery must be the clip's next frame, wrapping at the end. With a 100-frame
    // clip, first = 98 and i = 3 give index 1.
    const std::size_t index = (first + i) % clip.size();
    ASSERT_TRUE(got[i].bytes == clip[index]) << "frame " << i << " is not the clip's next";
    keyLater = keyLater || sim.IsKeyFrame(c.camera, index);
  }
  // With a key frame every 25 frames, 30 consecutive frames hold at least one, so a later key
  // frame must have arrived.
  EXPECT_TRUE(keyLater);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SubscriptionStart,
    ::testing::Values(StartCase{"H264MidGop", halvyn::kH264MidGopCamera, false},
                      StartCase{"H265MidGop", halvyn::kH265MidGopCamera, false},
                      StartCase{"H264AtKeyFrame", halvyn::kH264AudSeiCamera, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Three frames at once every three frame periods (120 ms at 25 fps), each with its own
// capture time 40 ms after the previous one's.
TEST(Simulator, BurstCameraSendsGroupsOfFramesWithTheirCaptureTimes) {
  halvyn::Simulator sim(halvyn::ProfileSimConfig(ORVANE_MEDIA_DIR));
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  Viewer viewer;
  ASSERT_TRUE(viewer.Connect(sim.Port()));
  viewer.Subscribe(halvyn::kH264BurstCamera);
  viewer.Receive(halvyn::kH264BurstCamera, 45, 5s);
  const std::vector<Viewer::Delivery>& got = viewer.frames[halvyn::kH264BurstCamera];
  ASSERT_GE(got.size(), 45u);

  for (std::size_t i = 1; i < got.size(); ++i) {
    const std::int64_t step = static_cast<std::int64_t>(got[i].captureUs) -
                              static_cast<std::int64_t>(got[i - 1].captureUs);
    // Consecutive capture times are 40 ms apart, give or take 1 ms, even between frames delivered
    // in the same burst.
    EXPECT_NEAR(step, 40000, 1000) << "capture times of frames " << i - 1 << " and " << i;
  }

  // Frames arriving within a few milliseconds of each other came in one burst.
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // A new group begins when a frame arrives more than 30 ms after the one before. The frames of
    // one burst are closer than that, and bursts are about 120 ms apart.
    if (i == 0 || got[i].arrival - got[i - 1].arrival > 30ms) groups.emplace_back();
    groups.back().push_back(i);
  }
  // The first burst may be cut short by the wait for a key frame, the last by the end of
  // the test.
  ASSERT_GE(groups.size(), 8u);
  std::size_t frames = 0;
  // Only the inner groups are checked, and each must hold whole bursts of three frames.
  for (std::size_t g = 1; g + 1 < groups.size(); ++g) {
    EXPECT_EQ(groups[g].size() % 3, 0u) << "burst " << g << " has " << groups[g].size();
    frames += groups[g].size();
  }
  // From the start of the second group to the start of the last covers exactly the inner groups.
  // For example, 12 groups give 10 inner ones of 3 frames: frames = 30 makes 10 bursts, and a span
  // near 1200 ms gives perBurst 120.
  const auto span = got[groups.back().front()].arrival - got[groups[1].front()].arrival;
  const double perBurst =
      std::chrono::duration<double, std::milli>(span).count() / (static_cast<double>(frames) / 3);
  EXPECT_NEAR(perBurst, 120.0, 20.0);
}

// The executable: serves the sample configuration, takes faults by signal and control
// file, stops on SIGTERM.
TEST(HalvynSimExecutable, ServesTakesFaultsAndStops) {
  test::TempFolder dir("halvyn-sim-test");
  const std::string media = ORVANE_MEDIA_DIR;
  // port='0' lets the system choose a free port, and the test reads the chosen one from the
  // program's output.
  const std::string config =
      WriteIn(dir, "sim.xml",
              "<HalvynSim><Listen address='127.0.0.1' port='0'/>"
              "<User name='admin' password='admin'/>"
              "<Camera id='1' name='Lobby' format='5' width='1280' height='720' "
              "mediaFile='" +
                  media + "/h264.264'/></HalvynSim>");
  const std::string control = dir / "control";
  const std::string out = dir / "out.txt";
  test::ChildOptions options;
  options.stdoutFile = out;
  // The program gets up to 10 s to stop once it is told to.
  options.stopGrace = 10s;
  test::ChildProcess sim({ORVANE_SIM_BINARY, config, "--control", control}, options);
  ASSERT_TRUE(sim.Started());
  // Rereads the whole output file on each call.
  auto readOut = [&] { return test::ReadFile(out); };
  auto waitFor = [&](const std::string& text) {
    return test::WaitFor([&] { return readOut().find(text) != std::string::npos; }, 10s);
  };
  bool ok = waitFor("listening on 127.0.0.1:");
  std::uint16_t port = 0;
  if (ok) {
    const std::string text = readOut();
    const std::size_t at = text.find("listening on 127.0.0.1:") + 23;
    port = static_cast<std::uint16_t>(std::stoi(text.substr(at)));
  }
  // A failed start, or a port parsed as 0, skips the client checks and records a failure instead.
  if (ok && port != 0) {
    std::unique_ptr<HVAPI_Instance, void (*)(HVAPI_HANDLE)> h(HVAPI_Init(), HVAPI_Cleanup);
    EXPECT_EQ(HVAPI_Open(h.get(), "127.0.0.1", port), 0);
    EXPECT_EQ(HVAPI_Login(h.get(), "admin", "admin"), 0);
    EXPECT_EQ(HVAPI_GetCameraFormat(h.get(), 1), 5);
    // After SIGUSR1 the program drops the connection, and the loop serves h until its socket reads
    // -1 or 5 s pass.
    sim.Signal(SIGUSR1);
    EXPECT_TRUE(waitFor("fault: dropping 1 connection(s)"));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (HVAPI_GetSocket(h.get()) != -1 && std::chrono::steady_clock::now() < end) {
      HVAPI_Select(h.get(), 100);
    }
    EXPECT_EQ(HVAPI_GetSocket(h.get()), -1);
    // The temporary stream is closed at the end of the statement, so both commands are in the file
    // before the waits begin.
    std::ofstream(control) << "logins off\nformat 1 4\n";
    EXPECT_TRUE(waitFor("fault: refusing logins"));
    EXPECT_TRUE(waitFor("fault: camera 1 format 4"));
    // Connecting still works while logins are refused; only the login fails.
    EXPECT_EQ(HVAPI_Open(h.get(), "127.0.0.1", port), 0);
    EXPECT_NE(HVAPI_Login(h.get(), "admin", "admin"), 0);
  } else {
    ADD_FAILURE() << "halvyn-sim did not start: " << readOut();
  }
  // SIGTERM is sent whether or not the client checks ran. The program must then exit with status 0
  // within 10 s and print "stopping".
  sim.Signal(SIGTERM);
  const auto status = sim.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "halvyn-sim did not stop on SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(readOut().find("stopping"), std::string::npos);
}

}  // namespace
