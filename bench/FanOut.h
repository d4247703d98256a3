#pragma once
// What fanning camera 1 out to many clients costs the sending process: its CPU per RTP
// packet delivered, its peak RSS and its threads; for our server, then for a bare sender
// of ours (BareSender, a child process) sending the same packets, recorded once through
// our server (RtpRecording), to as many clients. The clients are the load's (RtspLoad).

#include "Measure.h"
#include "RtspLoad.h"
#include "ServerProcess.h"
#include "sim/Simulator.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvane::bench {

struct FanOutCase {
  int clients = 0;
  bool udp = false;
};

// What a sending process costs with no client: CPU that does not grow with the clients,
// which the cases with few clients carry in their figure per packet.
struct IdleCost {
  double cpuPercent = 0;
  Footprint footprint;
};

struct FanOutRow {
  FanOutCase shape;
  LoadResult ours;
  LoadResult bare;
  bool oursRun = false;
  bool bareRun = false;
  std::string note;
};

struct FanOutReport {
  std::vector<FanOutRow> rows;
  IdleCost oursIdle;
  IdleCost bareIdle;
  // Why the bare sender has no figures, or its own count of frames sent and dropped.
  std::string bareNote;
};

// Runs the cases against the server, in their order, with the camera let go before;
// records `clipFrames` frames of the camera through it (bounded by `recordLimit`); starts
// `program` (this benchmark) as the bare sender and runs the same cases against it.
FanOutReport MeasureFanOut(ServerProcess& server, halvyn::Simulator& sim,
                           const std::vector<FanOutCase>& cases, std::size_t clipFrames,
                           std::chrono::seconds recordLimit, const std::string& program);

// The table and what its columns are.
void PrintFanOut(const FanOutReport& report);

// One case against our server alone, its window `seconds` long, for a profiler: starts the
// simulator and the server, prints the server's PID on standard error and waits 5 s
// before the clients start; prints the case's figures, and the server's CPU, RSS and
// threads over 3 s once the clients have gone. The process's exit status.
int RunFanOutCase(const FanOutCase& shape, int seconds);

}  // namespace orvane::bench
