#pragma once
// What the benchmarks measure with: CPU time of a process or of one of our threads, read
// from /proc, and the percentiles their reports print.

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

struct Percentiles {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
};

// The median and the 99th percentile, each the nearest value of the sorted sample.
Percentiles Summarise(std::vector<double> values);

}  // namespace orvane::bench
