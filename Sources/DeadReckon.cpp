#include "DeadReckon.h"

#include "COM_Protocol.h"

#include <cmath>
#include <cstring>

namespace {

// A single fold: headings in (-180, 180] always land in [0, 180]; callers that pass wilder
// headings get a larger value on purpose, which makes the comparisons fail.
float FoldedDifference(float theta1, float theta2) {
    float d = std::fabs(theta1 - theta2);
    if (d > 180.0f) d = std::fabs(d - 360.0f);
    return d;
}

// One wrap step each way, in this order: a sum of exactly 180 goes to -180 and back, so the
// result lies in (-180, 180].
float WrapOnce(float res) {
    if (res >= 180.0f) res = res - 360.0f;
    if (res <= -180.0f) res = res + 360.0f;
    return res;
}

}  // namespace

float disEuclid(const pose_t P1, const pose_t P2) {
    float dx = P1.x - P2.x;
    float dy = P1.y - P2.y;
    float s = dx * dx + dy * dy;
    return static_cast<float>(std::sqrt(static_cast<double>(s)));
}

float angleAdd(const float angle1, const float angle2) {
    return WrapOnce(angle1 + angle2);
}

float angleMinus(const float angle1, const float angle2) {
    return WrapOnce(angle1 - angle2);
}

bool Is_Length_Equal(const float len1, const float len2) {
    const float MAX_DIS_THRESHOLD = 40.0f;
    return std::fabs(len1 - len2) <= MAX_DIS_THRESHOLD;
}

bool Is_Angle_Equal(const float theta1, const float theta2) {
    const float MAX_THETA_THRESHOLD = 1.0f;
    return FoldedDifference(theta1, theta2) <= MAX_THETA_THRESHOLD;
}

// Only a difference that compares greater than a tolerance rejects, so a NaN passes here
// while Is_Length_Equal and Is_Angle_Equal reject it.
bool Is_PoseEqual(const pose_t P1, const pose_t P2) {
    const float Thres_offset_len = 10.0f;
    const float Thres_offset_angle = 1.0f;
    if (std::fabs(P1.x - P2.x) > Thres_offset_len) return false;
    if (std::fabs(P1.y - P2.y) > Thres_offset_len) return false;
    if (FoldedDifference(P1.theta, P2.theta) > Thres_offset_angle) return false;
    return true;
}

bool Is_Postion_Equal(const pose_t P1, const pose_t P2) {
    return Is_Length_Equal(P1.x, P2.x) && Is_Length_Equal(P1.y, P2.y) &&
           Is_Angle_Equal(P1.theta, P2.theta);
}

static pose_t ImuPoseUpdate_Basic(pose_t old_pose, unsigned char RobotMotionState, float curr_angle,
                                  float delta_disL, float delta_disR) {
    pose_t new_pose{0.0f, 0.0f, 0.0f};
    // The gyro counts clockwise; the heading is not wrapped and keeps the gyro's range.
    new_pose.theta = -curr_angle;
    // The step runs along the new heading, not a mean of old and new.
    const float avrg_theta = new_pose.theta;

    switch (RobotMotionState) {
        case STAT_MOVE_FORWARD:
        case STAT_MOVE_BACKWARD: {
            const float step = (delta_disL + delta_disR) * 0.5f;
            // The product with K in double, then narrowed: single-precision cosf/sinf of
            // that float is what the pose has always been integrated with.
            const float a = static_cast<float>(static_cast<double>(avrg_theta) * K);
            const float sign = RobotMotionState == STAT_MOVE_FORWARD ? 1.0f : -1.0f;
            new_pose.x = old_pose.x + sign * (std::cos(a) * step);
            new_pose.y = old_pose.y + sign * (std::sin(a) * step);
            break;
        }
        case STAT_MOVE_STOP:
        case STAT_MOVE_TURNLEFT:
        case STAT_MOVE_TURNRIGHT:
            new_pose.x = old_pose.x;
            new_pose.y = old_pose.y;
            break;
        default:
            // An unknown or error state says nothing reliable about this sample.
            return old_pose;
    }
    return new_pose;
}

pose_t ImuPoseUpdate(pose_t old_pose, unsigned char RobotMotionState, float curr_angle,
                     float delta_disL, float delta_disR) {
    return ImuPoseUpdate_Basic(old_pose, RobotMotionState, curr_angle, delta_disL, delta_disR);
}

bool HallOdometryStep(HallOdometry& o, unsigned char state, float curr_angle,
                      uint32_t hall_left_total, uint32_t hall_right_total) {
    const uint32_t dl = hall_left_total - o.hall_left;  // unsigned: a wrapped total still counts
    const uint32_t dr = hall_right_total - o.hall_right;
    const pose_t next =
        ImuPoseUpdate(o.pose, state, curr_angle, static_cast<float>(dl / TICKS_PER_MM),
                      static_cast<float>(dr / TICKS_PER_MM));
    o.hall_left = hall_left_total;
    o.hall_right = hall_right_total;
    const bool changed = next.x != o.pose.x || next.y != o.pose.y || next.theta != o.pose.theta;
    o.pose = next;
    return changed;
}

void NodePoseReset(NodePose& p) {
    std::memset(&p, 0, sizeof p);
}

void NodePoseUpdate(NodePose& p, const sensor_info& sensor, const MotionStat_t& state) {
    if (!p.have_frame) {
        p.odometry.hall_left = sensor.Hall_Left_Total;
        p.odometry.hall_right = sensor.Hall_Right_Total;
        p.have_frame = true;
    }
    HallOdometryStep(p.odometry, state.State, sensor.IMU7011_Angle, sensor.Hall_Left_Total,
                     sensor.Hall_Right_Total);
}

point_t TF_Coordinator(point_t OldPosition, float Delta_X, float Delta_Y, float Delta_Theta,
                       float lamda) {
    const float a = static_cast<float>(static_cast<double>(Delta_Theta) * K);
    const float ca = std::cos(a);
    const float sa = std::sin(a);
    point_t p;
    p.x = (OldPosition.x * ca - OldPosition.y * sa) * lamda + Delta_X;
    p.y = (OldPosition.x * sa + OldPosition.y * ca) * lamda + Delta_Y;
    return p;
}
