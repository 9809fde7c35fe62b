// What l0ctl prints of the node: `status` and `watch` in words and as JSON, commands and poses
// as text.
#ifndef L0CTLOUTPUT_H
#define L0CTLOUTPUT_H

#include <cstdint>
#include <ostream>
#include <string>

#include "COM_Protocol.h"
#include "NodeRecord.h"
#include "LinkRecords.h"
#include "NodeControl.h"
#include "NodeStatus.h"

// "forward 120.0 mm", "turn left 45.00 deg", "stop" for a command.
std::string DescribeCommand(const MCB_t& cmd);

// "(120.0, -3.5, 45.0)": millimetres, millimetres, degrees.
std::string PoseText(const pose_t& p);

// What a tool knows of the node at one moment.
struct NodeView {
    bool have_status;    // a copy of the status channel was read (`st` is valid)
    bool running;        // NodeIsRunning
    std::string reason;  // why not, when not running
    NodeStatus_t st;
    int64_t now_ns;           // CLOCK_MONOTONIC
    int64_t now_realtime_ns;  // CLOCK_REALTIME, for timestamps
    double frames_per_s;      // good frames per second lately; negative when unknown
    bool have_control;        // a copy of the control object was read (`ctl` is valid)
    NodeControl_t ctl;
    std::string foreign;  // an object of the node that belongs to someone else, in words
};

// `l0ctl status`: words, one "name: value" line each; or one JSON object. With `rec` (the
// node's record, when it could be read) also the distance readings and the safety flags.
void WriteStatusText(std::ostream& os, const NodeView& v, const Robot_msg_node01_t* rec = nullptr);
void WriteStatusJson(std::ostream& os, const NodeView& v, const Robot_msg_node01_t* rec = nullptr);

// One update of `l0ctl watch`: the node's record with units and names, under a header.
void WriteWatchText(std::ostream& os, const NodeView& v, const Robot_msg_node01_t& rec);
// One JSON Lines object; `rec` is null when the node is not running.
void WriteWatchJson(std::ostream& os, const NodeView& v, const Robot_msg_node01_t* rec);

#endif
