// Cost: what the node takes from the machine when it has nothing to do, and the forwarder's
// memory beside it. The node's cost under load comes with each delivery run.
#include "PerfMeasurements.h"
#include "PerfProcStats.h"
#include "PerfProcess.h"

#include <iostream>

namespace perf {

bool MeasureIdleCost(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err) {
    std::cerr << "perf: idle node, " << cfg.idle_seconds << " s ..." << std::endl;
    const double c0 = ProcCpuSeconds(rig.node.pid), t0 = Now();
    const bool ok = WaitUntil([&] { return !Alive(rig.node) || Now() - t0 >= cfg.idle_seconds; },
                              cfg.idle_seconds + 5, 0.1) &&
                    Alive(rig.node);
    report.idle_seconds = Now() - t0;
    report.cpu_idle_percent = 100 * (ProcCpuSeconds(rig.node.pid) - c0) / report.idle_seconds;
    if (!ok) err = "level0_node ended while idle";
    return ok;
}

void MeasureForwarderMemory(PeerRig& rig, PerfReport& report) {
    report.forwarder_rss_kb = ProcStatusKb(rig.forwarder.pid, "VmRSS");
}

}  // namespace perf
