// What /proc says about a child and about the machine: CPU time, memory, load and model.
#ifndef PERFPROCSTATS_H
#define PERFPROCSTATS_H

#include "PerfReport.h"

#include <sys/types.h>

#include <string>

namespace perf {

// CPU time of a process, all its threads, in seconds; -1 when it cannot be read.
double CpuSeconds(pid_t pid);
// A kB field of /proc/PID/status ("VmRSS:", "VmHWM:"); -1 when missing.
long StatusKb(pid_t pid, const char* key);
// The three load averages as /proc/loadavg gives them.
std::string LoadAverage();
// Date, CPU model, cores and the load before the run.
MachineInfo Machine();

}  // namespace perf

#endif
