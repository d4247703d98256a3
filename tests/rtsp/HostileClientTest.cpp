// Clients that do what players never do: name sessions of other connections, ask for
// interleaved channels that cannot be framed.

#include "RtspTestSupport.h"
#include "rtsp/InterleavedChannels.h"
#include "sim/Simulator.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::RawRtspClient;
using test::RtspPlayer;

TEST(InterleavedChannelsTest, OnlyChannelPairsThatFitOneByte) {
  const std::pair<const char*, bool> cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", true},
      {"RTP/AVP/TCP;unicast;interleaved=254-255", true},
      {"RTP/AVP/TCP;interleaved=4;unicast", true},
      {"RTP/AVP;unicast;client_port=5000-5001", true},
      {"RTP/AVP/TCP;unicast;interleaved=255-256", false},
      {"RTP/AVP/TCP;unicast;interleaved=300-301", false},
      {"RTP/AVP/TCP;unicast;interleaved=2-7", false},
      {"RTP/AVP/TCP;unicast;interleaved=-1-0", false},
      {"RTP/AVP/TCP;unicast;interleaved=0001-0002", false},
      {"RTP/AVP/TCP;unicast;interleaved=a-b", false},
      {"RTP/AVP/TCP;unicast;interleaved=", false},
      {"RTP/AVP/TCP;unicast;interleaved=3-4x", false},
      {"RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;interleaved=9-99", false},
      {"RTP/AVP/TCP;unicast;xinterleaved=999", true},
  };
  for (const auto& [transport, usable] : cases)
    EXPECT_EQ(InterleavedChannelsUsable(transport), usable) << transport;
}

class HostileClientTest : public test::SimServerTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(halvyn::SampleSimConfig())); }
};

// A session belongs to the connection that set it up: another connection naming it is
// told it does not exist, and closing that connection leaves the stream alone.
TEST_F(HostileClientTest, ASessionOfAnotherConnectionIsNotFound) {
  RtspPlayer owner(Port(), Url("lobby/1"));
  ASSERT_EQ(owner.Describe().status, 200);
  ASSERT_EQ(owner.Setup(), 200);
  ASSERT_EQ(owner.Play(), 200);
  ASSERT_GT(owner.Connection().Drain(500ms), 0u);

  {
    RawRtspClient other(Port());
    const std::string session = "Session: " + owner.SessionId();
    for (const std::string method : {"PLAY", "PAUSE", "GET_PARAMETER", "TEARDOWN"}) {
      EXPECT_EQ(other.Request(method, Url("lobby/1/"), {session}).status, 454) << method;
    }
    EXPECT_EQ(other
                  .Request("SETUP", Url("lobby/1/stream=0"),
                           {session, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"})
                  .status,
              454);
  }
  // The other connection has gone: the owner still plays.
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(owner.Connection().Drain(1s), 0u);
  EXPECT_EQ(owner.Teardown(), 200);
}

// A stream is set up once per session: a second SETUP of it, for another transport or the
// same, is refused while the stream goes on playing over its first one. (Switching a
// playing TCP stream to UDP used to abort the process.)
TEST_F(HostileClientTest, AStreamIsSetUpOncePerSession) {
  RtspPlayer player(Port(), Url("lobby/1"));
  ASSERT_EQ(player.Describe().status, 200);
  ASSERT_EQ(player.Setup(), 200);
  ASSERT_EQ(player.Play(), 200);
  ASSERT_GT(player.Connection().Drain(300ms), 0u);

  const std::string session = "Session: " + player.SessionId();
  const std::pair<const char*, const char*> cases[] = {
      {"lobby/1", "Transport: RTP/AVP;unicast;client_port=49346-49347"},
      {"lobby/1/stream=0", "Transport: RTP/AVP;unicast;client_port=49346-49347"},
      {"lobby/1/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3"},
      {"lobby/1/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"},
  };
  for (const auto& [name, transport] : cases) {
    EXPECT_EQ(player.Connection().Request("SETUP", Url(name), {session, transport}).status, 455)
        << name << " " << transport;
  }
  std::size_t packets = 0;
  const bool closed = player.Connection().ReadInterleaved(
      1s, [&](std::uint8_t channel, const std::string&, auto) { packets += channel == 0; });
  EXPECT_FALSE(closed);
  EXPECT_GT(packets, 0u);
  EXPECT_EQ(player.Teardown(), 200);
}

TEST_F(HostileClientTest, ASetupForChannelsThatCannotBeFramedIsRefusedAndMakesNoSession) {
  const std::pair<const char*, int> cases[] = {
      {"interleaved=255-256", 400}, {"interleaved=7-9", 400}, {"interleaved=2-3", 200}};
  for (const auto& [channels, status] : cases) {
    RawRtspClient client(Port());
    ASSERT_EQ(client.Request("DESCRIBE", Url("lobby/1"), {"Accept: application/sdp"}).status, 200);
    const auto setup = client.Request("SETUP", Url("lobby/1/stream=0"),
                                      {std::string("Transport: RTP/AVP/TCP;unicast;") + channels});
    EXPECT_EQ(setup.status, status) << channels;
    EXPECT_EQ(setup.headers.count("session"), status == 200 ? 1u : 0u) << channels;
  }
}

}  // namespace
}  // namespace orvane
