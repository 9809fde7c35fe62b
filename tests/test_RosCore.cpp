// l0ros's pure half: options, ROS 2 names and conventions, twists into controller commands,
// odometry, IMU and wheel values, diagnostics levels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "COM_Protocol.h"
#include "DeadReckon.h"
#include "RosCore.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

TEST(RosOptions, ParsesEveryOptionAndRefusesBadValues) {
    RosOptions o;
    std::string err;
    // The flags --no-tf and --stamped take no value and stand right before other options, so a
    // parser that took the next word for them would swallow --rate or --left-joint and fail the
    // checks below.
    ASSERT_EQ(ParseRosArgs({"--namespace",
                            "/robot1/",
                            "--odom-frame",
                            "odom2",
                            "--base-frame",
                            "base",
                            "--no-tf",
                            "--rate",
                            "0",
                            "--cmd-timeout",
                            "0",
                            "--max-speed",
                            "0.3",
                            "--max-turn",
                            "2",
                            "--stamped",
                            "--left-joint",
                            "l",
                            "--right-joint",
                            "r",
                            "--wheel-radius",
                            "0.05",
                            "--pose-covariance",
                            "1,2,3,4,5,6",
                            "--twist-covariance",
                            "0.1,0.1,9,9,9,0.2",
                            "--range-left-frame",
                            "irl",
                            "--range-right-frame",
                            "irr",
                            "--range-fov",
                            "0.2",
                            "--range-min",
                            "0.05",
                            "--range-max",
                            "1.5"},
                           o, err),
              ROS_OK)
        << err;
    // The slashes around the namespace are stripped, "/robot1/" becoming "robot1", the bare form
    // that RosTopicName is given further down to build rt/robot1/cmd_vel.
    EXPECT_EQ(o.ns, "robot1");
    EXPECT_EQ(o.odom_frame, "odom2");
    EXPECT_EQ(o.base_frame, "base");
    EXPECT_FALSE(o.tf);
    // Zero is legal for the rate and the command timeout, while --max-speed 0 is refused below. A
    // rate of 0 means no limit when MakeRateGate gets it.
    EXPECT_EQ(o.rate_hz, 0);
    EXPECT_EQ(o.cmd_timeout_s, 0);
    // Exact equality holds because the text 0.3 and the literal 0.3 round to the same double; a
    // parse that went through float would fail here.
    EXPECT_EQ(o.max_speed, 0.3);
    EXPECT_EQ(o.max_turn, 2);
    EXPECT_TRUE(o.stamped);
    EXPECT_EQ(o.left_joint, "l");
    EXPECT_EQ(o.right_joint, "r");
    EXPECT_EQ(o.wheel_radius_m, 0.05);
    // The last of the six values is the one checked: a list cut short or shifted by one would not
    // put 6 here, nor 0.2 in the twist's.
    EXPECT_EQ(o.pose_cov[5], 6);
    EXPECT_EQ(o.twist_cov[5], 0.2);
    EXPECT_EQ(o.range_left_frame, "irl");
    EXPECT_EQ(o.range_right_frame, "irr");
    EXPECT_EQ(o.range_fov, 0.2);
    EXPECT_EQ(o.range_min_m, 0.05);
    EXPECT_EQ(o.range_max_m, 1.5);
    // The defaults are the simulated infrared ranger's.
    const RosOptions d;
    EXPECT_DOUBLE_EQ(d.range_min_m, 0.10);
    EXPECT_DOUBLE_EQ(d.range_max_m, 0.80);
    EXPECT_DOUBLE_EQ(d.range_fov, 0.087);

    // Each row has one fault: a missing value, a number out of range or not finite, a malformed
    // name, a covariance list that is short or has a bad entry, or an unknown word. The
    // --range-min row is wrong only in relation to another option: 0.9 is a fine number but
    // exceeds the 0.80 maximum that holds when --range-max is not given.
    const std::vector<std::vector<std::string>> bad = {
        {"--rate"},
        {"--rate", "-1"},
        {"--rate", "fast"},
        {"--cmd-timeout", "nan"},
        {"--max-speed", "0"},
        {"--max-turn", "inf"},
        {"--wheel-radius", "-0.1"},
        {"--namespace", "robot 1"},
        {"--namespace", "1robot"},
        {"--odom-frame", ""},
        {"--pose-covariance", "1,2,3"},
        {"--pose-covariance", "1,2,3,4,5,-6"},
        {"--twist-covariance", "1,2,3,4,5,nan"},
        {"--range-fov", "0"},
        {"--range-max", "-1"},
        {"--range-min", "0.9"},  // above the default maximum
        {"--range-left-frame", ""},
        {"--frobnicate", "1"},
        {"stray"},
    };
    for (const auto& args : bad) {
        // Fresh options for every row, so that nothing a refused row had already stored can decide
        // the next one.
        RosOptions x;
        std::string why;
        EXPECT_EQ(ParseRosArgs(args, x, why), ROS_USAGE) << args[0];
        EXPECT_FALSE(why.empty());
    }
}

