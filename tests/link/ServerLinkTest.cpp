// The link against a simulated Halvyn server in this process, on a loopback port of its
// own: start-up connections, the catalogue, subscriptions, frames, and reconnection.

#include "base/FramePreparation.h"
#include "link/ServerConnection.h"
#include "link/VideoStreamer.h"
#include "sim/Simulator.h"
#include "support/LogCapture.h"
#include "support/RecordingSource.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RecordingSource;
using test::SimServer;
using test::WaitFor;

constexpr std::int32_t kH264Camera = 1;
constexpr std::int32_t kMjpegCamera = 4;

std::string Address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port on which nothing listens: bound once, then closed.
std::uint16_t ClosedPort() {
  halvyn::SimConfig config;
  config.port = 0;
  halvyn::Simulator probe(config);
  EXPECT_TRUE(probe.Start());
  const std::uint16_t port = probe.Port();
  probe.Stop();
  return port;
}

std::unique_ptr<halvyn::Simulator> StartSim(halvyn::SimConfig config) {
  config.port = 0;
  auto sim = std::make_unique<halvyn::Simulator>(std::move(config));
  std::string error;
  EXPECT_TRUE(sim->Start(&error)) << error;
  return sim;
}

TEST(CameraCatalogue, ListsEnabledCamerasOfServedAndUnservedFormatsByteForByte) {
  halvyn::SimConfig config;
  config.users = {{"admin", "admin"}};
  const std::string longName = "Parking deck level two, north ramp ent";  // 38 characters
  auto camera = [](std::uint32_t id, std::string name, std::int32_t format, bool enabled) {
    halvyn::SimCamera c;
    c.id = id;
    c.name = std::move(name);
    c.format = format;
    c.enabled = enabled;
    return c;
  };
  config.cameras = {camera(7, "Lobby", 5, true),
                    camera(12, longName, 6, true),
                    camera(3000000000u, "Dock", 0, true),
                    camera(8, "Old dome", 2, true),
                    camera(9, "Stairs", 4, false),
                    camera(10, "Removed", -1, true),
                    camera(11, "", 4, true)};
  auto sim = StartSim(config);

  LogCapture log;
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));
  ASSERT_NE(streamer.FindServer("lobby"), nullptr);

  const std::vector<std::string> expected = {
      "successful login to " + Address(sim->Port()),
      "ID=         7 Name=Lobby                                Format=H264",
      "ID=        12 Name=" + longName + " Format=H265",
      "ID=3000000000 Name=Dock                                 Format=JPEG",
      "ID=         8 Name=Old dome                             Format=invalid",
      "ID=        11 Name=                                     Format=MPEG4",
  };
  EXPECT_EQ(log.Messages(Severity::INFO), expected);
}

struct ConnectCase {
  std::string name;
  std::vector<ServerConfig> (*entries)(std::uint16_t simPort, std::uint16_t closedPort);
  std::vector<std::string> found;     // server names in the table afterwards
  std::vector<std::string> missing;   // server names not in it
  std::vector<std::string> messages;  // INFO and above, "@" stands for the simulator's address
};

std::ostream& operator<<(std::ostream& out, const ConnectCase& c) { return out << c.name; }

class ConnectServerTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectServerTest, KeepsWhatLoggedInAndDropsTheRest) {
  const ConnectCase& c = GetParam();
  auto sim = StartSim(halvyn::SampleSimConfig());
  const std::uint16_t closed = ClosedPort();

  LogCapture log;
  VideoStreamer streamer;
  for (const auto& entry : c.entries(sim->Port(), closed)) streamer.ConnectServer(entry);

  for (const auto& name : c.found) EXPECT_NE(streamer.FindServer(name), nullptr) << name;
  for (const auto& name : c.missing) EXPECT_EQ(streamer.FindServer(name), nullptr) << name;

