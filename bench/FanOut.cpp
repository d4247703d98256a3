/*
 * Measures what fanning camera 1 out to many RTSP clients costs a sending process: CPU per
 * delivered RTP packet, peak RSS and threads. Our server is measured first, then a bare sender
 * child process that replays a recording made through that server. MeasureFanOut takes the idle
 * cost, then runs each case through RunCase, which resets the peak RSS and hands a LoadCase to
 * RunLoad. It then records the clip, starts the bare sender, waits until it answers OPTIONS, and
 * reruns only the cases our server ran. PrintFanOut derives per-packet, ratio and rate figures
 * from the report, and RunFanOutCase runs one case alone for a profiler.
 */
#include "FanOut.h"

#include "RtpRecording.h"
#include "support/ChildProcess.h"
#include "support/Ports.h"
#include "support/RawRtspClient.h"
#include "support/TempFolder.h"
#include "support/Wait.h"

#include <cstdio>
#include <memory>
#include <thread>

namespace orvane::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every case gets 1 s of load before its measured window; RunFanOutCase replaces only the window
// length.
constexpr auto kFanOutWarmUp = 1s;
constexpr auto kFanOutWindow = 8s;
// How long a sending process's cost with no client is measured.
constexpr auto kIdleWindow = 3s;
// Descriptors this process needs besides its clients' (the simulator, its connections).
constexpr std::size_t kSpareDescriptors = 64;

// CPU percent is the process's CPU seconds over the measured wall time, not over kIdleWindow, so
// oversleeping does not inflate it: 0.03 s of CPU in 3.0 s gives 1 %. The footprint is taken after
// the window.
IdleCost MeasureIdle(pid_t pid) {
  IdleCost idle;
  const double cpuStart = ProcessCpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(kIdleWindow);
  idle.cpuPercent = 100.0 * (ProcessCpuSeconds(pid) - cpuStart) /
                    std::chrono::duration<double>(Clock::now() - start).count();
  idle.footprint = FootprintOf(pid);
  return idle;
}

// The peak RSS is reset first so the MB figure covers this case alone; when the reset fails,
// `note` is overwritten to say the figure is the peak so far.
LoadResult RunCase(const LoadTarget& target, halvyn::Simulator& sim, const std::string& url,
                   const FanOutCase& shape, std::string& note,
                   std::chrono::milliseconds window = kFanOutWindow) {
  if (!ResetPeakRss(target.pid)) note = "peak RSS not reset: it is the process's peak so far";
  LoadCase load;
  load.url = url;
  load.clients = shape.clients;
  load.udp = shape.udp;
  load.warmUp = kFanOutWarmUp;
  load.window = window;
  return RunLoad(target, sim, load);
}

const char* Transport(const FanOutCase& shape) { return shape.udp ? "UDP" : "TCP"; }

// For example, 0.5 s of CPU over 100,000 packets gives 5 µs. The result is -1 when no packet
// arrived, the same marker PrintFanOut passes for a side that did not run.
double MicrosPerPacket(const LoadResult& r) {
  return r.packets > 0 ? 1e6 * r.cpuSeconds / static_cast<double>(r.packets) : -1;
}

}  // namespace