// REP 117: a reading within the range in metres, -inf for too close, +inf for nothing.
TEST(RosRange, ReadingsBecomeMetresOrInfinities) {
    // `want` also selects the comparison: an infinity must match exactly, while 0, which no row
    // expects as a reading, sends the check to `near` with half a millimetre of tolerance.
    struct Case {
        uint16_t raw;
        double min_m, max_m;
        float want;  // 0 for a number near `near`
        double near;
    };
    // Distance in cm is 42000 / raw - 5, so a larger raw value is a nearer object: 3000 gives 9
    // cm, under the 10 cm minimum, and 300 gives 135 cm, past the maximum. Raw 0 has no quotient
    // and must come out as +inf. Raw 494 gives 80.02 cm, which a bare comparison with 0.8 m would
    // wrongly turn into +inf.
    const Case cases[] = {
        {1102, 0.1, 0.8, 0, 0.3311},     // 42000 / 1102 - 5 cm
        {2800, 0.1, 0.8, 0, 0.10},       // the near end
        {494, 0.1, 0.8, 0, 0.80},        // the far end, though its rounding reads 80.02 cm
        {3000, 0.1, 0.8, -INFINITY, 0},  // closer than the sensor measures
        {IR_RAW_MAX, 0.1, 0.8, -INFINITY, 0},
        {0, 0.1, 0.8, INFINITY, 0},  // nothing in range
        {300, 0.1, 0.8, INFINITY, 0},
        {1102, 0.4, 0.8, -INFINITY, 0},  // below a narrower range given
        {1102, 0.1, 0.3, INFINITY, 0},   // beyond it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const float r = RangeMetres(c.raw, c.min_m, c.max_m);
        if (c.want != 0)
            EXPECT_EQ(r, c.want);
        else
            EXPECT_NEAR(r, c.near, 0.0005);
    }
}

// A variance of zero would claim perfect certainty and leave a matrix that cannot be inverted, so
// the defaults must be positive on every axis, and finite and below 1e6 as well.
TEST(RosOptions, DefaultCovariancesAreFiniteAndNonZero) {
    RosOptions o;
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(std::isfinite(o.pose_cov[i]) && o.pose_cov[i] > 0 && o.pose_cov[i] < 1e6);
        EXPECT_TRUE(std::isfinite(o.twist_cov[i]) && o.twist_cov[i] > 0 && o.twist_cov[i] < 1e6);
    }
    // The array is deliberately checked in all 36 places: it starts uninitialised, so
    // FillCovariance6 has to write the zeros too. The six variances land on the diagonal of the
    // row-major matrix, at 0, 7, 14, 21, 28 and 35.
    double m[36];
    FillCovariance6(o.pose_cov, m);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) EXPECT_EQ(m[r * 6 + c], r == c ? o.pose_cov[r] : 0.0);
}