  std::vector<std::string> messages;
  for (const auto& m : log.Messages(Severity::INFO)) {
    if (m.rfind("ID=", 0) != 0) messages.push_back(m);  // catalogue lines are tested above
  }
  std::vector<std::string> expected;
  for (std::string m : c.messages) {
    const auto at = m.find('@');
    if (at != std::string::npos) m.replace(at, 1, Address(sim->Port()));
    expected.push_back(m);
  }
  EXPECT_EQ(messages, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ConnectServerTest,
    ::testing::Values(
        ConnectCase{"Reachable",
                    [](std::uint16_t sim, std::uint16_t) {
                      return std::vector<ServerConfig>{SimServer(sim)};
                    },
                    {"lobby"},
                    {"Lobby", "lobby/"},
                    {"successful login to @"}},
        ConnectCase{"Unreachable",
                    [](std::uint16_t, std::uint16_t closed) {
                      return std::vector<ServerConfig>{SimServer(closed)};
                    },
                    {},
                    {"lobby"},
                    {"server connect failed"}},
        ConnectCase{"WrongPassword",
                    [](std::uint16_t sim, std::uint16_t) {
                      return std::vector<ServerConfig>{SimServer(sim, "lobby", "nimda")};
                    },
                    {},
                    {"lobby"},
                    {"server login failed"}},
        ConnectCase{"UnreachableAmongSeveral",
                    [](std::uint16_t sim, std::uint16_t closed) {
                      return std::vector<ServerConfig>{SimServer(sim, "a"), SimServer(closed, "b"),
                                                       SimServer(sim, "c")};
                    },
                    {"a", "c"},
                    {"b"},
                    {"successful login to @", "server connect failed", "successful login to @"}},
        ConnectCase{"DuplicatePathLogsInTwiceKeepsOne",
                    [](std::uint16_t sim, std::uint16_t) {
                      return std::vector<ServerConfig>{SimServer(sim), SimServer(sim)};
                    },
                    {"lobby"},
                    {},
                    {"successful login to @", "successful login to @"}}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

TEST(ConnectServer, DuplicatePathKeepsTheFirstConnection) {
  auto sim = StartSim(halvyn::SampleSimConfig());
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));
  const void* first = streamer.FindServer("lobby");
  ASSERT_NE(first, nullptr);
  streamer.ConnectServer(SimServer(sim->Port()));
  EXPECT_EQ(streamer.FindServer("lobby"), first);
  // The second one has been released: only the first stays connected.
  EXPECT_TRUE(WaitFor([&] { return sim->Connections() == 1; }, 5s));
}

// Splits each of the simulator's frames as the intake does, to compare what arrived.
std::vector<std::vector<std::vector<std::uint8_t>>> ExpectedUnits(const halvyn::Simulator& sim,
                                                                  std::int32_t format,
                                                                  std::uint32_t cameraId) {
  std::vector<std::vector<std::vector<std::uint8_t>>> frames;
  for (const auto& frame : sim.Frames(cameraId)) {
    RecordingSource recorder;
    QueueCameraFrame(format, frame.data(), frame.size(), recorder, 0);
    std::vector<std::vector<std::uint8_t>> units;
    for (const auto& unit : recorder.Units()) units.push_back(unit.bytes);
    frames.push_back(std::move(units));
  }
  return frames;
}

// Groups the recorded units into frames by their last flag.
std::vector<std::vector<test::RecordedUnit>> GroupFrames(
    const std::vector<test::RecordedUnit>& units) {
  std::vector<std::vector<test::RecordedUnit>> frames(1);
  for (const auto& unit : units) {
    frames.back().push_back(unit);
    if (unit.last) frames.emplace_back();
  }
  frames.pop_back();  // empty, or a frame still incomplete
  return frames;
}

// Fault fixed: every unit of one camera frame carries the same time, taken once when the
// frame arrived, and the last unit of the frame is flagged.
TEST(FrameIntake, RegisteredSourceReceivesEveryFrameSplitWithOneTimePerFrame) {
  auto sim = StartSim(halvyn::SampleSimConfig());
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));
  auto source = std::make_shared<RecordingSource>();
  streamer.AddSource("lobby", kH264Camera, source);
  ASSERT_TRUE(source->WaitForFrames(30, 10s));
  streamer.DelSource("lobby", kH264Camera, false, source.get());

  const auto expected = ExpectedUnits(*sim, 5, kH264Camera);
  ASSERT_FALSE(expected.empty());
  const auto frames = GroupFrames(source->Units());
  ASSERT_GE(frames.size(), 30u);

  std::size_t next = expected.size();  // index of the expected frame; unknown at first
  std::int64_t previousTime = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto& unit : frames[f]) {
      bytes.push_back(unit.bytes);
      EXPECT_EQ(unit.timeNs, frames[f].front().timeNs) << "one time for the whole frame";
    }
    EXPECT_GT(frames[f].front().timeNs, previousTime);
    previousTime = frames[f].front().timeNs;
    if (next == expected.size()) {
      next = std::find(expected.begin(), expected.end(), bytes) - expected.begin();
      ASSERT_LT(next, expected.size()) << "first frame is one of the camera's";
    } else {
      EXPECT_EQ(bytes, expected[next]) << "frames arrive whole, in order, none lost";
    }
    next = (next + 1) % expected.size();
  }
}

