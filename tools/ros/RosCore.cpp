/*
 * Converts between the node's terms (millimetres, degrees, hall ticks, status flags) and those of
 * ROS 2 (metres, radians, quaternions, covariances, diagnostic levels), and checks the command
 * line and environment that steer this. Node status becomes a pose, and two successive poses
 * become a twist; sensor records give the IMU values, wheel angles and ranges. In the other
 * direction a goal pose is checked and turned into the node's aim. Nothing is remembered here
 * between calls: wheel angles and rate limiting live in structures the caller keeps and passes in
 * again. Failures come back as a code or false, with a text where the function takes one.
 */
#include "RosCore.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "COM_Protocol.h"
#include "DeadReckon.h"
#include "GotoLoop.h"
#include "SensorText.h"

// The defaults named in this text are typed by hand, so a changed default has to be changed here
// as well.
const char* const ROS_USAGE_TEXT =
    "usage: l0ros [--namespace NS] [--odom-frame odom] [--base-frame base_link] [--no-tf]\n"
    "             [--rate HZ] [--cmd-timeout S] [--max-speed M/S] [--max-turn RAD/S]\n"
    "             [--stamped] [--left-joint NAME] [--right-joint NAME] [--wheel-radius M]\n"
    "             [--pose-covariance X,Y,Z,R,P,YAW] [--twist-covariance X,Y,Z,R,P,YAW]\n"
    "             [--range-left-frame F] [--range-right-frame F] [--range-fov RAD]\n"
    "             [--range-min M] [--range-max M] [--help] [--version]\n"
    "Puts the node of this machine on ROS 2's wire (DDS): odom, tf, imu, joint_states,\n"
    "range/left, range/right and diagnostics out; cmd_vel and goal_pose in. The domain comes from "
    "ROS_DOMAIN_ID, Cyclone\n"
    "DDS's settings from CYCLONEDDS_URI. Defaults: --rate 50 (0: every node frame),\n"
    "--cmd-timeout 0.5 (0: none), --max-speed 0.5, --max-turn 1.5, --wheel-radius 0.035,\n"
    "--range-left-frame ir_left_link, --range-right-frame ir_right_link, --range-fov 0.087,\n"
    "--range-min 0.1, --range-max 0.8 (the infrared ranger's).\n"
    "docs/ROS2.md has the topics, their QoS and how a ROS 2 machine uses them.\n";

namespace {

constexpr double TAU = 2 * M_PI;

// Takes the text only as a whole: "1.5m" fails because parsing stops at the m. "nan" and "inf" are
// read by strtod but refused by isfinite, so range checks on the result need not consider them.
// The output may be overwritten even when this returns false.
bool ParseNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(out);
}

// Collects into a local array and copies only after exactly six values were read, so a bad list
// leaves the caller's covariance unchanged.
bool ParseDiagonal(const std::string& text, double out[6]) {
    std::stringstream ss(text);
    std::string item;
    int n = 0;
    double v[6];
    while (std::getline(ss, item, ',')) {
        // The count is tested first, which keeps a seventh item from being written behind the
        // array. An empty item, as in "1,,3", fails in ParseNumber.
        if (n >= 6 || !ParseNumber(item, v[n]) || v[n] < 0) return false;
        ++n;
    }
    if (n != 6) return false;
    for (int i = 0; i < 6; ++i) out[i] = v[i];
    return true;
}

// A ROS name: letters, digits and underscores, not starting with a digit.
bool ValidNameToken(const std::string& t) {
    // The cast matters because isdigit and isalnum are undefined for negative values, which a
    // plain char can hold for bytes above 127.
    if (t.empty() || std::isdigit(static_cast<unsigned char>(t[0]))) return false;
    for (char c : t)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// Strips slashes at both ends, so "/robot1/" becomes "robot1" and "/" becomes the empty namespace,
// which is accepted. A doubled slash inside, as in "a//b", gives an empty token and is refused.
// The output is set only on success.
bool NormaliseNamespace(const std::string& in, std::string& out) {
    std::string s = in;
    while (!s.empty() && s.front() == '/') s.erase(s.begin());
    while (!s.empty() && s.back() == '/') s.pop_back();
    std::stringstream ss(s);
    std::string token;
    while (std::getline(ss, token, '/'))
        if (!ValidNameToken(token)) return false;
    out = s;
    return true;
}

// Brings an angle into the range above -pi up to and including pi. fmod keeps the sign and leaves
// less than one turn, so a single correction is enough: 3pi/2 becomes -pi/2, and -pi becomes pi.
double WrapPi(double a) {
    a = std::fmod(a, TAU);
    if (a <= -M_PI) a += TAU;
    if (a > M_PI) a -= TAU;
    return a;
}

}  // namespace

