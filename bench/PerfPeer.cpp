/*
 * Sets up and takes down the rig on which the harness plays the controller, and gives the
 * measurements their basic steps. Open brings up the node first, then the forwarder, and opens
 * their channels. A sample can then write a status frame to the node's line, poll the shared
 * record for it and pause before the next.
 */
#include "PerfPeer.h"

#include "LinkFrames.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace perf {

bool PeerRig::Open(const Config& cfg, std::string& err) {
    dir = MakeDir();
    forwarder_dir = MakeDir();
    node_line.emplace(true);
    forwarder_line.emplace(true);
    // FreePort stands last, so an old link is removed only once everything before it has
    // succeeded.
    bool ok = !dir.empty() && !forwarder_dir.empty() && NoOtherNode(err) && node_line->ok() &&
              forwarder_line->ok() && FreePort(cfg.port, err);
    if (!ok && err.empty()) err = "cannot make the pseudo-terminals or directories";
    if (ok && symlink(node_line->slave_name.c_str(), cfg.port.c_str()) != 0) {
        err = "cannot link " + cfg.port;
        ok = false;
    }
    ok = ok && StartNode(cfg, node, dir, err, node_args);
    if (ok) {
        unsigned char init[CMD_FRAME_LEN], got[CMD_FRAME_LEN];
        BuildSystemFrame(CMD_SYS_Init, init);
        double t = 0;
        // The exact init frame shows that the node has reached this pty through the port link.
        ok = ReadExactly(node_line->master, got, sizeof got, 2.0, t) &&
             std::memcmp(init, got, sizeof got) == 0;
        if (!ok) err = "no init frame from level0_node";
    }
    if (ok) {
        // The pid keeps the name apart from another running harness's: pid 4321 gives
        // /perf_forwarder_4321.
        forwarder_queue = "/perf_forwarder_" + std::to_string(getpid());
        ok = Spawn(forwarder, {cfg.forwarder, forwarder_queue, forwarder_line->slave_name},
                   forwarder_dir, false, SIGKILL);
        node_mq = OpenQueue(MQ_Command);
        forwarder_mq = OpenQueue(forwarder_queue.c_str());
        ok = ok && node_mq != static_cast<mqd_t>(-1) && forwarder_mq != static_cast<mqd_t>(-1) &&
             shm.Open();
        if (!ok)
            err = "cannot reach the node's or the forwarder's channels: " +
                  Tail(ReadFile(forwarder_dir + "/stderr"));
    }
    return ok;
}

void PeerRig::Close(const Config& cfg, bool ok) {
    shm.Close();
    Stop(node);
    Stop(forwarder);
    if (node_mq != static_cast<mqd_t>(-1)) mq_close(node_mq);
    if (forwarder_mq != static_cast<mqd_t>(-1)) mq_close(forwarder_mq);
    node_mq = forwarder_mq = static_cast<mqd_t>(-1);
    if (!forwarder_queue.empty()) mq_unlink(forwarder_queue.c_str());
    RemoveNodeChannels();
    // Needs the slave's name, so it must come before node_line is reset.
    ReleasePort(cfg.port, node_line->slave_name);
    node_line.reset();
    forwarder_line.reset();
    // Only a failed run with --keep leaves the directories in place.
    if (ok || !cfg.keep) {
        RemoveDir(dir);
        RemoveDir(forwarder_dir);
    }
}

void PauseBetweenSamples(PeerRig& rig) {
    // Between 0.3 and 2 ms. Each draw advances the rig's shared generator, so an added or dropped
    // pause changes the later ones.
    std::uniform_real_distribution<double> pause_s(0.0003, 0.002);
    SleepSeconds(pause_s(rig.rng));
}

bool WriteStatusFrame(PeerRig& rig, const sensor_info& s) {
    MotionStat_t m = {};
    m.State = STAT_MOVE_STOP;
    MotionRes_t r = {};
    unsigned char frame[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, m, r, frame);
    return write(rig.node_line->master, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
}

// `t_seen` is stamped at each successful read, so it is the frame's time only when this returns
// true. The test is for equality: a newer frame that overwrites the record first is not taken for
// `hall`.
bool WaitForRecordHall(PeerRig& rig, uint32_t hall, double timeout_s, double& t_seen) {
    Robot_msg_node01_t rec;
    return WaitUntil(
        [&] {
            if (!rig.shm.Read(rec)) return false;
            t_seen = Now();
            return rec.RobotSensor.Hall_Left_Total == hall;
        },
        timeout_s, 0.00005);
}

}  // namespace perf
