// Measures the video server link:
//  1. CPU used by the idle worker thread ("hv-worker") with 0, 1 and 4 servers, one of
//     the four down (its reconnections paced);
//  2. the delay from a frame leaving the simulated server to its arrival in a registered
//     source's QueueFrame.
// The simulator has no hook for the moment a frame is sent, so the delay is taken against
// its pacing schedule: arrival(i) - (t0 + i / frameRate), with t0 the earliest such
// offset. That is the delay added beyond the fastest frame seen (a lower bound of the true
// delay, which adds the constant loopback time of that fastest frame).

#include "link/ServerConfig.h"
#include "link/VideoStreamer.h"
#include "sim/Simulator.h"
#include "sources/VideoBase.h"
#include "support/SimFixture.h"

#include <boost/log/core.hpp>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time (ns) of this process's thread named `name`, from the scheduler's statistics.
long long ThreadCpuNs(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long long cpu = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream schedstat(task + "/schedstat");
    long long runNs = 0;
    if (schedstat >> runNs) cpu = runNs;
  }
  closedir(dir);
  return cpu;
}

orvane::ServerConfig Server(std::uint16_t port, const std::string& path) {
  orvane::ServerConfig config;
  config.address = "127.0.0.1";
  config.username = "admin";
  config.password = "admin";
  config.path = path;
  config.port = port;
  return config;
}

std::unique_ptr<halvyn::Simulator> StartSim() {
  halvyn::SimConfig config = halvyn::SampleSimConfig();
  config.port = 0;
  auto sim = std::make_unique<halvyn::Simulator>(config);
  std::string error;
  if (!sim->Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    std::exit(1);
  }
  return sim;
}

struct IdleResult {
  int servers;
  double cpuPercent;
  double passesPerSecond;
};

IdleResult MeasureIdle(int servers, bool oneDown, std::chrono::seconds span) {
  std::vector<std::unique_ptr<halvyn::Simulator>> sims;
  for (int i = 0; i < servers; ++i) sims.push_back(StartSim());
  orvane::VideoStreamer streamer;
  for (int i = 0; i < servers; ++i) {
    streamer.ConnectServer(Server(sims[i]->Port(), "server" + std::to_string(i)));
  }
  if (oneDown && !sims.empty()) sims.back()->Stop();
  std::this_thread::sleep_for(500ms);  // let the loss be noticed and the first retry go

  const long long cpuStart = ThreadCpuNs("hv-worker");
  const auto passesStart = streamer.WorkerPasses();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long long cpuEnd = ThreadCpuNs("hv-worker");
  const auto passesEnd = streamer.WorkerPasses();
  return IdleResult{servers, 100.0 * (cpuEnd - cpuStart) / (seconds * 1e9),
                    (passesEnd - passesStart) / seconds};
}

class TimingSource : public orvane::VideoBase {
 public:
  void QueueFrame(const std::uint8_t*, std::uint64_t, std::int64_t, bool last) override {
    if (!last) return;
    std::lock_guard<std::mutex> guard(mutex);
    arrivals.push_back(Clock::now());
  }
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
};

struct LatencyResult {
  std::string what;
  std::size_t frames;
  double p50Ms, p99Ms, maxMs;
};

LatencyResult MeasureLatency(const std::string& what, int servers, std::int32_t cameraId,
                             double frameRate, std::chrono::seconds span) {
  std::vector<std::unique_ptr<halvyn::Simulator>> sims;
  for (int i = 0; i < servers; ++i) sims.push_back(StartSim());
  orvane::VideoStreamer streamer;
  for (int i = 0; i < servers; ++i) {
    streamer.ConnectServer(Server(sims[i]->Port(), "server" + std::to_string(i)));
  }
  auto source = std::make_shared<TimingSource>();
  streamer.AddSource("server0", cameraId, source);
  std::this_thread::sleep_for(span);
  streamer.DelSource("server0", cameraId, false, source.get());

  std::vector<Clock::time_point> arrivals;
  {
    std::lock_guard<std::mutex> guard(source->mutex);
    arrivals = source->arrivals;
  }
  if (arrivals.size() < 3) return LatencyResult{what, arrivals.size(), 0, 0, 0};
  arrivals.erase(arrivals.begin());  // the first one may be a burst catching up
  const double period = 1.0 / frameRate;
  std::vector<double> offsets;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    offsets.push_back(std::chrono::duration<double>(arrivals[i] - arrivals[0]).count() -
                      i * period);
  }
  const double base = *std::min_element(offsets.begin(), offsets.end());
  for (double& o : offsets) o = (o - base) * 1000.0;
  std::sort(offsets.begin(), offsets.end());
  auto at = [&](double q) { return offsets[static_cast<std::size_t>(q * (offsets.size() - 1))]; };
  return LatencyResult{what, offsets.size(), at(0.5), at(0.99), offsets.back()};
}

}  // namespace

int main() {
  // No sink is set up here; without this Boost.Log would print every record.
  boost::log::core::get()->set_logging_enabled(false);
  const auto span = 3s;
  std::printf("Idle worker CPU (%llds per case)\n", static_cast<long long>(span.count()));
  std::printf("%-28s %10s %14s\n", "servers", "CPU %", "passes/s");
  const IdleResult idle[] = {MeasureIdle(0, false, span), MeasureIdle(1, false, span),
                             MeasureIdle(4, true, span)};
  const char* labels[] = {"0", "1", "4 (one down)"};
  for (int i = 0; i < 3; ++i) {
    std::printf("%-28s %10.3f %14.1f\n", labels[i], idle[i].cpuPercent, idle[i].passesPerSecond);
  }

  std::printf("\nFrame delay, simulator pacing schedule -> QueueFrame of the last unit (ms)\n");
  std::printf("%-28s %8s %8s %8s %8s\n", "case", "frames", "p50", "p99", "max");
  const LatencyResult latency[] = {
      MeasureLatency("H.264 25 fps, 1 server", 1, 1, 25.0, 10s),
      MeasureLatency("H.264 25 fps, 4 servers", 4, 1, 25.0, 10s),
  };
  for (const auto& r : latency) {
    std::printf("%-28s %8zu %8.2f %8.2f %8.2f\n", r.what.c_str(), r.frames, r.p50Ms, r.p99Ms,
                r.maxMs);
  }
  return 0;
}