// Flags without a value are handled first; any other word takes the next one as its value before
// its name is looked at. Options are stored as they are read, so after ROS_USAGE opt may be partly
// changed. --help and --version do not end the parsing, and a later error still wins over them.
int ParseRosArgs(const std::vector<std::string>& args, RosOptions& opt, std::string& err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            opt.help = true;
            continue;
        }
        if (a == "--version") {
            opt.version = true;
            continue;
        }
        if (a == "--no-tf") {
            opt.tf = false;
            continue;
        }
        if (a == "--stamped") {
            opt.stamped = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            err = a.rfind("--", 0) == 0 ? a + " needs a value" : "unexpected argument " + a;
            return ROS_USAGE;
        }
        const std::string& v = args[++i];
        double num = 0;
        // Tried for each value, also for names and lists where it may fail; only the numeric
        // options look at is_num.
        const bool is_num = ParseNumber(v, num);
        if (a == "--namespace") {
            if (!NormaliseNamespace(v, opt.ns)) {
                err = "--namespace " + v +
                      ": not a ROS namespace (names of letters, digits "
                      "and _ between slashes)";
                return ROS_USAGE;
            }
        } else if (a == "--odom-frame" || a == "--base-frame" || a == "--left-joint" ||
                   a == "--right-joint" || a == "--range-left-frame" ||
                   a == "--range-right-frame") {
            if (v.empty()) {
                err = a + " must not be empty";
                return ROS_USAGE;
            }
            (a == "--odom-frame"         ? opt.odom_frame
             : a == "--base-frame"       ? opt.base_frame
             : a == "--left-joint"       ? opt.left_joint
             : a == "--right-joint"      ? opt.right_joint
             : a == "--range-left-frame" ? opt.range_left_frame
                                         : opt.range_right_frame) = v;
        } else if (a == "--range-fov") {
            if (!is_num || num <= 0 || num > M_PI) {
                err = "--range-fov " + v + ": not an angle within 0..pi radians";
                return ROS_USAGE;
            }
            opt.range_fov = num;
        } else if (a == "--range-min" || a == "--range-max") {
            if (!is_num || num < 0 || num > 100) {
                err = a + " " + v + ": not a distance within 0..100 m";
                return ROS_USAGE;
            }
            (a == "--range-min" ? opt.range_min_m : opt.range_max_m) = num;
        } else if (a == "--rate") {
            if (!is_num || num < 0 || num > 1000) {
                err = "--rate " + v + ": not a rate within 0..1000 Hz";
                return ROS_USAGE;
            }
            opt.rate_hz = num;
        } else if (a == "--cmd-timeout") {
            if (!is_num || num < 0 || num > 3600) {
                err = "--cmd-timeout " + v + ": not a number of seconds within 0..3600";
                return ROS_USAGE;
            }
            opt.cmd_timeout_s = num;
        } else if (a == "--max-speed" || a == "--max-turn" || a == "--wheel-radius") {
            // Zero is refused, unlike for --rate and --cmd-timeout: WheelJointsUpdate divides by
            // the wheel radius.
            if (!is_num || num <= 0 || num > 10) {
                err = a + " " + v + ": not a positive number up to 10";
                return ROS_USAGE;
            }
            (a == "--max-speed"  ? opt.max_speed
             : a == "--max-turn" ? opt.max_turn
                                 : opt.wheel_radius_m) = num;
        } else if (a == "--pose-covariance" || a == "--twist-covariance") {
            if (!ParseDiagonal(v, a == "--pose-covariance" ? opt.pose_cov : opt.twist_cov)) {
                err = a + " " + v + ": not six finite, non-negative numbers separated by commas";
                return ROS_USAGE;
            }
        } else {
            err = "unknown option " + a;
            return ROS_USAGE;
        }
    }
    // Compared only after the loop, because the two limits may come in either order, or one may be
    // given alone and has to fit the other's default.
    if (opt.range_min_m >= opt.range_max_m) {
        err = "--range-min must lie below --range-max";
        return ROS_USAGE;
    }
    return ROS_OK;
}

