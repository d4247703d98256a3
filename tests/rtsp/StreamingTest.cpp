// End to end: the simulated Halvyn server in this process, the VideoStreamer connected
// to it, the real RTSP server on loopback, and real clients (ffprobe, ffmpeg, GStreamer's
// rtspsrc, and a plain RTSP client for the protocol details).

#include "RtspTestSupport.h"
#include "rtsp/SessionTable.h"
#include "sim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/RtspsrcPlayer.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RawRtspClient;
using test::RtspPlayer;
using test::ServerHarness;
using test::UdpPortPair;
using test::WaitFor;

constexpr std::uint32_t kSilentCamera = 5;       // H.264, enabled, never sends a frame
constexpr std::uint32_t kUnsupportedCamera = 6;  // a format we do not serve
constexpr std::uint32_t kSilentJpegCamera = 7;   // Motion JPEG, never sends a frame
constexpr std::uint32_t kSilentMpeg4Camera = 8;  // MPEG-4, never sends a frame

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  const auto lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class StreamingTest : public test::SimServerTest {
 protected:
  void SetUp() override {
    halvyn::SimConfig config = halvyn::SampleSimConfig();
    halvyn::SimCamera silent;
    silent.id = kSilentCamera;
    silent.name = "Silent";
    silent.format = 5;
    config.cameras.push_back(silent);
    halvyn::SimCamera unsupported;
    unsupported.id = kUnsupportedCamera;
    unsupported.name = "Old dome";
    unsupported.format = 2;
    config.cameras.push_back(unsupported);
    halvyn::SimCamera silentJpeg;
    silentJpeg.id = kSilentJpegCamera;
    silentJpeg.name = "Silent JPEG";
    silentJpeg.format = 0;
    config.cameras.push_back(silentJpeg);
    halvyn::SimCamera silentMpeg4;
    silentMpeg4.id = kSilentMpeg4Camera;
    silentMpeg4.name = "Silent MPEG-4";
    silentMpeg4.format = 4;
    config.cameras.push_back(silentMpeg4);
    ASSERT_NO_FATAL_FAILURE(Start(config));
  }

  // Each of `players` describes, sets up (interleaved) and plays the name it was made for.
  static void PlayOverTcp(std::initializer_list<RtspPlayer*> players) {
    for (RtspPlayer* player : players) {
      ASSERT_EQ(player->Describe().status, 200);
      ASSERT_EQ(player->Setup(), 200);
      ASSERT_EQ(player->Play(), 200);
    }
  }
};

struct CodecCase {
  std::string name;
  std::uint32_t camera;
  std::string description;  // s=
  std::string media;        // m=
  std::string rtpmap;       // a=rtpmap
  std::string ffmpegCodec;
};

std::ostream& operator<<(std::ostream& out, const CodecCase& c) { return out << c.name; }

const CodecCase kCodecs[] = {
    {"H264", halvyn::kLobbyCamera, "H264, streamed by the Orvane RTSP Server",
     "m=video 0 RTP/AVP 98", "a=rtpmap:98 H264/90000", "h264"},
    {"H265", halvyn::kParkingCamera, "H265, streamed by the Orvane RTSP Server",
     "m=video 0 RTP/AVP 98", "a=rtpmap:98 H265/90000", "hevc"},
    {"MPEG4", halvyn::kLoadingDockCamera, "MPEG4, streamed by the Orvane RTSP Server",
     "m=video 0 RTP/AVP 96", "a=rtpmap:96 MP4V-ES/90000", "mpeg4"},
    {"JPEG", halvyn::kServerRoomCamera, "JPEG, streamed by the Orvane RTSP Server",
     "m=video 0 RTP/AVP 26", "a=rtpmap:26 JPEG/90000", "mjpeg"},
};

class CodecTest : public StreamingTest, public ::testing::WithParamInterface<CodecCase> {
 protected:
  std::string StreamName() const { return "lobby/" + std::to_string(GetParam().camera); }
};

