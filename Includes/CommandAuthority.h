// Who may move the robot: the node's rule for every command from every path, a pure function of
// who drives, who asks and what, and of the emergency stop latch. The node's threads only call
// it; its table test is the rule's definition.
#ifndef COMMANDAUTHORITY_H
#define COMMANDAUTHORITY_H

#include <cstdint>

#include "NodeControl.h"

enum AuthorityAction {
    ACT_Motion = 0,    // a motion command (anything but CMD_MOVE_Stop)
    ACT_Stop,          // a CMD_MOVE_Stop, from anyone
    ACT_Take,          // take the robot, not from a driver of the same class
    ACT_TakeOver,      // take it also from a driver of the same class
    ACT_Release,       // done driving
    ACT_Estop,         // latch the emergency stop (and stop)
    ACT_EstopRelease,  // release the latch
};

enum AuthorityVerdict {
    VERDICT_Go = 0,    // done as asked
    VERDICT_Refuse,    // not done; `result` says why
    VERDICT_TakeOver,  // done, and the asker takes the robot from the driver, who is told
};

struct AuthorityAsk {
    uint32_t driver_class;  // DriverClass of the connection that drives; DRIVER_None: nobody
    uint32_t asker_class;   // DriverClass of the asker; DRIVER_None: the queue or a signal
    bool asker_drives;      // the asker is the driving connection
    int action;             // AuthorityAction
    bool latched;           // the emergency stop is latched
};

struct AuthorityDecision {
    int verdict;        // AuthorityVerdict
    int32_t result;     // ControlResult: CONTROL_Ok unless refused
    bool asker_drives;  // whether the asker drives afterwards
    bool driver_ends;   // the driver (not the asker) no longer drives
};

AuthorityDecision Authority_Decide(const AuthorityAsk& ask);

// "motion", "stop", "take", "take_over", "release", "estop", "estop_release".
const char* AuthorityActionName(int action);

#endif
