/*
 * Reads a process's CPU time, memory and thread count from /proc, or one thread of this process's
 * CPU time by name, and sorts samples into nearest-rank percentiles. Unreadable files give
 * defaults (0, or -1 for a missing thread) rather than errors.
 */
#include "Measure.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvane::bench {

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command, in parentheses, may hold spaces: the fields are counted after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ")" and the space after it, so the first field read is the state, field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the command come state (3) ... utime (14), stime (15).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // stat counts in clock ticks; dividing by _SC_CLK_TCK gives seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Footprint FootprintOf(pid_t pid) {
  Footprint footprint;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Memory lines are in kB.
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 is a prefix test; atof skips the spaces after the label and stops at
    // "kB".
    if (line.rfind("VmRSS:", 0) == 0) footprint.rssMb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) footprint.peakRssMb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) footprint.threads = std::atol(line.c_str() + 8);
  }
  return footprint;
}

bool ResetPeakRss(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  // Flushed at once so that good() reflects whether the kernel accepted the write.
  clear << "5" << std::flush;
  return clear.good();
}

long long ThreadCpuNs(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long long cpu = -1;
  // If several threads share the name, the last one listed wins.
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream schedstat(task + "/schedstat");
    long long runNs = 0;
    // schedstat's first field is the thread's time on a CPU in nanoseconds.
    if (schedstat >> runNs) cpu = runNs;
  }
  closedir(dir);
  return cpu;
}

Percentiles Summarise(std::vector<double> values) {
  Percentiles result;
  result.count = values.size();
  if (values.empty()) return result;
  std::sort(values.begin(), values.end());
  // Index rounded from q times (n - 1): with 10 values, p50 takes index 5 (4.5 + 0.5) and p95
  // index 9 (8.55 + 0.5), the largest.
  auto at = [&](double q) {
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
  };
  result.p50 = at(0.5);
  result.p95 = at(0.95);
  result.p99 = at(0.99);
  result.max = values.back();
  return result;
}

std::string Figure(double value, const char* format) {
  // Negative means nothing was measured; a dash keeps the report's columns aligned.
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace orvane::bench
