// Queue latency: from a command posted to "/MQ_Command" to the last byte of its frame on the
// line, beside the same through perf_forwarder.
#include "LinkFrames.h"
#include "PerfLine.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"

#include <iostream>
#include <vector>

namespace perf {

bool MeasureQueueLatency(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err) {
    // Node and forwarder in turns, so that both see the same machine.
    std::vector<double> node_us, fwd_us;
    std::cerr << "perf: queue -> line, " << cfg.commands << " commands each ..." << std::endl;
    const uint8_t moves[] = {CMD_MOVE_Forward, CMD_MOVE_TurnLeft, CMD_MOVE_Backward,
                             CMD_MOVE_TurnRight, CMD_MOVE_Stop};
    bool ok = true;
    for (int i = 0; ok && i < cfg.commands; ++i) {
        MCB_t cmd = {};
        cmd.serialnum = static_cast<uint16_t>(i);
        cmd.cmd_move = moves[i % 5];
        cmd.SetSpeed = 800;
        cmd.SetDis = static_cast<uint16_t>(i * 7);
        cmd.SetAngle = static_cast<uint16_t>(i * 3);
        unsigned char expect[CMD_FRAME_LEN];
        BuildMotionFrame(cmd, expect);
        for (int k = 0; ok && k < 2; ++k) {
            const bool to_node = (i + k) % 2 == 0;
            mqd_t mq = to_node ? rig.node_mq : rig.forwarder_mq;
            double us = 0;
            ok = TimeFrame([&] { return Post(mq, cmd); },
                           to_node ? rig.node_line->master : rig.forwarder_line->master, expect,
                           false, us, err);
            (to_node ? node_us : fwd_us).push_back(us);
            PauseBetweenSamples(rig);
        }
        if (!ok) err = "queue -> line: " + err;
    }
    report.queue_node = {"level0_node", Summarize(node_us)};
    report.queue_forwarder = {"perf_forwarder (baseline)", Summarize(fwd_us)};
    return ok;
}

}  // namespace perf
