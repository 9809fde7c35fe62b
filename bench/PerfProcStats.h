// What /proc says about the machine: load and model.
#ifndef PERFPROCSTATS_H
#define PERFPROCSTATS_H

#include "PerfReport.h"
#include "ProcFiles.h"

#include <sys/types.h>

#include <string>

namespace perf {

// The three load averages as /proc/loadavg gives them.
std::string LoadAverage();
// Date, CPU model, cores and the load before the run.
MachineInfo Machine();

}  // namespace perf

#endif
