// Signal latency: from a motion signal to the node to the last byte of its frame on the line,
// beside the same through perf_forwarder.
#include "LinkFrames.h"
#include "PerfLine.h"
#include "PerfMeasurements.h"

#include <signal.h>

#include <iostream>
#include <vector>

namespace perf {

// Sends each signal once to the node and once to the forwarder, so both sample sets cover the same
// commands. The first failure ends both loops, yet the summaries are still filled from the samples
// so far; only the return value tells a complete run.
bool MeasureSignalLatency(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err) {
    std::vector<double> node_us, fwd_us;
    std::cerr << "perf: signal -> line, " << cfg.signals << " signals each ..." << std::endl;
    struct SignalCase {
        int signum;
        int value;
        uint8_t cmd_move;
    };
    // The payload's sign picks the expected direction: FORWARD with -100 must come out as
    // CMD_MOVE_Backward, TURNLEFT with -90 as CMD_MOVE_TurnRight.
    const SignalCase cases[] = {{SIG_CMD_MOTION_FORWARD, 100, CMD_MOVE_Forward},
                                {SIG_CMD_MOTION_TURNLEFT, 90, CMD_MOVE_TurnLeft},
                                {SIG_CMD_MOTION_FORWARD, -100, CMD_MOVE_Backward},
                                {SIG_CMD_MOTION_TURNLEFT, -90, CMD_MOVE_TurnRight},
                                {SIG_CMD_MOTION_STOP, 0, CMD_MOVE_Stop}};
    bool ok = true;
    for (int i = 0; ok && i < cfg.signals; ++i) {
        const SignalCase& c = cases[i % 5];
        // Only byte 2, the move command, differs from zero in the expected frame.
        unsigned char expect[CMD_FRAME_LEN] = {};
        expect[2] = c.cmd_move;
        for (int k = 0; ok && k < 2; ++k) {
            // The order swaps every round, so neither side always goes first: i = 0 signals the
            // node then the forwarder, i = 1 the reverse.
            const bool to_node = (i + k) % 2 == 0;
            const pid_t pid = to_node ? rig.node.pid : rig.forwarder.pid;
            double us = 0;
            ok = TimeFrame(
                [&] {
                    union sigval v;
                    v.sival_int = c.value;
                    return sigqueue(pid, c.signum, v) == 0;
                },
                to_node ? rig.node_line->master : rig.forwarder_line->master, expect, true, us, err);
            (to_node ? node_us : fwd_us).push_back(us);
            PauseBetweenSamples(rig);
        }
        if (!ok) err = "signal -> line: " + err;
    }
    report.signal_node = {"level0_node", Summarize(node_us)};
    report.signal_forwarder = {"perf_forwarder (baseline)", Summarize(fwd_us)};
    return ok;
}

}  // namespace perf
