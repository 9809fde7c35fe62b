// Planar pose geometry and dead reckoning shared by the motion logic. Headings are in
// degrees, counter-clockwise positive; every function is pure.
#ifndef DEADRECKON_H
#define DEADRECKON_H

#include "ChassisHub.h"
#include "LinkRecords.h"

#include <cstdint>

// A rounded pi, not M_PI: the generators' exact results depend on it (an aim straight behind
// has a bearing of 180.00002), so K must not be "improved".
constexpr double PI = 3.1415926;
constexpr double K = PI / 180;  // degrees to radians by multiplication

// Wheel hall ticks per millimetre, which is also the current generator's SetDis scale: a
// command's SetDis and the hall totals it moves are the same count.
constexpr double TICKS_PER_MM = 2.474;

float disEuclid(const pose_t P1, const pose_t P2);
float angleAdd(const float angle1, const float angle2);
float angleMinus(const float angle1, const float angle2);

bool Is_PoseEqual(const pose_t P1, const pose_t P2);
bool Is_Postion_Equal(const pose_t P1, const pose_t P2);
bool Is_Length_Equal(const float len1, const float len2);
bool Is_Angle_Equal(const float theta1, const float theta2);

// New pose from the gyro heading (sign reversed) and the two wheel distances of one sample;
// RobotMotionState (a STAT_MOVE_ code) says whether the wheels went forward or backward.
pose_t ImuPoseUpdate(pose_t old_pose, unsigned char RobotMotionState, float curr_angle,
                     float delta_disL, float delta_disR);

// Dead reckoning over the controller's hall totals, which count up and wrap like its counters.
struct HallOdometry {
    pose_t pose;
    uint32_t hall_left;  // the totals of the last step, the next step's baseline
    uint32_t hall_right;
};

// One step to the totals of a new frame, the wheels having moved as `state` (a STAT_MOVE_ code)
// says, with the frame's gyro heading. Returns true when the pose changed.
bool HallOdometryStep(HallOdometry& o, unsigned char state, float curr_angle,
                      uint32_t hall_left_total, uint32_t hall_right_total);

// The node's own dead reckoning, from every good frame, in millimetres and degrees; l0rec's
// export runs the same over a recording, so that it shows the pose the node had.
struct NodePose {
    HallOdometry odometry;
    bool have_frame;  // the odometry's hall totals are a baseline
};

// Back to the origin, as after a CMD_SYS_Init; the next frame gives the wheel baseline.
void NodePoseReset(NodePose& p);
void NodePoseUpdate(NodePose& p, const sensor_info& sensor, const MotionStat_t& state);

// Turns a point counter-clockwise by Delta_Theta degrees, scales it by lamda, then shifts it.
point_t TF_Coordinator(point_t OldPosition, float Delta_X, float Delta_Y, float Delta_Theta,
                       float lamda);

#endif
