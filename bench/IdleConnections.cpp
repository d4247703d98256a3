#include "IdleConnections.h"

#include "ServerProcess.h"
#include "sim/Simulator.h"
#include "support/RawRtspClient.h"
#include "support/SimFixture.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::bench {

namespace {

struct Footprint {
  double rssMb = 0;
  long threads = 0;
};

// VmRSS and Threads of /proc/<pid>/status.
Footprint FootprintOf(pid_t pid) {
  Footprint footprint;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) footprint.rssMb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) footprint.threads = std::stol(line.substr(8));
  }
  return footprint;
}

void Row(const char* what, std::size_t open, const Footprint& f, const Footprint& base) {
  std::printf("| %-28s | %6zu | %8.1f | %+8.1f | %7ld |\n", what, open, f.rssMb,
              f.rssMb - base.rssMb, f.threads);
}

}  // namespace

int RunIdleConnections(std::size_t count) {
  // This process holds one descriptor per connection.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  ServerProcess server(sim.Port());
  std::string why;
  if (!ServerStreams(server, std::chrono::seconds(20), why)) {
    std::fprintf(stderr, "server: %s\n", why.c_str());
    return 1;
  }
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
      if (idle.back()->Connected()) ++opened;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Row("idle connections open", opened, FootprintOf(server.Pid()), base);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Row("2 s after they closed", 0, FootprintOf(server.Pid()), base);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  Row("12 s after they closed", 0, FootprintOf(server.Pid()), base);
  const bool running = server.Running();
  std::printf("\nserver %s\n", running ? "running throughout" : server.ExitDescription().c_str());
  server.Stop();
  return running ? 0 : 1;
}

}  // namespace orvane::bench
