#pragma once
// What the benchmarks measure with: CPU time, memory and threads of a process or CPU time of
// one of our threads, read from /proc, and the percentiles their reports print.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvane::bench {

// utime + stime of process `pid` in seconds (/proc/<pid>/stat, in ticks of 10 ms); 0 when
// it cannot be read.
double ProcessCpuSeconds(pid_t pid);

// CPU time (ns) of this process's thread named `name`, from the scheduler's statistics;
// -1 when there is no such thread.
long long ThreadCpuNs(const std::string& name);

// What /proc/<pid>/status tells of a process's memory and threads; all 0 when it cannot be
// read.
struct Footprint {
  double rssMb = 0;      // VmRSS
  double peakRssMb = 0;  // VmHWM: the peak since the process started or since ResetPeakRss
  long threads = 0;
};
Footprint FootprintOf(pid_t pid);

// Starts the process's VmHWM again from its present RSS (5 written to /proc/<pid>/clear_refs,
// which a process of the same user may do), so that a case's peak is its own; false when
// that was refused.
bool ResetPeakRss(pid_t pid);

struct Percentiles {
  std::size_t count = 0;
  double p50 = 0;
  double p95 = 0;
  double p99 = 0;
  double max = 0;
};

// A figure of a report, printf-formatted; "-" for a negative value (none measured).
std::string Figure(double value, const char* format = "%.0f");

// The median, the 95th and 99th percentiles, each the nearest value of the sorted sample,
// and the largest value.
Percentiles Summarise(std::vector<double> values);

}  // namespace orvane::bench