// Follows the ROS convention for ranges: minus infinity for too close, plus infinity for nothing
// in range. The sensor's own verdict comes first, then the configured limits, which themselves
// still count as valid. With limits 0.1 and 0.8, 45 cm gives 0.45 and 9 cm gives minus infinity.
float RangeMetres(uint16_t raw, double min_m, double max_m) {
    double cm = 0;
    switch (IrCmFromRaw(raw, cm)) {
        case IR_TooClose:
            return -INFINITY;
        case IR_NothingInRange:
            return INFINITY;
        default:
            break;
    }
    const double m = cm / 100.0;
    if (m < min_m) return -INFINITY;
    if (m > max_m) return INFINITY;
    return static_cast<float>(m);
}

// ROS 2 puts "rt/" before a topic's name on DDS, so "odom" in namespace "robot1" is
// "rt/robot1/odom". The namespace must come without outer slashes, as NormaliseNamespace leaves
// it.
std::string RosTopicName(const std::string& ns, const std::string& name) {
    return ns.empty() ? "rt/" + name : "rt/" + ns + "/" + name;
}

// An unset or empty variable sets use_default and leaves domain unwritten, so the caller must look
// at the flag before using the number. An error leaves domain unwritten too.
int RosDomainFromEnv(const char* value, uint32_t& domain, bool& use_default, std::string& err) {
    use_default = value == nullptr || value[0] == '\0';
    if (use_default) return ROS_OK;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(value, &end, 10);
    // 232 is the highest domain whose ports stay below 65536 with Cyclone's port mapping.
    if (errno != 0 || *end != '\0' || v < 0 || v > 232) {
        err = std::string("ROS_DOMAIN_ID ") + value + ": not a domain id within 0..232";
        return ROS_USAGE;
    }
    domain = static_cast<uint32_t>(v);
    return ROS_OK;
}

// Division truncates toward zero, but nanosec must not be negative. For -1 ns it gives 0 s and -1
// ns, which is corrected to -1 s and 999999999 ns.
RosStamp StampFromRealtimeNs(int64_t ns) {
    RosStamp s{};
    int64_t sec = ns / 1000000000LL;
    int64_t rem = ns % 1000000000LL;
    if (rem < 0) {
        rem += 1000000000LL;
        --sec;
    }
    s.sec = static_cast<int32_t>(sec);
    s.nanosec = static_cast<uint32_t>(rem);
    return s;
}

// A rotation about the vertical axis alone, built from half the angle: a yaw of pi/2 gives z and w
// of about 0.707.
Quaternion YawToQuaternion(double yaw) {
    return Quaternion{0, 0, std::sin(yaw / 2), std::cos(yaw / 2)};
}

// Refuses values that are not finite and a length near zero, which has no direction; yaw is then
// left unset. For z = w = 1 and x = y = 0 the result is atan2(2, 0), pi/2, the same as for the
// normalised quaternion.
bool QuaternionToYaw(const Quaternion& q, double& yaw) {
    const double n2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!std::isfinite(n2) || n2 < 1e-12) return false;
    // Both terms scale with the square of the length, so an unnormalised q gives the same yaw.
    yaw = std::atan2(2 * (q.w * q.z + q.x * q.y), q.w * q.w + q.x * q.x - q.y * q.y - q.z * q.z);
    return true;
}

// Keeps the sign of the heading and only changes unit and range: 270 degrees become -pi/2.
double HeadingToYaw(double heading_deg) {
    return WrapPi(heading_deg * M_PI / 180);
}

// The gyro's angle counts the other way round from yaw, hence the minus: 90 degrees become -pi/2.
// GyroYawRate must flip its sign likewise, or the IMU's heading and rate would contradict each
// other.
double GyroYaw(float angle_deg) {
    return HeadingToYaw(-static_cast<double>(angle_deg));
}

double GyroYawRate(float rate_deg_s) {
    return -static_cast<double>(rate_deg_s) * M_PI / 180;
}

