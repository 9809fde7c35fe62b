// The JSON that l0bridge publishes: its state, and the results of commands.
#ifndef BRIDGEOUTPUT_H
#define BRIDGEOUTPUT_H

#include <cstdint>
#include <string>

#include "BridgeCommand.h"
#include "NodeRecord.h"
#include "LinkRecords.h"
#include "NodeControl.h"
#include "NodeStatus.h"

// "2024-05-01T12:34:56.789Z" for nanoseconds since the epoch.
std::string Rfc3339Ms(int64_t realtime_ns);

// What one state message says.
struct StateInput {
    std::string robot;
    uint64_t seq;
    int64_t realtime_ns;
    bool node_alive;
    std::string node_reason;  // why not alive
    bool have_status;         // `status` was read
    NodeStatus_t status;
    bool have_record;  // `record` holds a frame's data
    Robot_msg_node01_t record;
    std::string goto_id;  // the goto running, if any
    bool have_control;    // `control` was read
    NodeControl_t control;
};
std::string BuildStateJson(const StateInput& in);

// `{"id":..,"accepted":..,"error":..}`; the id is null when the command had none.
std::string BuildResultJson(const BridgeCommand& cmd, bool accepted, const std::string& error);
// The end of a goto.
std::string BuildGotoDoneJson(const std::string& id, bool reached, const pose_t& pose,
                              const std::string& error);

#endif