TEST(FrameIntake, JpegFramesArriveWholeAndUnregisteredCamerasAreDropped) {
  auto sim = StartSim(halvyn::SampleSimConfig());
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));
  auto source = std::make_shared<RecordingSource>();
  streamer.AddSource("lobby", kMjpegCamera, source);
  ASSERT_TRUE(source->WaitForFrames(5, 10s));
  streamer.DelSource("lobby", kMjpegCamera, false, source.get());
  const auto& clip = sim->Frames(kMjpegCamera);
  for (const auto& unit : source->Units()) {
    EXPECT_TRUE(unit.last);
    EXPECT_NE(std::find(clip.begin(), clip.end(), unit.bytes), clip.end());
  }
  EXPECT_TRUE(WaitFor([&] { return sim->Subscribers(kMjpegCamera) == 0; }, 5s));
}

// Fault fixed: two live sources of one camera (two stream names) each get every frame; the
// camera is subscribed once, and stays subscribed until the last of them leaves.
TEST(Registration, OverlappingSourcesKeepEachOthersRegistrationAndSubscription) {
  auto sim = StartSim(halvyn::SampleSimConfig());
  LogCapture log;
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));
  const void* handle = streamer.FindServer("lobby");
  auto first = std::make_shared<RecordingSource>();
  auto second = std::make_shared<RecordingSource>();

  streamer.AddSource("lobby", kH264Camera, first);
  streamer.AddSource("lobby", kH264Camera, second);
  EXPECT_EQ(streamer.RegisteredSources("lobby", kH264Camera), 2u);
  ASSERT_TRUE(first->WaitForFrames(5, 10s));
  ASSERT_TRUE(second->WaitForFrames(5, 10s));
  EXPECT_EQ(sim->Subscribers(kH264Camera), 1u);

  streamer.DelSource("lobby", kH264Camera, false, first.get());
  EXPECT_EQ(streamer.RegisteredSources("lobby", kH264Camera), 1u);
  const std::size_t firstFrames = first->Frames();
  const std::size_t secondFrames = second->Frames();
  ASSERT_TRUE(second->WaitForFrames(secondFrames + 10, 10s)) << "the other one keeps playing";
  EXPECT_EQ(sim->Subscribers(kH264Camera), 1u);
  EXPECT_LE(first->Frames(), firstFrames + 1) << "at most the frame in flight";
  EXPECT_EQ(first.use_count(), 1) << "the table let go of the removed source";

  // A source with a search window never registered and changes nothing.
  streamer.DelSource("lobby", kH264Camera, true, first.get());
  EXPECT_EQ(streamer.RegisteredSources("lobby", kH264Camera), 1u);

  streamer.DelSource("lobby", kH264Camera, false, second.get());
  EXPECT_EQ(streamer.RegisteredSources("lobby", kH264Camera), 0u);
  EXPECT_TRUE(WaitFor([&] { return sim->Subscribers(kH264Camera) == 0; }, 5s));

  std::ostringstream hvh;
  hvh << "hvh " << static_cast<const void*>(handle);
  EXPECT_EQ(log.Count(hvh.str() + " add camid 1"), 1u);
  EXPECT_EQ(log.Count(hvh.str() + " del camid 1"), 1u);
  EXPECT_EQ(log.Count("del source " + hvh.str() + " camid 1 pfrmsrc " +
                      [&] {
                        std::ostringstream p;
                        p << static_cast<const void*>(second.get());
                        return p.str();
                      }()),
            1u);
}

