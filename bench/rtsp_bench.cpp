// Measures the RTSP server end to end, the real executable against the simulated Halvyn
// server in this process, everything on loopback:
//
//  1. One H.264 camera (1280x720, 25 fps) shared by 1, 10 and 50 clients, over TCP
//     (interleaved) and over UDP. The clients are ours: a minimal RTSP client on raw
//     sockets (DESCRIBE, SETUP, PLAY), all of them read by one epoll thread. Per case:
//     - server CPU per delivered megabyte: utime+stime of the server process
//       (/proc/<pid>/stat) over the measuring window, divided by the RTP payload bytes
//       (RTP header, CSRCs, extension and padding excluded) all clients received in it;
//     - packet loss: RTP sequence-number gaps per client, summed;
//     - latency from the simulator's send of a frame to a client's receipt of the RTP
//       packet that ends it (marker bit), p50 and p99 over all frames of all clients.
//       The simulator stamps every frame with its wall-clock send time, the same for
//       every connection; a direct SDK client of our own on the same camera collects
//       those stamps, keyed by the hash of the frame's last NAL unit. Each client
//       reassembles the last NAL unit of every access unit from the RTP payloads (single
//       NAL, STAP-A, FU-A) and looks its hash up. The figure therefore includes the
//       simulator->server TCP hop, the server's SDK intake, frame preparation, appsrc,
//       payloader and RTP send, the loopback hop and our reading thread's wake-up; the
//       direct SDK client's own delay (simulator->SDK callback in this process) is
//       printed beside it as the floor.
//  2. Time from sending DESCRIBE to the first decoded picture: GStreamer's rtspsrc !
//     decodebin ! fakesink in this process; the DESCRIBE time is taken in rtspsrc's
//     "before-send" signal, the picture time by a probe on decodebin's source pad (the
//     decoder's output). "cold": no other client, so the session, the camera
//     subscription and the wait for a key frame are all part of it; "warm": another
//     client already plays the camera. Median (and min/max) over a few runs each.
//
// Speed figures are printed, never checked. The server runs from a temporary folder with
// its own rtsp-server.conf and is stopped by its PID (SIGTERM, SIGKILL if it lingers).
//
//
// With --joins, instead: how long clients joining camera 1 wait for a key frame, warm and
// cold, and the server's CPU per delivered packet, peak memory and threads with 100 to 1000
// clients next to a bare sender of ours sending the same packets (Joins.cpp).
//
// With --display-delay, instead: how late GStreamer players show camera 1's pictures when
// they join it while it plays, next to a player that started at a key frame
// (DisplayDelay.cpp).
//
// With --profiles, instead: the camera profiles of sim/SimProfiles.h (cameras shaped like
// real IP cameras, and the 2160p camera when its clip was made), one row each: the cold
// DESCRIBE, one TCP client's wait from PLAY to the first key frame, and the server's CPU
// per delivered megabyte with ten TCP clients (Profiles.cpp).
//
// The pieces: ServerProcess runs the server, RtspLoad holds the load clients and runs a
// case of them, FrameTimes matches frames to their send times, FirstPicture times a
// GStreamer player, Measure reads CPU time and sums up, Profiles runs the profile cameras,
// Joins the joins and the fan-out; here are the cases and the report.

#include "BareSender.h"
#include "DisplayDelay.h"
#include "FanOut.h"
#include "FirstPicture.h"
#include "Floods.h"
#include "FrameTimes.h"
#include "IdleConnections.h"
#include "Joins.h"
#include "Measure.h"
#include "Profiles.h"
#include "RtspLoad.h"
#include "ServerProcess.h"
#include "sim/Simulator.h"
#include "support/SimFixture.h"

#include <gst/gst.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orvane::bench;
using Clock = std::chrono::steady_clock;

constexpr int kFirstPictureRuns = 7;  // per case, unless given on the command line

struct FirstPictureResult {
  std::string what;
  std::vector<double> runs;
};

