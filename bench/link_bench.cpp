// Measures the video server link:
//  1. CPU used by the idle worker thread ("hv-worker") with 0, 1 and 4 servers, one of
//     the four down (its reconnections paced);
//  2. the delay from a frame leaving the simulated server to its arrival in a registered
//     source's QueueFrame. The simulator stamps every frame with its send time, which the
//     SDK passes to the callback; the product ignores it, so a second client of the same
//     camera collects those times and frames are matched by their last unit's bytes.
// With --outage SECONDS, instead: a server away that long (connections refused), then
// back: how long after its return frames reach a registered source again, and how many
// "retry connect" lines the log got meanwhile.

#include "DirectSdkClient.h"
#include "Measure.h"
#include "base/FramePreparation.h"
#include "base/VideoBase.h"
#include "link/VideoStreamer.h"
#include "sim/Simulator.h"
#include "support/LogCapture.h"
#include "support/RecordingSource.h"
#include "support/SimFixture.h"

#include <boost/log/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::bench::DirectSdkClient;
using orvane::bench::RealtimeMicros;
using orvane::bench::ThreadCpuNs;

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
    streamer.ConnectServer(orvane::test::SimServer(sims[i]->Port(), "server" + std::to_string(i)));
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

// Keeps the bytes of a frame's last unit: they tell the frames of a clip apart.
class LastUnit : public orvane::VideoBase {
 public:
  bool TakesFormat(std::int32_t) override { return true; }
  void QueueFrame(const std::uint8_t* data, std::uint64_t size, std::int64_t, bool last) override {
    if (last) bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  std::string bytes;
};

// The product's registered source: when each frame's last unit arrived.
class TimingSource : public orvane::VideoBase {
 public:
  bool TakesFormat(std::int32_t) override { return true; }
  void QueueFrame(const std::uint8_t* data, std::uint64_t size, std::int64_t, bool last) override {
    if (!last) return;
    const std::int64_t now = RealtimeMicros();
    std::lock_guard<std::mutex> guard(mutex);
    arrivals.emplace_back(std::string(reinterpret_cast<const char*>(data), size), now);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int64_t>> arrivals;
};

// The send time of every frame, keyed by the frame's last unit, from a direct client.
class SendTimes {
 public:
  SendTimes(std::uint16_t port, std::uint32_t cameraId)
      : client_(port, cameraId,
                [this](std::int32_t format, const std::uint8_t* frame, std::uint64_t length,
                       std::int64_t sentUs) {
                  LastUnit last;
                  orvane::QueueCameraFrame(format, frame, length, last, 0);
                  std::lock_guard<std::mutex> guard(mutex_);
                  times_[last.bytes] = sentUs;
                }) {}
  std::map<std::string, std::int64_t> Times() {
    std::lock_guard<std::mutex> guard(mutex_);
    return times_;
  }
  std::vector<double> OwnDelays() { return client_.OwnDelaysMs(); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::int64_t> times_;
  DirectSdkClient client_;  // last: its thread ends before the table goes
};

struct LatencyResult {
  std::string what;
  std::size_t frames;
  double p50Ms, p99Ms, maxMs;
};

LatencyResult Summarise(const std::string& what, std::vector<double> delays) {
  if (delays.empty()) return LatencyResult{what, 0, 0, 0, 0};
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return delays[static_cast<std::size_t>(q * (delays.size() - 1))]; };
  return LatencyResult{what, delays.size(), at(0.5), at(0.99), delays.back()};
}

// The product's delay, and that of the direct client as a reference.
std::pair<LatencyResult, LatencyResult> MeasureLatency(const std::string& what, int servers,
                                                       std::int32_t cameraId,
                                                       std::chrono::seconds span) {
  std::vector<std::unique_ptr<halvyn::Simulator>> sims;
  for (int i = 0; i < servers; ++i) sims.push_back(StartSim());
  orvane::VideoStreamer streamer;
  for (int i = 0; i < servers; ++i) {
    streamer.ConnectServer(orvane::test::SimServer(sims[i]->Port(), "server" + std::to_string(i)));
  }
  SendTimes sendTimes(sims[0]->Port(), static_cast<std::uint32_t>(cameraId));
  auto source = std::make_shared<TimingSource>();
  streamer.AddSource("server0", cameraId, source);
  std::this_thread::sleep_for(span);
  streamer.DelSource("server0", cameraId, false, source.get());
  std::this_thread::sleep_for(200ms);

  const auto sent = sendTimes.Times();
  std::vector<double> delays;
  {
    std::lock_guard<std::mutex> guard(source->mutex);
    for (const auto& [lastUnit, arrivedUs] : source->arrivals) {
      auto it = sent.find(lastUnit);
      if (it != sent.end()) delays.push_back((arrivedUs - it->second) / 1000.0);
    }
  }
  return {Summarise(what, delays), Summarise("  direct SDK client", sendTimes.OwnDelays())};
}

}  // namespace

int MeasureOutage(std::chrono::seconds outage) {
  using namespace orvane;
  using namespace std::chrono_literals;
  test::LogCapture log;
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  VideoStreamer streamer;
  streamer.ConnectServer(test::SimServer(sim.Port()));
  auto source = std::make_shared<test::RecordingSource>();
  streamer.AddSource("lobby", 1, source);
  if (!source->WaitForFrames(5, 10s)) {
    std::fprintf(stderr, "no frames before the outage\n");
    return 1;
  }
  const std::string retry = "retry connect to server 127.0.0.1:" + std::to_string(sim.Port());
  sim.RefuseConnections(std::chrono::duration_cast<std::chrono::milliseconds>(outage));
  sim.DropAllConnections();
  const auto back = std::chrono::steady_clock::now() + outage;
  std::this_thread::sleep_until(back);
  const std::size_t before = source->Frames();
  const bool resumed = source->WaitForFrames(before + 1, 60s);
  const auto delay = std::chrono::steady_clock::now() - back;
  std::printf(
      "outage %llds: frames back %s %lld ms after the server; %zu \"retry connect\" lines\n",
      static_cast<long long>(outage.count()), resumed ? "" : "NOT (waited)",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()),
      log.Count(retry));
  streamer.DelSource("lobby", 1, false, source.get());
  return resumed ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--outage" && std::atoi(argv[2]) > 0)
    return MeasureOutage(std::chrono::seconds(std::atoi(argv[2])));
  if (argc != 1) {
    std::printf("usage: %s [--outage seconds]\n", argv[0]);
    return 1;
  }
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

  std::printf("\nFrame delay, simulator send -> QueueFrame of the frame's last unit (ms)\n");
  std::printf("%-28s %8s %8s %8s %8s\n", "case", "frames", "p50", "p99", "max");
  const std::pair<LatencyResult, LatencyResult> latency[] = {
      MeasureLatency("H.264 25 fps, 1 server", 1, 1, 8s),
      MeasureLatency("H.264 25 fps, 4 servers", 4, 1, 8s),
      MeasureLatency("MJPEG 15 fps, 1 server", 1, 4, 8s),
  };
  for (const auto& pair : latency) {
    for (const auto& r : {pair.first, pair.second}) {
      std::printf("%-28s %8zu %8.2f %8.2f %8.2f\n", r.what.c_str(), r.frames, r.p50Ms, r.p99Ms,
                  r.maxMs);
    }
  }
  return 0;
}
