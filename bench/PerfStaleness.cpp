// Staleness: from a status frame written to the node's line to its record in shared memory,
// read as every client reads it; on a quiet machine and beside a busy loop on the other core.
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <vector>

namespace perf {

namespace {

// A process that keeps one core busy until it is killed.
pid_t StartBusyLoop() {
    const pid_t pid = fork();
    if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    }
    return pid;
}

}  // namespace

bool MeasureStaleness(const Config& cfg, PeerRig& rig, bool loaded, PerfReport& report,
                      std::string& err) {
    std::vector<double> stale_ms;
    std::cerr << "perf: line -> shared record, " << cfg.frames << " frames"
              << (loaded ? " beside a busy loop" : "") << " ..." << std::endl;
    const pid_t busy = loaded ? StartBusyLoop() : -1;
    if (loaded && busy < 0) {
        err = "cannot start the busy loop";
        return false;
    }
    // Random phases, so that no frame lands in step with anything the node does on a clock.
    std::uniform_real_distribution<double> phase_s(0.0, 0.005);
    // Apart from the values of the other run, so that a record left by it is never taken.
    const uint32_t base = loaded ? 500000 : 1000;
    bool ok = true;
    for (int i = 0; ok && i < cfg.frames; ++i) {
        sensor_info s = {};
        s.Hall_Left_Total = base + static_cast<uint32_t>(i);
        SleepSeconds(phase_s(rig.rng));
        if (!WriteStatusFrame(rig, s)) {
            err = "cannot write a status frame";
            ok = false;
            break;
        }
        const double t0 = Now();
        double t_seen = 0;
        ok = WaitForRecordHall(rig, s.Hall_Left_Total, 2.0, t_seen);
        if (!ok) err = "line -> shared record: the frame did not show within 2 s";
        stale_ms.push_back((t_seen - t0) * 1000);
    }
    if (busy > 0) {
        kill(busy, SIGKILL);
        waitpid(busy, nullptr, 0);
    }
    if (loaded) {
        report.staleness_loaded_ms = Summarize(stale_ms);
        return ok;
    }
    report.staleness_ms = Summarize(stale_ms);
    report.staleness_over_bound_percent = PercentAbove(stale_ms, STALENESS_BOUND_MS);
    return ok;
}

}  // namespace perf