TEST_P(CodecTest, SessionDescriptionNamesTheCodecTheServerAndTheStream) {
  const CodecCase& c = GetParam();
  RtspPlayer player(Port(), Url(StreamName()));
  const auto response = player.Describe();
  ASSERT_EQ(response.status, 200);
  EXPECT_TRUE(HasLine(response.body, "s=" + c.description)) << response.body;
  EXPECT_TRUE(HasLine(response.body, "i=" + StreamName())) << response.body;
  EXPECT_TRUE(HasLine(response.body, c.media)) << response.body;
  EXPECT_TRUE(HasLine(response.body, c.rtpmap)) << response.body;

  // What a player makes of it.
  const auto probe = test::Run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_format",
                                "-show_streams", "-of", "flat", Url(StreamName())},
                               20s);
  ASSERT_FALSE(probe.timedOut);
  EXPECT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_TRUE(HasLine(probe.out, "streams.stream.0.codec_name=\"" + c.ffmpegCodec + "\""))
      << probe.out;
  EXPECT_TRUE(HasLine(probe.out, "streams.stream.0.time_base=\"1/90000\"")) << probe.out;
  EXPECT_TRUE(HasLine(probe.out, "format.tags.title=\"" + c.description + "\"")) << probe.out;
  EXPECT_TRUE(HasLine(probe.out, "format.tags.comment=\"" + StreamName() + "\"")) << probe.out;
}

// "http": RTSP and its interleaved media through an HTTP tunnel, the library's writer.
TEST_P(CodecTest, FfmpegDecodesFiftyFramesOverUdpTcpAndHttpWithoutError) {
  for (const std::string transport : {"udp", "tcp", "http"}) {
    const auto result =
        test::Run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i",
                   Url(StreamName()), "-frames:v", "50", "-f", "framecrc", "-"},
                  30s);
    ASSERT_FALSE(result.timedOut) << transport;
    EXPECT_EQ(result.exitCode, 0) << transport << ": " << result.err;
    EXPECT_EQ(result.err, "") << transport;
    std::size_t frames = 0;
    for (const auto& line : Lines(result.out)) {
      if (!line.empty() && line[0] != '#') ++frames;
    }
    EXPECT_EQ(frames, 50u) << transport;
  }
}

TEST_P(CodecTest, GstreamerRtspsrcPlays) {
  const auto run = test::PlayWithRtspsrc(Url(StreamName()), "tcp", 30, 30s);
  ASSERT_FALSE(run.process.timedOut);
  EXPECT_TRUE(run.decoded) << run.process.out << run.process.err;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return info.param.name; });

TEST_F(StreamingTest, ClientsOfOneLiveNameShareOneSourceAndTheLastOneOutEndsTheSession) {
  RtspPlayer first(Port(), Url("lobby/1"));
  RtspPlayer second(Port(), Url("lobby/1"));
  ASSERT_NO_FATAL_FAILURE(PlayOverTcp({&first, &second}));
  EXPECT_GT(first.Connection().Drain(500ms), 0u);
  EXPECT_GT(second.Connection().Drain(500ms), 0u);
  EXPECT_EQ(sim_->Subscribers(halvyn::kLobbyCamera), 1u);
  EXPECT_EQ(harness_->Streamer().RegisteredSources("lobby", 1), 1u);
  EXPECT_EQ(log_.Count("lookup: creating new session; camid 1"), 1u);
  EXPECT_EQ(log_.Count("lookup: returning existing session"), 3u);  // 2nd DESCRIBE, 2 SETUPs

  EXPECT_EQ(first.Teardown(), 200);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("deleting stream") == 1; }, 5s));
  EXPECT_EQ(log_.Count("references remain; not removing media session"), 1u);
  EXPECT_GT(second.Connection().Drain(500ms), 0u);  // the other client keeps streaming

  EXPECT_EQ(second.Teardown(), 200);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("deleting stream") == 2; }, 5s));
  EXPECT_TRUE(
      WaitFor([&] { return log_.Count("last reference; removing media session") == 1; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return sim_->Subscribers(halvyn::kLobbyCamera) == 0; }, 5s));

  // A third client gets a new session with a new format query.
  RtspPlayer third(Port(), Url("lobby/1"));
  EXPECT_EQ(third.Describe().status, 200);
  EXPECT_EQ(log_.Count("lookup: creating new session; camid 1"), 2u);
  ASSERT_EQ(third.Setup(), 200);
  ASSERT_EQ(third.Play(), 200);
  EXPECT_GT(third.Connection().Drain(500ms), 0u);
  EXPECT_EQ(sim_->Subscribers(halvyn::kLobbyCamera), 1u);
}