// Both early returns leave the bare figures unset, with bareNote saying why; the rows for our
// server are complete by then.
FanOutReport MeasureFanOut(ServerProcess& server, halvyn::Simulator& sim,
                           const std::vector<FanOutCase>& cases, std::size_t clipFrames,
                           std::chrono::seconds recordLimit, const std::string& program) {
  FanOutReport report;
  // The returned limit decides which cases are skipped below.
  const std::size_t descriptors = RaiseDescriptorLimit();
  CameraReleased(sim);
  report.oursIdle = MeasureIdle(server.Pid());
  for (const FanOutCase& shape : cases) {
    FanOutRow row;
    row.shape = shape;
    // A TCP client holds its connection; a UDP one its RTP and RTCP sockets besides.
    const std::size_t needed = static_cast<std::size_t>(shape.clients) * (shape.udp ? 3 : 1);
    // For example, 500 UDP clients need 1,500 descriptors, plus 64 spare, 1,564; with a limit of
    // 1,024 the case is marked not run and left for neither sender.
    if (needed + kSpareDescriptors > descriptors) {
      row.note = "not run: " + std::to_string(descriptors) + " descriptors at most";
    } else {
      std::fprintf(stderr, "fan-out to %d %s clients, our server...\n", shape.clients,
                   Transport(shape));
      row.ours = RunCase({server.Port(), server.Pid()}, sim, server.Url(), shape, row.note);
      // Only rows with oursRun set are repeated against the bare sender, so both senders cover the
      // same cases.
      row.oursRun = true;
    }
    report.rows.push_back(row);
  }

  // A whole loop of the clip, so that the bare sender's loops join seamlessly.
  std::fprintf(stderr, "recording camera 1 through the server...\n");
  // The camera is let go again before recording, as it was before the cases.
  CameraReleased(sim);
  RtpRecording recording;
  test::TempFolder folder("orvane-bare");
  // `bare` is declared after `folder`, so on return the child is destroyed before the folder
  // holding its recording and output.
  const std::string recordingPath = folder / "camera.rtp";
  std::string error;
  if (!RecordRtp(server.Port(), server.Url(), clipFrames, recordLimit, recording, error)) {
    report.bareNote = "no recording: " + error;
    return report;
  }
  if (!SaveRecording(recording, recordingPath)) {
    report.bareNote = "the recording could not be written to " + recordingPath;
    return report;
  }
  const std::uint16_t port = test::FreeTcpPort();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/bare/1";
  test::ChildOptions options;
  // Standard output and standard error go to one file, which is read back into bareNote after the
  // child stops.
  options.stdoutFile = folder / "output.txt";
  options.stderrFile = options.stdoutFile;
  options.stopGrace = 5s;
  test::ChildProcess bare({program, "--bare-sender", recordingPath, std::to_string(port)}, options);
  // Each attempt opens a fresh probe connection with a 1 s timeout. The sender counts as ready
  // once OPTIONS returns 200, within 5 s.
  const bool answering = test::WaitFor(
      [&] {
        test::RawRtspClient probe(port, 1s);
        return probe.Connected() && probe.Request("OPTIONS", url).status == 200;
      },
      5s);
  if (answering) {
    report.bareIdle = MeasureIdle(bare.Pid());
    for (FanOutRow& row : report.rows) {
      if (!row.oursRun) continue;
      std::fprintf(stderr, "fan-out to %d %s clients, bare sender...\n", row.shape.clients,
                   Transport(row.shape));
      std::string note;
      row.bare = RunCase({port, bare.Pid()}, sim, url, row.shape, note);
      row.bareRun = true;
      // The bare run's note is prefixed "bare: " when the row has no note yet, and appended after
      // "; " otherwise.
      if (!note.empty()) row.note += (row.note.empty() ? "bare: " : "; bare: ") + note;
    }
  }
  // The child is stopped before its output is read, so the file holds all it wrote.
  bare.Stop();
  // Its own count of frames sent and dropped, or why it did not answer.
  report.bareNote = (answering ? "" : "the bare sender did not answer: ") + bare.Stdout();
  while (!report.bareNote.empty() && report.bareNote.back() == '\n') report.bareNote.pop_back();
  return report;
}

