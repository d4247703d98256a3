// The parts of the link that need no server: reconnection pacing, the shared handle,
// the catalogue line layout, and the worker's life without servers.

#include "base/CameraFormat.h"
#include "link/CameraCatalogue.h"
#include "link/ReconnectPacer.h"
#include "link/ServerConnection.h"
#include "link/VideoStreamer.h"
#include "support/LogCapture.h"
#include "support/RecordingSource.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = ReconnectPacer::Clock;

// A server that stays unreachable: the first attempt goes at once, then after 1 s, then
// every 2 s; a successful login starts the pace over.
TEST(ReconnectPacer, FirstAttemptAtOnceThenAfterOneSecondThenEveryTwo) {
  ReconnectPacer pacer;
  Clock::time_point now{};
  ASSERT_TRUE(pacer.SocketLost(now));
  std::vector<long> gaps;
  Clock::time_point lastAttempt = now;
  for (int step = 0; step < 20000 && gaps.size() < 8; ++step) {
    now += 100ms;  // one worker pass
    if (step > 0) {
      EXPECT_FALSE(pacer.SocketLost(now)) << "a loss is reported once";
    }
    if (pacer.Due(now)) {
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - lastAttempt).count());
      lastAttempt = now;
      pacer.Attempted(now);
    }
  }
  EXPECT_EQ(gaps, (std::vector<long>{100, 1000, 2000, 2000, 2000, 2000, 2000, 2000}));

  pacer.LoggedIn();
  EXPECT_FALSE(pacer.Lost());
  EXPECT_EQ(pacer.CurrentDelay(), ReconnectPacer::kFirstDelay);
  EXPECT_TRUE(pacer.SocketLost(now)) << "a new loss after a login is reported again";
  EXPECT_TRUE(pacer.Due(now));
}

// An hour-long outage: an attempt every 2 s, a handful of them logged.
TEST(ReconnectPacer, AnHourOfAttemptsLogsTheFirstFewThenOneEveryTenMinutes) {
  ReconnectPacer pacer;
  Clock::time_point now{};
  ASSERT_TRUE(pacer.SocketLost(now));
  int attempts = 0;
  int logged = 0;
  for (; now < Clock::time_point{} + std::chrono::hours(1); now += 100ms) {
    pacer.SocketLost(now);  // every pass finds the socket still gone
    if (!pacer.Due(now)) continue;
    ++attempts;
    logged += pacer.LogAttempt(now);
    pacer.Attempted(now);
  }
  EXPECT_GE(attempts, 1790);
  // The first three within 3 s, then at 10 min 3 s, 20 min 3 s, ... 50 min 3 s.
  EXPECT_EQ(logged, ReconnectPacer::kLoggedAttempts + 5);
  pacer.LoggedIn();
  ASSERT_TRUE(pacer.SocketLost(now));
  EXPECT_TRUE(pacer.LogAttempt(now)) << "a new loss is logged again";
}

TEST(ReconnectPacer, FailedAttemptWaitsForItsTurnAndAStuckOneIsGivenUp) {
  ReconnectPacer pacer;
  Clock::time_point now{};
  pacer.SocketLost(now);
  pacer.Attempted(now);
  pacer.AttemptFailed();  // e.g. a refused login with the socket still open
  EXPECT_FALSE(pacer.Due(now + 500ms));
  EXPECT_TRUE(pacer.Due(now + 1s));

  ReconnectPacer stuck;
  stuck.SocketLost(now);
  stuck.Attempted(now);
  stuck.SocketPresent(now + 5s);
  EXPECT_FALSE(stuck.Due(now + 5s));
  stuck.SocketPresent(now + ReconnectPacer::kAttemptTimeout);
  EXPECT_TRUE(stuck.Due(now + ReconnectPacer::kAttemptTimeout));
}

std::vector<HVAPI_HANDLE> cleaned;
void HVAPI_CALL RecordCleanup(HVAPI_HANDLE handle) { cleaned.push_back(handle); }

