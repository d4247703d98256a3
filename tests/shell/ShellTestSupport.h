#pragma once
// The shell tests' way of running the real executable: copied into a temporary folder,
// started from "/" so that it must find its folder by itself, with its output beside it.
// Every wait is bounded; only the processes started here are signalled.

#include "support/ChildProcess.h"
#include "support/Ports.h"
#include "support/TempFolder.h"
#include "support/Wait.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

namespace fs = std::filesystem;

// How long the program may take to end, or to show a line in its log.
constexpr std::chrono::milliseconds kProgramLimit = std::chrono::seconds(20);

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The one log file in `folder`/logs, or "" when there is not exactly one.
inline std::string TheLogFile(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder / "logs", error))
    files.push_back(entry.path().string());
  return files.size() == 1 ? files[0] : std::string();
}

// The log lines without their time stamps ("INFO    Program complete.").
inline std::vector<std::string> LogLinesWithoutTime(const std::string& file) {
  std::vector<std::string> out;
  for (const auto& line : Lines(ReadFile(file)))
    out.push_back(line.size() > 9 ? line.substr(9) : line);
  return out;
}

// The program run from "/" with `environment` added, its standard output and error in
// files in `folder`; a test that leaves it running has it killed at once.
inline ChildOptions ProgramOptions(
    const std::string& folder, std::vector<std::pair<std::string, std::string>> environment = {}) {
  ChildOptions options;
  options.folder = "/";
  options.environment = std::move(environment);
  options.stdoutFile = folder + "/child-stdout.txt";
  options.stderrFile = folder + "/child-stderr.txt";
  options.stopGrace = std::chrono::milliseconds(0);
  return options;
}

// Runs the program to its end: its exit code (-1 when it did not end in time) and output.
inline ProcessResult RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
                              const std::string& folder,
                              std::vector<std::pair<std::string, std::string>> environment = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return Run(std::move(argv), kProgramLimit, ProgramOptions(folder, std::move(environment)));
}

}  // namespace orvane::test
