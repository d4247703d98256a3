// Catalogue answers and frame delivery through hvAPI against the simulated server.
#include "HvapiTestSupport.h"
#include "support/SimFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace {

using hvapi_test::Recorder;
using namespace std::chrono_literals;

// Each test gets its own simulator with the sample configuration and one Recorder that is already
// open and logged in to it; SetUp must start the simulator first, because its port is only known
// after Start.
class HvapiSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body, and `error` carries the simulator's reason for
    // not starting.
    ASSERT_TRUE(sim.Start(&error)) << error;
    ASSERT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
    ASSERT_EQ(HVAPI_Login(r.handle(), "admin", "admin"), 0);
    // Set only after Open and Login, so those two calls run before the mode changes.
    HVAPI_SetNonBlocking(r.handle(), 1);
  }
  // Declared before `r`, so it is destroyed after it: the Recorder's handle is cleaned up while
  // the simulator is still running.
  halvyn::Simulator sim{halvyn::SampleSimConfig()};
  std::string error;
  Recorder r;
};

// One expected catalogue entry per sample camera, listed in the order the server's list gives
// them.
struct CatalogueRow {
  std::uint32_t id;
  const char* name;
  std::int32_t format;
  std::int32_t width;
  std::int32_t height;
};

// Index i runs over the server's list, and GetMultistreamCameraId turns it into the camera id that
// every other catalogue call takes.
TEST_F(HvapiSession, CatalogueAnswersFromTheServersList) {
  const CatalogueRow rows[] = {{1, "Lobby", 5, 1280, 720},
                               {2, "Parking", 6, 1280, 720},
                               {3, "Loading Dock", 4, 640, 480},
                               {4, "Server Room", 0, 640, 480}};
  HVAPI_HANDLE h = r.handle();
  ASSERT_EQ(HVAPI_NumMultistreamCameras(h), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    const CatalogueRow& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HVAPI_GetMultistreamCameraId(h, i), row.id);
    EXPECT_NE(HVAPI_IsCameraEnabled(h, row.id), 0);
    char name[256];
    // Filling the buffer with 'x' first means a name written without its terminator runs into the
    // x's and fails EXPECT_STREQ.
    std::memset(name, 'x', sizeof(name));
    EXPECT_EQ(HVAPI_GetCameraName(h, row.id, name, sizeof(name)), 0);
    EXPECT_STREQ(name, row.name);
    EXPECT_EQ(HVAPI_GetCameraFormat(h, row.id), row.format);
    // Only the low byte is compared; it is 75 for every sample camera.
    EXPECT_EQ(HVAPI_GetCameraQuality(h, row.id) & 0xff, 75);
    std::int32_t width = 0, height = 0;
    EXPECT_EQ(HVAPI_GetCameraResolution(h, row.id, &width, &height), 0);
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
  }
}

// Id 99 is not in the catalogue, and index 4 is one past the last of the four cameras, so the id
// lookup answers UINT32_MAX.
TEST_F(HvapiSession, UnknownCameraAnswersNone) {
  HVAPI_HANDLE h = r.handle();
  EXPECT_EQ(HVAPI_GetCameraFormat(h, 99), -1);
  EXPECT_EQ(HVAPI_IsCameraEnabled(h, 99), 0);
  char name[256] = "unchanged";
  EXPECT_NE(HVAPI_GetCameraName(h, 99, name, sizeof(name)), 0);
  std::int32_t width = -7, height = -7;
  EXPECT_NE(HVAPI_GetCameraResolution(h, 99, &width, &height), 0);
  EXPECT_EQ(HVAPI_GetMultistreamCameraId(h, 4), UINT32_MAX);
}

