// Opening, logging in and losing connections through hvAPI against the simulated server.
#include "HvapiTestSupport.h"
#include "support/SimFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using hvapi_test::Recorder;
using namespace std::chrono_literals;

// A loopback port on which nothing listens: bound, never listened on, then released.
std::uint16_t ClosedPort() {
  // Port 0 in the value-initialised address lets bind pick a free loopback port, which getsockname
  // then reads back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // After close, nothing listens on this port, so a connect to it finds no listener.
  return ntohs(addr.sin_port);
}

// Before each test a simulator is started from the sample configuration; if it fails to start, the
// test stops with the simulator's error text.
class HvapiConnection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.Start(&error)) << error; }
  halvyn::Simulator sim{halvyn::SampleSimConfig()};
  std::string error;
};

// closedPort swaps the simulator's port for ClosedPort(); serverRefuses makes the simulator refuse
// connections for 10 s, longer than the test runs.
struct OpenCase {
  const char* name;
  const char* address;  // null: the simulator's
  bool closedPort;
  bool serverRefuses;
  bool connects;
};

class BlockingOpen : public HvapiConnection, public ::testing::WithParamInterface<OpenCase> {};

// In blocking mode Open returns only after the connected event was delivered on the calling
// thread; every failing case must instead give a nonzero return, no event and no socket.
TEST_P(BlockingOpen, ReturnsAndDeliversEventOneInsideTheCall) {
  const OpenCase& c = GetParam();
  if (c.serverRefuses) sim.RefuseConnections(10s);
  Recorder r;
  EXPECT_EQ(HVAPI_GetSocket(r.handle()), -1);
  const std::uint16_t port = c.closedPort ? ClosedPort() : sim.Port();
  const int rc = HVAPI_Open(r.handle(), c.address ? c.address : "127.0.0.1", port);
  if (c.connects) {
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(r.Count(HVAPI_EVENT_CONNECTED), 1u);
    EXPECT_EQ(r.events[0].status, 0u);
    EXPECT_EQ(r.events[0].thread, std::this_thread::get_id());
    EXPECT_NE(HVAPI_GetSocket(r.handle()), -1);
  } else {
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(HVAPI_GetSocket(r.handle()), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockingOpen,
    ::testing::Values(OpenCase{"Reachable", nullptr, false, false, true},
                      OpenCase{"ClosedPort", nullptr, true, false, false},
                      OpenCase{"UnresolvableAddress", "no-such-host.invalid", false, false, false},
                      OpenCase{"EmptyAddress", "", false, false, false},
                      OpenCase{"ServerClosesAtOnce", nullptr, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// statusLowByte is matched against the login event's status & 0xff: 0 when accepted, 1 for bad
// credentials, 2 when the simulator refuses logins.
struct LoginCase {
  const char* name;
  const char* user;
  const char* password;
  bool refuseLogins;
  bool accepted;
  std::uint32_t statusLowByte;
};

class BlockingLogin : public HvapiConnection, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(BlockingLogin, ReturnsAndDeliversEventTwoInsideTheCall) {
  const LoginCase& c = GetParam();
  sim.RefuseLogins(c.refuseLogins);
  Recorder r;
  ASSERT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
  const int rc = HVAPI_Login(r.handle(), c.user, c.password);
  ASSERT_EQ(r.Count(HVAPI_EVENT_LOGIN), 1u);
  const hvapi_test::RecordedEvent& login = *r.Last(HVAPI_EVENT_LOGIN);
  EXPECT_EQ(login.status & 0xff, c.statusLowByte);
  EXPECT_EQ(login.thread, std::this_thread::get_id());
  if (c.accepted) {
    EXPECT_EQ(rc, 0);
    // The sample configuration's four cameras are already listed when Login returns, with no
    // select in between.
    EXPECT_EQ(HVAPI_NumMultistreamCameras(r.handle()), 4u);  // there when the call returns
  } else {
    EXPECT_NE(rc, 0);
    EXPECT_EQ(HVAPI_NumMultistreamCameras(r.handle()), 0u);
    // After a refused login the catalogue stays empty and subscribing to a camera fails.
    EXPECT_NE(HVAPI_StreamAddCamera(r.handle(), 1), 0);
  }
  // A refused login leaves the connection up: the caller decides what to do.
  EXPECT_NE(HVAPI_GetSocket(r.handle()), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockingLogin,
    ::testing::Values(LoginCase{"Accepted", "admin", "admin", false, true, 0},
                      LoginCase{"WrongPassword", "admin", "nimda", false, false, 1},
                      LoginCase{"UnknownUser", "guest", "admin", false, false, 1},
                      LoginCase{"EmptyPassword", "admin", "", false, false, 1},
                      LoginCase{"LoginsRefused", "admin", "admin", true, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Without Open, both Login and Select fail and no event is recorded.
TEST_F(HvapiConnection, LoginWithoutConnectionFailsWithoutEvent) {
  Recorder r;
  EXPECT_NE(HVAPI_Login(r.handle(), "admin", "admin"), 0);
  EXPECT_NE(HVAPI_Select(r.handle(), 10), 0);
  EXPECT_TRUE(r.events.empty());
}

// In non-blocking mode neither Open nor Login delivers its event; each arrives only during later
// HVAPI_Select calls made through SelectUntil.
TEST_F(HvapiConnection, NonBlockingOpenAndLoginCompleteInSelect) {
  Recorder r;
  ASSERT_EQ(HVAPI_SetNonBlocking(r.handle(), 1), 0);
  ASSERT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
  EXPECT_TRUE(r.events.empty()) << "event 1 belongs to a later select";
  EXPECT_NE(HVAPI_GetSocket(r.handle()), -1) << "a connect in progress has its socket";
  ASSERT_TRUE(r.SelectUntil([&] { return r.Count(HVAPI_EVENT_CONNECTED) == 1; }));
  EXPECT_EQ(r.events[0].status, 0u);

  ASSERT_EQ(HVAPI_Login(r.handle(), "admin", "admin"), 0);
  EXPECT_EQ(r.Count(HVAPI_EVENT_LOGIN), 0u) << "event 2 belongs to a later select";
  ASSERT_TRUE(r.SelectUntil([&] { return r.Count(HVAPI_EVENT_LOGIN) == 1; }));
  EXPECT_EQ(r.Last(HVAPI_EVENT_LOGIN)->status & 0xff, 0u);
  EXPECT_EQ(HVAPI_NumMultistreamCameras(r.handle()), 4u);
}

// A non-blocking Login returns 0 even with a wrong password; the refusal shows only in the status
// of the later login event.
TEST_F(HvapiConnection, NonBlockingLoginRefusalArrivesAsEventTwo) {
  Recorder r;
  HVAPI_SetNonBlocking(r.handle(), 1);
  ASSERT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
  ASSERT_TRUE(r.SelectUntil([&] { return r.Count(HVAPI_EVENT_CONNECTED) == 1; }));
  ASSERT_EQ(HVAPI_Login(r.handle(), "admin", "wrong"), 0);
  ASSERT_TRUE(r.SelectUntil([&] { return r.Count(HVAPI_EVENT_LOGIN) == 1; }));
  EXPECT_NE(r.Last(HVAPI_EVENT_LOGIN)->status & 0xff, 0u);
}

// A non-blocking Open to a closed port may fail at once or succeed and lose its socket in a later
// select; both paths must end with no socket and no connected event.
TEST_F(HvapiConnection, NonBlockingOpenToClosedPortEndsWithoutSocket) {
  Recorder r;
  HVAPI_SetNonBlocking(r.handle(), 1);
  if (HVAPI_Open(r.handle(), "127.0.0.1", ClosedPort()) == 0) {
    EXPECT_TRUE(r.SelectUntil([&] { return HVAPI_GetSocket(r.handle()) == -1; }));
  }
  EXPECT_EQ(HVAPI_GetSocket(r.handle()), -1);
  EXPECT_EQ(r.Count(HVAPI_EVENT_CONNECTED), 0u);
}

// Connecting and logging in blocking, then switching to non-blocking, lets the select loop notice
// the drop without blocking.
TEST_F(HvapiConnection, ServerDropIsSeenOnTheNextRead) {
  Recorder r;
  ASSERT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
  ASSERT_EQ(HVAPI_Login(r.handle(), "admin", "admin"), 0);
  HVAPI_SetNonBlocking(r.handle(), 1);
  ASSERT_NE(HVAPI_GetSocket(r.handle()), -1);
  sim.DropAllConnections();
  EXPECT_TRUE(r.SelectUntil([&] { return HVAPI_GetSocket(r.handle()) == -1; }));
  // Once the connection is lost, Select itself fails, yet camera 1's format of 5 is still answered
  // from the catalogue.
  EXPECT_NE(HVAPI_Select(r.handle(), 100), 0);
  // The last catalogue stays readable while the connection is down.
  EXPECT_EQ(HVAPI_GetCameraFormat(r.handle(), 1), 5);
}

// After a drop and a fresh open and login, the earlier camera subscription must not come back on
// its own.
TEST_F(HvapiConnection, ReconnectionRenewsNoSubscription) {
  Recorder r;
  ASSERT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
  ASSERT_EQ(HVAPI_Login(r.handle(), "admin", "admin"), 0);
  HVAPI_SetNonBlocking(r.handle(), 1);
  HVAPI_StreamAddCamera(r.handle(), halvyn::kServerRoomCamera);
  ASSERT_TRUE(r.SelectUntil([&] { return !r.frames.empty(); }));
  sim.DropAllConnections();
  ASSERT_TRUE(r.SelectUntil([&] { return HVAPI_GetSocket(r.handle()) == -1; }));

  ASSERT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
  // The count reaches 2 because the recorder keeps the first connection's event as well.
  ASSERT_TRUE(r.SelectUntil([&] { return r.Count(HVAPI_EVENT_CONNECTED) == 2; }));
  ASSERT_EQ(HVAPI_Login(r.handle(), "admin", "admin"), 0);
  ASSERT_TRUE(r.SelectUntil([&] { return r.Count(HVAPI_EVENT_LOGIN) == 2; }));
  const std::size_t before = r.frames.size();
  // 1200 ms is longer than one key frame interval, so a renewed subscription would have delivered
  // at least one frame.
  r.SelectFor(1200ms);  // longer than a key frame interval of the 15 fps camera
  EXPECT_EQ(r.frames.size(), before);
  // The simulator's own subscriber count confirms that nothing was requested after reconnecting.
  EXPECT_EQ(sim.Subscribers(halvyn::kServerRoomCamera), 0u);
}

// Connections are refused for 300 ms; after a 400 ms sleep the same handle must open normally.
TEST_F(HvapiConnection, RefusedConnectionsRecoverWhenTheServerTakesThemAgain) {
  sim.RefuseConnections(300ms);
  Recorder r;
  EXPECT_NE(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", sim.Port()), 0);
}

// A server that says hello and then nothing, not even to pings.
TEST(HvapiKeepAlive, SilentServerIsDeclaredLost) {
  // A bare listener stands in for the server so the test controls every byte the client receives.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  ::setenv("HVAPI_KEEPALIVE_MS", "100", 1);
  // The variable is set only while the Recorder is made and removed right after, so the 100 ms
  // value applies to this handle without leaking into later tests.
  Recorder r;
  ::unsetenv("HVAPI_KEEPALIVE_MS");
  HVAPI_SetNonBlocking(r.handle(), 1);
  ASSERT_EQ(HVAPI_Open(r.handle(), "127.0.0.1", ntohs(addr.sin_port)), 0);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // After this greeting the peer sends nothing more and never reads, so only the keep-alive can
  // end the connection.
  const std::uint8_t hello[] = {0, 0, 0, 4, 0, 1, 0, 0, 0, 1, 0, 0};
  ASSERT_EQ(::send(peer, hello, sizeof(hello), 0), static_cast<ssize_t>(sizeof(hello)));
  ASSERT_TRUE(r.SelectUntil([&] { return r.Count(HVAPI_EVENT_CONNECTED) == 1; }));
  // The 5 s bound leaves wide room over the 100 ms keep-alive before the loss counts as missed.
  EXPECT_TRUE(r.SelectUntil([&] { return HVAPI_GetSocket(r.handle()) == -1; }, 5s));
  ::close(peer);
  ::close(listener);
}

// Each call given a null handle fails with its usual error value (-1, 0 or nonzero) instead of
// acting.
TEST(HvapiHandle, NullHandleIsHarmless) {
  HVAPI_Cleanup(nullptr);
  EXPECT_EQ(HVAPI_GetSocket(nullptr), -1);
  EXPECT_NE(HVAPI_Open(nullptr, "127.0.0.1", 1), 0);
  EXPECT_NE(HVAPI_Select(nullptr, 0), 0);
  EXPECT_EQ(HVAPI_GetCameraFormat(nullptr, 1), -1);
  EXPECT_EQ(HVAPI_NumMultistreamCameras(nullptr), 0u);
  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
  EXPECT_NE(HVAPI_GetCompressedFrame(nullptr, &data, &length), 0);
}

// A new handle reports no socket, an empty catalogue, an unknown camera format and no frame until
// it is opened and logged in.
TEST(HvapiHandle, FreshHandleHasNoConnectionNorCatalogue) {
  HVAPI_HANDLE h = HVAPI_Init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(HVAPI_GetSocket(h), -1);
  EXPECT_EQ(HVAPI_NumMultistreamCameras(h), 0u);
  EXPECT_EQ(HVAPI_GetCameraFormat(h, 1), -1);
  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
  EXPECT_NE(HVAPI_GetCompressedFrame(h, &data, &length), 0);
  HVAPI_Cleanup(h);
}

}  // namespace
