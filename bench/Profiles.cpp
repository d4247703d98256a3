#include "Profiles.h"

#include "Measure.h"
#include "RtspLoad.h"
#include "ServerProcess.h"
#include "sim/SimProfiles.h"
#include "sim/Simulator.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A camera of its own tells when the server is up and has the catalogue, so that no
// measured camera has been described before its turn: camera 1's clip, an id the profiles
// do not use.
constexpr std::uint32_t kReadyCamera = 1;
// Ids the profiles do not use either.
constexpr std::uint32_t kMpeg4Camera = 3;
constexpr std::uint32_t kMpeg4MidGopCamera = 22;
constexpr int kClients = 10;
constexpr auto kLoadWarmUp = 1s;
constexpr auto kLoadWindow = 5s;
// The longest key-frame interval of the profiles is 30 s, and a subscription starts at a
// key frame: the first one may be that far away.
constexpr auto kKeyFrameLimit = 40s;

struct Row {
  std::uint32_t camera = 0;
  std::string name;
  StartTimes start;
  double pictureMs = -1;  // PLAY answered -> first picture data; -1: none came
  double keyMs = -1;      // PLAY answered -> first key frame; -1: none came
  bool loaded = false;
  LoadResult load;
  std::string note;

  void Note(const std::string& what) { note += (note.empty() ? "" : "; ") + what; }
};

double SinceMs(std::int64_t fromUs, std::int64_t toUs) {
  return toUs > 0 && fromUs > 0 ? static_cast<double>(toUs - fromUs) / 1000.0 : -1;
}

// One camera: the cold DESCRIBE, SETUP and PLAY of one TCP client, its wait for the first
// key frame, then nine more clients join it for the load window.
Row MeasureCamera(ServerProcess& server, halvyn::Simulator& sim, const halvyn::SimCamera& camera) {
  Row row;
  row.camera = camera.id;
  row.name = camera.name;
  if (sim.Subscribers(camera.id) > 0) row.Note("the camera was already subscribed");
  auto first = std::make_unique<LoadClient>(server.Port(), server.Url(camera.id), false);
  std::string error;
  const bool playing = first->Start(error);
  row.start = first->Times();
  if (!playing) {
    row.Note(error);
    return row;
  }

  if (!first->ReadUntil([&] { return first->Times().firstKeyUs != 0; }, kKeyFrameLimit))
    row.Note("the server closed the connection");
  const StartTimes& times = first->Times();
  row.start = times;
  row.pictureMs = SinceMs(times.playAnsweredUs, times.firstPictureUs);
  row.keyMs = SinceMs(times.playAnsweredUs, times.firstKeyUs);
  if (row.keyMs < 0) row.Note("no key frame in " + std::to_string(kKeyFrameLimit.count()) + " s");

  LoadCase load;
  load.url = server.Url(camera.id);
  load.camera = camera.id;
  load.clients = kClients;
  load.warmUp = kLoadWarmUp;
  load.window = kLoadWindow;
  std::vector<std::unique_ptr<LoadClient>> started;
  started.push_back(std::move(first));
  row.load = RunLoad(server, sim, load, std::move(started));
  row.loaded = true;
  if (!row.load.error.empty()) row.Note(row.load.error);
  return row;
}

void PrintRow(const Row& r) {
  const std::string status =
      r.start.describeStatus > 0 ? std::to_string(r.start.describeStatus) : std::string("none");
  std::printf("%3u %-33s %4s %7.0f %7s %7s", r.camera, r.name.substr(0, 33).c_str(), status.c_str(),
              r.start.describeMs, Figure(r.pictureMs).c_str(), Figure(r.keyMs).c_str());
  if (r.loaded && r.load.seconds > 0) {
    const LoadResult& l = r.load;
    const double megabytes = static_cast<double>(l.payloadBytes) / 1e6;
    std::printf(" %4d %4zu %7.2f %6.1f ", l.playing, l.subscriptions, 8.0 * megabytes / l.seconds,
                100.0 * l.cpuSeconds / l.seconds);
    if (megabytes > 0)
      std::printf("%9.2f", 1000.0 * l.cpuSeconds / megabytes);
    else
      std::printf("%9s", "-");
    std::printf(" %5llu", static_cast<unsigned long long>(l.lost));
  } else {
    std::printf(" %4s %4s %7s %6s %9s %5s", "-", "-", "-", "-", "-", "-");
  }
  std::printf("\n");
  if (!r.note.empty()) std::printf("    (%s)\n", r.note.c_str());
}

}  // namespace