TEST(SharedHandle, ReleasedOnceByTheLastOwnerAlsoWhenNull) {
  cleaned.clear();
  {
    SharedHandle none = MakeSharedHandle(nullptr, &RecordCleanup);
    EXPECT_FALSE(none);
  }
  EXPECT_EQ(cleaned, (std::vector<HVAPI_HANDLE>{nullptr}));

  cleaned.clear();
  auto fake = reinterpret_cast<HVAPI_HANDLE>(0x1234);
  {
    SharedHandle first = MakeSharedHandle(fake, &RecordCleanup);
    SharedHandle second = first;
    first.reset();
    EXPECT_TRUE(cleaned.empty());
  }
  EXPECT_EQ(cleaned, (std::vector<HVAPI_HANDLE>{fake}));
}

struct LineCase {
  std::uint32_t id;
  std::string name;
  std::int32_t format;
  std::string line;
};

TEST(CatalogueLine, LaysOutIdNameAndFormat) {
  const std::string forty(40, 'n');
  const std::vector<LineCase> cases = {
      {7, "Lobby", 5, "ID=         7 Name=Lobby                                Format=H264"},
      {1234567890, "Gate", 6,
       "ID=1234567890 Name=Gate                                 Format=H265"},
      {4000000000u, "", 0, "ID=4000000000 Name=                                     Format=JPEG"},
      {12, forty, 4, "ID=        12 Name=" + forty + " Format=MPEG4"},
      {3, "Odd", 2, "ID=         3 Name=Odd                                  Format=invalid"},
      {3, "Odd", 1, "ID=         3 Name=Odd                                  Format=invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(CatalogueLine(c.id, c.name, c.format), c.line);
}

// Fault fixed: a worker with nothing to select on waits instead of spinning a core, and a
// stop ends it within the pass it is in.
TEST(VideoStreamer, IdleWorkerWaitsAndStopsWithinOnePass) {
  auto streamer = std::make_unique<VideoStreamer>();
  EXPECT_EQ(CameraLink::Current().get(), streamer.get());
  EXPECT_FALSE(streamer->StopRequested());
  std::this_thread::sleep_for(500ms);
  // 100 ms per idle pass: about five; a spinning loop would make millions.
  EXPECT_LT(streamer->WorkerPasses(), 50u);

  streamer->RequestStop();
  EXPECT_TRUE(streamer->StopRequested());
  streamer.reset();  // joins the worker, which ends after the pass it is in
  EXPECT_EQ(CameraLink::Current().get(), nullptr);
}

// A client thread that took a claim on the link just before the stop keeps a whole link
// until it lets go: the VideoStreamer's end waits for it, and a thread that comes once the
// end has begun finds no link at all.
TEST(VideoStreamer, EndWaitsForEveryClaimAndLateClaimsFindNoLink) {
  auto streamer = std::make_unique<VideoStreamer>();
  CameraLink::Claim claim = CameraLink::Current();
  ASSERT_EQ(claim.get(), streamer.get());

  std::atomic<bool> ended{false};
  std::thread service([&] {
    streamer.reset();
    ended = true;
  });
  EXPECT_TRUE(test::WaitFor([] { return !CameraLink::Current(); }, 5s));
  EXPECT_FALSE(ended);
  // Still whole (the sanitizer build would tell a freed one).
  EXPECT_EQ(claim->CameraSettingsOf("lobby", 1).format, NoCamera);
  EXPECT_FALSE(VideoStreamer::RequestStopOfCurrent());

  claim = CameraLink::Claim();
  service.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(CameraLink::Current());
}

TEST(VideoStreamer, WorkerThreadIsNamed) {
  VideoStreamer streamer;
  auto named = [] {
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return count;
    while (dirent* entry = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "hv-worker") ++count;
    }
    closedir(dir);
    return count;
  };
  EXPECT_TRUE(test::WaitFor([&] { return named() == 1; }, 2s));
}

TEST(VideoStreamer, UnknownServerRegistersNothing) {
  test::LogCapture log;
  VideoStreamer streamer;
  auto source = std::make_shared<test::RecordingSource>();
  EXPECT_EQ(streamer.FindServer("lobby"), nullptr);
  streamer.AddSource("lobby", 1, source);
  EXPECT_EQ(streamer.RegisteredSources("lobby", 1), 0u);
  EXPECT_EQ(source.use_count(), 1);
  streamer.DelSource("lobby", 1, false, source.get());
  EXPECT_TRUE(log.Contains("add source for unknown server lobby camid 1"));
}

}  // namespace
}  // namespace orvane
