#pragma once
// Captures every log record (all levels, DEBUG included) while it exists, without a file.

#include "base/Log.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

struct CapturedRecord {
  Severity severity;
  std::string message;
  std::thread::id thread;  // the thread that logged it
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> Records() const;
  std::vector<std::string> Messages(Severity atLeast = Severity::DEBUG) const;
  bool Contains(const std::string& message) const;  // exact message, any level
  std::size_t Count(const std::string& message) const;
  void Clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::test
