#pragma once
// A stop of the real executable under load, for a shell test (one run) and the stop bench
// (many): the simulated Halvyn server with the sample cameras in this process, the program
// copied into a temporary folder of its own and pointed at it (server name "lobby"),
// `playing` clients playing camera 1 over TCP, `waiting` more that have described and set
// up camera 3, which nothing else plays, and sent no PLAY; then SIGTERM to the program, by
// its PID. Loopback only; every wait is bounded.

#include <chrono>
#include <optional>
#include <string>

namespace orvane::test {

struct StopLoad {
  int playing = 30;
  int waiting = 10;
  // How long the program may take to exit after SIGTERM; it is killed after that.
  std::chrono::milliseconds limit = std::chrono::seconds(10);
};

struct StopOutcome {
  // Empty when the load was in place as asked when SIGTERM went; else what went wrong.
  std::string setUpFailure;
  // The exit status; nothing when the program was still running at the limit.
  std::optional<int> exitCode;
  // From SIGTERM to the program's exit (10 ms steps).
  std::chrono::milliseconds stopTime{0};
  // The log ends with "Program complete." and then the service's final status line.
  bool endedWithProgramComplete = false;
  // A sanitizer's report in the program's standard error, from its first line on.
  std::string sanitizerReport;
  std::string log;
  std::string stderrText;

  bool Clean() const {
    return setUpFailure.empty() && exitCode == 0 && endedWithProgramComplete &&
           sanitizerReport.empty();
  }
};

StopOutcome StopUnderLoad(const StopLoad& load);

}  // namespace orvane::test
