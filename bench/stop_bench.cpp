// Stops the real executable with SIGTERM under load, again and again: 30 clients playing
// camera 1 over TCP and 10 more between DESCRIBE and PLAY of camera 3, which nothing else
// plays (tests/support/StopUnderLoad). Build it in build-asan to have the sanitizers watch
// the stops. One line per run, then how many stops were clean (exit status 0 within the
// limit, "Program complete." before the final status line, no sanitizer report) and the
// stop times' median and maximum.

#include "Measure.h"
#include "support/StopUnderLoad.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void PrintUsage() {
  std::printf(
      "usage: bench_stop_bench [runs [playing [waiting]]]\n"
      "  runs     stops to make (20)\n"
      "  playing  clients playing camera 1 (30)\n"
      "  waiting  clients between DESCRIBE and PLAY of camera 3 (10)\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace orvane;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage();
    return 0;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  test::StopLoad load;
  if (argc > 2) load.playing = std::atoi(argv[2]);
  if (argc > 3) load.waiting = std::atoi(argv[3]);
  if (runs <= 0 || load.playing < 0 || load.waiting < 0) {
    PrintUsage();
    return 2;
  }

  std::printf("%d stops, %d playing, %d between DESCRIBE and PLAY, limit %lld ms\n", runs,
              load.playing, load.waiting, static_cast<long long>(load.limit.count()));
  std::printf("%4s  %-6s  %6s  %8s  %s\n", "run", "clean", "exit", "stop ms", "notes");
  int clean = 0;
  std::vector<double> stopMs;
  for (int run = 1; run <= runs; ++run) {
    const test::StopOutcome outcome = test::StopUnderLoad(load);
    std::string notes = outcome.setUpFailure;
    if (!outcome.endedWithProgramComplete) notes += " log does not end with Program complete.";
    if (!outcome.sanitizerReport.empty())
      notes +=
          " sanitizer: " + outcome.sanitizerReport.substr(0, outcome.sanitizerReport.find('\n'));
    const std::string exit = outcome.exitCode ? std::to_string(*outcome.exitCode) : "none";
    std::printf("%4d  %-6s  %6s  %8lld  %s\n", run, outcome.Clean() ? "yes" : "NO", exit.c_str(),
                static_cast<long long>(outcome.stopTime.count()), notes.c_str());
    std::fflush(stdout);
    if (!outcome.Clean() && !outcome.sanitizerReport.empty())
      std::fprintf(stderr, "run %d, the program's standard error:\n%s\n", run,
                   outcome.stderrText.c_str());
    if (outcome.Clean()) ++clean;
    if (outcome.setUpFailure.empty())
      stopMs.push_back(static_cast<double>(outcome.stopTime.count()));
  }
  const bench::Percentiles times = bench::Summarise(stopMs);
  const double maxMs = stopMs.empty() ? 0 : *std::max_element(stopMs.begin(), stopMs.end());
  std::printf("clean stops: %d/%d; stop time p50 %.0f ms, max %.0f ms\n", clean, runs, times.p50,
              maxMs);
  return 0;
}