int RunProfiles(const std::string& mediaDir) {
  const auto benchStart = Clock::now();
  double loadAverage[3] = {0, 0, 0};
  getloadavg(loadAverage, 3);

  halvyn::SimConfig config = halvyn::ProfileSimConfig(mediaDir);
  // The sample MPEG-4 clip (a key frame every second), as the demo serves it and joined
  // mid-GOP: how long a cold MPEG-4 DESCRIBE takes when the key frame is not at hand.
  for (const bool midGop : {false, true}) {
    halvyn::SimCamera mpeg4;
    mpeg4.id = midGop ? kMpeg4MidGopCamera : kMpeg4Camera;
    mpeg4.name = midGop ? "MPEG-4 640x480 starts mid-GOP" : "MPEG-4 640x480 (sample clip)";
    mpeg4.format = 4;
    mpeg4.width = 640;
    mpeg4.height = 480;
    mpeg4.frameRate = 25;
    mpeg4.mediaFile = mediaDir + "/mpeg4.m4v";
    mpeg4.startMidGop = midGop;
    config.cameras.push_back(mpeg4);
  }
  std::vector<halvyn::SimCamera> measured = config.cameras;
  const halvyn::SimCamera uhd = halvyn::BenchSimCamera(mediaDir);
  std::error_code missing;
  const bool haveUhd = std::filesystem::exists(uhd.mediaFile, missing);
  if (haveUhd) {
    config.cameras.push_back(uhd);
    measured.push_back(uhd);
  }
  halvyn::SimCamera ready;
  ready.id = kReadyCamera;
  ready.name = "Ready";
  ready.format = 5;
  ready.width = 1280;
  ready.height = 720;
  ready.frameRate = 25;
  ready.mediaFile = mediaDir + "/h264.264";
  config.cameras.push_back(ready);

  std::fprintf(stderr, "indexing the clips of %s...\n", mediaDir.c_str());
  halvyn::Simulator sim(config);
  std::string simError;
  if (!sim.Start(&simError)) {
    std::fprintf(stderr, "simulator: %s\n", simError.c_str());
    return 1;
  }
  ServerProcess server(sim.Port());
  if (server.Pid() <= 0) {
    std::fprintf(stderr, "could not start %s\n", ORVANE_SERVER_BINARY);
    return 1;
  }
  std::string why;
  if (!ServerStreams(server, 20s, why, kReadyCamera)) {
    std::fprintf(stderr, "the server does not stream %s: %s\n--- output\n%s--- log\n%s",
                 server.Url(kReadyCamera).c_str(), why.c_str(), server.Output().c_str(),
                 server.Log().c_str());
    return 2;
  }
  if (!CameraReleased(sim, kReadyCamera))
    std::fprintf(stderr, "note: the server still holds camera %u\n", kReadyCamera);

  // The server's own cost with no client (the link to the simulator, the event loop): what
  // the cameras with little data per second carry besides their bytes.
  const double idleCpuStart = ProcessCpuSeconds(server.Pid());
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(3s);
  const double idleCpuPercent = 100.0 * (ProcessCpuSeconds(server.Pid()) - idleCpuStart) /
                                std::chrono::duration<double>(Clock::now() - idleStart).count();

  std::vector<Row> rows;
  for (const halvyn::SimCamera& camera : measured) {
    std::fprintf(stderr, "camera %u, %s...\n", camera.id, camera.name.c_str());
    rows.push_back(MeasureCamera(server, sim, camera));
    // The next camera is measured with this one let go.
    if (!CameraReleased(sim, camera.id)) rows.back().Note("the server kept the camera afterwards");
  }

  const bool survived = server.Running();
  const std::string ending = survived ? std::string() : server.ExitDescription();
  server.Stop();

  std::printf(
      "\nOrvane RTSP server, camera profiles of the in-process simulator (clips in %s),\n"
      "server process %d on loopback; %ld CPU(s) shared with the clients; load average at "
      "start %.2f;\nserver CPU with no client: %.2f %%\n\n",
      mediaDir.c_str(), static_cast<int>(server.Pid()), sysconf(_SC_NPROCESSORS_ONLN),
      loadAverage[0], idleCpuPercent);
  std::printf("%3s %-33s %4s %7s %7s %7s %4s %4s %7s %6s %9s %5s\n", "id", "camera", "DESC",
              "DESC ms", "pic ms", "key ms", "play", "subs", "Mbit/s", "CPU %", "CPU ms/MB",
              "lost");
  for (const Row& r : rows) PrintRow(r);
  std::printf(
      "\n  DESC, DESC ms: status and time of the answer to a cold DESCRIBE (the server had\n"
      "  no session of the camera); pic ms, key ms: one TCP client, from the PLAY's answer\n"
      "  to the first RTP packet with a slice (any packet for JPEG) and to the first one of a\n"
      "  key frame (IDR, IRAP); then %d TCP clients of the camera (the first one among them),\n"
      "  %.0f s warm-up, %.0f s window: play: clients playing; subs: the server's subscriptions\n"
      "  of the camera mid-window; Mbit/s: RTP payload received by all; CPU %%: server\n"
      "  utime+stime / window; CPU ms/MB: server CPU / payload megabytes; lost: RTP sequence\n"
      "  gaps summed over clients.\n",
      kClients, std::chrono::duration<double>(kLoadWarmUp).count(),
      std::chrono::duration<double>(kLoadWindow).count());
  if (!haveUhd)
    std::printf("  (no %s: make it with scripts/make-sample-media.sh <folder> --bench)\n",
                uhd.mediaFile.c_str());
  PrintRunEnd(benchStart, survived, ending, server);
  return 0;
}

}  // namespace orvane::bench
