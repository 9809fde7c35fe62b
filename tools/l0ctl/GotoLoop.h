// The Level-1 closed loop that drives the robot to a list of goal poses through the node's
// channels: dead reckoning from the shared record, one GetMotionCommand at a time, each
// sent through a control connection and followed until the controller reports its end. l0ctl's
// `goto` and the MQTT bridge both run it.
#ifndef GOTOLOOP_H
#define GOTOLOOP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "COM_Protocol.h"
#include "DeadReckon.h"
#include "LinkRecords.h"
#include "NodeControl.h"
#include "NodeRecord.h"

// ExecStateName with the meaning: "ME_STATE_ABORT2 (drop)".
std::string ExecStateText(uint8_t state);

// Dead reckoning of a Level-1 process from the shared record.
using PoseTracker = HallOdometry;

// Starts at `start`, with the heading from the gyro once the record holds a frame.
void TrackerStart(PoseTracker& t, pose_t start, const Robot_msg_node01_t& rec);

// One look at the record. `run_motion` is the STAT_MOVE_ code of the run this process
// commanded and has not yet seen end (0 for none): the record may already say
// STAT_MOVE_STOP when the reader missed the frame that ended the run, and the last ticks
// still belong to it. Returns true when the pose changed.
bool TrackerUpdate(PoseTracker& t, const Robot_msg_node01_t& rec, uint8_t run_motion);

// How a run ended.
enum GotoOutcome {
    GOTO_Reached = 0,  // every goal reached
    GOTO_Cancelled,    // the caller's cancel flag was set
    GOTO_TimedOut,     // the run's time was up
    GOTO_Aborted,      // the controller ended a command with an abort state
    GOTO_NodeDown,     // the node is not running, or stopped answering
    GOTO_Failed,       // a channel failed, no command leads to the goal, or a command was
                       // refused (another commander drives, the emergency stop is latched)
    GOTO_TakenOver,    // another commander took the robot, or the emergency stop was latched
};

// Why a run stopped at an abort, in words: "aborted for a drop at (930.0, 0.0): #12 ended with
// ME_STATE_ABORT2 (drop), SEN1 0x03 (drop front-left, drop front-right)".
std::string AbortMessage(uint16_t serial, uint8_t state, uint8_t sen1, const pose_t& at);

// "reached", "cancelled", "timed_out", "aborted", "node_down", "failed", "taken_over".
const char* GotoOutcomeName(int outcome);

// What the loop reports while it runs.
enum GotoEventKind {
    GOTO_EV_Started,        // `pose` is the start
    GOTO_EV_GoalBegun,      // `goal` is the index of the goal now aimed at
    GOTO_EV_CommandPosted,  // `cmd` was posted
    GOTO_EV_CommandEnded,   // `cmd` ended with `exec_state` (an ME_STATE_ code) at `pose`
    GOTO_EV_Pose,           // the dead-reckoned pose moved
    GOTO_EV_GoalReached,
    GOTO_EV_StopPosted,  // the run ended early and `cmd`, a stop, was posted
};

struct GotoEvent {
    int kind;  // GotoEventKind
    size_t goal;
    pose_t pose;
    MCB_t cmd;
    uint8_t exec_state;
};

namespace level0 {
class NodeControlClient;
}

struct GotoParams {
    std::vector<pose_t> goals;  // visited in order; mm, mm, degrees counter-clockwise
    bool start_given = false;   // false: start from the pose the node reports
    pose_t start{0, 0, 0};
    double timeout_s = 60.0;  // the whole run
    // Set by the caller (a signal handler or another thread) to end the run; may be null.
    const std::atomic<bool>* cancel = nullptr;
    // The class the run drives as (DriverClass), on a connection of its own unless `control`
    // is given: then on that one, which nobody else uses while the run lasts.
    uint32_t driver_class = DRIVER_Autonomy;
    level0::NodeControlClient* control = nullptr;
    // The commander's one sequence of serial numbers, when it has one; the run takes its numbers
    // from it. Else the run numbers past what the record shows.
    uint16_t* serial = nullptr;
    // Called from the loop's thread; may be empty.
    std::function<void(const GotoEvent&)> progress;
};

struct GotoResult {
    int outcome = GOTO_Failed;  // GotoOutcome
    std::string message;        // why, in words, when not every goal was reached
    pose_t start{0, 0, 0};
    pose_t end{0, 0, 0};         // the dead-reckoned pose at the end
    std::vector<pose_t> path;    // every dead-reckoned pose, from the start
    std::vector<pose_t> stops;   // the start, then the pose after each command
    std::vector<bool> reached;   // one per goal
    int commands = 0;            // motion commands posted
    bool aborted = false;        // a command ended with an abort state:
    uint8_t abort_state = 0;     //   that state
    pose_t abort_pose{0, 0, 0};  //   and where,
    uint8_t abort_sen1 = 0;      //   with the record's safety flags then
    bool stop_posted = false;
};

// Runs the loop until every goal is reached, the run is cancelled or times out, or something
// fails. Whenever it ends early after its first command it posts a stop, so the robot is not
// left driving, unless another commander took the robot (then the stop would be theirs to
// give). Its connection is closed at the end; the node stops a robot still moving then. Returns
// result.outcome. One run at a time per process: the generator's serial counter is not shared
// safely between threads.
int RunGoto(const GotoParams& params, GotoResult& result);

#endif
