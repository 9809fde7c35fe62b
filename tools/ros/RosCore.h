// l0ros's pure half: its options, ROS 2 names and conventions (REP 103/105/145), the
// conversions between the node's records and ROS messages' values, the twists it turns into
// the controller's commands and the diagnostics it reports. No DDS, no channels.
#ifndef ROSCORE_H
#define ROSCORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "COM_Protocol.h"
#include "IrRanger.h"
#include "NodeRecord.h"
#include "LinkRecords.h"
#include "NodeControl.h"
#include "NodeStatus.h"
#include "TwistDrive.h"

// Results of l0ros and its parsers.
enum { ROS_OK = 0, ROS_FAIL = 1, ROS_USAGE = 2 };

// Covariance diagonals: x, y, z, roll, pitch, yaw (or their rates). Finite and non-zero by
// default: consumers of odometry divide by them, and 1e308 overflows their filters. The
// robot drives in the plane, so what it does not measure (z, roll, pitch) gets a large but
// finite variance.
struct RosOptions {
    std::string ns;  // "" or "robot1/arm", no slash at either end
    std::string odom_frame = "odom";
    std::string base_frame = "base_link";
    bool tf = true;
    double rate_hz = 50;         // publishing limit; 0: every node frame
    double cmd_timeout_s = 0.5;  // 0: no timeout
    double max_speed = 0.5;      // m/s
    double max_turn = 1.5;       // rad/s
    bool stamped = false;        // cmd_vel carries TwistStamped
    std::string left_joint = "wheel_left_joint";
    std::string right_joint = "wheel_right_joint";
    double wheel_radius_m = 0.035;
    // The distance sensors' Range messages: the infrared ranger's beam and its range.
    std::string range_left_frame = "ir_left_link";
    std::string range_right_frame = "ir_right_link";
    double range_fov = IR_FOV_RAD;
    double range_min_m = IR_MIN_CM / 100.0;
    double range_max_m = IR_MAX_CM / 100.0;
    double pose_cov[6] = {1e-3, 1e-3, 1e3, 1e3, 1e3, 1e-2};
    double twist_cov[6] = {1e-3, 1e-3, 1e3, 1e3, 1e3, 1e-2};
    bool help = false;
    bool version = false;
};

extern const char* const ROS_USAGE_TEXT;

// ROS_OK, or ROS_USAGE with `err`.
int ParseRosArgs(const std::vector<std::string>& args, RosOptions& opt, std::string& err);

// The DDS topic of a ROS 2 topic: "rt/" + namespace + name ("rt/robot1/odom").
std::string RosTopicName(const std::string& ns, const std::string& name);

// The domain ROS 2 takes from ROS_DOMAIN_ID (`value` may be null: unset). `use_default` is set
// when the variable is unset or empty, so that Cyclone's own configuration decides. ROS_OK, or
// ROS_USAGE with `err` for anything but a whole number within 0..232.
int RosDomainFromEnv(const char* value, uint32_t& domain, bool& use_default, std::string& err);

// ROS time from nanoseconds of the wall clock.
struct RosStamp {
    int32_t sec;
    uint32_t nanosec;
};
RosStamp StampFromRealtimeNs(int64_t ns);

struct Quaternion {
    double x, y, z, w;
};
// A rotation about z by `yaw` radians (counter-clockwise).
Quaternion YawToQuaternion(double yaw);
// The heading of a rotation, in (-pi, pi]; false when `q` is no rotation (zero length or not
// finite).
bool QuaternionToYaw(const Quaternion& q, double& yaw);

// Degrees counter-clockwise (the node's headings) to radians within (-pi, pi].
double HeadingToYaw(double heading_deg);
// The gyro's angle and rate turned into REP 103's sense: the controller counts clockwise.
double GyroYaw(float angle_deg);
double GyroYawRate(float rate_deg_s);

// One odometry sample: the node's dead-reckoned pose at a frame's arrival.
struct OdomPose {
    int64_t t_ns;  // monotonic arrival of the frame
    double x_m, y_m, yaw;
};
// The node's pose in ROS units.
OdomPose OdomFromStatus(const NodeStatus_t& st);

