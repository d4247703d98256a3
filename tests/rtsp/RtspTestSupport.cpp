/*
 * Runs the real server inside the test process and drives it as an RTSP client. ServerHarness
 * builds the VideoStreamer, lets the caller configure it, binds a loopback socket on a port the
 * kernel picks, creates the DynamicRTSPServer, and runs the streamer's GMainContext on its own
 * thread until destruction. RtspPlayer carries the content base from DESCRIBE and the session id
 * from SETUP into later requests, so Describe must come before Setup, and Setup before Play or
 * Teardown. SimServerTest starts the simulator before the harness, tears them down in reverse
 * order, and prints the log tail when the test failed.
 */
#include "RtspTestSupport.h"

#include "support/SimFixture.h"

#include "support/Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace orvane::test {

ServerHarness::ServerHarness(std::function<void(VideoStreamer&)> connect,
                             unsigned reclamationSeconds, std::size_t maxConnections)
    : streamer_(std::make_unique<VideoStreamer>()) {
  if (connect) connect(*streamer_);
  // Port 0 lets the kernel choose; the chosen port is read back below, and port_ stays 0 if the
  // socket or its address is missing.
  GRef<GSocket> socket = SetUpOurSocket(htonl(INADDR_LOOPBACK), 0);
  if (socket) {
    GSocketAddress* local = g_socket_get_local_address(socket.get(), nullptr);
    if (local) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      // g_socket_get_local_address returns a new reference, released here.
      g_object_unref(local);
    }
  }
  server_ = std::make_unique<DynamicRTSPServer>(*streamer_, std::move(socket), port_,
                                                reclamationSeconds, maxConnections);
  loop_ = g_main_loop_new(streamer_->Context(), FALSE);
  GMainContext* context = streamer_->Context();
  GMainLoop* loop = loop_;
  // The context is pushed as the thread default while the loop runs on it.
  loopThread_ = std::thread([context, loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  // Waits up to five seconds for the loop to run, so requests sent right after construction are
  // dispatched; the result is not checked.
  WaitFor([loop] { return g_main_loop_is_running(loop) != FALSE; }, std::chrono::seconds(5));
}

ServerHarness::~ServerHarness() {
  // The server goes first, while the loop still runs its closing work.
  server_.reset();
  // Let the clients' closing and the media's unpreparing finish in the event loop and
  // the library's threads before the VideoStreamer goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_main_loop_quit(loop_);
  if (loopThread_.joinable()) loopThread_.join();
  // Unref only after the join, since the thread uses the loop until then.
  g_main_loop_unref(loop_);
  streamer_.reset();
}

std::string ServerHarness::Url(const std::string& streamName) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + streamName;
}

RtspPlayer::RtspPlayer(std::uint16_t port, std::string url) : client_(port), url_(std::move(url)) {}

RtspResponse RtspPlayer::Describe() {
  RtspResponse response = client_.Request("DESCRIBE", url_, {"Accept: application/sdp"});
  auto base = response.headers.find("content-base");
  contentBase_ = base != response.headers.end() ? base->second : url_ + "/";
  return response;
}

int RtspPlayer::Setup(const UdpPortPair* udp) {
  std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1";
  if (udp) {
    transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(udp->RtpPort()) + "-" +
                std::to_string(udp->RtpPort() + 1);
  }
  std::vector<std::string> headers = {transport};
  if (!session_.empty()) headers.push_back("Session: " + session_);
  RtspResponse response = client_.Request("SETUP", contentBase_ + "stream=0", headers);
  auto session = response.headers.find("session");
  if (session != response.headers.end())
    session_ = session->second.substr(0, session->second.find(';'));
  return response.status;
}

int RtspPlayer::Play() { return PlayAnswer().status; }

RtspResponse RtspPlayer::PlayAnswer() {
  return client_.Request("PLAY", contentBase_, {"Session: " + session_, "Range: npt=0-"});
}

int RtspPlayer::Teardown() {
  return client_.Request("TEARDOWN", contentBase_, {"Session: " + session_}).status;
}

bool RtspPlayer::SendTeardown() {
  return client_.Send("TEARDOWN", contentBase_, {"Session: " + session_});
}

void SimServerTest::Start(const halvyn::SimConfig& config, unsigned reclamationSeconds) {
  sim_ = std::make_unique<halvyn::Simulator>(config);
  std::string error;
  ASSERT_TRUE(sim_->Start(&error)) << error;
  harness_ = std::make_unique<ServerHarness>(
      [this](VideoStreamer& streamer) { streamer.ConnectServer(SimServer(sim_->Port())); },
      reclamationSeconds);
  ASSERT_NE(harness_->Streamer().FindServer("lobby"), nullptr);
}

void SimServerTest::TearDown() {
  // The server stops before the simulated server it is logged in to disappears.
  harness_.reset();
  sim_.reset();
  // A failure seen only on a loaded machine is explained by what the server said.
  if (HasFailure()) {
    const auto lines = log_.Messages(Severity::INFO);
    constexpr std::size_t kShown = 200;
    std::cerr << "server log (last " << std::min(kShown, lines.size()) << " of " << lines.size()
              << " lines at INFO and above):\n";
    for (std::size_t i = lines.size() - std::min(kShown, lines.size()); i < lines.size(); ++i)
      std::cerr << "  " << lines[i] << "\n";
  }
}

}  // namespace orvane::test
