// Planar pose geometry and dead reckoning shared by the motion logic. Headings are in
// degrees, counter-clockwise positive; every function is pure.
#ifndef DEADRECKON_H
#define DEADRECKON_H

#include "ChassisHub.h"
#include "LinkRecords.h"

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

// Turns a point counter-clockwise by Delta_Theta degrees, scales it by lamda, then shifts it.
point_t TF_Coordinator(point_t OldPosition, float Delta_X, float Delta_Y, float Delta_Theta,
                       float lamda);

#endif
