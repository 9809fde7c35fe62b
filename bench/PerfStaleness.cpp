// Staleness: from a status frame written to the node's line to its record in shared memory,
// read as every client reads it.
#include "LinkFrames.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcess.h"

#include <unistd.h>

#include <iostream>
#include <random>
#include <vector>

namespace perf {

bool MeasureStaleness(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err) {
    std::vector<double> stale_ms;
    std::cerr << "perf: line -> shared record, " << cfg.frames << " frames ..." << std::endl;
    // Over one poll period, less the time the previous frame took to show: the phases of
    // the frames against the node's polls are then spread evenly.
    std::uniform_real_distribution<double> phase_s(0.0, 0.005);
    bool ok = true;
    for (int i = 0; ok && i < cfg.frames; ++i) {
        sensor_info s = {};
        s.Hall_Left_Total = 1000 + static_cast<uint32_t>(i);
        MotionStat_t m = {};
        MotionRes_t r = {};
        unsigned char frame[STATUS_FRAME_LEN];
        EncodeStatusFrame(s, m, r, frame);
        SleepSeconds(phase_s(rig.rng));
        if (write(rig.node_line->master, frame, sizeof frame) !=
            static_cast<ssize_t>(sizeof frame)) {
            err = "cannot write a status frame";
            ok = false;
            break;
        }
        const double t0 = Now();
        double t_seen = 0;
        Robot_msg_node01_t rec;
        ok = WaitUntil(
            [&] {
                if (!rig.shm.Read(rec)) return false;
                t_seen = Now();
                return rec.RobotSensor.Hall_Left_Total == s.Hall_Left_Total;
            },
            2.0, 0.00005);
        if (!ok) err = "line -> shared record: the frame did not show within 2 s";
        stale_ms.push_back((t_seen - t0) * 1000);
    }
    report.staleness_ms = Summarize(stale_ms);
    report.staleness_over_bound_percent = PercentAbove(stale_ms, STALENESS_BOUND_MS);
    return ok;
}

}  // namespace perf
