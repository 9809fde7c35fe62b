// perf_harness: the node as its users feel it. Runs level0_node against motion_sim for frame
// delivery, then plays the controller itself on a pseudo-terminal for command latency (queue
// and signals, beside perf_forwarder as the baseline), staleness of the shared record and
// the node's cost, and prints one table. Everything it starts is stopped by pid, also when a
// step fails or the harness is interrupted; the exit code is non-zero when a figure could not
// be measured.
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfOptions.h"
#include "PerfPeer.h"
#include "PerfProcStats.h"
#include "PerfProcess.h"
#include "PerfReport.h"
#ifdef L0ROS_EXE
#include "PerfRos.h"
#endif

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

using namespace perf;

namespace {

struct DeliverySpec {
    const char* label;
    double rate;
    bool faults;
};

const DeliverySpec DELIVERY_RUNS[] = {
    {"50 Hz, pacing, burst 8", 50, false},   {"150 Hz, pacing, burst 8", 150, false},
    {"250 Hz, pacing, burst 8", 250, false}, {"384 Hz, pacing, burst 8", 384, false},
    {"50 Hz, corrupt+noise 0.01", 50, true}, {"150 Hz, corrupt+noise 0.01", 150, true}};

// Up to the 384 frames per second that 115200 baud can carry; and frames at 100 per second,
// each followed by 80 false frame heads, which fill the line.
struct LineRateSpec {
    double rate;
    size_t tail;
};
const LineRateSpec LINE_RATES[] = {{250, 0}, {384, 0}, {100, 80}};

bool RunDeliveries(const Config& cfg, PerfReport& report, std::string& err) {
    for (const DeliverySpec& r : DELIVERY_RUNS) {
        DeliveryRun run;
        // The node's memory is taken where it works hardest without faults.
        const bool fast_clean = r.rate == 384 && !r.faults;
        if (!MeasureDelivery(cfg, r.label, r.rate, r.faults, run,
                             fast_clean ? &report.node_rss_kb : nullptr,
                             fast_clean ? &report.node_hwm_kb : nullptr, err)) {
            err = std::string(r.label) + ": " + err;
            return false;
        }
        report.delivery.push_back(run);
    }
    return true;
}

// The comeback comes last: it replaces the rig's line.
bool RunAsController(const Config& cfg, PerfReport& report, std::string& err) {
    PeerRig rig;
    bool ok = rig.Open(cfg, err) && MeasureIdleCost(cfg, rig, report, err) &&
              MeasureQueueLatency(cfg, rig, report, err) &&
              MeasureStaleness(cfg, rig, false, report, err) &&
              MeasureStaleness(cfg, rig, true, report, err);
    for (const LineRateSpec& l : LINE_RATES) {
        LineRateRun run;
        ok = ok && MeasureLineRate(cfg, rig, l.rate, l.tail, run, err);
        if (ok) report.line_rate.push_back(run);
    }
    ok = ok && MeasureSignalLatency(cfg, rig, report, err);
    if (ok) MeasureForwarderMemory(rig, report);
    ok = ok && MeasureComeback(cfg, rig, report, err);
    rig.Close(cfg, ok);
    return ok;
}

#ifdef L0ROS_EXE
// l0ros on a node whose controller is the harness, so that each frame is timed from its
// last byte on the line.
bool RunRos(const Config& cfg, RosPerf& out, std::string& err) {
    PeerRig rig;
    const bool ok = rig.Open(cfg, err) && MeasureRos(cfg, rig, out, err);
    rig.Close(cfg, ok);
    return ok;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    if (!ParseArgs(argc, argv, cfg)) return 2;
    for (const std::string& exe : {cfg.node, cfg.sim, cfg.forwarder}) {
        if (access(exe.c_str(), X_OK) != 0) {
            std::cerr << "perf_harness: " << exe << " is missing; build it first (make release)\n";
            return 2;
        }
    }
    // The port must be a link the harness may make: never a device of a robot build.
    if (cfg.port.rfind("/dev/", 0) == 0 || cfg.port.find('/') == std::string::npos) {
        std::cerr << "perf_harness: the port " << cfg.port
                  << " is not a link path in a build tree (a robot build?)\n";
        return 2;
    }

    CatchInterrupts();
    signal(SIGPIPE, SIG_IGN);
    // Sleeps as short as asked: the harness polls the shared record every 50 microseconds.
    prctl(PR_SET_TIMERSLACK, 1000UL);

    PerfReport report{};
    report.machine = Machine();
    report.run_seconds = cfg.seconds;
    std::string err;
    // The start-up first: short, and on a machine the other runs have not warmed.
    RecorderPerf recorder{};
    const bool all = !cfg.ros_only && !cfg.recorder_only;
    bool ok = !all || (MeasureStartup(cfg, report, err) && RunDeliveries(cfg, report, err) &&
                       RunAsController(cfg, report, err) && MeasureRecovery(cfg, report, err));
    ok = ok && (cfg.ros_only || MeasureRecorder(cfg, recorder, err));
#ifdef L0ROS_EXE
    RosPerf ros{};
    ok = ok && (cfg.recorder_only || RunRos(cfg, ros, err));
#endif
    report.machine.load_after = LoadAverage();

    if (g_interrupted) {
        std::cerr << "perf_harness: interrupted; everything it started is stopped\n";
        return 130;
    }
    if (!ok) {
        const std::vector<pid_t> others = ProcsNamed("level0_node");
        if (!others.empty())
            err += "\n(another level0_node, pid " + std::to_string(others[0]) +
                   ", is running: it recreates the same channels, so no run beside it can be "
                   "measured)";
        std::cerr << "perf_harness: a run could not be measured: " << err << "\n";
        return 1;
    }
    if (all) WritePerfReport(std::cout, report);
    if (!cfg.ros_only) WriteRecorderPerf(std::cout, recorder);
#ifdef L0ROS_EXE
    if (!cfg.recorder_only) WriteRosPerf(std::cout, ros);
#endif
    return 0;
}
