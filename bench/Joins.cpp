/*
 * Starts the in-process simulator and a server process against it, checks that the server streams
 * camera 1, then runs the warm joins, the cold joins and the fan-out cases in that order and
 * prints them as tables. KeyFrameInterval reads the clip's key-frame spacing for the report's
 * header. It also gives the frame count of one loop to the fan-out recorder. Each join case
 * becomes a JoinRow: its JoinResult, plus a note when the camera's subscription state at the start
 * was not the one the case assumes. SelfPath lets the fan-out run start this executable again as
 * the bare sender.
 */
#include "Joins.h"

#include "FanOut.h"
#include "JoinTimes.h"
#include "RtspLoad.h"
#include "ServerProcess.h"
#include "sim/Simulator.h"
#include "support/SimFixture.h"
#include "support/Wait.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Warm joiners start at random moments over this span; the legend under the joins table prints it
// too.
constexpr auto kWarmSpread = 3s;
// The first client's wait for its first key frame (one a second in the clip).
constexpr auto kKeyWait = 5s;
// Cold joiners all start within this span, so most of them ask while the server is still
// subscribing to the camera.
constexpr auto kColdSpread = 1s;
constexpr int kColdJoiners = 100;

// One line of the joins table; PrintJoins prints the note, when there is one, on a line of its own
// under the row.
struct JoinRow {
  // Points to a string literal, so the row needs no storage of its own for it.
  const char* what;  // "warm", "cold"
  bool udp = false;
  int joiners = 0;
  JoinResult result;
  std::string note;
};

// UDP first: a case's peak RSS starts from what the cases before it left, and the server
// gives memory back only a while after many clients have gone.
const std::vector<FanOutCase> kFanOut = {{100, true}, {100, false}, {500, false}, {1000, false}};

// Key-frame intervals of the camera's clip, in frames. The clip loops: the interval from
// its last key frame round to its first counts too.
struct KeyInterval {
  // Number of frames in one loop of the clip; 0 leaves every other field 0.
  std::size_t frames = 0;  // of the clip
  std::size_t keys = 0;
  // Fewest frames between two consecutive key frames, wrap-around included; 0 when there are no
  // key frames.
  std::size_t shortest = 0;
  std::size_t longest = 0;
};

// Collects the indices of the key frames, then takes the gap to the next one, and for the last one
// the gap round the loop to the first. Example: 100 frames with keys at 10 and 60 give gaps 50 and
// 100 - 60 + 10 = 50. A single key frame gives the whole clip, 100.
KeyInterval KeyFrameInterval(const halvyn::Simulator& sim) {
  KeyInterval interval;
  interval.frames = sim.Frames(kCamera).size();
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < interval.frames; ++i)
    if (sim.IsKeyFrame(kCamera, i)) keys.push_back(i);
  interval.keys = keys.size();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t gap =
        i + 1 < keys.size() ? keys[i + 1] - keys[i] : interval.frames - keys[i] + keys.front();
    // The first gap seeds shortest, which otherwise would stay at its initial 0 under std::min.
    interval.shortest = i == 0 ? gap : std::min(interval.shortest, gap);
    interval.longest = std::max(interval.longest, gap);
  }
  return interval;
}

