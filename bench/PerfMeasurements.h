// The measurements of the harness, one source file each. Each fills its part of the report
// and returns false, with the reason in `err`, when its figure could not be taken; main runs
// them in order and stops at the first that fails.
#ifndef PERFMEASUREMENTS_H
#define PERFMEASUREMENTS_H

#include "PerfOptions.h"
#include "PerfPeer.h"
#include "PerfReport.h"

#include <string>

namespace perf {

// Status frames from motion_sim at `rate` per second, with corrupted frames and noise when
// `faults`, against what the node decoded and published. With `rss_kb` and `hwm_kb`, the
// node's memory at the end of the run.
bool MeasureDelivery(const Config& cfg, const std::string& label, double rate, bool faults,
                     DeliveryRun& out, long* rss_kb, long* hwm_kb, std::string& err);

// The node's recovery from the controller's drop-outs, against motion_sim.
bool MeasureRecovery(const Config& cfg, PerfReport& report, std::string& err);

// From the exec into the node to its status saying it runs, over repeated starts.
bool MeasureStartup(const Config& cfg, PerfReport& report, std::string& err);

// The flight recorder's price: the node's CPU with it off and on against motion_sim at 384
// frames/s, the staleness of the shared record both ways, and the bytes it writes per hour.
bool MeasureRecorder(const Config& cfg, RecorderPerf& out, std::string& err);

// The rest play the controller on one rig.

// CPU of the node with nothing to do.
bool MeasureIdleCost(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err);
// From the command queue to the frame on the line, node and forwarder in turns.
bool MeasureQueueLatency(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err);
// From a status frame on the line to its record in shared memory.
// `loaded`: beside a busy loop that keeps the other core full.
bool MeasureStaleness(const Config& cfg, PeerRig& rig, bool loaded, PerfReport& report,
                      std::string& err);
// The controller drops off the line and comes back on a new pseudo-terminal at a random phase:
// from the new link to CMD_SYS_Init on it, and to its first frame in the record. Replaces the
// rig's line.
bool MeasureComeback(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err);
// Status frames at `rate` per second: all decoded, and the record's age per frame.
// `tail`: false frame heads (the head byte) written after each frame, at the line's rate too.
bool MeasureLineRate(const Config& cfg, PeerRig& rig, double rate, size_t tail, LineRateRun& out,
                     std::string& err);
// From a motion signal to the frame on the line, node and forwarder in turns.
bool MeasureSignalLatency(const Config& cfg, PeerRig& rig, PerfReport& report, std::string& err);
// The forwarder's resident memory, once it has served every sample.
void MeasureForwarderMemory(PeerRig& rig, PerfReport& report);

}  // namespace perf

#endif