// A 5-byte buffer holds four characters and the terminator, so "Loading Dock" comes back as
// "Load".
TEST_F(HvapiSession, ShortNameBufferIsCutAndTerminated) {
  char name[5];
  EXPECT_EQ(HVAPI_GetCameraName(r.handle(), 3, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "Load");
}

// Both changes are made on the server; the client sees them only as Select processes them, and the
// format change made last is the signal that both have arrived.
TEST_F(HvapiSession, CatalogueChangesArriveInSelect) {
  sim.SetCameraEnabled(2, false);
  sim.SetCameraFormat(3, 2);
  ASSERT_TRUE(r.SelectUntil([&] { return HVAPI_GetCameraFormat(r.handle(), 3) == 2; }));
  EXPECT_EQ(HVAPI_IsCameraEnabled(r.handle(), 2), 0);
  EXPECT_EQ(HVAPI_GetCameraFormat(r.handle(), 2), 6) << "a disabled camera keeps its format";
  EXPECT_EQ(HVAPI_NumMultistreamCameras(r.handle()), 4u);
}

// Before any subscription there is no current frame, so the fetch fails; once the callbacks have
// run, it fails again, because frame bytes can be fetched only inside the callback.
TEST_F(HvapiSession, FrameIsOnlyAvailableInsideItsCallback) {
  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
  EXPECT_NE(HVAPI_GetCompressedFrame(r.handle(), &data, &length), 0);
  HVAPI_StreamAddCamera(r.handle(), halvyn::kLobbyCamera);
  ASSERT_TRUE(r.SelectUntil([&] { return r.frames.size() >= 2; }));
  EXPECT_EQ(r.frameFetchFailures, 0);
  EXPECT_NE(HVAPI_GetCompressedFrame(r.handle(), &data, &length), 0);
}

// Frames of each sample camera arrive whole, in order, paced, byte for byte as indexed.
class FrameDelivery : public HvapiSession, public ::testing::WithParamInterface<std::uint32_t> {};

// Runs once per sample camera, with the camera id as parameter.
TEST_P(FrameDelivery, FramesAreTheIndexedClipInOrderFromAKeyFrame) {
  const std::uint32_t camera = GetParam();
  const auto& clip = sim.Frames(camera);
  ASSERT_FALSE(clip.empty());
  ASSERT_EQ(HVAPI_StreamAddCamera(r.handle(), camera), 0);
  const std::size_t wanted = 12;
  ASSERT_TRUE(r.SelectUntil([&] { return r.frames.size() >= wanted; }, 5s));

  // clip.size() marks "not found"; the loop below looks for the clip frame equal to the first
  // frame received.
  std::size_t index = clip.size();
  for (std::size_t i = 0; i < clip.size(); ++i) {
    if (clip[i] == r.frames[0].bytes) index = i;
  }
  ASSERT_LT(index, clip.size()) << "first frame is not a frame of the clip";
  EXPECT_TRUE(sim.IsKeyFrame(camera, index)) << "a new subscriber starts at a key frame";
  for (std::size_t k = 0; k < r.frames.size(); ++k) {
    EXPECT_EQ(r.frames[k].cameraId, camera);
    // The index wraps around the clip: with 10 clip frames and a first frame at index 7, received
    // frame 5 is compared with clip[2].
    EXPECT_TRUE(r.frames[k].bytes == clip[(index + k) % clip.size()]) << "frame " << k;
  }
  // Select runs on this thread, so every frame callback must run on it too.
  for (const hvapi_test::RecordedEvent& e : r.events) {
    if (e.event == HVAPI_EVENT_FRAME) {
      EXPECT_EQ(e.thread, std::this_thread::get_id());
    }
  }
  // Paced, not the clip in one burst: the 11 gaps after the first frame take at least
  // 440 ms at 25 fps; the bound leaves room for a loaded machine catching up.
  EXPECT_GT(r.frames.back().at - r.frames.front().at, 100ms);
}

// Test names come out as "Camera" followed by the camera id.
INSTANTIATE_TEST_SUITE_P(SampleCameras, FrameDelivery,
                         ::testing::Values(halvyn::kLobbyCamera, halvyn::kParkingCamera,
                                           halvyn::kLoadingDockCamera, halvyn::kServerRoomCamera),
                         [](const auto& info) { return "Camera" + std::to_string(info.param); });

// Waiting for the simulator to count no subscribers, then 200 ms more for frames already in
// transit, leaves 600 ms in which no new frame may arrive.
TEST_F(HvapiSession, UnsubscribeStopsTheFrames) {
  HVAPI_StreamAddCamera(r.handle(), halvyn::kLoadingDockCamera);
  ASSERT_TRUE(r.SelectUntil([&] { return r.frames.size() >= 3; }));
  ASSERT_EQ(HVAPI_StreamDelCamera(r.handle(), halvyn::kLoadingDockCamera), 0);
  ASSERT_TRUE(r.SelectUntil([&] { return sim.Subscribers(halvyn::kLoadingDockCamera) == 0; }));
  r.SelectFor(200ms);  // frames already on the way
  const std::size_t before = r.frames.size();
  r.SelectFor(600ms);
  EXPECT_EQ(r.frames.size(), before);
}

// The second Recorder opens its own connection; the simulator then counts two, and Lobby has only
// r's subscriber.
TEST_F(HvapiSession, SubscriptionsAreIndependentPerConnection) {
  Recorder other;
  ASSERT_EQ(HVAPI_Open(other.handle(), "127.0.0.1", sim.Port()), 0);
  ASSERT_EQ(HVAPI_Login(other.handle(), "admin", "admin"), 0);
  HVAPI_StreamAddCamera(r.handle(), halvyn::kLobbyCamera);
  HVAPI_StreamAddCamera(other.handle(), halvyn::kServerRoomCamera);
  ASSERT_TRUE(r.SelectUntil([&] { return r.frames.size() >= 3; }));
  ASSERT_TRUE(other.SelectUntil([&] { return other.frames.size() >= 3; }));
  for (const auto& f : r.frames) EXPECT_EQ(f.cameraId, halvyn::kLobbyCamera);
  for (const auto& f : other.frames) EXPECT_EQ(f.cameraId, halvyn::kServerRoomCamera);
  EXPECT_EQ(sim.Connections(), 2u);
  EXPECT_EQ(sim.Subscribers(halvyn::kLobbyCamera), 1u);
}

// Eight viewers plus the fixture's own connection make nine; odd viewers take Lobby and even ones
// Server Room, so four subscribe to Lobby.
TEST_F(HvapiSession, ManyConnectionsAreServedAtOnce) {
  constexpr int kViewers = 8;
  std::vector<std::unique_ptr<Recorder>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<Recorder>());
    Recorder& v = *viewers.back();
    ASSERT_EQ(HVAPI_Open(v.handle(), "127.0.0.1", sim.Port()), 0);
    ASSERT_EQ(HVAPI_Login(v.handle(), "admin", "admin"), 0);
    HVAPI_SetNonBlocking(v.handle(), 1);
    HVAPI_StreamAddCamera(v.handle(), i % 2 ? halvyn::kLobbyCamera : halvyn::kServerRoomCamera);
  }
  EXPECT_EQ(sim.Connections(), kViewers + 1u);
  auto everyoneHasFrames = [&] {
    for (const auto& v : viewers) {
      if (v->frames.size() < 3) return false;
    }
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!everyoneHasFrames() && std::chrono::steady_clock::now() < end) {
    // Each handle is polled in turn with a 5 ms timeout, because SelectUntil serves only one
    // handle and would starve the others.
    for (const auto& v : viewers) HVAPI_Select(v->handle(), 5);
  }
  ASSERT_TRUE(everyoneHasFrames());
  for (int i = 0; i < kViewers; ++i) {
    const std::uint32_t camera = i % 2 ? halvyn::kLobbyCamera : halvyn::kServerRoomCamera;
    const auto& clip = sim.Frames(camera);
    for (const auto& f : viewers[i]->frames) {
      EXPECT_EQ(f.cameraId, camera);
      // Only membership in the clip is checked here; order is covered by FrameDelivery.
      EXPECT_NE(std::find(clip.begin(), clip.end(), f.bytes), clip.end());
    }
  }
  EXPECT_EQ(sim.Subscribers(halvyn::kLobbyCamera), kViewers / 2u);
}

