#pragma once
// Bounded waiting for something another thread or process brings about. The limits are
// bounds for a loaded machine, never expectations on speed.

#include <chrono>
#include <thread>

namespace orvane::test {

// Polls `condition` every 10 ms for at most `limit`; whether it came to hold.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked once more at the deadline, so that a late sleep costs no verdict.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Milliseconds from now to `deadline`, as poll() takes a bound; 0 once it has passed.
inline int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace orvane::test
