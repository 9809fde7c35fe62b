// Comeback: the controller's line hangs up, its link goes, and after a random time a new
// pseudo-terminal is linked at the port's path, as a controller that was reset comes back. Timed
// from the new link to the last byte of CMD_SYS_Init on it, and to the record holding the first
// frame the controller then sends.
#include "LinkFrames.h"
#include "NodeStatus.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcess.h"

#include <unistd.h>

#include <cstring>
#include <iostream>
#include <random>
#include <vector>

namespace perf {

bool MeasureComeback(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err) {
    std::cerr << "perf: comeback, " << cfg.recoveries << " drop-outs of the line ..." << std::endl;
    const NodeStatus_t* status = level0::MapNodeStatus();
    if (status == nullptr) {
        err = "cannot map the node's status channel";
        return false;
    }
    // Away for a random part of a second and more, so that the link comes back at every phase
    // of the node's once-a-second fallback.
    std::uniform_real_distribution<double> away_s(0.2, 1.2);
    unsigned char init[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, init);
    bool ok = true;
    for (int i = 0; ok && i < cfg.recoveries && !g_interrupted; ++i) {
        rig.node_line->CloseMaster();
        NodeStatus_t st;
        if (!WaitUntil(
                [&] { return NodeStatus_Load(status, st) && st.link_state == LINK_PortLost; }, 5,
                0.0005)) {
            err = "the node did not notice the hang-up";
            ok = false;
            break;
        }
        unlink(cfg.port.c_str());
        rig.node_line.reset();
        SleepSeconds(away_s(rig.rng));
        rig.node_line.emplace(true);
        if (!rig.node_line->ok()) {
            err = "cannot make a pseudo-terminal";
            ok = false;
            break;
        }
        const double linked = Now();
        if (symlink(rig.node_line->slave_name.c_str(), cfg.port.c_str()) != 0) {
            err = "cannot link " + cfg.port;
            ok = false;
            break;
        }
        unsigned char got[CMD_FRAME_LEN];
        double t_init = 0;
        if (!ReadExactly(rig.node_line->master, got, sizeof got, 3.0, t_init) ||
            std::memcmp(got, init, sizeof got) != 0) {
            err = "no CMD_SYS_Init on the new line within 3 s";
            ok = false;
            break;
        }
        report.comeback_init_ms.push_back((t_init - linked) * 1000);
        sensor_info s = {};
        s.Hall_Left_Total = 900000 + static_cast<uint32_t>(i);
        if (!WriteStatusFrame(rig, s)) {
            err = "cannot write a status frame";
            ok = false;
            break;
        }
        double t_seen = 0;
        if (!WaitForRecordHall(rig, s.Hall_Left_Total, 3.0, t_seen)) {
            err = "the first frame on the new line did not reach the record within 3 s";
            ok = false;
            break;
        }
        report.comeback_publish_ms.push_back((t_seen - linked) * 1000);
    }
    level0::UnmapNodeStatus(status);
    return ok;
}

}  // namespace perf
