#pragma once
// When a line about something that can repeat in a loop (refused connections, dropped
// frames) may be written: the first time at once, then at most once per interval. The
// caller counts what happened in between and writes the counts.

#include <chrono>

namespace orvane {

class ReportPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReportPacer(Clock::duration interval) : interval_(interval) {}

  // True when a report is due now (and then counts it as made).
  bool Due(Clock::time_point now = Clock::now()) {
    if (reported_ && now - last_ < interval_) return false;
    reported_ = true;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  bool reported_ = false;
  Clock::time_point last_{};
};

}  // namespace orvane