// Median, min and max of the successful runs.
void PrintFirstPicture(const FirstPictureResult& r) {
  std::vector<double> ok;
  for (double v : r.runs)
    if (v >= 0) ok.push_back(v);
  std::sort(ok.begin(), ok.end());
  if (ok.empty()) {
    std::printf("  %-36s %6s   no picture in %zu runs\n", r.what.c_str(), "-", r.runs.size());
    return;
  }
  std::printf("  %-36s %6.0f   min %5.0f  max %5.0f  (%zu/%zu runs:", r.what.c_str(),
              ok[ok.size() / 2], ok.front(), ok.back(), ok.size(), r.runs.size());
  for (double v : r.runs) std::printf(" %.0f", v);
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // --bare-sender RECORDING PORT: the bare sender that --joins starts as its child. Before
  // GStreamer is set up, so that its memory is the sender's own.
  if (argc == 4 && std::string(argv[1]) == "--bare-sender")
    return RunBareSender(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
  gst_init(&argc, &argv);
  // --first-picture-only [runs]: skip the load cases (runs: per first-picture case).
  // --profiles [media folder]: only the camera profiles.
  // --idle-connections [count]: only what idle connections cost (3000).
  // --floods: only what requests that never end cost.
  // --joins: only the joins and the fan-out against a bare sender.
  // --display-delay: only how late a real player shows a joiner's pictures.
  // --fan-out CLIENTS [tcp|udp [SECONDS]]: one fan-out case held long, for a profiler.
  bool loadCases = true;
  int firstPictureRuns = kFirstPictureRuns;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--first-picture-only") {
      loadCases = false;
      if (i + 1 < argc && std::atoi(argv[i + 1]) > 0) firstPictureRuns = std::atoi(argv[++i]);
    } else if (arg == "--profiles" && argc <= i + 2) {
      return RunProfiles(i + 1 < argc ? argv[i + 1] : ORVANE_MEDIA_DIR);
    } else if (arg == "--joins" && argc == 2) {
      return RunJoins();
    } else if (arg == "--idle-connections" && argc <= i + 2) {
      return RunIdleConnections(i + 1 < argc && std::atoi(argv[i + 1]) > 0
                                    ? static_cast<std::size_t>(std::atoi(argv[i + 1]))
                                    : 3000);
    } else if (arg == "--floods" && argc == 2) {
      return RunFloods();
    } else if (arg == "--display-delay" && argc == 2) {
      return RunDisplayDelay();
    } else if (arg == "--fan-out" && argc >= 3 && argc <= 5 && std::atoi(argv[2]) > 0) {
      const bool udp = argc >= 4 && std::string(argv[3]) == "udp";
      const int seconds = argc == 5 ? std::max(1, std::atoi(argv[4])) : 20;
      return RunFanOutCase({std::atoi(argv[2]), udp}, seconds);
    } else {
      std::printf(
          "usage: %s [--first-picture-only [runs]]\n       %s --profiles [media folder]\n"
          "       %s --idle-connections [count]\n       %s --floods\n       %s --joins\n"
          "       %s --display-delay\n       %s --fan-out CLIENTS [tcp|udp [SECONDS]]\n",
          argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
      return arg == "--help" || arg == "-h" ? 0 : 1;
    }
  }
  const auto benchStart = Clock::now();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);

  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::string simError;
  if (!sim.Start(&simError)) {
    std::fprintf(stderr, "simulator: %s\n", simError.c_str());
    return 1;
  }
  // Frames of the clip whose last NAL unit is not unique would be matched ambiguously.
  {
    std::map<std::uint64_t, int> seen;
    for (const auto& frame : sim.Frames(kCamera)) ++seen[LastNalHash(frame.data(), frame.size())];
    std::size_t repeated = 0;
    for (const auto& [hash, count] : seen)
      if (count > 1) repeated += static_cast<std::size_t>(count);
    if (repeated > 0)
      std::printf("note: %zu of %zu frames share their last NAL unit with another frame\n",
                  repeated, sim.Frames(kCamera).size());
  }

  ServerProcess server(sim.Port());
  if (server.Pid() <= 0) {
    std::fprintf(stderr, "could not start %s\n", ORVANE_SERVER_BINARY);
    return 1;
  }
  std::string why;
  if (!ServerStreams(server, 20s, why)) {
    std::fprintf(stderr, "the server does not stream %s: %s\n--- output\n%s--- log\n%s",
                 server.Url().c_str(), why.c_str(), server.Output().c_str(), server.Log().c_str());
    return 2;
  }
  std::this_thread::sleep_for(1s);  // the probing session leaves

  SendTimes sendTimes(sim.Port(), kCamera);
  std::this_thread::sleep_for(500ms);

  // The server's own cost with no client (the link to the simulator, the event loop).
  const double idleCpuStart = ProcessCpuSeconds(server.Pid());
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(3s);
  const double idleCpuPercent = 100.0 * (ProcessCpuSeconds(server.Pid()) - idleCpuStart) /
                                std::chrono::duration<double>(Clock::now() - idleStart).count();

  std::vector<LoadResult> loads;
  for (bool udp : {false, true}) {
    if (!loadCases) break;
    for (int clients : {1, 10, 50}) {
      std::fprintf(stderr, "measuring %d %s client(s)...\n", clients, udp ? "UDP" : "TCP");
      loads.push_back(RunLoad(server, sim, sendTimes, clients, udp));
    }
  }

  std::fprintf(stderr, "measuring time to first picture...\n");
  std::string decoder;
  std::vector<FirstPictureResult> first;
  // Only our direct SDK client is subscribed when the server has let the camera go.
  auto serverUnsubscribed = [&] {
    const auto deadline = Clock::now() + 5s;
    while (sim.Subscribers(kCamera) > 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return sim.Subscribers(kCamera) <= 1;
  };
  std::srand(static_cast<unsigned>(RealtimeMicros()));
  int notCold = 0;
  int notWarm = 0;  // warm runs begun with the camera not subscribed
  for (bool tcp : {true, false}) {
    FirstPictureResult cold{std::string("cold (no other client), ") + (tcp ? "TCP" : "UDP"), {}};
    for (int i = 0; i < firstPictureRuns; ++i) {
      if (!serverUnsubscribed()) ++notCold;
      // A random phase against the camera's key frames (one a second).
      std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
      cold.runs.push_back(TimeToFirstPicture(server.Url(), tcp, decoder));
    }
    first.push_back(cold);
  }
  for (bool tcp : {true, false}) {
    // A client of ours keeps the session and the subscription alive; over UDP, so that
    // not reading it costs nothing.
    LoadClient holder(server.Port(), server.Url(), true);
    std::string error;
    if (!holder.Start(error)) {
      std::fprintf(stderr, "warm case skipped: %s\n", error.c_str());
      continue;
    }
    std::this_thread::sleep_for(500ms);
    FirstPictureResult warm{std::string("warm (camera already playing), ") + (tcp ? "TCP" : "UDP"),
                            {}};
    for (int i = 0; i < firstPictureRuns; ++i) {
      holder.SendReceiverReport();  // a silent UDP client is reclaimed after 10 s
      if (sim.Subscribers(kCamera) < 2) ++notWarm;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
      warm.runs.push_back(TimeToFirstPicture(server.Url(), tcp, decoder));
    }
    first.push_back(warm);
    holder.Teardown();
    // A DESCRIBE within a few ms of the last client's TEARDOWN has been answered 503
    // (the leaving session is still found): give it time to go.
    std::this_thread::sleep_for(500ms);
  }

  const bool survived = server.Running();
  const std::string ending = survived ? std::string() : server.ExitDescription();
  server.Stop();

  std::printf(
      "\nOrvane RTSP server, camera 1 (H.264 1280x720 25 fps) of the in-process simulator,\n"
      "server process %d on loopback; %.0f s window per case after %.0f s warm-up; "
      "%ld CPU(s) shared with the clients.\n",
      static_cast<int>(server.Pid()), std::chrono::duration<double>(kWindow).count(),
      std::chrono::duration<double>(kWarmUp).count(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("Load average at start %.2f; server CPU with no client: %.2f %%\n\n", load[0],
              idleCpuPercent);
  if (!loads.empty()) {
    std::printf("%-5s %7s %7s %4s %6s %7s %10s %8s %5s %7s %9s %9s %9s %9s\n", "trans", "clients",
                "playing", "subs", "CPU %", "Mbit/s", "CPU ms/MB", "packets", "lost", "frames",
                "lat p50", "lat p99", "SDK p50", "SDK p99");
    for (const auto& r : loads) {
      const double megabytes = static_cast<double>(r.payloadBytes) / 1e6;
      const double cpuPerMb = megabytes > 0 ? 1000.0 * r.cpuSeconds / megabytes : 0;
      std::printf(
          "%-5s %7d %7d %4zu %6.1f %7.2f %10.2f %8llu %5llu %7llu %7.2fms %7.2fms %7.2fms "
          "%7.2fms\n",
          r.transport.c_str(), r.clients, r.playing, r.subscriptions,
          100.0 * r.cpuSeconds / r.seconds, 8.0 * megabytes / r.seconds, cpuPerMb,
          static_cast<unsigned long long>(r.packets), static_cast<unsigned long long>(r.lost),
          static_cast<unsigned long long>(r.frames), r.latency.p50, r.latency.p99, r.direct.p50,
          r.direct.p99);
      if (!r.error.empty()) std::printf("      (%s)\n", r.error.c_str());
      if (r.frames > 0 && r.latency.count < r.frames)
        std::printf("      (%llu of %llu frames matched to a send time)\n",
                    static_cast<unsigned long long>(r.latency.count),
                    static_cast<unsigned long long>(r.frames));
    }
    std::printf(
        "\n  subs: the server's subscriptions of the camera on the simulator (one shared source);\n"
        "  CPU %%: server utime+stime / window; Mbit/s and MB: RTP payload received by all\n"
        "  clients; lost: RTP sequence gaps summed over clients; lat: simulator send ->\n"
        "  client receipt of the frame's last RTP packet (all frames of all clients); SDK p50:\n"
        "  simulator send -> SDK callback of a direct client in the bench process (the floor).\n");
  }
  std::printf("\nDESCRIBE -> first decoded picture (rtspsrc ! decodebin[%s] ! fakesink), ms\n",
              decoder.empty() ? "?" : decoder.c_str());
  std::printf("  %-36s %6s\n", "case", "median");
  for (const auto& r : first) PrintFirstPicture(r);
  std::printf("  (the clip has a key frame every 25 frames, 1 s; runs start at a random phase)\n");
  if (notWarm > 0)
    std::printf("  (%d warm runs began with the camera no longer subscribed)\n", notWarm);
  if (notCold > 0)
    std::printf("  (%d cold runs began while the previous session still held the camera)\n",
                notCold);
  PrintRunEnd(benchStart, survived, ending, server);
  return 0;
}
