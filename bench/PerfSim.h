// motion_sim under the harness, held before its first byte so that the node meets the stream
// from its start.
#ifndef PERFSIM_H
#define PERFSIM_H

#include "PerfProcess.h"

#include <string>
#include <vector>

namespace perf {

// Starts the simulator (`args`, in `dir`) and stops it the moment its link `port` appears,
// before it wrote a byte; `line` is then open on its pty slave. A simulator that wrote before
// it was stopped (the node would flush those bytes, cutting a frame) is replaced by a new one.
bool StartStoppedSim(const std::string& port, const std::vector<std::string>& args,
                     const std::string& dir, Proc& sim, int& line, std::string& err);

}  // namespace perf

#endif