// While stalled, the camera sends nothing for 500 ms but the socket stays valid; once it is
// resumed, frames must arrive.
TEST_F(HvapiSession, StalledCameraSendsNothingUntilResumed) {
  sim.StallCamera(halvyn::kLobbyCamera, true);
  HVAPI_StreamAddCamera(r.handle(), halvyn::kLobbyCamera);
  r.SelectFor(500ms);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_NE(HVAPI_GetSocket(r.handle()), -1) << "a stalled camera is no lost connection";
  sim.StallCamera(halvyn::kLobbyCamera, false);
  EXPECT_TRUE(r.SelectUntil([&] { return !r.frames.empty(); }));
}

// The catalogue is read from another thread while the worker selects, frames flow and
// the catalogue is replaced under it.
TEST_F(HvapiSession, CatalogueCallsAreSafeWhileAnotherThreadSelects) {
  // Two subscribed cameras keep frames flowing while the worker thread selects.
  HVAPI_StreamAddCamera(r.handle(), halvyn::kLobbyCamera);
  HVAPI_StreamAddCamera(r.handle(), halvyn::kServerRoomCamera);
  std::atomic<bool> stop{false};
  // The worker loop is also bounded at 3 s, so it ends even if `stop` is never set.
  std::thread worker([&] {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (!stop && std::chrono::steady_clock::now() < end) HVAPI_Select(r.handle(), 100);
  });
  std::uint64_t answers = 0;
  bool consistent = true;
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  int flips = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Every 5000 answers, camera 3's format flips, starting with 2 and then 4, so any read must
    // see one of these two values.
    if (answers % 5000 == 0) sim.SetCameraFormat(3, (flips++ % 2) ? 4 : 2);
    const std::int32_t f = HVAPI_GetCameraFormat(r.handle(), 3);
    consistent = consistent && (f == 4 || f == 2);
    char name[256];
    // The name of camera 1, the width of camera 4 and the camera count never change, so any other
    // answer means a read went wrong while the catalogue was being replaced.
    consistent = consistent && HVAPI_GetCameraName(r.handle(), 1, name, sizeof(name)) == 0 &&
                 std::strcmp(name, "Lobby") == 0;
    std::int32_t w = 0, h = 0;
    consistent = consistent && HVAPI_GetCameraResolution(r.handle(), 4, &w, &h) == 0 && w == 640;
    consistent = consistent && HVAPI_NumMultistreamCameras(r.handle()) == 4;
    ++answers;
  }
  // The worker is stopped and joined before the checks, so r.frames, filled by callbacks on the
  // worker, is no longer being written.
  stop = true;
  worker.join();
  EXPECT_TRUE(consistent);
  EXPECT_GT(answers, 0u);
  EXPECT_FALSE(r.frames.empty());
}

}  // namespace
