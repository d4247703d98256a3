#pragma once
#include <chrono>

namespace orvane {

// When to try a lost server again: the first attempt at once, then after 1 s, then every
// 2 s, back to the start once a login succeeds: video comes back within about 2 s of a
// server's return, however long it was away (a refused connect costs next to nothing).
// Which attempts are logged: the first few after a loss, then one every 10 minutes, so
// that an outage of hours writes a handful of lines. Worker thread only.
class ReconnectPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Clock::duration kMaxDelay = std::chrono::seconds(2);
  // Attempts logged after a loss before the log goes quiet, and how often it speaks then.
  static constexpr int kLoggedAttempts = 3;
  static constexpr Clock::duration kQuietLogInterval = std::chrono::minutes(10);
  // An attempt that neither failed nor logged in within this time is given up.
  static constexpr Clock::duration kAttemptTimeout = std::chrono::seconds(10);

  // The socket is gone. True when this starts a new loss (the one time it is reported).
  bool SocketLost(Clock::time_point now);
  // The socket is there; an attempt stuck without an answer for too long is retried.
  void SocketPresent(Clock::time_point now);
  // An open or login failed: try again when the pace allows.
  void AttemptFailed() { retryPending_ = true; }
  // True when a retry is wanted and its time has come.
  bool Due(Clock::time_point now) const { return retryPending_ && now >= nextAttempt_; }
  // A retry was queued now.
  void Attempted(Clock::time_point now);
  // Whether the attempt about to be made is one to log (call once per attempt).
  bool LogAttempt(Clock::time_point now);
  // A login succeeded: the connection is whole again.
  void LoggedIn();

  bool Lost() const { return lost_; }
  Clock::duration CurrentDelay() const { return delay_; }

 private:
  bool lost_ = false;
  bool retryPending_ = false;
  bool attemptInFlight_ = false;
  Clock::time_point lastAttempt_{};
  Clock::time_point nextAttempt_{};
  Clock::duration delay_ = kFirstDelay;
  int attemptsLogged_ = 0;  // since the loss
  Clock::time_point lastLogged_{};
};

}  // namespace orvane
