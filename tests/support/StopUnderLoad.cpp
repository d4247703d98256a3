/*
 * Measures how the program stops under RTSP load. StopUnderLoad starts the sample simulator and
 * writes a configuration pointing a copy of the program at it on a free port. It runs the program
 * in a temporary folder and waits for its log to show it is up. It then opens playing clients and
 * clients that only set up, sends SIGTERM, and times the exit. The finish step reads the log files
 * and stderr back into the outcome, with any sanitizer report and whether the log ends with the
 * completion lines. Each wait is bounded: the start by kStartLimit, the exit by load.limit, after
 * which the child is killed.
 */
#include "support/StopUnderLoad.h"

#include "sim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/Ports.h"
#include "support/RawRtspClient.h"
#include "support/SimFixture.h"
#include "support/TempFolder.h"
#include "support/Wait.h"

#include <signal.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

namespace orvane::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 20s;

std::string LogOf(const fs::path& folder) {
  std::error_code error;
  std::string text;
  for (const auto& entry : fs::directory_iterator(folder / "logs", error))
    text += ReadFile(entry.path().string());
  return text;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether the log's last two lines (time stamps left off) are these.
bool EndsWith(const std::string& log, const std::string& beforeLast, const std::string& last) {
  const auto lines = LinesOf(log);
  if (lines.size() < 2) return false;
  // The first 9 characters of a line are taken as its time stamp and skipped; a line of 9
  // characters or fewer is compared whole.
  auto text = [](const std::string& line) { return line.size() > 9 ? line.substr(9) : line; };
  return text(lines[lines.size() - 2]) == beforeLast && text(lines.back()) == last;
}

// From the first line that names a sanitizer's finding on; empty when there is none.
std::string SanitizerReport(const std::string& stderrText) {
  // Starting at npos lets std::min pick the earliest offset among the marks; a mark not found
  // gives npos and never wins.
  std::size_t at = std::string::npos;
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:", "WARNING: ThreadSanitizer", "SUMMARY: "}) {
    at = std::min(at, stderrText.find(mark));
  }
  if (at == std::string::npos) return {};
  const std::size_t lineStart = stderrText.rfind('\n', at);
  // The report runs from the start of that line to the end of stderr.
  return stderrText.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
}

// DESCRIBE and SETUP over TCP (interleaved), and PLAY when `play`; false and why when one
// is not answered 200.
bool StartClient(RawRtspClient& client, const std::string& url, bool play, std::string& why) {
  if (!client.Connected()) {
    why = "no connection to the RTSP port";
    return false;
  }
  const RtspResponse described = client.Request("DESCRIBE", url, {"Accept: application/sdp"});
  if (described.status != 200) {
    why = "DESCRIBE " + url + " answered " + std::to_string(described.status);
    return false;
  }
  auto base = described.headers.find("content-base");
  // Without a Content-Base header, the URL with a slash appended is the base, so the track becomes
  // "<url>/stream=0".
  const std::string content = base != described.headers.end() ? base->second : url + "/";
  const RtspResponse set = client.Request("SETUP", content + "stream=0",
                                          {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1"});
  auto session = set.headers.find("session");
  if (set.status != 200 || session == set.headers.end()) {
    why = "SETUP " + url + " answered " + std::to_string(set.status);
    return false;
  }
  if (!play) return true;
  // The Session header may carry parameters after a ';'; only the id before it is sent back in
  // PLAY.
  const std::string id = session->second.substr(0, session->second.find(';'));
  const RtspResponse played = client.Request("PLAY", content, {"Session: " + id, "Range: npt=0-"});
  if (played.status != 200) {
    why = "PLAY " + url + " answered " + std::to_string(played.status);
    return false;
  }
  return true;
}

}  // namespace

StopOutcome StopUnderLoad(const StopLoad& load) {
  StopOutcome outcome;
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::string simError;
  if (!sim.Start(&simError)) {
    outcome.setUpFailure = "the simulator did not start: " + simError;
    return outcome;
  }
  TempFolder folder("orvane-stop");
  const std::string program = InstallProgramCopy(folder.Path());
  const std::uint16_t port = FreeTcpPort();
  // The program is pointed at the simulator's lobby path with the sample admin credentials and
  // listens on the port just chosen.
  WriteFile(folder / "rtsp-server.conf",
            "<RtspServer Port=\"" + std::to_string(port) +
                "\"><Server Address=\"127.0.0.1\" Port=\"" + std::to_string(sim.Port()) +
                "\" Username=\"admin\" Password=\"admin\" Path=\"lobby\"/></RtspServer>");
  ChildOptions options;
  options.folder = folder.Path().string();
  options.stdoutFile = folder / "stdout.txt";
  options.stderrFile = folder / "stderr.txt";
  options.stopGrace = 0ms;  // past the limit: killed at once
  // The sanitizer settings of the test suite (GLib's intentional globals are not leaks),
  // also when a bench runs outside ctest.
  options.environment = {
      {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"},
      {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
      {"GST_REGISTRY_FORK", "no"},
  };
  ChildProcess server({program}, options);

  auto finish = [&] {
    outcome.log = LogOf(folder.Path());
    outcome.stderrText = ReadFile(folder / "stderr.txt");
    outcome.sanitizerReport = SanitizerReport(outcome.stderrText);
    outcome.endedWithProgramComplete =
        EndsWith(outcome.log, "INFO    Program complete.", "INFO    setting service status to 1");
  };

  const bool up = WaitFor(
      [&] {
        // The wait also ends when the child exits, so a crash at start does not use up the whole
        // 20 s; the check after it tells the two cases apart.
        return LogOf(folder.Path()).find("connect URL is") != std::string::npos ||
               !server.Running();
      },
      kStartLimit);
  if (!up || !server.Running()) {
    outcome.setUpFailure = "the program did not come up";
    server.Stop();
    finish();
    return outcome;
  }

  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/lobby/";
  std::vector<std::unique_ptr<RawRtspClient>> playing;
  std::vector<std::unique_ptr<RawRtspClient>> waiting;
  std::string why;
  // Setup stops at the first client that fails, leaving why set. The stop still follows, so the
  // failure is reported along with the log.
  for (int i = 0; i < load.playing && why.empty(); ++i) {
    playing.push_back(std::make_unique<RawRtspClient>(port, 10s));
    StartClient(*playing.back(), base + std::to_string(halvyn::kLobbyCamera), true, why);
  }
  for (int i = 0; i < load.waiting && why.empty(); ++i) {
    waiting.push_back(std::make_unique<RawRtspClient>(port, 10s));
    StartClient(*waiting.back(), base + std::to_string(halvyn::kLoadingDockCamera), false, why);
  }
  // The players read their video for a moment, as players do.
  for (int round = 0; round < 3 && why.empty(); ++round)
    for (auto& client : playing) client->Drain(10ms);
  outcome.setUpFailure = why;

  const auto signalled = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  // Wait gives nothing when load.limit passes. Stop then kills the child at once, since stopGrace
  // is zero, and exitCode stays empty.
  outcome.exitCode = server.Wait(load.limit);
  // stopTime runs from just before SIGTERM to the return of Wait, so a stop that timed out shows
  // about load.limit.
  outcome.stopTime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled);
  if (!outcome.exitCode) server.Stop();
  finish();
  return outcome;
}

}  // namespace orvane::test
