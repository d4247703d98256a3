#pragma once
// Watching the real server under the fuzzer: the reports that sanitizers and GLib write
// to its standard error (the ServerProcess output file), and whether the process lives
// and answers a fresh OPTIONS within a bound.

#include "ServerProcess.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvane::bench {

// One report: its first line and the stack frames or lines right after it.
struct ServerReport {
  std::string firstLine;
  std::string excerpt;
};

// What a report starts with: AddressSanitizer and LeakSanitizer errors, UBSan's "runtime
// error:", GLib's CRITICAL and ERROR messages and failed assertions, an uncaught exception.
bool StartsReport(const std::string& line);
// GLib's WARNING messages: noted, not counted as faults.
bool IsGlibWarning(const std::string& line);

class ServerWatch {
 public:
  explicit ServerWatch(ServerProcess& server) : server_(server) {}

  // Reports and GLib warnings in the output written since the last call.
  void Scan(std::vector<ServerReport>& reports, std::vector<std::string>& warnings);
  // Whether a new connection gets 200 for OPTIONS within `limit`; why not in `why`.
  bool Answers(std::chrono::milliseconds limit, std::string& why);

 private:
  ServerProcess& server_;
  std::size_t scanned_ = 0;  // bytes of the output already looked at
};

}  // namespace orvane::bench