// The stamp is the time of the last frame, not of this call, so TwistBetween divides by the time
// between frames.
OdomPose OdomFromStatus(const NodeStatus_t& st) {
    return OdomPose{st.last_frame_ns, st.pose_x_mm / 1000, st.pose_y_mm / 1000,
                    HeadingToYaw(st.pose_heading_deg)};
}

PlanarTwist TwistBetween(const OdomPose& prev, const OdomPose& cur) {
    const double dt = (cur.t_ns - prev.t_ns) * 1e-9;
    // The same frame seen twice, or a clock that went back, gives a standstill instead of a
    // division by zero.
    if (dt <= 0) return PlanarTwist{0, 0};
    // Wrapping takes the short way across the seam: from 3.1 to -3.1 the plain difference is -6.2,
    // the wrapped one about 0.083.
    const double dyaw = WrapPi(cur.yaw - prev.yaw);
    // Along the heading halfway between the two: the run's direction when it turned meanwhile.
    const double mid = prev.yaw + dyaw / 2;
    // The step is projected on the middle heading, so driving backward gives a negative speed and
    // any sideways part is dropped. Moving 0.01 m along it in 0.02 s gives 0.5 m/s.
    const double dx = cur.x_m - prev.x_m, dy = cur.y_m - prev.y_m;
    return PlanarTwist{(dx * std::cos(mid) + dy * std::sin(mid)) / dt, dyaw / dt};
}

void FillCovariance6(const double diag[6], double out[36]) {
    for (int i = 0; i < 36; ++i) out[i] = 0;
    // In a 6 by 6 matrix stored row by row the diagonal sits at 0, 7, 14, 21, 28 and 35.
    for (int i = 0; i < 6; ++i) out[i * 7] = diag[i];
}

// Only the heading and its rate are measured; the other angular rates keep the zero they are
// initialised with, and their large variances say not to rely on them.
ImuValues ImuFromSensors(const sensor_info& s) {
    ImuValues v{};
    v.orientation = YawToQuaternion(GyroYaw(s.IMU7011_Angle));
    v.wz = GyroYawRate(s.IMU7011_AngleRate);
    // Roll and pitch are taken as level, not measured: large but finite. The gyro's heading
    // comes in hundredths of a degree and drifts slowly.
    const double orientation[9] = {1e3, 0, 0, 0, 1e3, 0, 0, 0, 1e-3};
    const double rate[9] = {1e3, 0, 0, 0, 1e3, 0, 0, 0, 1e-4};
    for (int i = 0; i < 9; ++i) {
        v.orientation_cov[i] = orientation[i];
        v.angular_velocity_cov[i] = rate[i];
        v.linear_acceleration_cov[i] = 0;
    }
    // A first element of -1 is the ROS IMU message's sign for a quantity that is not provided. It
    // has to be set after the loop, which clears it.
    v.linear_acceleration_cov[0] = -1;  // no accelerometer
    return v;
}

// Hall totals tell how far a wheel turned but not which way, so the direction comes from the
// motion state. The first call takes the current totals as its base and therefore adds no angle.
// The wheel radius must not be zero.
void WheelJointsUpdate(WheelJoints& w, const Robot_msg_node01_t& rec, double wheel_radius_m) {
    const sensor_info& s = rec.RobotSensor;
    const uint8_t state = rec.RobotState.State;
    if (!w.started) {
        w.started = true;
        w.hall_left = s.Hall_Left_Total;
        w.hall_right = s.Hall_Right_Total;
    }
    // Other states leave the motion as it was, so ticks that arrive while the robot rolls out
    // after a stop still count in the last direction.
    if (state == STAT_MOVE_FORWARD || state == STAT_MOVE_BACKWARD || state == STAT_MOVE_TURNLEFT ||
        state == STAT_MOVE_TURNRIGHT)
        w.motion = state;
    // The totals wrap like the controller's counters.
    const uint32_t dl = s.Hall_Left_Total - w.hall_left;
    // Unsigned subtraction stays right across a wrap: a 32-bit total going from 4294967290 to 4
    // gives 10 ticks.
    const uint32_t dr = s.Hall_Right_Total - w.hall_right;
    w.hall_left = s.Hall_Left_Total;
    w.hall_right = s.Hall_Right_Total;
    // Forward is the default, also before any motion state was seen. In a turn only the wheel on
    // the inner side runs backward.
    double sl = 1, sr = 1;
    switch (w.motion) {
        case STAT_MOVE_BACKWARD:
            sl = sr = -1;
            break;
        case STAT_MOVE_TURNLEFT:
            sl = -1;
            break;
        case STAT_MOVE_TURNRIGHT:
            sr = -1;
            break;
        default:
            break;
    }
    // Ticks per millimetre times the radius in millimetres is ticks per radian, and this is its
    // inverse. A radius of 0.035 m counts as 35 mm.
    const double rad_per_tick = 1.0 / (TICKS_PER_MM * 1000.0 * wheel_radius_m);
    w.left_rad += sl * dl * rad_per_tick;
    w.right_rad += sr * dr * rad_per_tick;
}

