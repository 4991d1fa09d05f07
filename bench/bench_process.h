// What the benchmarks share: running a path as a process of its own, and the median.
#pragma once

#include <string>
#include <vector>

namespace morva::bench {

struct TProcessRun {
    bool Exited0 = false;   // ended by itself with status 0
    bool TimedOut = false;  // killed at the limit
    double Seconds = 0;     // from start to end
    double CpuSeconds = 0;  // user and system
    double PeakRssMiB = 0;
    std::string Output;     // standard output and error
};

// Runs AArgs[0] (looked up in PATH) with its output in a pipe. With ALimitSeconds > 0 a run
// that takes longer is killed, with its process group.
TProcessRun RunProcess(const std::vector<std::string>& AArgs, double ALimitSeconds = 0);

// Waits, at most ALimitSeconds, until no TCP connection to local port APort is left open: a
// server's session of one run must not overlap the next run.
bool WaitForNoSessions(int APort, double ALimitSeconds = 10);

double Median(std::vector<double> AValues);

}  // namespace morva::bench
