// A player that comes back at once for a live name whose last client has just left (a
// recorder restarting its stream) must get the stream, not a refusal: the old session
// is still on its way out while the new request arrives.

#include "RtspTestSupport.h"
#include "sim/Simulator.h"
#include "support/LogCapture.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RtspPlayer;
using test::ServerHarness;
using test::UdpPortPair;
using test::WaitFor;

// Silent sessions are reclaimed after a second, so reclamation fits in a short test.
constexpr unsigned kReclamationSeconds = 1;

class ReconnectTest : public test::SimServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start(halvyn::SampleSimConfig(), kReclamationSeconds));
  }

  // A new client plays `name` over TCP and receives video.
  void PlayOnce(RtspPlayer& player, int round) {
    ASSERT_EQ(player.Describe().status, 200) << "round " << round;
    ASSERT_EQ(player.Setup(), 200) << "round " << round;
    ASSERT_EQ(player.Play(), 200) << "round " << round;
    // Video within a few seconds at most (a loaded machine may be slow to start it).
    std::size_t received = 0;
    for (int i = 0; i < 20 && received == 0; ++i) received = player.Connection().Drain(200ms);
    EXPECT_GT(received, 0u) << "round " << round;
  }

  // Once every client is gone, nothing of the name stays behind.
  void ExpectNothingLeft() {
    EXPECT_TRUE(WaitFor([&] { return sim_->Subscribers(halvyn::kLobbyCamera) == 0; }, 5s));
    EXPECT_TRUE(WaitFor(
        [&] { return harness_->Streamer().RegisteredSources("lobby", halvyn::kLobbyCamera) == 0; },
        5s));
  }
};

// How the only client of the name leaves just before the next one arrives.
enum class Leaving { TeardownAnsweredThenClose, TeardownAndCloseAtOnce, CloseWithoutTeardown };

struct LeavingCase {
  std::string name;
  Leaving leaving;
};

std::ostream& operator<<(std::ostream& out, const LeavingCase& c) { return out << c.name; }

class ReconnectAfterLeavingTest : public ReconnectTest,
                                  public ::testing::WithParamInterface<LeavingCase> {};

// Every round's DESCRIBE arrives right after the previous round's only client left, while
// that session is being unprepared.
TEST_P(ReconnectAfterLeavingTest, AClientComingBackAtOnceGetsTheStream) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    RtspPlayer player(Port(), Url("lobby/1"));
    PlayOnce(player, round);
    if (HasFatalFailure()) return;
    switch (GetParam().leaving) {
      case Leaving::TeardownAnsweredThenClose:
        EXPECT_EQ(player.Teardown(), 200) << "round " << round;
        break;
      case Leaving::TeardownAndCloseAtOnce:
        EXPECT_TRUE(player.SendTeardown()) << "round " << round;
        break;
      case Leaving::CloseWithoutTeardown:
        break;
    }
    player.Connection().Close();
  }
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReconnectAfterLeavingTest,
    ::testing::Values(LeavingCase{"TeardownAnsweredThenClose", Leaving::TeardownAnsweredThenClose},
                      LeavingCase{"TeardownAndCloseAtOnce", Leaving::TeardownAndCloseAtOnce},
                      LeavingCase{"CloseWithoutTeardown", Leaving::CloseWithoutTeardown}),
    [](const auto& info) { return info.param.name; });

// Clients that only describe the name and leave at once, one after the other: each one
// leaving ends the media, and the next one arrives while it is being unprepared. Across
// the moment the silent UDP client's session is reclaimed, too.
TEST_F(ReconnectTest, ClientsArrivingWhileTheLastSessionIsReclaimedGetTheStream) {
  UdpPortPair udp;
  ASSERT_NE(udp.RtpPort(), 0);
  // No request and no receiver report after PLAY; the RTSP connection stays open.
  RtspPlayer silent(Port(), Url("lobby/1"));
  ASSERT_EQ(silent.Describe().status, 200);
  ASSERT_EQ(silent.Setup(&udp), 200);
  ASSERT_EQ(silent.Play(), 200);
  EXPECT_GT(udp.Receive(300ms), 0u);

  const auto deadline = std::chrono::steady_clock::now() + 8s;
  int round = 0;
  for (; round < 3000 && std::chrono::steady_clock::now() < deadline; ++round) {
    RtspPlayer player(Port(), Url("lobby/1"));
    ASSERT_EQ(player.Describe().status, 200) << "round " << round;
    // Past the reclamation and a few sessions that ended with their only client.
    if (log_.Count("lookup: creating new session; camid 1") >= 4) break;
  }
  EXPECT_EQ(log_.Count("deleting stream"), 1u);  // the silent client was reclaimed
  EXPECT_GE(log_.Count("lookup: creating new session; camid 1"), 4u) << round << " rounds";

  RtspPlayer player(Port(), Url("lobby/1"));
  PlayOnce(player, round);
  if (HasFatalFailure()) return;
  // The sessions that ended let go of the camera; the one playing holds it once.
  EXPECT_TRUE(WaitFor([&] { return sim_->Subscribers(halvyn::kLobbyCamera) == 1; }, 5s));
  EXPECT_EQ(player.Teardown(), 200);
  player.Connection().Close();
  ExpectNothingLeft();
}

// TCP players join and leave one after the other a camera that a UDP client plays, while
// that UDP client falls silent and its session is reclaimed: every player gets video and
// the server stays up.
TEST_F(ReconnectTest, TcpPlayersComingAndGoingAcrossTheReclamationOfAUdpClientGetTheStream) {
  UdpPortPair udp;
  ASSERT_NE(udp.RtpPort(), 0);
  RtspPlayer silent(Port(), Url("lobby/1"));
  ASSERT_EQ(silent.Describe().status, 200);
  ASSERT_EQ(silent.Setup(&udp), 200);
  ASSERT_EQ(silent.Play(), 200);
  EXPECT_GT(udp.Receive(200ms), 0u);

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int round = 0;
  for (; round < 40 && std::chrono::steady_clock::now() < deadline; ++round) {
    RtspPlayer player(Port(), Url("lobby/1"));
    PlayOnce(player, round);
    if (HasFatalFailure()) return;
    if (round % 2 == 0) player.SendTeardown();
  }
  EXPECT_TRUE(WaitFor([&] { return log_.Count("deleting stream") >= 1u + round; }, 5s))
      << round << " rounds";
  ExpectNothingLeft();
}

}  // namespace
}  // namespace orvane