// Starts with a full burst. The last time of 0 does no harm, because the credit of the first call
// is capped at the burst anyway.
RateGate MakeRateGate(double hz) {
    return RateGate{hz, RATE_GATE_BURST, 0};
}

// Time earns tokens and each permitted call spends one; a rate of 0 or less means no limit. At 50
// Hz a token takes 0.02 s, so from empty, calls 0.01 s apart are refused at 0.5 and allowed at 1.
// The cap keeps a long pause from saving up more than the burst.
bool RateGateAllow(RateGate& g, double now_s) {
    if (g.hz <= 0) return true;
    g.tokens = std::min(RATE_GATE_BURST, g.tokens + (now_s - g.last_s) * g.hz);
    g.last_s = now_s;
    if (g.tokens < 1) return false;
    g.tokens -= 1;
    return true;
}

// No transform is made, so the goal has to be given in the odometry frame already. The height is
// not looked at, and aim is written only when all checks have passed.
int GoalFromPose(const std::string& frame_id, const double position[3], const Quaternion& q,
                 const std::string& odom_frame, pose_t& aim, std::string& err) {
    // One leading slash is ignored, so "/odom" matches "odom"; the configured frame name is
    // compared as it stands.
    const std::string frame = frame_id.rfind('/', 0) == 0 ? frame_id.substr(1) : frame_id;
    if (frame != odom_frame) {
        err = "goal in frame \"" + frame_id + "\", not \"" + odom_frame + "\"";
        return ROS_FAIL;
    }
    double yaw = 0;
    if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !QuaternionToYaw(q, yaw)) {
        err = "goal with a value that is not finite or an orientation that is no rotation";
        return ROS_FAIL;
    }
    // The goto loop works in millimetres in float: beyond 1000 km it loses them.
    if (std::fabs(position[0]) > 1e6 || std::fabs(position[1]) > 1e6) {
        err = "goal farther than 1000 km";
        return ROS_FAIL;
    }
    // Metres become millimetres and radians degrees: x = 1.5 with a yaw of pi/2 gives 1500 and 90.
    aim.x = static_cast<float>(position[0] * 1000);
    aim.y = static_cast<float>(position[1] * 1000);
    aim.theta = static_cast<float>(yaw * 180 / M_PI);
    return ROS_OK;
}

// The worst case is tested first: a dead node or a lost port is an error whatever the safety flags
// say.
uint8_t NodeDiagLevel(bool alive, uint32_t link_state, uint8_t sen1) {
    if (!alive || link_state == LINK_PortLost) return DIAG_ERROR;
    if (link_state == LINK_Silent || sen1 != 0) return DIAG_WARN;
    return DIAG_OK;
}

