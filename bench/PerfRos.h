// l0ros's odometry latency beside a plain Cyclone DDS publisher -> subscriber of the same type,
// its losses at 50 Hz, its CPU and memory (make perf, where Cyclone DDS is found).
#ifndef PERFROS_H
#define PERFROS_H

#include <ostream>
#include <string>

#include "PerfOptions.h"
#include "PerfPeer.h"
#include "PerfReport.h"

namespace perf {

struct RosPerf {
    double seconds;
    double rate;
    long frames;                   // status frames written to the node's line
    long odom_received;            // distinct frames seen on odom
    long lost;                     // frames - odom_received
    long record_seen;              // frames the harness saw in the node's record
    long lost_after_record;        // of those, frames missing on odom
    SampleSummary line_odom_ms;    // last byte on the line -> odom in the subscriber
    SampleSummary line_record_ms;  // last byte on the line -> the node's shared record
    SampleSummary baseline_ms;     // plain publisher -> subscriber, same type and QoS
    long baseline_sent, baseline_received;
    double cpu_percent;  // l0ros, of one core, over the run
    long rss_kb, hwm_kb;
};

// Starts l0ros (cfg.l0ros) on the rig's node, writes status frames at 50 Hz for cfg.seconds
// and times each to its odometry sample; then the baseline for as long.
bool MeasureRos(const Config& cfg, PeerRig& rig, RosPerf& out, std::string& err);

void WriteRosPerf(std::ostream& os, const RosPerf& r);

}  // namespace perf

#endif
