/*
 * Measures the streaming server's memory and threads before, during and after holding `count`
 * connections that send nothing, printing one table row per moment. It raises this process's
 * descriptor limit, starts the server against a simulator and lets it settle 2 s for the baseline.
 * It then opens the clients in an inner scope, so leaving the scope destroys them. Rows at 2 s and
 * 12 s afterwards show what the server gives back.
 */
#include "IdleConnections.h"

#include "Measure.h"
#include "RtspLoad.h"
#include "ServerProcess.h"
#include "sim/Simulator.h"
#include "support/RawRtspClient.h"
#include "support/SimFixture.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::bench {

namespace {

// The columns are: label, connections open, RSS in MB, the signed change from the baseline, and
// threads.
void Row(const char* what, std::size_t open, const Footprint& f, const Footprint& base) {
  std::printf("| %-28s | %6zu | %8.1f | %+8.1f | %7ld |\n", what, open, f.rssMb,
              f.rssMb - base.rssMb, f.threads);
}

}  // namespace

int RunIdleConnections(std::size_t count) {
  // This process holds one descriptor per connection.
  RaiseDescriptorLimit();
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::unique_ptr<ServerProcess> started = StartStreamingServer(sim);
  if (!started) return 1;
  ServerProcess& server = *started;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Footprint base = FootprintOf(server.Pid());

  std::printf("| %-28s | %6s | %8s | %8s | %7s |\n", "", "open", "RSS MB", "vs base", "threads");
  std::printf("|------------------------------|--------|----------|----------|---------|\n");
  Row("before", 0, base, base);
  std::size_t opened = 0;
  {
    std::vector<std::unique_ptr<test::RawRtspClient>> idle;
    idle.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      idle.push_back(std::make_unique<test::RawRtspClient>(server.Port(), std::chrono::seconds(1)));
      // Only connected clients are counted; failed ones are still held until the scope ends.
      if (idle.back()->Connected()) ++opened;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Row("idle connections open", opened, FootprintOf(server.Pid()), base);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Row("2 s after they closed", 0, FootprintOf(server.Pid()), base);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  Row("12 s after they closed", 0, FootprintOf(server.Pid()), base);
  // Checked before Stop, so a server that exited during the run makes the result 1.
  const bool running = server.Running();
  std::printf("\nserver %s\n", running ? "running throughout" : server.ExitDescription().c_str());
  server.Stop();
  return running ? 0 : 1;
}

}  // namespace orvane::bench
