// The record the node publishes in shm_msg01. Other processes map it raw, so its layout is
// fixed to the byte.
#ifndef NODERECORD_H
#define NODERECORD_H

#include "LinkRecords.h"

#include <cstddef>

typedef struct Robot_msg_node01_t {
    sensors_t RobotSensor;
    MotionStat_t RobotState;
    MotionRes_t RobotMotionRes;
} Robot_msg_node01_t;

static_assert(sizeof(Robot_msg_node01_t) == 48, "Robot_msg_node01_t layout");
static_assert(offsetof(Robot_msg_node01_t, RobotSensor) == 0, "Robot_msg_node01_t layout");
static_assert(offsetof(Robot_msg_node01_t, RobotState) == 28, "Robot_msg_node01_t layout");
static_assert(offsetof(Robot_msg_node01_t, RobotMotionRes) == 44, "Robot_msg_node01_t layout");
static_assert(offsetof(Robot_msg_node01_t, RobotState.Speed) == 32, "Robot_msg_node01_t layout");
static_assert(offsetof(Robot_msg_node01_t, RobotMotionRes.state) == 46,
              "Robot_msg_node01_t layout");

#endif
