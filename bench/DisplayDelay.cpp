#include "DisplayDelay.h"

#include "DirectSdkClient.h"
#include "FirstPicture.h"
#include "FrameTimes.h"
#include "Measure.h"
#include "ServerProcess.h"
#include "base/GRef.h"
#include "sim/Simulator.h"
#include "support/SimFixture.h"

#include <gst/gst.h>
#include <gst/rtsp/rtsp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvane::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kJoins = 6;
// How long each joiner plays; the first 2 s of it are the join, the rest its steady state.
constexpr auto kJoinerPlays = 8s;
constexpr std::int64_t kJoinWindowUs = 2'000'000;
// The player's jitter-buffer latency, a low-latency player's setting.
constexpr int kLatencyMs = 200;

// A GStreamer player of the camera in this process, with the delay of every picture it
// renders. Its callbacks run on the pipeline's streaming threads.
class Player {
 public:
  struct Picture {
    std::int64_t renderUs = 0;  // the sink rendered it (wall clock)
    std::int64_t sentUs = 0;    // the simulator sent the frame; 0 when not matched
  };

  Player(const std::string& url, bool tcp, SendTimes& sends) : sends_(sends) {
    GError* parseError = nullptr;
    const std::string description =
        "rtspsrc name=src latency=" + std::to_string(kLatencyMs) +
        " protocols=" + (tcp ? "tcp" : "udp") + " location=" + url +
        " ! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au"
        " ! avdec_h264 name=dec ! fakesink name=sink sync=true signal-handoffs=true";
    GstElement* parsed = gst_parse_launch(description.c_str(), &parseError);
    GErrorPtr failure(parseError);
    if (parsed == nullptr) {
      error_ = failure ? failure->message : "no pipeline";
      return;
    }
    pipeline_ = GRef<GstElement>::Adopt(GST_ELEMENT(gst_object_ref_sink(parsed)));
    auto source = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
    auto decoder = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "dec"));
    auto sink = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    g_signal_connect(source.get(), "before-send", G_CALLBACK(&Player::OnBeforeSend), this);
    g_signal_connect(sink.get(), "handoff", G_CALLBACK(&Player::OnRender), this);
    auto decoderInput = GRef<GstPad>::Adopt(gst_element_get_static_pad(decoder.get(), "sink"));
    gst_pad_add_probe(decoderInput.get(), GST_PAD_PROBE_TYPE_BUFFER, &Player::OnAccessUnit, this,
                      nullptr);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  }

  // Stopping sends TEARDOWN; the state change returns when rtspsrc has closed and no
  // callback runs any more.
  ~Player() {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // The first error the pipeline posted, or empty.
  std::string Error() {
    if (!error_.empty() || !pipeline_) return error_;
    auto bus = GRef<GstBus>::Adopt(gst_element_get_bus(pipeline_.get()));
    auto message = GRef<GstMessage>::Adopt(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (message) {
      GError* failure = nullptr;
      gst_message_parse_error(message.get(), &failure, nullptr);
      GErrorPtr owned(failure);
      error_ = owned ? owned->message : "error";
    }
    return error_;
  }

  std::int64_t PlayUs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return playUs_;
  }
  std::vector<Picture> Pictures() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pictures_;
  }

 private:
  static gboolean OnBeforeSend(GstElement*, GstRTSPMessage* message, gpointer user) {
    auto* self = static_cast<Player*>(user);
    if (IsRequest(message, GST_RTSP_PLAY)) {
      std::lock_guard<std::mutex> guard(self->mutex_);
      if (self->playUs_ == 0) self->playUs_ = RealtimeMicros();
    }
    return TRUE;
  }

  // The decoder's input: one access unit a buffer, known by its last NAL unit.
  static GstPadProbeReturn OnAccessUnit(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto* self = static_cast<Player*>(user);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !gst_buffer_map(buffer, &map, GST_MAP_READ))
      return GST_PAD_PROBE_OK;
    const std::uint64_t hash = LastNalHash(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->units_[GST_BUFFER_PTS(buffer)] = hash;
    if (self->units_.size() > 500) self->units_.erase(self->units_.begin());
    return GST_PAD_PROBE_OK;
  }

  static void OnRender(GstElement*, GstBuffer* buffer, GstPad*, gpointer user) {
    auto* self = static_cast<Player*>(user);
    const std::int64_t now = RealtimeMicros();
    std::uint64_t hash = 0;
    bool known = false;
    {
      std::lock_guard<std::mutex> guard(self->mutex_);
      auto it = self->units_.find(GST_BUFFER_PTS(buffer));
      if (it != self->units_.end()) {
        hash = it->second;
        known = true;
      }
    }
    const std::int64_t sent = known ? self->sends_.SentAt(hash, now) : 0;
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->pictures_.push_back({now, sent});
  }

  SendTimes& sends_;
  std::mutex mutex_;
  std::int64_t playUs_ = 0;
  std::map<GstClockTime, std::uint64_t> units_;  // decoder input by PTS
  std::vector<Picture> pictures_;
  std::string error_;
  GRef<GstElement> pipeline_;  // last: stopped before the rest goes
};

struct JoinRow {
  double pictureMs = -1;    // joiner: PLAY -> first picture rendered
  double firstLiveMs = -1;  // joiner: delay of its first picture the camera sent after PLAY
  double joinP50 = -1;      // joiner: delay p50 / max over its first 2 s of pictures
  double joinMax = -1;
  double steadyP50 = -1;      // joiner: delay p50 after those 2 s
  double keyP50 = -1;         // the key-frame client: delay p50 over the same time
  std::size_t unmatched = 0;  // pictures whose frame was not found
  std::string error;
};