// Two clients asking for a new name at the same moment end up in one session.
TEST_F(StreamingTest, SimultaneousFirstRequestsForOneNameShareOneSession) {
  std::vector<std::unique_ptr<RtspPlayer>> players;
  for (int i = 0; i < 3; ++i)
    players.push_back(std::make_unique<RtspPlayer>(Port(), Url("lobby/2")));
  std::vector<std::thread> threads;
  std::atomic<int> playing{0};
  for (auto& player : players) {
    threads.emplace_back([&player, &playing] {
      if (player->Describe().status == 200 && player->Setup() == 200 && player->Play() == 200) {
        ++playing;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(playing, 3);
  // Video comes with the camera's next key frame (within its 1 s interval).
  for (auto& player : players) EXPECT_GT(player->Connection().Drain(1500ms), 0u);
  EXPECT_EQ(sim_->Subscribers(halvyn::kParkingCamera), 1u);
  EXPECT_EQ(harness_->Streamer().RegisteredSources("lobby", halvyn::kParkingCamera), 1u);
}

TEST_F(StreamingTest, TwoNamesOfOneCameraBothPlayAndOneLeavingDoesNotStopTheOther) {
  RtspPlayer plain(Port(), Url("lobby/1"));
  RtspPlayer padded(Port(), Url("lobby/01"));
  for (RtspPlayer* player : {&plain, &padded}) {
    ASSERT_EQ(player->Describe().status, 200);
    ASSERT_EQ(player->Setup(), 200);
    ASSERT_EQ(player->Play(), 200);
    EXPECT_GT(player->Connection().Drain(500ms), 0u);
  }
  EXPECT_EQ(log_.Count("lookup: creating new session; camid 1"), 2u);
  EXPECT_EQ(plain.Teardown(), 200);
  ASSERT_TRUE(
      WaitFor([&] { return log_.Count("last reference; removing media session") == 1; }, 5s));
  padded.Connection().Drain(300ms);  // what was under way
  EXPECT_GT(padded.Connection().Drain(1000ms), 10000u);
  EXPECT_EQ(sim_->Subscribers(halvyn::kLobbyCamera), 1u);
}

// Names that read as one camera are different sessions, but not without bound: beyond the
// per-camera limit a new name gets 503 (told once), while existing names and other
// cameras are served as before.
TEST_F(StreamingTest, AliasesOfOneCameraAreBoundedAndTheRestGet503) {
  std::vector<std::unique_ptr<RtspPlayer>> aliases;
  for (std::size_t i = 0; i < SessionTable::kMaxPerCamera; ++i) {
    aliases.push_back(std::make_unique<RtspPlayer>(Port(), Url("lobby/1x" + std::to_string(i))));
    ASSERT_EQ(aliases.back()->Describe().status, 200) << i;
  }
  RtspPlayer refused(Port(), Url("lobby/1x99"));
  EXPECT_EQ(refused.Describe().status, 503);
  RtspPlayer refusedAgain(Port(), Url("lobby/01"));
  EXPECT_EQ(refusedAgain.Describe().status, 503);
  EXPECT_EQ(log_.Count("session limit reached: refusing lobby/1x99 (1 name(s) refused since the "
                       "last report; at most 8 sessions of camera lobby/1, 512 in all)"),
            1u);
  EXPECT_EQ(log_.Messages(Severity::WARNING).size(), 1u);

  RtspPlayer known(Port(), Url("lobby/1x0"));
  EXPECT_EQ(known.Describe().status, 200);
  RtspPlayer other(Port(), Url("lobby/2"));
  EXPECT_EQ(other.Describe().status, 200);
}

TEST_F(StreamingTest, NamesThatDifferInAnyCharacterAreDifferentSessions) {
  std::vector<std::unique_ptr<RtspPlayer>> players;
  for (const std::string name : {"lobby/1", "lobby/1?", "lobby/01", "lobby/1/"}) {
    players.push_back(std::make_unique<RtspPlayer>(Port(), Url(name)));
    const auto response = players.back()->Describe();
    EXPECT_EQ(response.status, 200) << name;
    EXPECT_TRUE(HasLine(response.body, "i=" + name)) << name << "\n" << response.body;
  }
  EXPECT_EQ(log_.Count("lookup: creating new session; camid 1"), 4u);
  EXPECT_EQ(log_.Count("lookup: returning existing session"), 0u);

  // A session described but never set up leaves when its client does.
  players.clear();
  ASSERT_TRUE(
      WaitFor([&] { return log_.Count("last reference; removing media session") == 4; }, 5s));
  RtspPlayer again(Port(), Url("lobby/1"));
  EXPECT_EQ(again.Describe().status, 200);
  EXPECT_EQ(log_.Count("lookup: creating new session; camid 1"), 5u);
}

TEST_F(StreamingTest, APausedClientResumesWithFreshVideo) {
  RtspPlayer player(Port(), Url("lobby/1"));
  ASSERT_EQ(player.Describe().status, 200);
  ASSERT_EQ(player.Setup(), 200);
  ASSERT_EQ(player.Play(), 200);
  EXPECT_GT(player.Connection().Drain(500ms), 0u);
  EXPECT_EQ(player.Connection()
                .Request("PAUSE", Url("lobby/1/"), {"Session: " + player.SessionId()})
                .status,
            200);
  player.Connection().Drain(300ms);
  ASSERT_EQ(player.Play(), 200);
  EXPECT_GT(player.Connection().Drain(1000ms), 10000u);
}

struct SilentCase {
  std::string name;
  std::uint32_t camera;
  std::vector<std::string> descriptionLines;
};
std::ostream& operator<<(std::ostream& out, const SilentCase& c) { return out << c.name; }

class SilentCameraTest : public StreamingTest, public ::testing::WithParamInterface<SilentCase> {};

// A camera is described at once, whatever it sends: a camera that sends nothing plays no
// video, is told once in the log, and leaves nothing behind.
TEST_P(SilentCameraTest, PlaysNoVideoIsToldOnceAndLeavesNothingBehind) {
  const SilentCase& c = GetParam();
  const std::string id = std::to_string(c.camera);
  const std::string told = "camera " + id + " on lobby: no video for 10 s";
  {
    RtspPlayer player(Port(), Url("lobby/" + id));
    const auto started = std::chrono::steady_clock::now();
    const auto described = player.Describe();
    EXPECT_EQ(described.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the DESCRIBE waited for video";
    for (const std::string& line : c.descriptionLines) {
      EXPECT_TRUE(HasLine(described.body, line)) << line << "\n" << described.body;
    }
    ASSERT_EQ(player.Setup(), 200);
    ASSERT_EQ(player.Play(), 200);
    // Keep the session alive past the camera's silence, as a player's RTCP would.
    for (int i = 0; i < 6 && !log_.Contains(told); ++i) {
      player.Connection().Drain(2000ms);
      player.Connection().Request("GET_PARAMETER", Url("lobby/" + id + "/"),
                                  {"Session: " + player.SessionId()});
    }
    EXPECT_EQ(log_.Count(told), 1u);
    // What reached the player: at most units decoders skip, a few hundred bytes, no picture.
    EXPECT_LT(player.Connection().Drain(1500ms), 1000u);
    EXPECT_EQ(player.Teardown(), 200);
  }
  EXPECT_TRUE(WaitFor([&] { return sim_->Subscribers(c.camera) == 0; }, 5s));
  EXPECT_EQ(harness_->Streamer().RegisteredSources("lobby", c.camera), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SilentCameraTest,
    ::testing::Values(SilentCase{"H264", kSilentCamera, {"a=rtpmap:98 H264/90000"}},
                      SilentCase{"Jpeg", kSilentJpegCamera, {"m=video 0 RTP/AVP 26"}},
                      // The MPEG-4 headers that decoders want before a video object layer;
                      // the camera's own come in-band with its first key frame.
                      SilentCase{"Mpeg4",
                                 kSilentMpeg4Camera,
                                 {"a=rtpmap:96 MP4V-ES/90000",
                                  "a=fmtp:96 profile-level-id=3;config=000001b003000001b509"}}),
    [](const auto& info) { return info.param.name; });

// An MPEG-4 camera that was seen before is described with its own configuration even
// when it has gone quiet: its video object layer is remembered while the server runs.
TEST_F(StreamingTest, AnMpeg4CameraSeenBeforeIsDescribedWithItsOwnConfigurationWhenQuiet) {
  std::string seen;
  {
    RtspPlayer player(Port(), Url("lobby/3"));
    const auto described = player.Describe();
    ASSERT_EQ(described.status, 200);
    ASSERT_EQ(player.Setup(), 200);
    ASSERT_EQ(player.Play(), 200);
    EXPECT_GT(player.Connection().Drain(2500ms), 10000u);
    EXPECT_EQ(player.Teardown(), 200);
  }
  ASSERT_TRUE(WaitFor([&] { return sim_->Subscribers(halvyn::kLoadingDockCamera) == 0; }, 5s));
  sim_->StallCamera(halvyn::kLoadingDockCamera, true);

  RtspPlayer player(Port(), Url("lobby/3"));
  const auto started = std::chrono::steady_clock::now();
  const auto described = player.Describe();
  ASSERT_EQ(described.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the DESCRIBE waited for video";
  const auto lines = Lines(described.body);
  const auto fmtp = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("a=fmtp:96 ", 0) == 0;
  });
  ASSERT_NE(fmtp, lines.end()) << described.body;
  const std::string config = fmtp->substr(fmtp->find("config=") + 7);
  // Its visual object sequence, visual object and video object layer (start code 20).
  EXPECT_EQ(config.rfind("000001b0", 0), 0u) << config;
  EXPECT_NE(config.find("00000120"), std::string::npos) << config;
  EXPECT_NE(config, "000001b003000001b509");
}

// Nothing feeds a session with a search window (the SDK has no call for recorded
// video), so it is refused as promptly as a silent camera, and never attaches to the
// camera's live stream.
TEST_F(StreamingTest, AWindowedSessionIsRefusedWith503AndNotAttachedToTheCamera) {
  RtspPlayer player(Port(), Url("lobby/1?start=1&length=2"));
  EXPECT_EQ(player.Describe().status, 503);
  EXPECT_EQ(log_.Count("lookup: creating new session; camid 1"), 1u);
  EXPECT_EQ(sim_->Subscribers(halvyn::kLobbyCamera), 0u);
}

struct BadNameCase {
  std::string name;
  std::string streamName;
  std::string reason;
};

std::ostream& operator<<(std::ostream& out, const BadNameCase& c) { return out << c.name; }

class BadNameTest : public StreamingTest, public ::testing::WithParamInterface<BadNameCase> {};

TEST_P(BadNameTest, DescribeIs404AndLeavesNothingBehind) {
  const BadNameCase& c = GetParam();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    RawRtspClient client(Port());
    EXPECT_EQ(client.Request("DESCRIBE", Url(c.streamName)).status, 404);
    EXPECT_EQ(log_.Count("URL lookup: " + c.streamName), static_cast<std::size_t>(attempt));
    EXPECT_EQ(log_.Count(c.reason), static_cast<std::size_t>(attempt));
  }
  EXPECT_EQ(log_.Count("lookup: returning existing session"), 0u);
  for (std::uint32_t camera = 1; camera <= kUnsupportedCamera; ++camera) {
    EXPECT_EQ(sim_->Subscribers(camera), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, BadNameTest,
                         ::testing::Values(BadNameCase{"ServerNameInOtherCase", "Lobby/1",
                                                       "lookup: invalid server name or camera ID"},
                                           BadNameCase{"UnknownCamera", "lobby/99",
                                                       "lookup: invalid server name or camera ID"},
                                           BadNameCase{"BadSearchParameters", "lobby/1?foo=bar",
                                                       "lookup: bad search parameters: foo=bar"},
                                           BadNameCase{"UnsupportedFormat", "lobby/6",
                                                       "lookup: creating new session; camid 6"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(StreamingTest, ASilentUdpClientSessionIsReclaimedAfterTenSeconds) {
  UdpPortPair udp;
  ASSERT_NE(udp.RtpPort(), 0);
  RtspPlayer player(Port(), Url("lobby/1"));
  ASSERT_EQ(player.Describe().status, 200);
  ASSERT_EQ(player.Setup(&udp), 200);
  ASSERT_EQ(player.Play(), 200);
  EXPECT_GT(udp.Receive(1s), 0u);
  EXPECT_EQ(sim_->Subscribers(halvyn::kLobbyCamera), 1u);
  // No request and no receiver report from here on; the RTSP connection stays open.
  EXPECT_TRUE(WaitFor([&] { return log_.Count("deleting stream") == 1; }, 15s));
  EXPECT_TRUE(
      WaitFor([&] { return log_.Count("last reference; removing media session") == 1; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return sim_->Subscribers(halvyn::kLobbyCamera) == 0; }, 5s));
  EXPECT_EQ(log_.Count("client 127.0.0.1: connection closed"), 0u);
}

// A player that stops reading its interleaved stream must neither hold up the other
// clients of the media nor be kept for ever.
TEST_F(StreamingTest, ATcpClientThatStopsReadingIsDroppedWithoutStallingTheOthers) {
  RtspPlayer stalled(Port(), Url("lobby/1"));
  const int small = 4096;
  setsockopt(stalled.Connection().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  RtspPlayer reader(Port(), Url("lobby/1"));
  ASSERT_NO_FATAL_FAILURE(PlayOverTcp({&stalled, &reader}));
  // The reader keeps receiving, second after second, while the other one reads nothing.
  bool stalledDropped = false;
  for (int second = 0; second < 30 && !stalledDropped; ++second) {
    EXPECT_GT(reader.Connection().Drain(1000ms), 10000u) << "second " << second;
    stalledDropped = log_.Count("deleting stream") >= 1;
  }
  EXPECT_TRUE(stalledDropped);
  EXPECT_GT(reader.Connection().Drain(1000ms), 10000u);
  EXPECT_EQ(log_.Count("references remain; not removing media session"), 1u);
}

// Every RTP session of this process sends its reports every `interval` while alive: a
// report then comes with almost every RTP packet, which is when a sending thread that
// takes one packet per wake-up would leave an RTP packet behind.
class FrequentReports {
 public:
  explicit FrequentReports(std::chrono::milliseconds interval) : interval_(interval) {
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    hook_ = g_signal_add_emission_hook(signal_, 0, &FrequentReports::OnAdded, this, nullptr);
  }
  ~FrequentReports() { g_signal_remove_emission_hook(signal_, hook_); }
  FrequentReports(const FrequentReports&) = delete;
  FrequentReports& operator=(const FrequentReports&) = delete;

 private:
  static gboolean OnAdded(GSignalInvocationHint*, guint count, const GValue* values,
                          gpointer data) {
    if (count < 2) return TRUE;
    auto* element = static_cast<GstElement*>(g_value_get_object(&values[1]));
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") == 0) {
      const auto ns = std::chrono::nanoseconds(static_cast<FrequentReports*>(data)->interval_);
      g_object_set(element, "rtcp-min-interval", static_cast<guint64>(ns.count()), nullptr);
    }
    return TRUE;
  }

  std::chrono::milliseconds interval_;
  guint signal_ = 0;
  gulong hook_ = 0;
};

// The interleaved clients of a camera get its video however the sender reports fall
// between its packets, and the reports too.
TEST_F(StreamingTest, InterleavedClientsGetVideoAndReportsWhenReportsComeWithEveryFrame) {
  FrequentReports reports(1ms);
  RtspPlayer first(Port(), Url("lobby/1"));
  RtspPlayer second(Port(), Url("lobby/1"));
  ASSERT_NO_FATAL_FAILURE(PlayOverTcp({&first, &second}));
  for (int second_ = 0; second_ < 15; ++second_) {
    std::size_t rtpBytes = 0;
    std::size_t reports = 0;
    first.Connection().ReadInterleaved(
        1000ms, [&](std::uint8_t channel, const std::string& packet, auto) {
          if (channel == 0) rtpBytes += packet.size();
          if (channel == 1 && packet.size() > 1 && static_cast<std::uint8_t>(packet[1]) == 200) {
            ++reports;
          }
        });
    EXPECT_GT(rtpBytes, 10000u) << "second " << second_;
    EXPECT_GT(reports, 0u) << "second " << second_;
    EXPECT_GT(second.Connection().Drain(1ms), 0u) << "second " << second_;
  }
}

}  // namespace
}  // namespace orvane
