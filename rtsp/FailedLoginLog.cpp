/*
 * Limits refused-login log lines per client address: Note looks up the address's last line under
 * the lock and only counts the failure while the interval runs; otherwise it resets the entry and
 * writes outside the lock, with the count skipped. Prune bounds the map before a new address is
 * added.
 */
#include "rtsp/FailedLoginLog.h"

#include "base/Log.h"

namespace orvane {

constexpr std::chrono::seconds FailedLoginLog::kInterval;
constexpr std::size_t FailedLoginLog::kMaxClients;

bool FailedLoginLog::Note(const std::string& address, const std::string& what,
                          Clock::time_point now) {
  std::uint64_t unwritten = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = clients_.find(address);
    if (found != clients_.end() && now - found->second.lastLine < kInterval) {
      ++found->second.unwritten;
      return false;
    }
    if (found == clients_.end()) {
      // Pruning runs only when an unknown address arrives at a full map.
      if (clients_.size() >= kMaxClients) Prune(now);
      found = clients_.emplace(address, Client{}).first;
    }
    // Read before the reset: three failures skipped since the last line give "(3 more from this
    // client in the last minute)".
    unwritten = found->second.unwritten;
    found->second = Client{now, 0};
  }
  std::string more;
  if (unwritten > 0)
    more = " (" + std::to_string(unwritten) + " more from this client in the last minute)";
  LOG(INFO) << "client " << address << ": " << what << more;
  return true;
}

void FailedLoginLog::Prune(Clock::time_point now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (now - it->second.lastLine >= kInterval) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  // Every one of them failed within the minute: a flood from many addresses. Starting
  // afresh costs at most one more line per address.
  if (clients_.size() >= kMaxClients) clients_.clear();
}

}  // namespace orvane