// The hand-off of a frame never overlaps the destruction of its source: a source detached
// while a frame is on its way to it stays alive until that hand-off returns, and gets no
// further frame.
TEST(Registration, SourceDetachedDuringAHandOffLivesUntilItReturns) {
  struct WatchedSource : RecordingSource {
    explicit WatchedSource(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
    ~WatchedSource() override { destroyed = true; }
    std::atomic<bool>& destroyed;
  };
  auto sim = StartSim(halvyn::SampleSimConfig());
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));
  std::atomic<bool> destroyed{false};
  auto source = std::make_shared<WatchedSource>(destroyed);
  source->Hold(true);
  streamer.AddSource("lobby", kH264Camera, source);
  ASSERT_TRUE(source->WaitForFrames(1, 10s));  // the worker is inside its QueueFrame now

  WatchedSource* raw = source.get();
  streamer.DelSource("lobby", kH264Camera, false, raw);
  source.reset();
  EXPECT_FALSE(destroyed) << "the hand-off in flight holds its own reference";
  EXPECT_EQ(raw->Frames(), 1u);
  raw->Hold(false);
  EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }, 5s));
  EXPECT_TRUE(WaitFor([&] { return sim->Subscribers(kH264Camera) == 0; }, 5s));
}

// Fault fixed: a burst of subscriptions larger than the request queue, queued while the
// worker is busy, is logged and still reaches the server in full.
TEST(Registration, BurstLargerThanTheQueueIsNotLost) {
  halvyn::SimConfig config = halvyn::SampleSimConfig();
  constexpr std::uint32_t kFirstQuiet = 100, kQuietCameras = 40;
  for (std::uint32_t id = kFirstQuiet; id < kFirstQuiet + kQuietCameras; ++id) {
    halvyn::SimCamera quiet;
    quiet.id = id;
    quiet.name = "Quiet " + std::to_string(id);
    quiet.format = 5;
    config.cameras.push_back(quiet);  // no media: never sends a frame
  }
  auto sim = StartSim(config);
  LogCapture log;
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));

  // Keep the worker inside a hand-off while the burst is queued.
  auto blocker = std::make_shared<RecordingSource>();
  blocker->Hold(true);
  streamer.AddSource("lobby", kH264Camera, blocker);
  ASSERT_TRUE(blocker->WaitForFrames(1, 10s));

  std::vector<std::shared_ptr<RecordingSource>> sources;
  for (std::uint32_t id = kFirstQuiet; id < kFirstQuiet + kQuietCameras; ++id) {
    sources.push_back(std::make_shared<RecordingSource>());
    streamer.AddSource("lobby", static_cast<std::int32_t>(id), sources.back());
  }
  blocker->Hold(false);

  EXPECT_TRUE(WaitFor(
      [&] {
        for (std::uint32_t id = kFirstQuiet; id < kFirstQuiet + kQuietCameras; ++id) {
          if (sim->Subscribers(id) != 1) return false;
        }
        return true;
      },
      10s));
  const auto warnings = log.Messages(Severity::WARNING);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& m) {
    return m.rfind("request queue full: add camera", 0) == 0;
  }));
  streamer.DelSource("lobby", kH264Camera, false, blocker.get());
}

