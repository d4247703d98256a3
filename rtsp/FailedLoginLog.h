#pragma once
// The log of refused logins: one INFO line per client address per minute at most, so that
// a client guessing passwords cannot flood the log; the failures not written are counted
// and told in that client's next line. Remembers a bounded number of addresses.
//
// Threads: any connection thread; one lock, a leaf.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvane {

class FailedLoginLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr std::size_t kMaxClients = 4096;

  // A refused login from `address`: writes "client <address>: <what>" when this
  // client's line is due (`what` ready for the log). True when written.
  bool Note(const std::string& address, const std::string& what,
            Clock::time_point now = Clock::now());

 private:
  struct Client {
    Clock::time_point lastLine;
    std::uint64_t unwritten = 0;
  };
  void Prune(Clock::time_point now);  // under the lock

  std::mutex lock_;  // a leaf lock
  std::unordered_map<std::string, Client> clients_;
};

}  // namespace orvane
