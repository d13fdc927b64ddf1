// Counters of processes, of the namespace's loopback interface and of the machine, read from
// /proc for the session bench.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quendix::bench {

// The CPU time `pid` has used so far, in seconds.
double cpuSeconds(pid_t pid);
// The child of this process running `binary` (ServiceProcess keeps its pid to itself).
pid_t childRunning(const std::string& binary);
// The bytes the loopback interface has received so far.
uint64_t loopbackBytes();
// The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg has it.
std::string loadAverage();
// The CPUs this process may run on (taskset), as a list.
std::string allowedCpus();

}  // namespace quendix::bench