// Returns two entries, the node's and then the commands'. The have_ flags decide which parts of
// the input are read into the values, so missing data shortens the list.
std::vector<DiagStatus> BuildDiagnostics(const DiagInput& in) {
    std::vector<DiagStatus> out;
    DiagStatus node{};
    node.name = "l0ros: level0_node";
    node.hardware_id = in.have_status ? in.status.port : "";
    const NodeStatus_t& st = in.status;
    // A record left over from a node that no longer runs must not raise a safety warning, so its
    // flags count as 0 here. The values further down still show them.
    const uint8_t sen1 = in.alive && in.have_record ? in.record.RobotSensor.SEN1 : 0;
    const uint32_t link = in.have_status ? st.link_state : LINK_Stopped;
    node.level = NodeDiagLevel(in.alive, link, sen1);
    auto kv = [](DiagStatus& d, const std::string& k, const std::string& v) {
        d.values.push_back(DiagKeyValue{k, v});
    };
    kv(node, "node alive", in.alive ? "true" : "false");
    if (!in.alive) kv(node, "why not", in.reason);
    if (in.have_status) {
        kv(node, "pid", std::to_string(st.pid));
        kv(node, "link", NodeLinkStateName(st.link_state));
        kv(node, "port", st.port);
        kv(node, "frames good", std::to_string(st.frames_good));
        kv(node, "frames broken", std::to_string(st.frames_broken));
        kv(node, "noise bytes", std::to_string(st.noise_bytes));
        kv(node, "reconnections", std::to_string(st.reconnections));
        kv(node, "commands not sent", std::to_string(st.cmds_not_sent));
    }
    if (in.have_record) {
        const sensor_info& r = in.record.RobotSensor;
        const uint8_t s = r.SEN1;
        // The low four bits mean drop, the next two suspend and the top two compact: 0x21 reports
        // drop and suspend but not compact.
        kv(node, "drop", (s & 0x0F) ? "true" : "false");
        kv(node, "suspend", (s & 0x30) ? "true" : "false");
        kv(node, "compact", (s & 0xC0) ? "true" : "false");
        kv(node, "safety conditions", Sen1Text(s));
        kv(node, "distance left", RangeText(r.GP2Y0A_Left));
        kv(node, "distance right", RangeText(r.GP2Y0A_Right));
        kv(node, "motion state", MotionStateName(in.record.RobotState.State));
        const MotionRes_t& res = in.record.RobotMotionRes;
        // An empty cause means the command was not aborted, and the name of its execution state is
        // shown instead.
        const std::string cause = AbortCause(res.state);
        kv(node, "last command",
           "#" + std::to_string(res.serialnum) + " " +
               (cause.empty() ? std::string(ExecStateName(res.state)) : "aborted for " + cause));
    }
    // Tests in the same order as NodeDiagLevel, so that the message explains the level shown; a
    // change in one needs the same in the other.
    if (!in.alive) {
        node.message = "node not running: " + in.reason;
    } else if (link == LINK_PortLost) {
        node.message = std::string("serial port ") + st.port + " lost";
    } else if (link == LINK_Silent) {
        node.message = "link silent: no good frame for a while";
    } else if (sen1 != 0) {
        std::string flags;
        if (sen1 & 0x0F) flags += " drop";
        if (sen1 & 0x30) flags += " suspend";
        if (sen1 & 0xC0) flags += " compact";
        node.message = "safety flag:" + flags + " (" + Sen1Text(sen1) + ")";
    } else {
        node.message = std::string("link ") + NodeLinkStateName(link);
    }
    out.push_back(node);

    DiagStatus cmds{};
    cmds.name = "l0ros: commands";
    cmds.hardware_id = node.hardware_id;
    // The level stays at a warning for as long as the count of post failures is above zero, also
    // when later commands get through.
    const CommandTallies& c = in.cmds;
    // Refusals are the caller's fault or the node's state, shown above: counted, not raised.
    cmds.level = c.post_failures > 0 ? DIAG_WARN : DIAG_OK;
    cmds.message =
        c.last_refusal.empty() ? "no command refused" : "last refused: " + c.last_refusal;
    kv(cmds, "cmd_vel received", std::to_string(c.twists));
    kv(cmds, "cmd_vel refused", std::to_string(c.twists_refused));
    kv(cmds, "goal_pose received", std::to_string(c.goals));
    kv(cmds, "goal_pose refused", std::to_string(c.goals_refused));
    kv(cmds, "refused while the node was down", std::to_string(c.node_refused));
    kv(cmds, "cmd_vel timeouts", std::to_string(c.timeouts));
    kv(cmds, "commands the node did not take", std::to_string(c.post_failures));
    kv(cmds, "refused: another commander drives or the latch is set",
       std::to_string(c.driver_refused));
    kv(cmds, "emergency stops latched", std::to_string(c.estops));
    // Without a control block the answer is "unknown", so that missing data does not read as an
    // emergency stop that is not set.
    kv(cmds, "driver", in.have_control ? NodeDriverText(in.control) : "unknown");
    kv(cmds, "estop", in.have_control ? NodeEstopText(in.control) : "unknown");
    kv(cmds, "goal", c.goal.empty() ? "none" : c.goal);
    out.push_back(cmds);
    return out;
}