// Velocity in the robot's frame between two samples: forward speed along the heading, yaw
// rate. Zero when no time passed between them.
struct PlanarTwist {
    double vx, wz;
};
PlanarTwist TwistBetween(const OdomPose& prev, const OdomPose& cur);

// A covariance diagonal placed in a 6x6 row-major matrix.
void FillCovariance6(const double diag[6], double out[36]);

// REP 145: orientation from the gyro's heading, the yaw rate, and no accelerometer (-1 in
// element 0 of its covariance).
struct ImuValues {
    Quaternion orientation;
    double wz;
    double orientation_cov[9];
    double angular_velocity_cov[9];
    double linear_acceleration_cov[9];
};
ImuValues ImuFromSensors(const sensor_info& s);

// The wheel joints from the hall totals. The totals only count up; the motion state says
// which way each wheel turned (a turn to the left runs the left wheel backward).
struct WheelJoints {
    bool started;
    uint32_t hall_left, hall_right;
    uint8_t motion;  // the last STAT_MOVE_ code that moved the wheels
    double left_rad, right_rad;
};
void WheelJointsUpdate(WheelJoints& w, const Robot_msg_node01_t& rec, double wheel_radius_m);

// A distance reading as a Range message's range: metres within [min_m, max_m]; -inf for
// something closer than min_m, +inf for nothing within max_m, as REP 117 has it.
float RangeMetres(uint16_t raw, double min_m, double max_m);

// Publishing at most `hz` a second on average, each on a new frame. Frames reach l0ros as the
// node's polls see them, bunched and spread by a few milliseconds and now and then several
// at once after a stall: a burst of up to RATE_GATE_BURST frames passes, so that frames at the
// limit all go out. hz 0: every frame.
constexpr double RATE_GATE_BURST = 5;
struct RateGate {
    double hz;
    double tokens;
    double last_s;
};
RateGate MakeRateGate(double hz);
bool RateGateAllow(RateGate& g, double now_s);

// A goal_pose as the goto loop takes it (mm, mm, degrees). ROS_OK, or ROS_FAIL with `err`:
// another frame than `odom_frame` (a leading slash is ignored, as tf2 does), values not
// finite, or no rotation.
int GoalFromPose(const std::string& frame_id, const double position[3], const Quaternion& q,
                 const std::string& odom_frame, pose_t& aim, std::string& err);

// Diagnostics.
enum { DIAG_OK = 0, DIAG_WARN = 1, DIAG_ERROR = 2 };

struct DiagKeyValue {
    std::string key;
    std::string value;
};
struct DiagStatus {
    uint8_t level;
    std::string name;
    std::string message;
    std::string hardware_id;
    std::vector<DiagKeyValue> values;
};

// l0ros's own counts of what it turned away.
struct CommandTallies {
    uint32_t twists;           // cmd_vel messages received
    uint32_t twists_refused;   // not finite or beyond the limits
    uint32_t goals;            // goal_pose messages received
    uint32_t goals_refused;    // wrong frame or not finite
    uint32_t node_refused;     // commands refused: node not running or port lost
    uint32_t timeouts;         // stops sent because cmd_vel fell silent
    uint32_t post_failures;    // commands the node did not take
    uint32_t driver_refused;   // refused: another commander drives, or the latch is set
    uint32_t estops;           // emergency stops latched from the estop topic
    std::string last_refusal;  // why, in words
    std::string goal;          // "none", "driving", or how the last goal ended
};

struct DiagInput {
    bool have_status;  // `status` was read
    bool alive;
    std::string reason;  // why not alive
    NodeStatus_t status;
    bool have_record;
    Robot_msg_node01_t record;
    CommandTallies cmds;
    bool have_control;  // `control` was read
    NodeControl_t control;
};

// The node's level: ERROR for a dead node or a lost port, WARN for a silent link or a safety
// flag, OK otherwise.
uint8_t NodeDiagLevel(bool alive, uint32_t link_state, uint8_t sen1);

// Two statuses: the node (liveness, link, frames, safety flags, motion) and l0ros's commands.
std::vector<DiagStatus> BuildDiagnostics(const DiagInput& in);

#endif
