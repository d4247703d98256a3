/*
 * Paces reconnects after a lost socket. Each attempt doubles the delay up to kMaxDelay, and
 * LoggedIn resets it. Attempt logging is throttled.
 */
#include "link/ReconnectPacer.h"

#include <algorithm>

namespace orvane {

// Returns true only for the first loss after a login; any later loss only asks for another retry.
bool ReconnectPacer::SocketLost(Clock::time_point now) {
  attemptInFlight_ = false;
  if (lost_) {
    retryPending_ = true;
    return false;
  }
  lost_ = true;
  retryPending_ = true;
  nextAttempt_ = now;  // the first attempt after a loss goes at once
  attemptsLogged_ = 0;
  return true;
}

void ReconnectPacer::SocketPresent(Clock::time_point now) {
  // An attempt with no result after kAttemptTimeout is treated as failed, so another can be
  // scheduled.
  if (lost_ && attemptInFlight_ && now - lastAttempt_ >= kAttemptTimeout) {
    attemptInFlight_ = false;
    retryPending_ = true;
  }
}

void ReconnectPacer::Attempted(Clock::time_point now) {
  retryPending_ = false;
  attemptInFlight_ = true;
  lastAttempt_ = now;
  nextAttempt_ = now + delay_;
  // nextAttempt_ uses the delay before doubling: d, then 2d, then 4d, up to kMaxDelay.
  delay_ = std::min<Clock::duration>(delay_ * 2, kMaxDelay);
}

bool ReconnectPacer::LogAttempt(Clock::time_point now) {
  // After kLoggedAttempts lines, at most one attempt is logged per kQuietLogInterval.
  if (attemptsLogged_ >= kLoggedAttempts && now - lastLogged_ < kQuietLogInterval) return false;
  ++attemptsLogged_;
  lastLogged_ = now;
  return true;
}

void ReconnectPacer::LoggedIn() {
  lost_ = false;
  retryPending_ = false;
  attemptInFlight_ = false;
  delay_ = kFirstDelay;
}

}  // namespace orvane