// This program, to be started again as the bare sender.
std::string SelfPath() {
  char path[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length; -1 or 0
  // gives an empty path.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

void PrintJoins(const std::vector<JoinRow>& rows) {
  std::printf("%-5s %-5s %7s %7s %6s %8s %8s %8s %9s %9s %9s\n", "join", "trans", "clients",
              "started", "keyed", "p50 ms", "p95 ms", "max ms", "late p95", "late max", "lag ms");
  for (const JoinRow& row : rows) {
    const JoinResult& r = row.result;
    // With no key frame in the case, the percentiles are empty; -1 makes Figure print "-" instead
    // of a zero.
    const bool any = r.keyMs.count > 0;
    std::printf("%-5s %-5s %7d %7d %6d %8s %8s %8s %9s %9s %9.0f\n", row.what,
                row.udp ? "UDP" : "TCP", row.joiners, r.started, r.keyed,
                Figure(any ? r.keyMs.p50 : -1, "%.0f").c_str(),
                Figure(any ? r.keyMs.p95 : -1, "%.0f").c_str(),
                Figure(any ? r.keyMs.max : -1, "%.0f").c_str(),
                Figure(any ? r.lateMs.p95 : -1, "%.0f").c_str(),
                Figure(any ? r.lateMs.max : -1, "%.0f").c_str(), r.startLagMs);
    if (!r.error.empty()) std::printf("      (%s)\n", r.error.c_str());
    if (!row.note.empty()) std::printf("      (%s)\n", row.note.c_str());
  }
}

}  // namespace

int RunJoins() {
  const auto benchStart = Clock::now();
  double loadAverage[3] = {0, 0, 0};
  // Read before the simulator and server start, so the header shows the machine's load without
  // this run; on failure the zeros stay.
  getloadavg(loadAverage, 3);
  RaiseDescriptorLimit();  // 100 UDP joiners hold 300 descriptors

  const halvyn::SimConfig config = halvyn::SampleSimConfig();
  // 25 fps stays when the config has no camera with kCamera's id; the rate turns frame counts into
  // seconds below.
  double frameRate = 25;
  for (const auto& camera : config.cameras)
    if (camera.id == kCamera) frameRate = camera.frameRate;
  halvyn::Simulator sim(config);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  const KeyInterval keys = KeyFrameInterval(sim);
  ServerProcess server(sim.Port());
  // A pid of 0 or less means the server process could not be started; exit status 1 like a
  // simulator failure.
  if (server.Pid() <= 0) {
    std::fprintf(stderr, "could not start %s\n", ORVANE_SERVER_BINARY);
    return 1;
  }
  // Status 2 separates a server that started but did not stream within 20 s; its output and log
  // are printed to explain why.
  if (!ServerStreams(server, 20s, error)) {
    std::fprintf(stderr, "the server does not stream %s: %s\n--- output\n%s--- log\n%s",
                 server.Url().c_str(), error.c_str(), server.Output().c_str(),
                 server.Log().c_str());
    return 2;
  }
  // False is reported in the header: the server still held the camera after the streaming check,
  // so the first case did not start from an idle camera.
  const bool probeLeft = CameraReleased(sim);

  // 1. Joins, warm: one TCP client keeps playing the camera throughout.
  std::vector<JoinRow> joins;
  {
    // TCP client kept playing through all six warm cases; each JoinCase lists it in playing.
    LoadClient holder(server.Port(), server.Url(), false);
    // Warm means frames flow: the first client has had its first key frame.
    if (!holder.Start(error) ||
        !holder.ReadUntil([&] { return holder.Times().firstKeyUs != 0; }, kKeyWait) ||
        holder.Times().firstKeyUs == 0) {
      // Reached when Start failed or no key frame came. ReadUntil returns true at its deadline
      // too, hence the separate firstKeyUs check. Only Start sets error, so an empty error means
      // no key frame.
      std::fprintf(stderr, "warm joins skipped: the first client: %s\n",
                   error.empty() ? "no key frame" : error.c_str());
    } else {
      // TCP before UDP, each with 1, 10 and 100 joiners: six warm rows.
      for (bool udp : {false, true}) {
        for (int joiners : {1, 10, 100}) {
          std::fprintf(stderr, "warm join of %d %s client(s)...\n", joiners, udp ? "UDP" : "TCP");
          JoinCase join;
          join.port = server.Port();
          join.url = server.Url();
          join.joiners = joiners;
          join.udp = udp;
          join.spread = kWarmSpread;
          join.playing = {&holder};
          JoinRow row{"warm", udp, joiners, {}, {}};
          // Checked before the case runs: with the holder playing, the simulator should count a
          // subscriber.
          if (sim.Subscribers(kCamera) == 0)
            row.note = "the camera was not subscribed at the start";
          row.result = MeasureJoins(join);
          joins.push_back(row);
        }
      }
      // Reached only when the holder got its key frame; no warm client plays the camera during the
      // cold cases that follow.
      holder.Teardown();
    }
  }
  // Cold: nobody plays the camera when the first of them asks for it.
  for (bool udp : {false, true}) {
    std::fprintf(stderr, "cold join of %d %s clients...\n", kColdJoiners, udp ? "UDP" : "TCP");
    JoinRow row{"cold", udp, kColdJoiners, {}, {}};
    // The case still runs when the server holds the camera; the note marks the row as not really
    // cold.
    if (!CameraReleased(sim)) row.note = "the server still held the camera at the start";
    JoinCase join;
    join.port = server.Port();
    join.url = server.Url();
    join.joiners = kColdJoiners;
    join.udp = udp;
    join.spread = kColdSpread;
    row.result = MeasureJoins(join);
    joins.push_back(row);
  }

  // 2. Fan-out: our server, then the bare sender, this program started again.
  const auto recordLimit = std::chrono::seconds(
      static_cast<long long>(static_cast<double>(keys.frames) / frameRate) + 10);
  // recordLimit above is one loop of the clip in whole seconds plus 10 s: 250 frames at 25 fps
  // give 10 + 10 = 20 s.
  const FanOutReport fanOut =
      MeasureFanOut(server, sim, kFanOut, keys.frames, recordLimit, SelfPath());

  // Read before Stop, so the report says whether the server lasted through every case;
  // ExitDescription explains how it ended if not.
  const bool survived = server.Running();
  const std::string ending = survived ? std::string() : server.ExitDescription();
  // Kept before Stop for the header line printed afterwards.
  const pid_t serverPid = server.Pid();
  server.Stop();

  std::printf(
      "\nOrvane RTSP server --joins: camera 1 (H.264 1280x720 %.0f fps) of the in-process "
      "simulator,\nserver process %d on loopback; %ld CPU(s) shared with the clients; load "
      "average at start %.2f\n",
      frameRate, static_cast<int>(serverPid), sysconf(_SC_NPROCESSORS_ONLN), loadAverage[0]);
  // Three forms of the clip line: no key frame, one fixed interval, or a range of intervals in
  // frames and seconds.
  if (keys.keys == 0) {
    std::printf("Camera 1's clip: %zu frames, no key frame\n", keys.frames);
  } else if (keys.shortest == keys.longest) {
    std::printf("Camera 1's clip: %zu frames, a key frame every %zu frames (%.2f s)\n", keys.frames,
                keys.shortest, static_cast<double>(keys.shortest) / frameRate);
  } else {
    std::printf(
        "Camera 1's clip: %zu frames, %zu key frames, %zu to %zu frames apart (%.2f to "
        "%.2f s)\n",
        keys.frames, keys.keys, keys.shortest, keys.longest,
        static_cast<double>(keys.shortest) / frameRate,
        static_cast<double>(keys.longest) / frameRate);
  }
  if (!probeLeft) std::printf("(the server still held the camera before the first case)\n");

  std::printf("\nJoins: PLAY's answer -> the first RTP packet of the first key frame\n");
  PrintJoins(joins);
  std::printf(
      "\n  warm: one TCP client already plays the camera; the clients start at random moments\n"
      "  over %.0f s. cold: nobody plays it; %d clients start within %.0f s. started: PLAY\n"
      "  answered 200; keyed: a key frame came within 5 s of the last PLAY; the key frame's\n"
      "  first packet is the first of its frame (its SPS/PPS lead the IDR slice); late: the\n"
      "  first key frame after the earliest any client of the case got one (the key frame had\n"
      "  reached the server) or after the client's PLAY answer, whichever is later; lag: the\n"
      "  latest a client began after its drawn moment (one thread starts them in turn).\n",
      std::chrono::duration<double>(kWarmSpread).count(), kColdJoiners,
      std::chrono::duration<double>(kColdSpread).count());

  std::printf(
      "\nFan-out of camera 1: CPU per RTP packet delivered, our server and a bare sender\n");
  PrintFanOut(fanOut);
  PrintRunEnd(benchStart, survived, ending, server);
  // The exit status stays 0 when the server died during the run; PrintRunEnd reports that instead.
  return 0;
}

}  // namespace orvane::bench
