#include "JoinTimes.h"

#include "DirectSdkClient.h"
#include "base/ThreadName.h"
#include "base/UniqueFd.h"
#include "support/Wait.h"

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace orvane::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A subscription starts at a key frame and the sample clip has one a second: a client
// that has none 5 s after its PLAY is not going to get one.
constexpr auto kKeyWait = 5s;
// UDP sessions are kept alive by receiver reports, as a player sends them.
constexpr auto kReportInterval = 2s;

// The reading thread and the clients it reads. A client is handed over under the lock
// once its start is done; from then on only the reading thread touches it, until the
// reader has stopped.
class JoinReader {
 public:
  JoinReader() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~JoinReader() {
    stop_ = true;
    thread_.join();
  }
  JoinReader(const JoinReader&) = delete;
  JoinReader& operator=(const JoinReader&) = delete;

  // Any thread: reads `client` from now on; `measured`: counted in Keyed once a key frame
  // has reached it.
  void Add(LoadClient* client, bool measured) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      clients_.push_back(client);
      for (int fd : {client->DataFd(), client->RtcpFd()})
        if (fd >= 0) byFd_[fd] = Entry{client, measured};
    }
    for (int fd : {client->DataFd(), client->RtcpFd()}) {
      if (fd < 0) continue;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    }
  }
  int Keyed() const { return keyed_; }

 private:
  struct Entry {
    LoadClient* client = nullptr;
    bool measured = false;
  };

  void Run() {
    SetThreadName("join-reader");
    std::unordered_set<LoadClient*> keyed;  // this thread's own
    auto nextReport = Clock::now() + kReportInterval;
    epoll_event events[64];
    while (!stop_) {
      const int ready = epoll_wait(epoll_.get(), events, 64, 50);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        Entry entry;
        {
          std::lock_guard<std::mutex> guard(mutex_);
          const auto found = byFd_.find(fd);
          if (found != byFd_.end()) entry = found->second;
        }
        if (entry.client == nullptr) continue;
        if (!entry.client->OnReadable(fd, false))
          epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        if (entry.measured && entry.client->Times().firstKeyUs != 0 &&
            keyed.insert(entry.client).second)
          ++keyed_;
      }
      if (Clock::now() >= nextReport) {
        std::vector<LoadClient*> clients;
        {
          std::lock_guard<std::mutex> guard(mutex_);
          clients = clients_;
        }
        for (LoadClient* client : clients) client->SendReceiverReport();
        nextReport = Clock::now() + kReportInterval;
      }
    }
  }

  UniqueFd epoll_;
  std::mutex mutex_;
  std::unordered_map<int, Entry> byFd_;  // guarded by mutex_
  std::vector<LoadClient*> clients_;     // guarded by mutex_
  std::atomic<int> keyed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts when everything above is ready
};

}  // namespace

JoinResult MeasureJoins(const JoinCase& join) {
  JoinResult result;
  std::mt19937_64 random(static_cast<std::uint64_t>(RealtimeMicros()));
  const auto spreadUs = std::chrono::duration_cast<std::chrono::microseconds>(join.spread).count();
  std::uniform_int_distribution<long long> draw(0, std::max<long long>(spreadUs - 1, 0));
  std::vector<std::chrono::microseconds> moments;
  for (int i = 0; i < join.joiners; ++i) moments.emplace_back(draw(random));
  std::sort(moments.begin(), moments.end());

  std::vector<std::unique_ptr<LoadClient>> joiners;
  {
    JoinReader reader;
    for (LoadClient* client : join.playing) reader.Add(client, false);
    const auto begin = Clock::now();
    for (const auto moment : moments) {
      std::this_thread::sleep_until(begin + moment);
      const double lagMs =
          std::chrono::duration<double, std::milli>(Clock::now() - (begin + moment)).count();
      result.startLagMs = std::max(result.startLagMs, lagMs);
      auto client = std::make_unique<LoadClient>(join.port, join.url, join.udp);
      std::string error;
      if (!client->Start(error)) {
        if (result.error.empty())
          result.error = "client " + std::to_string(joiners.size() + 1) + ": " + error;
        continue;
      }
      reader.Add(client.get(), true);
      joiners.push_back(std::move(client));
    }
    result.started = static_cast<int>(joiners.size());
    test::WaitFor([&] { return reader.Keyed() >= result.started; }, kKeyWait);
  }  // the reader has stopped: the clients are this thread's again

  std::vector<double> keyMs;
  std::vector<double> lateMs;
  std::int64_t earliestKeyUs = 0;
  for (const auto& client : joiners) {
    const std::int64_t keyUs = client->Times().firstKeyUs;
    if (keyUs != 0 && (earliestKeyUs == 0 || keyUs < earliestKeyUs)) earliestKeyUs = keyUs;
  }
  for (const auto& client : joiners) {
    const StartTimes& times = client->Times();
    if (times.firstKeyUs == 0) continue;
    keyMs.push_back(static_cast<double>(times.firstKeyUs - times.playAnsweredUs) / 1000.0);
    const std::int64_t due = std::max<std::int64_t>(earliestKeyUs, times.playAnsweredUs);
    lateMs.push_back(static_cast<double>(times.firstKeyUs - due) / 1000.0);
  }
  result.keyed = static_cast<int>(keyMs.size());
  result.keyMs = Summarise(std::move(keyMs));
  result.lateMs = Summarise(std::move(lateMs));
  for (auto& client : joiners) client->Teardown();
  // The TEARDOWNs are answered before the connections close, so that the sessions leave
  // at once rather than by their timeout.
  std::this_thread::sleep_for(300ms);
  return result;
}

}  // namespace orvane::bench