TEST(RosNames, TopicsAndDomain) {
    // An empty namespace must add no separator of its own, or the name would become rt//odom and
    // match no other node's topic.
    EXPECT_EQ(RosTopicName("", "odom"), "rt/odom");
    EXPECT_EQ(RosTopicName("robot1", "cmd_vel"), "rt/robot1/cmd_vel");

    // Unset and empty both mean the default, reported through the flag and not through the number,
    // so an explicit "0" stays distinguishable. 232 is the last domain accepted: with the usual
    // DDS port rule, 7400 + 250 * 232 = 65400 still fits in 16 bits, while 233 would give 65650.
    struct Case {
        const char* value;
        int rc;
        bool use_default;
        uint32_t domain;
    } cases[] = {{nullptr, ROS_OK, true, 0},  {"", ROS_OK, true, 0},
                 {"0", ROS_OK, false, 0},     {"42", ROS_OK, false, 42},
                 {"232", ROS_OK, false, 232}, {"233", ROS_USAGE, false, 0},
                 {"-1", ROS_USAGE, false, 0}, {"7x", ROS_USAGE, false, 0}};
    for (const Case& c : cases) {
        uint32_t d = 0;
        bool def = false;
        std::string err;
        EXPECT_EQ(RosDomainFromEnv(c.value, d, def, err), c.rc) << (c.value ? c.value : "unset");
        if (c.rc == ROS_OK) {
            EXPECT_EQ(def, c.use_default);
            if (!def) {
                EXPECT_EQ(d, c.domain);
            }
        }
    }
}

TEST(RosConventions, QuaternionYawAndGyroSense) {
    // All these angles lie within -pi to pi, so the way back must return the same number; a larger
    // yaw would come back wrapped.
    for (double yaw : {0.0, 0.5, M_PI / 2, -M_PI / 2, 3.0, -3.0}) {
        const Quaternion q = YawToQuaternion(yaw);
        EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
        double back = 0;
        ASSERT_TRUE(QuaternionToYaw(q, back));
        EXPECT_NEAR(back, yaw, 1e-12);
        // An unnormalised quaternion means the same rotation.
        ASSERT_TRUE(QuaternionToYaw(Quaternion{0, 0, 3 * q.z, 3 * q.w}, back));
        EXPECT_NEAR(back, yaw, 1e-12);
    }
    double yaw = 0;
    // A quaternion of length zero describes no rotation, and one with a NaN has no usable angle.
    // The false return is what separates these from a true yaw of 0.
    EXPECT_FALSE(QuaternionToYaw(Quaternion{0, 0, 0, 0}, yaw));
    EXPECT_FALSE(QuaternionToYaw(Quaternion{0, 0, NaN, 1}, yaw));

    // The controller's gyro counts clockwise: -90 is a quarter turn to the left.
    EXPECT_NEAR(GyroYaw(-90.0f), M_PI / 2, 1e-9);
    EXPECT_NEAR(GyroYawRate(-45.0f), M_PI / 4, 1e-9);
    // A heading is wrapped but, unlike the gyro angle, not negated: 270 becomes -90 degrees. Both
    // 180 and -180 give +pi, so the half turn has a single representation.
    EXPECT_NEAR(HeadingToYaw(270), -M_PI / 2, 1e-9);
    EXPECT_NEAR(HeadingToYaw(180), M_PI, 1e-9);
    EXPECT_NEAR(HeadingToYaw(-180), M_PI, 1e-9);

    const RosStamp s = StampFromRealtimeNs(1700000000123456789LL);
    EXPECT_EQ(s.sec, 1700000000);
    EXPECT_EQ(s.nanosec, 123456789u);
}

