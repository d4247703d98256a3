// The thread that watches client sockets: data waiting is reported at most once per
// spacing (never a busy loop while nobody reads it) and no more after a hangup; room to
// write is reported until the registration goes, also when it goes from its own callback;
// registrations may outlive the thread.

#include "rtsp/SocketEvents.h"

#include "support/Wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends)
      if (fd >= 0) close(fd);
  }
  void ClosePeer() {
    close(ends[1]);
    ends[1] = -1;
  }
};

std::shared_ptr<SocketEvents> StartEvents() {
  std::string error;
  auto events = SocketEvents::Start(error);
  EXPECT_TRUE(events) << error;
  return events;
}

TEST(SocketEventsTest, UnreadDataIsReportedOncePerSpacingAndNoMoreAfterAHangup) {
  auto events = StartEvents();
  ASSERT_TRUE(events);
  SocketPair pair;
  constexpr auto kSpacing = 300ms;
  std::mutex lock;
  std::vector<Clock::time_point> calls;
  auto count = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size();
  };
  auto registration = events->OnArrival(pair.ends[0], kSpacing, [&] {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(Clock::now());
  });
  ASSERT_TRUE(registration);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), 0u) << "no data yet";
  ASSERT_EQ(write(pair.ends[1], "x", 1), 1);  // never read
  ASSERT_TRUE(test::WaitFor([&] { return count() >= 3; }, 5000ms));
  {
    std::lock_guard<std::mutex> guard(lock);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], kSpacing);
  }
  pair.ClosePeer();
  std::this_thread::sleep_for(kSpacing);  // a report already due may still come
  const std::size_t afterHangup = count();
  std::this_thread::sleep_for(3 * kSpacing);
  EXPECT_EQ(count(), afterHangup);
}

TEST(SocketEventsTest, RoomToWriteIsReportedUntilTheRegistrationGoesEvenFromItsOwnCallback) {
  auto events = StartEvents();
  ASSERT_TRUE(events);
  SocketPair pair;
  std::mutex lock;
  std::unique_ptr<SocketEvents::Registration> own;
  std::atomic<int> calls{0};
  {
    std::lock_guard<std::mutex> guard(lock);
    own = events->OnWritable(pair.ends[0], [&] {
      if (++calls == 3) {
        std::lock_guard<std::mutex> guard(lock);
        own.reset();
      }
    });
    ASSERT_TRUE(own);
  }
  ASSERT_TRUE(test::WaitFor([&] { return calls.load() >= 3; }, 5000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 3);

  // Dropped by another thread: no report after it has gone (the callback is not running).
  std::atomic<int> others{0};
  auto other = events->OnWritable(pair.ends[0], [&] { ++others; });
  ASSERT_TRUE(test::WaitFor([&] { return others.load() > 0; }, 5000ms));
  other.reset();
  std::this_thread::sleep_for(50ms);
  const int afterReset = others.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(others.load(), afterReset);
}

TEST(SocketEventsTest, RegistrationsMayOutliveTheThread) {
  auto events = StartEvents();
  ASSERT_TRUE(events);
  SocketPair pair;
  auto registration = events->OnArrival(pair.ends[0], 10ms, [] {});
  auto writable = events->OnWritable(pair.ends[1], [] {});
  ASSERT_TRUE(registration && writable);
  events.reset();  // ends the thread
  registration.reset();
  writable.reset();
}

}  // namespace
}  // namespace orvane