// Missing figures are passed as -1 to Figure. The ratio is printed only when both per-packet
// figures are positive: 4.0 µs against 2.0 µs gives 2.0.
void PrintFanOut(const FanOutReport& report) {
  std::printf("%7s %-5s %10s %10s %6s %8s %8s %7s %10s %10s %7s %7s\n", "clients", "trans",
              "ours us/pk", "bare us/pk", "ratio", "ours MB", "bare MB", "threads", "ours pk/s",
              "bare pk/s", "ours lost", "bare lost");
  for (const FanOutRow& row : report.rows) {
    const double ours = row.oursRun ? MicrosPerPacket(row.ours) : -1;
    const double bare = row.bareRun ? MicrosPerPacket(row.bare) : -1;
    // Packets per second of all clients together; -1 when the side did not run or measured no
    // time.
    auto rate = [](const LoadResult& r, bool run) {
      return run && r.seconds > 0 ? static_cast<double>(r.packets) / r.seconds : -1;
    };
    std::printf(
        "%7d %-5s %10s %10s %6s %8s %8s %7s %10s %10s %7s %7s\n", row.shape.clients,
        Transport(row.shape), Figure(ours, "%.2f").c_str(), Figure(bare, "%.2f").c_str(),
        Figure(ours > 0 && bare > 0 ? ours / bare : -1, "%.1f").c_str(),
        Figure(row.oursRun ? row.ours.footprint.peakRssMb : -1, "%.1f").c_str(),
        Figure(row.bareRun ? row.bare.footprint.peakRssMb : -1, "%.1f").c_str(),
        Figure(row.oursRun ? static_cast<double>(row.ours.footprint.threads) : -1, "%.0f").c_str(),
        Figure(rate(row.ours, row.oursRun), "%.0f").c_str(),
        Figure(rate(row.bare, row.bareRun), "%.0f").c_str(),
        Figure(row.oursRun ? static_cast<double>(row.ours.lost) : -1, "%.0f").c_str(),
        Figure(row.bareRun ? static_cast<double>(row.bare.lost) : -1, "%.0f").c_str());
    if (!row.ours.error.empty()) std::printf("      (ours: %s)\n", row.ours.error.c_str());
    if (!row.bare.error.empty()) std::printf("      (bare: %s)\n", row.bare.error.c_str());
    if (!row.note.empty()) std::printf("      (%s)\n", row.note.c_str());
  }
  std::printf(
      "\n  %.0f s warm-up, %.0f s window a case. us/pk: utime+stime of the sending process over\n"
      "  the window / RTP packets all clients received in it (the clients' own CPU is not in\n"
      "  it); ratio: ours / bare; MB: the sending process's peak RSS (VmHWM, reset before each\n"
      "  case); threads: our server's, mid-window; pk/s: packets received a second by all\n"
      "  clients; lost: RTP sequence gaps summed over clients.\n",
      std::chrono::duration<double>(kFanOutWarmUp).count(),
      std::chrono::duration<double>(kFanOutWindow).count());
  const IdleCost& ours = report.oursIdle;
  const IdleCost& bare = report.bareIdle;
  std::printf(
      "  With no client (%.0f s): ours %.2f %% CPU, RSS %.1f MB, %ld threads; bare %.2f %% CPU, "
      "RSS %.1f MB, %ld thread(s).\n",
      std::chrono::duration<double>(kIdleWindow).count(), ours.cpuPercent, ours.footprint.rssMb,
      ours.footprint.threads, bare.cpuPercent, bare.footprint.rssMb, bare.footprint.threads);
  if (!report.bareNote.empty()) std::printf("  %s\n", report.bareNote.c_str());
}

// Builds its own simulator and server. The 5 s pause lets a profiler attach to the printed PID.
// The exit status is 1 when the server fails to start, stops running, or the load reports an
// error.
int RunFanOutCase(const FanOutCase& shape, int seconds) {
  RaiseDescriptorLimit();
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::unique_ptr<ServerProcess> server = StartStreamingServer(sim);
  if (!server) return 1;
  CameraReleased(sim);
  std::fprintf(stderr, "server PID %d; %d %s clients start in 5 s\n",
               static_cast<int>(server->Pid()), shape.clients, Transport(shape));
  std::this_thread::sleep_for(5s);
  std::string note;
  const LoadResult r = RunCase({server->Port(), server->Pid()}, sim, server->Url(), shape, note,
                               std::chrono::seconds(seconds));
  if (!note.empty()) std::fprintf(stderr, "(%s)\n", note.c_str());
  std::printf(
      "%d %s clients, %d s: %s us/packet, %.1f MB peak RSS, %ld threads, %.0f packets/s, "
      "%llu lost%s%s\n",
      shape.clients, Transport(shape), seconds, Figure(MicrosPerPacket(r), "%.2f").c_str(),
      r.footprint.peakRssMb, r.footprint.threads,
      r.seconds > 0 ? static_cast<double>(r.packets) / r.seconds : 0,
      static_cast<unsigned long long>(r.lost), r.error.empty() ? "" : "; ", r.error.c_str());
  // What the clients leave behind: the server's cost once they have gone.
  std::this_thread::sleep_for(2s);
  const IdleCost after = MeasureIdle(server->Pid());
  std::printf("then with no client (after 2 s, over 3 s): %.2f %% CPU, RSS %.1f MB, %ld threads\n",
              after.cpuPercent, after.footprint.rssMb, after.footprint.threads);
  // Running is checked before Stop, which ends the process.
  const bool running = server->Running();
  server->Stop();
  return running && r.error.empty() ? 0 : 1;
}

}  // namespace orvane::bench
