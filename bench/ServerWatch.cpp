/*
 * Watches the server's combined output for sanitizer and GLib reports, and probes whether it still
 * answers. Scan reads the output incrementally: scanned_ counts the bytes already consumed, and it
 * only ever advances to the end of a complete line. Answers checks that the process is alive and
 * then sends OPTIONS on a fresh connection.
 */
#include "ServerWatch.h"

#include "support/RawRtspClient.h"

#include <sstream>

namespace orvane::bench {

namespace {

constexpr int kExcerptLines = 14;

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

bool StartsReport(const std::string& line) {
  return Contains(line, "ERROR: AddressSanitizer") || Contains(line, "ERROR: LeakSanitizer") ||
         Contains(line, "runtime error:") || Contains(line, "CRITICAL **") ||
         Contains(line, "ERROR **") || Contains(line, "assertion failed") ||
         Contains(line, "Assertion `") || Contains(line, "terminate called");
}

bool IsGlibWarning(const std::string& line) { return Contains(line, "WARNING **"); }

void ServerWatch::Scan(std::vector<ServerReport>& reports, std::vector<std::string>& warnings) {
  const std::string output = server_.Output();
  // Nothing written since the last scan.
  if (output.size() <= scanned_) return;
  // Only whole lines: a report being written is read once it is complete.
  const std::size_t end = output.rfind('\n');
  // A part with no newline yet waits for a later scan.
  if (end == std::string::npos || end < scanned_) return;
  std::vector<std::string> lines;
  std::istringstream text(output.substr(scanned_, end + 1 - scanned_));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  scanned_ = end + 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (StartsReport(lines[i])) {
      ServerReport report;
      report.firstLine = lines[i];
      for (std::size_t j = i; j < lines.size() && j < i + kExcerptLines; ++j) {
        if (j > i && StartsReport(lines[j])) break;
        report.excerpt += lines[j] + "\n";
      }
      reports.push_back(std::move(report));
    } else if (IsGlibWarning(lines[i])) {
      warnings.push_back(lines[i]);
    }
  }
}

bool ServerWatch::Answers(std::chrono::milliseconds limit, std::string& why) {
  if (!server_.Running()) {
    why = "the server exited (" + server_.ExitDescription() + ")";
    return false;
  }
  test::RawRtspClient connection(server_.Port(), limit);
  if (!connection.Connected()) {
    why = "the RTSP port refuses connections";
    return false;
  }
  const test::RtspResponse response = connection.Request("OPTIONS", server_.Url(1));
  if (response.status == 200) return true;
  // Status 0 means that no response was read within the limit.
  why = response.status == 0
            ? "no answer to OPTIONS within " + std::to_string(limit.count()) + " ms"
            : "OPTIONS answered " + std::to_string(response.status);
  return false;
}

}  // namespace orvane::bench
