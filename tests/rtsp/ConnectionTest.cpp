// The server's listening socket, its client connections and their log lines, and the
// answers to requests for streams that do not exist (no Halvyn server configured).

#include "RtspTestSupport.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RawRtspClient;
using test::ServerHarness;
using test::WaitFor;

const std::string kConnected = "client 127.0.0.1: connected";
const std::string kClosed = "client 127.0.0.1: connection closed";

struct ConnectionCase {
  std::string name;
  std::vector<std::string> methods;  // requests sent before the client closes
};

std::ostream& operator<<(std::ostream& out, const ConnectionCase& c) { return out << c.name; }

class ConnectionLogTest : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionLogTest, EachConnectionLogsOneConnectedAndOneClosedLine) {
  LogCapture log;
  ServerHarness harness;
  {
    RawRtspClient client(harness.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return log.Count(kConnected) == 1; }, 5s));
    for (const auto& method : GetParam().methods) {
      EXPECT_NE(client.Request(method, harness.Url("lobby/12")).status, 0) << method;
    }
    EXPECT_EQ(log.Count(kClosed), 0u);
  }
  ASSERT_TRUE(WaitFor([&] { return log.Count(kClosed) == 1; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Count(kConnected), 1u);
  EXPECT_EQ(log.Count(kClosed), 1u);
  const auto messages = log.Messages(Severity::INFO);
  const auto connected = std::find(messages.begin(), messages.end(), kConnected);
  const auto closed = std::find(messages.begin(), messages.end(), kClosed);
  EXPECT_LT(connected, closed);
}

INSTANTIATE_TEST_SUITE_P(Requests, ConnectionLogTest,
                         ::testing::Values(ConnectionCase{"SendsNothing", {}},
                                           ConnectionCase{"OptionsOnly", {"OPTIONS"}},
                                           ConnectionCase{"DescribeOfUnknownStream",
                                                          {"OPTIONS", "DESCRIBE"}}),
                         [](const auto& info) { return info.param.name; });

TEST(ClientConnection, TwoConnectionsFromOneHostLogIdenticalLines) {
  LogCapture log;
  ServerHarness harness;
  {
    RawRtspClient first(harness.Port());
    RawRtspClient second(harness.Port());
    ASSERT_TRUE(first.Connected() && second.Connected());
    EXPECT_TRUE(WaitFor([&] { return log.Count(kConnected) == 2; }, 5s));
  }
  EXPECT_TRUE(WaitFor([&] { return log.Count(kClosed) == 2; }, 5s));
}

// The server's end closes every connection on the connection's own thread, as a peer's
// leaving does: closed from the ending thread while the connection's thread was still
// handling it, the library's connection watch crashed in GLib.
// Every connection the library serves is closed on its own thread (closing one from
// another thread races with that thread), whatever it was doing: in the middle of a
// request, done with one, refused. One that has sent nothing yet is not the library's and
// is simply closed.
TEST(ClientConnection, ServerEndClosesEachConnectionOnItsOwnThread) {
  LogCapture log;
  auto harness = std::make_unique<ServerHarness>();
  RawRtspClient silent(harness->Port());
  RawRtspClient midRequest(harness->Port());
  RawRtspClient answered(harness->Port());
  RawRtspClient rejected(harness->Port());
  ASSERT_TRUE(silent.Connected() && midRequest.Connected() && answered.Connected() &&
              rejected.Connected());
  const std::string partial = "OPTIONS " + harness->Url("lobby/12") + " RTSP/1.0\r\nCSeq: 1\r\n";
  ASSERT_EQ(::send(midRequest.Fd(), partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  EXPECT_EQ(answered.Request("OPTIONS", harness->Url("lobby/12")).status, 200);
  EXPECT_EQ(rejected.Request("DESCRIBE", harness->Url("lobby/12")).status, 404);
  ASSERT_TRUE(WaitFor([&] { return log.Count(kConnected) == 4; }, 5s));
  std::this_thread::sleep_for(200ms);  // the partial request reaches its connection

  harness.reset();
  std::size_t closed = 0;
  std::size_t closedOnTheirThreads = 0;
  for (const auto& record : log.Records()) {
    if (record.message != kClosed) continue;
    ++closed;
    closedOnTheirThreads += record.thread != std::this_thread::get_id();
  }
  EXPECT_EQ(closed, 4u);
  EXPECT_EQ(closedOnTheirThreads, 3u);
  for (RawRtspClient* client : {&silent, &midRequest, &answered, &rejected}) {
    EXPECT_TRUE(client->WaitClosed(5s));
  }
}

TEST(ClientConnection, OptionsIsAnsweredAndCredentialsAreNeverChallenged) {
  ServerHarness harness;
  RawRtspClient client(harness.Port());
  const auto options = client.Request("OPTIONS", harness.Url("lobby/12"));
  EXPECT_EQ(options.status, 200);
  EXPECT_NE(options.headers.at("public").find("DESCRIBE"), std::string::npos);
  const auto describe =
      client.Request("DESCRIBE", harness.Url("lobby/12"),
                     {"Accept: application/sdp", "Authorization: Basic YWRtaW46YWRtaW4="});
  EXPECT_EQ(describe.status, 404);
}

struct RejectCase {
  std::string name;
  std::string streamName;
  std::string reason;  // the DEBUG line of the lookup
};

std::ostream& operator<<(std::ostream& out, const RejectCase& c) { return out << c.name; }

class RejectedLookupTest : public ::testing::TestWithParam<RejectCase> {};

// Without a configured server every name is refused; the reason is in the log only.
TEST_P(RejectedLookupTest, DescribeAndSetupAre404WithTheReasonLogged) {
  const RejectCase& c = GetParam();
  LogCapture log;
  ServerHarness harness;
  RawRtspClient client(harness.Port());
  EXPECT_EQ(
      client.Request("DESCRIBE", harness.Url(c.streamName), {"Accept: application/sdp"}).status,
      404);
  EXPECT_EQ(log.Count("URL lookup: " + c.streamName), 1u)
      << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(log.Count(c.reason), 1u);

  const auto setup = client.Request("SETUP", harness.Url(c.streamName) + "/stream=0",
                                    {"Transport: RTP/AVP;unicast;client_port=40000-40001"});
  EXPECT_EQ(setup.status, 404);
  EXPECT_EQ(log.Count(c.reason), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RejectedLookupTest,
    ::testing::Values(
        RejectCase{"NoSlash", "lobby", "lookup: server and camera ID required"},
        RejectCase{"QueryBeforeSlash", "lobby?x/12", "lookup: server and camera ID required"},
        RejectCase{"EmptyCameraId", "lobby/", "lookup: bad camera ID"},
        RejectCase{"LettersForCameraId", "lobby/abc", "lookup: bad camera ID"},
        RejectCase{"CameraIdOutOfRange", "lobby/2147483648", "lookup: bad camera ID"},
        RejectCase{"UnknownServer", "lobby/12", "lookup: invalid server name or camera ID"}),
    [](const auto& info) { return info.param.name; });

// Connections beyond the cap are closed at once, told at most once a minute, and the cap
// frees up as connections close: the process never runs out of descriptors.
TEST(ClientConnection, ConnectionsBeyondTheCapAreClosedAtOnce) {
  LogCapture log;
  ServerHarness harness({}, 10, 4);
  std::vector<std::unique_ptr<RawRtspClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawRtspClient>(harness.Port()));
  ASSERT_TRUE(WaitFor([&] { return log.Count(kConnected) == 4; }, 5s));
  for (int i = 0; i < 3; ++i) {
    RawRtspClient refused(harness.Port(), 5s);
    ASSERT_TRUE(refused.Connected());  // the kernel accepted it; the server closes it
    EXPECT_TRUE(refused.WaitClosed(5s)) << i;
  }
  EXPECT_EQ(log.Count(kConnected), 4u);
  EXPECT_EQ(log.Count("connection limit reached: 1 connection(s) refused since the last report, "
                      "4 open, at most 4"),
            1u);
  EXPECT_EQ(log.Messages(Severity::WARNING).size(), 1u);

  idle.front()->Close();
  ASSERT_TRUE(WaitFor([&] { return log.Count(kClosed) == 1; }, 5s));
  RawRtspClient next(harness.Port(), 5s);
  EXPECT_EQ(next.Request("OPTIONS", harness.Url("")).status, 200);
}

// A request body is a few hundred bytes at most here; one announced as 10 MB ends its
// connection before the server holds it.
TEST(ClientConnection, ARequestBodyOverTheLimitEndsTheConnection) {
  LogCapture log;
  ServerHarness harness;
  RawRtspClient client(harness.Port(), 5s);
  ASSERT_TRUE(client.Connected());
  const std::string head = "SET_PARAMETER " + harness.Url("") +
                           " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10000000\r\n"
                           "Content-Type: text/parameters\r\n\r\n";
  ASSERT_EQ(::send(client.Fd(), head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) {
    if (::send(client.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  }
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_TRUE(WaitFor([&] { return log.Count(kClosed) == 1; }, 5s));
}

// A request that never ends (header lines without an end) would make the server hold
// every line: a client that sends more than 256 KiB with no request complete, and keeps
// sending, is cut off within about a second, and the server goes on serving others.
TEST(ClientConnection, AFloodOfHeaderLinesEndsTheConnection) {
  LogCapture log;
  ServerHarness harness;
  RawRtspClient client(harness.Port(), 5s);
  ASSERT_TRUE(client.Connected());
  const std::string head = "OPTIONS " + harness.Url("") + " RTSP/1.0\r\nCSeq: 1\r\n";
  ASSERT_EQ(::send(client.Fd(), head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "X-Flood: 0123456789\r\n";
  // A million such lines at most, for at most 20 s.
  const std::size_t limit = 1000000 * std::string("X-Flood: 0123456789\r\n").size();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t sent = 0;
  bool cut = false;
  while (!cut && sent < limit && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{client.Fd(), POLLOUT, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::send(client.Fd(), lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    cut = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  }
  EXPECT_TRUE(cut) << sent << " bytes sent and the connection is still open";
  EXPECT_LT(sent, limit);
  EXPECT_EQ(log.Count("client 127.0.0.1: more than 256 KiB sent with no request complete; "
                      "closing"),
            1u);
  EXPECT_TRUE(WaitFor([&] { return log.Count(kClosed) == 1; }, 5s));
  RawRtspClient next(harness.Port(), 5s);
  EXPECT_EQ(next.Request("OPTIONS", harness.Url("")).status, 200);
}

// The same through an HTTP tunnel, whose requests come base64-encoded on the POST
// connection while the GET connection's client serves them: the flood is cut, and the
// tunnel ends.
TEST(ClientConnection, AFloodThroughAnHttpTunnelIsCutToo) {
  LogCapture log;
  ServerHarness harness;
  const std::string cookie = "floodcookie0123";
  RawRtspClient get(harness.Port(), 5s);
  ASSERT_TRUE(get.Connected());
  const std::string getRequest = "GET /lobby/1 HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                 "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n";
  ASSERT_EQ(::send(get.Fd(), getRequest.data(), getRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(getRequest.size()));
  std::string answer(256, '\0');
  pollfd readable{get.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  const ssize_t got = ::recv(get.Fd(), answer.data(), answer.size(), 0);
  ASSERT_GT(got, 0);
  ASSERT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;

  RawRtspClient post(harness.Port(), 5s);
  ASSERT_TRUE(post.Connected());
  // Base64 pieces sent one after another decode as one stream when each encodes a
  // multiple of three bytes.
  auto encoded = [](const std::string& text) {
    GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size()));
    return std::string(base64.get());
  };
  std::string request = "OPTIONS " + harness.Url("") + " RTSP/1.0\r\nCSeq: 1\r\nX-Pad: ";
  while ((request.size() + 2) % 3 != 0) request += 'x';
  request += "\r\n";
  const std::string head =
      "POST /lobby/1 HTTP/1.0\r\nx-sessioncookie: " + cookie +
      "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n" +
      encoded(request);
  ASSERT_EQ(::send(post.Fd(), head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "X-Flood: 0123456789\r\n";  // 21 bytes each
  const std::string piece = encoded(lines);
  // 40 MB at most, for at most 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t sent = 0;
  bool cut = false;
  while (!cut && sent < (40u << 20) && std::chrono::steady_clock::now() < deadline) {
    // Whole pieces only (blocking send), so that the stream stays valid base64.
    const ssize_t n = ::send(post.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    cut = n < 0;
  }
  EXPECT_TRUE(cut) << sent << " bytes sent and the tunnel is still open";
  EXPECT_EQ(log.Count("client 127.0.0.1: more than 256 KiB sent with no request complete; "
                      "closing"),
            1u);
  EXPECT_TRUE(get.WaitClosed(5s));
  RawRtspClient next(harness.Port(), 5s);
  EXPECT_EQ(next.Request("OPTIONS", harness.Url("")).status, 200);
}

// One tunnel per cookie: a second GET naming the cookie of a tunnel that is waiting for
// its POST is refused, and nothing is merged into the first.
TEST(ClientConnection, ASecondTunnelGetWithTheSameCookieIsRefused) {
  ServerHarness harness;
  auto tunnelGet = [&](RawRtspClient& client) {
    const std::string request =
        "GET /lobby/1 HTTP/1.0\r\nx-sessioncookie: samecookie42\r\n"
        "Accept: application/x-rtsp-tunnelled\r\n\r\n";
    if (::send(client.Fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return std::string();
    std::string answer(64, '\0');
    pollfd readable{client.Fd(), POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) return std::string();
    const ssize_t got = ::recv(client.Fd(), answer.data(), answer.size(), 0);
    return got > 0 ? answer.substr(0, answer.find("\r\n")) : std::string();
  };
  RawRtspClient first(harness.Port(), 5s);
  RawRtspClient second(harness.Port(), 5s);
  EXPECT_EQ(tunnelGet(first), "HTTP/1.0 200 OK");
  EXPECT_EQ(tunnelGet(second), "HTTP/1.0 400 Bad Request");
  EXPECT_TRUE(second.WaitClosed(5s));
  RawRtspClient next(harness.Port(), 5s);
  EXPECT_EQ(next.Request("OPTIONS", harness.Url("")).status, 200);
}

// A connection that holds a descriptor and asks nothing is closed after the idle limit;
// one that keeps asking is not.
TEST(ClientConnection, AConnectionThatAsksNothingIsClosedAfterTheIdleLimit) {
  LogCapture log;
  ServerHarness harness;
  harness.Server().SetIdleConnectionLimit(1500ms);
  RawRtspClient silent(harness.Port(), 5s);
  RawRtspClient asking(harness.Port(), 5s);
  ASSERT_TRUE(silent.Connected());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(asking.Request("OPTIONS", harness.Url("")).status, 200);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(silent.WaitClosed(1s));
  EXPECT_EQ(asking.Request("OPTIONS", harness.Url("")).status, 200);
  EXPECT_EQ(log.Count("client 127.0.0.1: no request for 1 s; closing"), 1u);
}

TEST(ListeningSocket, ABusyPortCannotBeOpened) {
  GRef<GSocket> first = SetUpOurSocket(htonl(INADDR_LOOPBACK), 0);
  ASSERT_TRUE(first);
  GSocketAddress* local = g_socket_get_local_address(first.get(), nullptr);
  ASSERT_NE(local, nullptr);
  const auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  EXPECT_FALSE(SetUpOurSocket(htonl(INADDR_LOOPBACK), port));
  EXPECT_FALSE(SetUpOurSocket(htonl(INADDR_ANY), port));
}

TEST(ListeningSocket, AnAddressThatIsNotLocalCannotBeBound) {
  EXPECT_FALSE(SetUpOurSocket(inet_addr("198.51.100.1"), 0));
}

TEST(ListeningSocket, UrlPrefixNamesAReachableAddressAndThePort) {
  VideoStreamer streamer;
  GRef<GSocket> any = SetUpOurSocket(htonl(INADDR_ANY), 0);
  ASSERT_TRUE(any);
  GSocketAddress* local = g_socket_get_local_address(any.get(), nullptr);
  const auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  {
    DynamicRTSPServer server(streamer, std::move(any), port, 10);
    const std::string prefix = server.RtspUrlPrefix();
    EXPECT_EQ(prefix.rfind("rtsp://", 0), 0u) << prefix;
    EXPECT_EQ(prefix.find("0.0.0.0"), std::string::npos) << prefix;
    const std::string tail = ":" + std::to_string(port) + "/";
    EXPECT_EQ(prefix.substr(prefix.size() - tail.size()), tail) << prefix;
  }
  DynamicRTSPServer loopback(streamer, SetUpOurSocket(htonl(INADDR_LOOPBACK), 0), 0, 10);
  EXPECT_EQ(loopback.RtspUrlPrefix().rfind("rtsp://127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace orvane