TEST(RosOdometry, PoseAndTwistFromTheNodeInMetresAndRadians) {
    NodeStatus_t st{};
    st.last_frame_ns = 5000000000LL;
    st.pose_x_mm = 1500;
    st.pose_y_mm = -250;
    st.pose_heading_deg = 90;
    const OdomPose p = OdomFromStatus(st);
    // The pose carries the time of the frame it came from, not the time it was converted;
    // TwistBetween divides by the difference of these stamps.
    EXPECT_EQ(p.t_ns, st.last_frame_ns);
    EXPECT_DOUBLE_EQ(p.x_m, 1.5);
    EXPECT_DOUBLE_EQ(p.y_m, -0.25);
    EXPECT_NEAR(p.yaw, M_PI / 2, 1e-12);

    // Speed is the displacement seen along the heading, hence its sign: 0.1 m in 0.5 s is 0.2 m/s
    // facing the motion and -0.2 m/s facing away. For the turn, the raw difference of the yaws is
    // about -6.08 rad; wrapped it is 0.2, and over 0.1 s that makes 2.0 rad/s. Equal stamps must
    // yield zeros, not a division by zero.
    struct Case {
        OdomPose a, b;
        double vx, wz;
    } cases[] = {
        // 0.1 m along +y while facing +y in 0.5 s: forward at 0.2 m/s.
        {{0, 0, 0, M_PI / 2}, {500000000, 0, 0.1, M_PI / 2}, 0.2, 0},
        // The same, facing -y: backward.
        {{0, 0, 0, -M_PI / 2}, {500000000, 0, 0.1, -M_PI / 2}, -0.2, 0},
        // A turn across +-pi, left by 0.2 rad in 0.1 s.
        {{0, 1, 1, 3.1}, {100000000, 1, 1, 3.3 - 2 * M_PI}, 0, 2.0},
        // No time between the samples.
        {{7, 0, 0, 0}, {7, 1, 0, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        const PlanarTwist t = TwistBetween(c.a, c.b);
        EXPECT_NEAR(t.vx, c.vx, 1e-9);
        EXPECT_NEAR(t.wz, c.wz, 1e-9);
    }
}

TEST(RosImu, OrientationRateAndNoAccelerometer) {
    sensor_info s{};
    s.IMU7011_Angle = -30.0f;
    s.IMU7011_AngleRate = 10.0f;
    const ImuValues v = ImuFromSensors(s);
    double yaw = 0;
    ASSERT_TRUE(QuaternionToYaw(v.orientation, yaw));
    // Both gyro values change sign on the way, since the controller counts clockwise and ROS
    // counterclockwise: an angle of -30 becomes +30 degrees, a rate of 10 becomes -10 degrees a
    // second.
    EXPECT_NEAR(yaw, 30 * M_PI / 180, 1e-6);
    EXPECT_NEAR(v.wz, -10 * M_PI / 180, 1e-6);
    // In a ROS IMU message, -1 in the first covariance element says that the quantity is not
    // measured, so readers do not take the acceleration as a real zero.
    EXPECT_EQ(v.linear_acceleration_cov[0], -1);
    // Element 8 is the last diagonal entry of the 3x3 matrix, the variance about z, the one axis
    // this gyro reports.
    EXPECT_GT(v.orientation_cov[8], 0);
    EXPECT_GT(v.angular_velocity_cov[8], 0);
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(std::isfinite(v.orientation_cov[i]));
        EXPECT_TRUE(std::isfinite(v.angular_velocity_cov[i]));
    }
}

TEST(RosWheels, JointAnglesFollowTheTotalsAndTheMotion) {
    const double r = 0.035;
    // Radians a wheel turns per count: ticks per mm times 1000 is ticks per metre, and times the
    // radius it is ticks per radian, whose inverse this is.
    const double tick = 1.0 / (TICKS_PER_MM * 1000 * r);
    // The counts carry no sign; the motion state supplies it. Turning left runs the left wheel
    // back and the right one forward, so 60, 60 becomes 50, 70. The STOP frame with 5 counts keeps
    // the direction of the turn before it and gives 45, 75.
    struct Step {
        uint8_t state;
        uint32_t dl, dr;
        double left, right;  // accumulated, in ticks
    } steps[] = {
        {STAT_MOVE_STOP, 0, 0, 0, 0},
        {STAT_MOVE_FORWARD, 100, 100, 100, 100},
        {STAT_MOVE_BACKWARD, 40, 40, 60, 60},
        {STAT_MOVE_TURNLEFT, 10, 10, 50, 70},
        // The frame that closes a run may say STOP and still carry its last counts.
        {STAT_MOVE_STOP, 5, 5, 45, 75},
        {STAT_MOVE_TURNRIGHT, 20, 20, 65, 55},
    };
    // The first step adds no counts and expects zero angles: the first update must take the totals
    // as its baseline, or the huge starting value would appear as wheel travel.
    WheelJoints w{};
    Robot_msg_node01_t rec{};
    // Totals near the wrap: the deltas must come out whole.
    rec.RobotSensor.Hall_Left_Total = 0xFFFFFFF0u;
    // The 100 forward counts carry the total from 0xFFFFFFF0 past zero to 84; only a subtraction
    // in unsigned 32 bits still yields 100.
    rec.RobotSensor.Hall_Right_Total = 0xFFFFFFF0u;
    for (const Step& s : steps) {
        rec.RobotState.State = s.state;
        rec.RobotSensor.Hall_Left_Total += s.dl;
        rec.RobotSensor.Hall_Right_Total += s.dr;
        WheelJointsUpdate(w, rec, r);
        EXPECT_NEAR(w.left_rad, s.left * tick, 1e-9);
        EXPECT_NEAR(w.right_rad, s.right * tick, 1e-9);
    }
}

TEST(RosRate, GatePassesFramesAtTheLimitAndThinsFasterOnes) {
    // 50 Hz frames as the node's 5 ms polls see them: bunched in pairs 5 ms apart, and a
    // stall after which three come in successive polls 2 ms apart. Under a 50 Hz limit every
    // one passes.
    RateGate g = MakeRateGate(50);
    int passed = 0;
    for (int i = 0; i < 500; ++i) {
        // Even frames come 5 ms late and odd ones 5 ms early, so the gaps alternate between 10 and
        // 30 ms around a mean of 20. A gate that required 20 ms since the last frame would drop
        // the close ones.
        double t = 1.0 + i * 0.02 + ((i % 2) ? -0.005 : 0.005);
        if (i >= 200 && i < 203) t = 1.0 + 203 * 0.02 - 0.002 * (203 - i);
        passed += RateGateAllow(g, t);
    }
    EXPECT_EQ(passed, 500);
    // 250 Hz frames under the same limit: 50 a second, after the first burst.
    g = MakeRateGate(50);
    passed = 0;
    // 2500 frames 4 ms apart span 10 s, which at 50 a second lets 500 through, plus the burst that
    // a new gate starts with.
    for (int i = 0; i < 2500; ++i) passed += RateGateAllow(g, 1.0 + i * 0.004);
    EXPECT_NEAR(passed, 500 + RATE_GATE_BURST, 2);
    // No limit.
    g = MakeRateGate(0);
    // The same instant ten times over: with no limit, not even a zero gap between frames may hold
    // one back.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(RateGateAllow(g, 1.0));
}

TEST(RosGoal, TakesOdomFrameGoalsInMillimetresAndDegrees) {
    const double pos[3] = {0.5, -0.25, 0};
    pose_t aim{};
    std::string err;
    ASSERT_EQ(GoalFromPose("odom", pos, YawToQuaternion(M_PI / 2), "odom", aim, err), ROS_OK);
    EXPECT_FLOAT_EQ(aim.x, 500);
    EXPECT_FLOAT_EQ(aim.y, -250);
    EXPECT_NEAR(aim.theta, 90, 1e-4);
    // A leading slash on the frame name is ignored, so "/odom" matches "odom".
    EXPECT_EQ(GoalFromPose("/odom", pos, YawToQuaternion(0), "odom", aim, err), ROS_OK);

    const double nan_pos[3] = {NaN, 0, 0};
    // Goals are not transformed between frames, so any frame but the odometry one is refused, an
    // empty name included. The last two rows have the right frame but a position or an orientation
    // that cannot be used.
    struct Case {
        const char* frame;
        const double* pos;
        Quaternion q;
    } bad[] = {{"map", pos, YawToQuaternion(0)},
               {"", pos, YawToQuaternion(0)},
               {"base_link", pos, YawToQuaternion(0)},
               {"odom", nan_pos, YawToQuaternion(0)},
               {"odom", pos, Quaternion{0, 0, 0, 0}}};
    for (const Case& c : bad) {
        // Cleared before every call, so a message left by the previous row cannot pass for this
        // one's.
        err.clear();
        EXPECT_EQ(GoalFromPose(c.frame, c.pos, c.q, "odom", aim, err), ROS_FAIL) << c.frame;
        EXPECT_FALSE(err.empty());
    }
}

// The worst condition decides. A node that is not alive is an error even when its last status says
// the link is up, and a lost port is one too; a silent link or a set safety bit only warns, and a
// starting link is still fine.
TEST(RosDiagnostics, LevelsFollowTheNodeLinkAndSafetyFlags) {
    struct Case {
        bool alive;
        uint32_t link;
        uint8_t sen1;
        uint8_t level;
    } cases[] = {
        {true, LINK_Up, 0, DIAG_OK},
        {true, LINK_Starting, 0, DIAG_OK},
        {true, LINK_Silent, 0, DIAG_WARN},
        {true, LINK_Up, 0x0F, DIAG_WARN},
        {true, LINK_Up, 0x30, DIAG_WARN},
        {true, LINK_Up, 0xC0, DIAG_WARN},
        {true, LINK_PortLost, 0, DIAG_ERROR},
        {false, LINK_Up, 0, DIAG_ERROR},
        {false, LINK_Silent, 0x0F, DIAG_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NodeDiagLevel(c.alive, c.link, c.sen1), c.level)
            << c.alive << " " << c.link << " " << int(c.sen1);
}

TEST(RosDiagnostics, ReportTheNodeAndTheRefusedCommands) {
    DiagInput in{};
    in.have_status = true;
    in.alive = true;
    in.status.link_state = LINK_Up;
    in.status.frames_good = 1234;
    in.status.frames_broken = 5;
    in.status.reconnections = 2;
    in.status.cmds_not_sent = 3;
    std::snprintf(in.status.port, sizeof in.status.port, "/dev/ttySAC1");
    in.have_record = true;
    // Both suspend bits are set, so one flag is reported with two conditions, left and right. The
    // right distance sensor is left at 0, which must read as nothing in range and not as 0 cm.
    in.record.RobotSensor.SEN1 = 0x30;
    in.record.RobotSensor.GP2Y0A_Left = 1102;
    in.record.RobotMotionRes.serialnum = 77;
    in.record.RobotMotionRes.state = ME_STATE_ABORT3;
    in.record.RobotState.State = STAT_MOVE_FORWARD;
    in.cmds.twists_refused = 4;
    in.cmds.last_refusal = "cmd_vel: twist with a value that is not finite";
    const std::vector<DiagStatus> d = BuildDiagnostics(in);
    ASSERT_EQ(d.size(), 2u);
    // A key that is absent comes back as "<missing>", so the comparison fails with a readable text
    // instead of the lookup breaking the test.
    auto value = [](const DiagStatus& s, const std::string& key) {
        for (const DiagKeyValue& kv : s.values)
            if (kv.key == key) return kv.value;
        return std::string("<missing>");
    };
    EXPECT_EQ(d[0].level, DIAG_WARN);
    EXPECT_NE(d[0].message.find("suspend"), std::string::npos);
    EXPECT_EQ(d[0].hardware_id, "/dev/ttySAC1");
    EXPECT_EQ(value(d[0], "node alive"), "true");
    EXPECT_EQ(value(d[0], "link"), "up");
    EXPECT_EQ(value(d[0], "port"), "/dev/ttySAC1");
    EXPECT_EQ(value(d[0], "frames good"), "1234");
    EXPECT_EQ(value(d[0], "frames broken"), "5");
    EXPECT_EQ(value(d[0], "reconnections"), "2");
    EXPECT_EQ(value(d[0], "commands not sent"), "3");
    EXPECT_EQ(value(d[0], "suspend"), "true");
    EXPECT_EQ(value(d[0], "drop"), "false");
    EXPECT_EQ(value(d[0], "motion state"), "STAT_MOVE_FORWARD");
    EXPECT_EQ(d[0].message, "safety flag: suspend (suspend left, suspend right)");
    EXPECT_EQ(value(d[0], "safety conditions"), "suspend left, suspend right");
    EXPECT_EQ(value(d[0], "distance left"), "33.1 cm");
    EXPECT_EQ(value(d[0], "distance right"), "nothing within 80 cm");
    EXPECT_EQ(value(d[0], "last command"), "#77 aborted for a suspend");
    // The second status is about the commands and stands apart from the node's, so a refused twist
    // is told there along with the latest reason.
    EXPECT_EQ(value(d[1], "cmd_vel refused"), "4");
    EXPECT_NE(d[1].message.find("not finite"), std::string::npos);

    // Only these two fields change; the link still says up and the suspend bits remain set. The
    // reason for the node being down must take over both the level and the message from the safety
    // warning.
    in.alive = false;
    in.reason = "pid 12 is gone";
    const std::vector<DiagStatus> down = BuildDiagnostics(in);
    EXPECT_EQ(down[0].level, DIAG_ERROR);
    EXPECT_NE(down[0].message.find("pid 12 is gone"), std::string::npos);
    EXPECT_EQ(value(down[0], "node alive"), "false");
}

}  // namespace