double Median(std::vector<double> values) {
  return values.empty() ? -1 : Summarise(std::move(values)).p50;
}

// A player's figures from its PLAY on; the other player's delays over the same time when
// `other` is given.
JoinRow Measure(Player& player, Player* other) {
  JoinRow row;
  const std::int64_t play = player.PlayUs();
  const auto pictures = player.Pictures();
  if (play == 0 || pictures.empty()) {
    row.error = player.Error().empty() ? "no picture" : player.Error();
    return row;
  }
  const std::int64_t first = pictures.front().renderUs;
  row.pictureMs = static_cast<double>(first - play) / 1000.0;
  std::vector<double> join, steady, key;
  for (const auto& picture : pictures) {
    if (picture.sentUs == 0) {
      ++row.unmatched;
      continue;
    }
    const double delay = static_cast<double>(picture.renderUs - picture.sentUs) / 1000.0;
    // The replayed frames are older than the join by nature; the delay that tells is that
    // of the frames the camera sent after it.
    if (picture.sentUs < play) continue;
    if (row.firstLiveMs < 0) row.firstLiveMs = delay;
    (picture.renderUs < first + kJoinWindowUs ? join : steady).push_back(delay);
  }
  if (!join.empty()) row.joinMax = *std::max_element(join.begin(), join.end());
  row.joinP50 = Median(join);
  row.steadyP50 = Median(steady);
  if (other != nullptr) {
    const std::int64_t last = pictures.back().renderUs;
    for (const auto& picture : other->Pictures())
      if (picture.sentUs != 0 && picture.renderUs >= first && picture.renderUs <= last)
        key.push_back(static_cast<double>(picture.renderUs - picture.sentUs) / 1000.0);
    row.keyP50 = Median(key);
  }
  return row;
}

void PrintRow(const char* what, const JoinRow& row) {
  std::printf("%-7s %7s %8s %8s %8s %8s %8s %6zu", what, Figure(row.pictureMs).c_str(),
              Figure(row.firstLiveMs).c_str(), Figure(row.joinP50).c_str(),
              Figure(row.joinMax).c_str(), Figure(row.steadyP50).c_str(),
              Figure(row.keyP50).c_str(), row.unmatched);
  if (!row.error.empty()) std::printf("  (%s)", row.error.c_str());
  std::printf("\n");
}

}  // namespace

int RunDisplayDelay() {
  const auto benchStart = Clock::now();
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  auto server = StartStreamingServer(sim);
  if (!server) return 1;
  std::mt19937 random(static_cast<std::uint32_t>(RealtimeMicros()));
  std::uniform_int_distribution<int> phaseMs(0, 999);

  std::printf(
      "\nOrvane RTSP server --display-delay: camera 1 (H.264 1280x720 25 fps, a key frame a "
      "second),\nGStreamer players (rtspsrc latency=%d, avdec_h264, fakesink sync=true) in "
      "this process\n",
      kLatencyMs);
  for (bool tcp : {true, false}) {
    std::fflush(stdout);
    if (!CameraReleased(sim)) std::printf("(the server still held the camera at the start)\n");
    // Subscribes the camera on the simulator too: after the server has let it go.
    SendTimes sends(sim.Port(), kCamera);
    // The first client of a camera nobody plays starts at the camera's first key frame.
    Player keyClient(server->Url(), tcp, sends);
    std::this_thread::sleep_for(4s);
    const JoinRow keyRow = Measure(keyClient, nullptr);
    std::printf("\n%s: delays in ms, simulator send -> picture rendered\n", tcp ? "TCP" : "UDP");
    std::printf("%-7s %7s %8s %8s %8s %8s %8s %6s\n", "join", "pic ms", "1st live", "join p50",
                "join max", "after 2s", "key p50", "unmatched");
    PrintRow("key", keyRow);
    if (!keyRow.error.empty()) continue;
    std::vector<JoinRow> rows;
    for (int i = 0; i < kJoins; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs(random)));
      JoinRow row;
      {
        Player joiner(server->Url(), tcp, sends);
        std::this_thread::sleep_for(kJoinerPlays);
        row = Measure(joiner, &keyClient);
      }
      PrintRow(std::to_string(i + 1).c_str(), row);
      rows.push_back(row);
    }
    JoinRow median;
    auto column = [&](double JoinRow::*field) {
      std::vector<double> values;
      for (const auto& row : rows)
        if (row.*field >= 0) values.push_back(row.*field);
      median.*field = Median(values);
    };
    for (auto field : {&JoinRow::pictureMs, &JoinRow::firstLiveMs, &JoinRow::joinP50,
                       &JoinRow::joinMax, &JoinRow::steadyP50, &JoinRow::keyP50})
      column(field);
    PrintRow("median", median);
  }
  std::printf(
      "\n  key: the camera's first client, which starts at the camera's first key frame (nobody\n"
      "  played the camera), over its first 4 s. Each joiner (1, 2, ...) then starts at a\n"
      "  random moment of the key-frame interval while the key-frame client plays on. pic ms:\n"
      "  PLAY -> the first picture rendered. The delays: the simulator's send of a frame ->\n"
      "  its picture rendered, for the frames sent after the player's PLAY (a replayed frame\n"
      "  is older by nature): 1st live: the first of them; join p50/max: those rendered in the\n"
      "  player's first 2 s; after 2s: the rest; key p50: the key-frame client's while the\n"
      "  joiner played. unmatched: pictures whose frame was not found.\n");
  const bool survived = server->Running();
  const std::string ending = survived ? std::string() : server->ExitDescription();
  server->Stop();
  PrintRunEnd(benchStart, survived, ending, *server);
  return 0;
}

}  // namespace orvane::bench