// Fault fixed: after the server drops every connection and refuses new ones for a while,
// the loss is reported once, retries are paced, the server is logged in again, and the
// registered source's camera is subscribed again so its frames resume.
TEST(Reconnection, PacedRetriesReloginAndResumedFrames) {
  auto sim = StartSim(halvyn::SampleSimConfig());
  LogCapture log;
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));
  auto source = std::make_shared<RecordingSource>();
  streamer.AddSource("lobby", kH264Camera, source);
  ASSERT_TRUE(source->WaitForFrames(5, 10s));

  const std::string address = Address(sim->Port());
  sim->RefuseConnections(2500ms);
  sim->DropAllConnections();
  ASSERT_TRUE(WaitFor([&] { return log.Count("successful login to " + address) == 2; }, 20s));
  const std::size_t framesAtRelogin = source->Frames();

  EXPECT_EQ(log.Count("hvAPI connection to " + address + " lost"), 1u);
  // At once, then after 1 s and 2 s more: two or three attempts span the 2.5 s refusal.
  const std::size_t retries = log.Count("retry connect to server " + address);
  EXPECT_GE(retries, 2u);
  EXPECT_LE(retries, 4u);

  ASSERT_TRUE(source->WaitForFrames(framesAtRelogin + 10, 10s)) << "frames resumed";
  EXPECT_EQ(sim->Subscribers(kH264Camera), 1u);
  streamer.DelSource("lobby", kH264Camera, false, source.get());
}

// A server away for 20 s (a reboot): tried every 2 s meanwhile with a quiet log, and the
// frames are back within seconds of its return.
TEST(Reconnection, FramesComeBackWithinSecondsOfAServerAwayTwentySeconds) {
  auto sim = StartSim(halvyn::SampleSimConfig());
  LogCapture log;
  VideoStreamer streamer;
  streamer.ConnectServer(SimServer(sim->Port()));
  auto source = std::make_shared<RecordingSource>();
  streamer.AddSource("lobby", kH264Camera, source);
  ASSERT_TRUE(source->WaitForFrames(5, 10s));

  const std::string address = Address(sim->Port());
  const auto outage = 20s;
  sim->RefuseConnections(std::chrono::duration_cast<std::chrono::milliseconds>(outage));
  sim->DropAllConnections();
  const auto back = std::chrono::steady_clock::now() + outage;
  ASSERT_TRUE(
      WaitFor([&] { return log.Count("hvAPI connection to " + address + " lost") == 1; }, 5s));
  std::this_thread::sleep_for(back - std::chrono::steady_clock::now());
  const std::size_t framesBefore = source->Frames();
  ASSERT_TRUE(source->WaitForFrames(framesBefore + 1, 15s)) << "frames resumed";
  const auto delay = std::chrono::steady_clock::now() - back;
  std::cout << "frames back "
            << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()
            << " ms after the server\n";
  // The next attempt within 2 s, then connect, login, subscription and the camera's next
  // key frame (every second).
  EXPECT_LT(delay, 5s);
  EXPECT_EQ(log.Count("retry connect to server " + address), 3u) << "the log stays quiet";
  streamer.DelSource("lobby", kH264Camera, false, source.get());
}

TEST(Reconnection, WorkerWaitsWhileTheServerIsDownAndStops) {
  auto sim = StartSim(halvyn::SampleSimConfig());
  auto streamer = std::make_unique<VideoStreamer>();
  streamer->ConnectServer(SimServer(sim->Port()));
  sim->Stop();
  std::this_thread::sleep_for(300ms);
  // With its only server lost the worker waits in each pass rather than spinning.
  const auto passes = streamer->WorkerPasses();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(streamer->WorkerPasses() - passes, 50u);
  streamer->RequestStop();
  streamer.reset();
  SUCCEED();
}

}  // namespace
}  // namespace orvane
