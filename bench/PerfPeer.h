// The harness as the controller: level0_node on a pseudo-terminal the harness holds, and
// perf_forwarder, the baseline, on another, both with their queues open and the node's shared
// record mapped. The measurements that play the controller share one such rig.
#ifndef PERFPEER_H
#define PERFPEER_H

#include "PerfLine.h"
#include "PerfNode.h"
#include "PerfOptions.h"
#include "PerfProcess.h"
#include "PtyPeer.h"

#include <mqueue.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace perf {

struct PeerRig {
    Proc node, forwarder;
    // Raw, as the node sets up its port; present while the rig is open.
    std::optional<PtyPeer> node_line, forwarder_line;
    mqd_t node_mq = static_cast<mqd_t>(-1);
    mqd_t forwarder_mq = static_cast<mqd_t>(-1);
    std::string forwarder_queue;
    SharedRecord shm;
    std::string dir, forwarder_dir;
    // One sequence for all the measurements on the rig, so that a run repeats the last.
    std::mt19937 rng{1};
    std::vector<std::string> node_args;  // beyond the defaults

    // Links the port to our pty, starts the node and takes its init frame, then starts the
    // forwarder and opens every channel.
    bool Open(const Config& cfg, std::string& err);
    // Stops both, removes their channels and the port link, and the working files unless a
    // failed run is to keep them.
    void Close(const Config& cfg, bool ok);
};

// Sleeps a short random time between two samples.
void PauseBetweenSamples(PeerRig& rig);

// The harness as the controller: one status frame carrying `s`, the robot standing, written
// whole to the node's line. False when the line does not take it.
bool WriteStatusFrame(PeerRig& rig, const sensor_info& s);

// Polls the shared record every 50 µs, as a client that waits for a frame, until it holds a
// frame with the left wheel count `hall` or `timeout_s` passes; `t_seen` is when it did.
bool WaitForRecordHall(PeerRig& rig, uint32_t hall, double timeout_s, double& t_seen);

}  // namespace perf

#endif
