// l0ros on the real stack: motion_sim on the build's serial link, level0_node, l0ros, and the
// test itself as a ROS 2 peer on Cyclone DDS with ROS 2's names, types and QoS. Each test
// has a domain of its own and localhost-only unicast discovery.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "NodeChannels.h"
#include "RosPeer.h"
#include "TestSupport.h"

namespace {

const char* const CYCLONE_LOCALHOST =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/>"
    "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
    "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20"
    "</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

double YawOf(const Quaternion& q) {
    double yaw = 0;
    QuaternionToYaw(q, yaw);
    return yaw;
}

double AngleDiff(double a, double b) {
    return std::remainder(a - b, 2 * M_PI);
}

// Everything the peer received, in order.
struct Seen {
    std::vector<OdomMsg> odom;
    std::vector<TfMsg> tf;
    std::vector<ImuMsg> imu;
    std::vector<JointMsg> joints;
    std::vector<DiagMsg> diag;
};

std::string DiagValue(const DiagStatus& s, const std::string& key) {
    for (const DiagKeyValue& kv : s.values)
        if (kv.key == key) return kv.value;
    return "<missing>";
}

// A number after "key": in l0ctl's JSON.
double JsonField(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return NAN;
    return std::atof(json.c_str() + at + key.size() + 3);
}

class RosStack : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/l0ros_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        RemoveNodeChannels();
        // Engineers share the machine's network: a random domain per test keeps runs apart.
        std::random_device rd;
        m_domain = 1 + static_cast<int>(rd() % 200);
        setenv("ROS_DOMAIN_ID", std::to_string(m_domain).c_str(), 1);
        setenv("CYCLONEDDS_URI", CYCLONE_LOCALHOST, 1);
    }

    void TearDown() override {
        m_peer.reset();
        for (pid_t pid : m_pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        RemoveNodeChannels();
        unlink(ROBOT_SERIAL_PORT);
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    pid_t Spawn(std::vector<std::string> args, const std::string& out) {
        const pid_t pid = SpawnProcess(std::move(args), m_dir, out);
        if (pid > 0) m_pids.push_back(pid);
        return pid;
    }

    int Wait(pid_t pid, double timeout_s) {
        const double end = Now() + timeout_s;
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                m_pids.erase(std::find(m_pids.begin(), m_pids.end(), pid));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Now() >= end) return -1;
            usleep(10000);
        }
    }

    static bool NodeRunning() {
        NodeStatus_t st;
        std::string why;
        return NodeIsRunning(shm_status01, st, why);
    }

    pid_t StartSim(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), MOTION_SIM_PATH);
        const pid_t pid = Spawn(extra, m_dir + "/sim.out");
        struct stat st {};
        const double end = Now() + 5;
        while (stat(ROBOT_SERIAL_PORT, &st) != 0 && Now() < end) usleep(10000);
        return pid;
    }

    pid_t StartNode() {
        const pid_t pid = Spawn({LEVEL0_NODE_EXE}, m_dir + "/node.out");
        const double end = Now() + 10;
        while (!NodeRunning() && Now() < end) usleep(10000);
        EXPECT_TRUE(NodeRunning()) << ReadFile(m_dir + "/node.out");
        return pid;
    }

    pid_t StartRos(std::vector<std::string> extra = {}, int domain = -1) {
        std::vector<std::string> args = {L0ROS_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        if (domain >= 0) setenv("ROS_DOMAIN_ID", std::to_string(domain).c_str(), 1);
        const pid_t pid = Spawn(args, m_dir + "/l0ros.out");
        setenv("ROS_DOMAIN_ID", std::to_string(m_domain).c_str(), 1);
        return pid;
    }

    // The whole stack and the peer, with l0ros's odometry flowing to the peer.
    void StartAll(std::vector<std::string> ros_args = {}, bool stamped = false) {
        StartSim();
        StartNode();
        m_ros = StartRos(ros_args);
        OpenPeer(stamped);
        ASSERT_TRUE(Pump([&] { return !m_seen.odom.empty(); }, 10))
            << ReadFile(m_dir + "/l0ros.out");
        const int cmd = stamped ? ROS_CmdVelStamped : ROS_CmdVel;
        ASSERT_TRUE(Pump([&] { return m_peer->MatchedReaders(cmd) > 0; }, 5));
        ASSERT_TRUE(Pump([&] { return m_peer->MatchedReaders(ROS_GoalPose) > 0; }, 5));
    }

    void OpenPeer(bool stamped = false) {
        m_peer.reset(new RosPeer);
        std::string err;
        ASSERT_TRUE(m_peer->Open("", stamped, err)) << err;
    }

    // Takes what arrives until `done` or `timeout_s`.
    template <typename Pred>
    bool Pump(Pred done, double timeout_s) {
        const double end = Now() + timeout_s;
        for (;;) {
            m_peer->Take(m_seen.odom);
            m_peer->Take(m_seen.tf);
            m_peer->Take(m_seen.imu);
            m_peer->Take(m_seen.joints);
            m_peer->Take(m_seen.diag);
            if (done()) return true;
            if (Now() >= end) return false;
            m_peer->Wait(0.02);
        }
    }

    void PumpFor(double seconds) {
        Pump([] { return false; }, seconds);
    }

    // The latest diagnostics after `since` (an index into m_seen.diag).
    bool NextDiagnostics(size_t since, DiagMsg& out, double timeout_s = 3) {
        if (!Pump([&] { return m_seen.diag.size() > since; }, timeout_s)) return false;
        out = m_seen.diag.back();
        return out.status.size() == 2;
    }

    // The whole stack without l0ros's twist timeout, the robot moving 3 cm under a 3 m goal or a
    // 0.2 m/s twist.
    void StartMoving(bool goal) {
        ASSERT_NO_FATAL_FAILURE(StartAll({"--cmd-timeout", "0"}));
        if (goal) {
            ASSERT_TRUE(m_peer->SendGoal("odom", 3.0, 0.0, 0.0));
        } else {
            Drive(TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 0.5);
        }
        const double x0 = m_seen.odom.back().x;
        ASSERT_TRUE(Pump([&] { return m_seen.odom.back().x > x0 + 0.03; }, 5));
    }

    // Sends `t` at 10 Hz for `seconds`.
    void Drive(const TwistIn& t, double seconds) {
        const double end = Now() + seconds;
        while (Now() < end) {
            m_peer->SendTwist(t);
            PumpFor(0.1);
        }
    }

    std::string Status() {
        const pid_t pid = Spawn({L0CTL_PATH, "status", "--json"}, m_dir + "/status.out");
        EXPECT_EQ(Wait(pid, 10), 0);
        return ReadFile(m_dir + "/status.out");
    }

    std::string m_dir;
    int m_domain = 0;
    std::vector<pid_t> m_pids;
    pid_t m_ros = -1;
    std::unique_ptr<RosPeer> m_peer;
    Seen m_seen;
};

// A goal_pose drive as rviz sends it: every topic's type and QoS on the wire, and its values
// in ROS units and senses against the node's own pose.
TEST_F(RosStack, GoalDriveShowsOnEveryTopicInRosUnits) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    struct Expect {
        int kind;
        const char* topic;
        const char* type;
    } expects[] = {
        {ROS_Odom, "rt/odom", "nav_msgs::msg::dds_::Odometry_"},
        {ROS_Tf, "rt/tf", "tf2_msgs::msg::dds_::TFMessage_"},
        {ROS_Imu, "rt/imu", "sensor_msgs::msg::dds_::Imu_"},
        {ROS_JointStates, "rt/joint_states", "sensor_msgs::msg::dds_::JointState_"},
        {ROS_Diagnostics, "rt/diagnostics", "diagnostic_msgs::msg::dds_::DiagnosticArray_"},
    };
    for (const Expect& e : expects) {
        ASSERT_TRUE(Pump([&] { return m_peer->MatchedWriters(e.kind) > 0; }, 5)) << e.topic;
        EndpointInfo info;
        ASSERT_TRUE(m_peer->WriterInfo(e.kind, info)) << e.topic;
        EXPECT_EQ(info.topic, e.topic);
        EXPECT_EQ(info.type, e.type);
        EXPECT_TRUE(info.reliable) << e.topic;
        EXPECT_FALSE(info.transient_local) << e.topic;
        EXPECT_TRUE(info.xcdr1_only) << e.topic;
    }

    // Left turn towards (0.3, 0.2), a run, a turn to face +y.
    ASSERT_TRUE(m_peer->SendGoal("odom", 0.3, 0.2, M_PI / 2));
    DiagMsg d;
    ASSERT_TRUE(Pump(
        [&] {
            return !m_seen.diag.empty() && m_seen.diag.back().status.size() == 2 &&
                   DiagValue(m_seen.diag.back().status[1], "goal") == "reached";
        },
        30))
        << ReadFile(m_dir + "/l0ros.out");
    PumpFor(0.3);
    ASSERT_FALSE(m_seen.odom.empty());
    const OdomMsg& o = m_seen.odom.back();
    const std::string status = Status();
    EXPECT_NEAR(o.x, JsonField(status, "x_mm") / 1000, 0.002) << status;
    EXPECT_NEAR(o.y, JsonField(status, "y_mm") / 1000, 0.002) << status;
    EXPECT_NEAR(YawOf(o.q), JsonField(status, "heading_deg") * M_PI / 180, 0.002) << status;
    EXPECT_NEAR(o.x, 0.3, 0.02);
    EXPECT_NEAR(o.y, 0.2, 0.02);
    EXPECT_NEAR(YawOf(o.q), M_PI / 2, 0.03);
    EXPECT_EQ(o.frame, "odom");
    EXPECT_EQ(o.child, "base_link");
    EXPECT_EQ(o.z, 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_GT(o.pose_cov[i * 7], 0);
        EXPECT_GT(o.twist_cov[i * 7], 0);
        EXPECT_TRUE(std::isfinite(o.pose_cov[i * 7]) && std::isfinite(o.twist_cov[i * 7]));
    }
    // Stamped on the wall clock, within a second of now.
    const double stamp = o.stamp.sec + o.stamp.nanosec * 1e-9;
    EXPECT_NEAR(stamp, o.taken_ns * 1e-9, 1.0);
    // The drive forward and the left turn in REP 103's senses.
    double max_vx = 0, max_wz = 0;
    for (const OdomMsg& m : m_seen.odom) {
        max_vx = std::max(max_vx, m.vx);
        max_wz = std::max(max_wz, m.wz);
    }
    EXPECT_GT(max_vx, 0.1);
    EXPECT_GT(max_wz, 0.3);

    // tf: one transform per odometry sample, the same pose at the same stamp.
    ASSERT_FALSE(m_seen.tf.empty());
    size_t matched = 0;
    for (const TfMsg& t : m_seen.tf) {
        EXPECT_EQ(t.frame, "odom");
        EXPECT_EQ(t.child, "base_link");
        for (const OdomMsg& m : m_seen.odom) {
            if (m.stamp.sec != t.stamp.sec || m.stamp.nanosec != t.stamp.nanosec) continue;
            ++matched;
            EXPECT_EQ(t.x, m.x);
            EXPECT_EQ(t.y, m.y);
            EXPECT_EQ(t.q.z, m.q.z);
            EXPECT_EQ(t.q.w, m.q.w);
        }
    }
    EXPECT_GT(matched, m_seen.tf.size() * 9 / 10);

    // The gyro's heading, counter-clockwise, beside odometry's.
    ASSERT_FALSE(m_seen.imu.empty());
    const ImuMsg& imu = m_seen.imu.back();
    EXPECT_EQ(imu.frame, "base_link");
    EXPECT_NEAR(AngleDiff(YawOf(imu.q), YawOf(o.q)), 0, 0.002);
    EXPECT_EQ(imu.linear_acceleration_cov[0], -1);
    EXPECT_GT(imu.orientation_cov[8], 0);
    double max_imu_wz = 0;
    for (const ImuMsg& m : m_seen.imu) max_imu_wz = std::max(max_imu_wz, m.wz);
    EXPECT_GT(max_imu_wz, 0.3);

    // The wheels: turns on the spot cancel out in their mean, which is the run's length.
    ASSERT_FALSE(m_seen.joints.empty());
    const JointMsg& j = m_seen.joints.back();
    ASSERT_EQ(j.names, (std::vector<std::string>{"wheel_left_joint", "wheel_right_joint"}));
    ASSERT_EQ(j.position.size(), 2u);
    EXPECT_NEAR((j.position[0] + j.position[1]) / 2 * 0.035, std::hypot(0.3, 0.2), 0.02);

    ASSERT_TRUE(NextDiagnostics(m_seen.diag.size(), d));
    EXPECT_EQ(d.status[0].level, DIAG_OK) << d.status[0].message;
    EXPECT_EQ(DiagValue(d.status[0], "node alive"), "true");
    EXPECT_EQ(DiagValue(d.status[0], "link"), "up");
    EXPECT_EQ(DiagValue(d.status[0], "port"), ROBOT_SERIAL_PORT);
    EXPECT_EQ(DiagValue(d.status[1], "goal_pose received"), "1");
}

// --no-tf leaves tf to someone else: no writer, no sample, while odometry flows.
// The distance sensors as Range messages from a simulated world: a wall that only the left
// one sees, in metres, the right one's empty view as +inf; a goal beyond the floor's edge
// ends at the edge, and diagnostics name the drop as a WARN.
TEST_F(RosStack, RangesFromTheWorldAndADropInDiagnostics) {
    const std::string world = m_dir + "/table.world";
    std::ofstream(world) << "wall 500 100 500 400\nedge -300 -500 650 -500 650 500 -300 500\n";
    StartSim({"--world", world});
    StartNode();
    m_ros = StartRos({"--range-left-frame", "ir_l"});
    OpenPeer();
    for (int kind : {ROS_RangeLeft, ROS_RangeRight}) {
        ASSERT_TRUE(Pump([&] { return m_peer->MatchedWriters(kind) > 0; }, 10))
            << ReadFile(m_dir + "/l0ros.out");
        EndpointInfo info;
        ASSERT_TRUE(m_peer->WriterInfo(kind, info));
        EXPECT_EQ(info.topic, kind == ROS_RangeLeft ? "rt/range/left" : "rt/range/right");
        EXPECT_EQ(info.type, "sensor_msgs::msg::dds_::Range_");
        EXPECT_TRUE(info.reliable);
        EXPECT_TRUE(info.xcdr1_only);
    }
    std::vector<RangeMsg> left, right;
    ASSERT_TRUE(Pump(
        [&] {
            m_peer->Take(ROS_RangeLeft, left);
            m_peer->Take(ROS_RangeRight, right);
            return left.size() >= 3 && right.size() >= 3;
        },
        10));
    const RangeMsg& l = left.back();
    EXPECT_EQ(l.frame, "ir_l");
    EXPECT_EQ(right.back().frame, "ir_right_link");
    EXPECT_EQ(l.radiation_type, 1);  // INFRARED
    EXPECT_FLOAT_EQ(l.field_of_view, 0.087f);
    EXPECT_FLOAT_EQ(l.min_range, 0.1f);
    EXPECT_FLOAT_EQ(l.max_range, 0.8f);
    EXPECT_EQ(l.variance, 0.0f);
    // From the mount (80, 40) at 15 degrees to x = 500: 420 / cos 15 = 434.8 mm, through the
    // sensor's raw counts.
    EXPECT_NEAR(l.range, 0.435, 0.002);
    EXPECT_TRUE(std::isinf(right.back().range) && right.back().range > 0) << right.back().range;

    ASSERT_TRUE(Pump([&] { return m_peer->MatchedReaders(ROS_GoalPose) > 0; }, 5));
    ASSERT_TRUE(m_peer->SendGoal("odom", 1.0, 0.0, 0.0));
    DiagMsg d;
    ASSERT_TRUE(Pump(
        [&] {
            if (m_seen.diag.empty() || m_seen.diag.back().status.size() != 2) return false;
            d = m_seen.diag.back();
            return DiagValue(d.status[1], "goal").find("aborted") != std::string::npos;
        },
        20))
        << ReadFile(m_dir + "/l0ros.out");
    EXPECT_NE(DiagValue(d.status[1], "goal").find("aborted for a drop at (580."), std::string::npos)
        << DiagValue(d.status[1], "goal");
    ASSERT_TRUE(NextDiagnostics(m_seen.diag.size(), d));
    EXPECT_EQ(d.status[0].level, DIAG_WARN);
    EXPECT_EQ(d.status[0].message, "safety flag: drop (drop front-left, drop front-right)");
    EXPECT_EQ(DiagValue(d.status[0], "safety conditions"), "drop front-left, drop front-right");
    // The goal's stop came after the aborted run: the record's last command is that stop.
    EXPECT_EQ(DiagValue(d.status[0], "last command").find("aborted"), std::string::npos);
    EXPECT_EQ(DiagValue(d.status[0], "distance right"), "nothing within 80 cm");
}

TEST_F(RosStack, TfFollowsOdomAndIsAbsentWithNoTf) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--no-tf"}));
    const size_t before = m_seen.odom.size();
    PumpFor(1.0);
    EXPECT_GT(m_seen.odom.size(), before + 20);
    EXPECT_EQ(m_peer->MatchedWriters(ROS_Tf), 0);
    EXPECT_TRUE(m_seen.tf.empty());
}

// The voluntary sleeps of a thread so far: one per wait it woke from.
long VoluntarySwitches(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return -1;
}

// l0ros sleeps until the node stores something: with the line silent its main loop wakes for
// the heartbeat and its own timers only, not on a polling clock; frames reach odom as they
// land, also from a node started again under it.
TEST_F(RosStack, SleepsUntilTheNodeStoresAndFollowsARestartedNode) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const pid_t sim = m_pids[0];
    kill(sim, SIGSTOP);
    PumpFor(0.5);
    const long woke0 = VoluntarySwitches(m_ros, m_ros);
    const double t0 = Now();
    PumpFor(2.0);
    const double wakes_per_s = (VoluntarySwitches(m_ros, m_ros) - woke0) / (Now() - t0);
    kill(sim, SIGCONT);
    ASSERT_GE(woke0, 0);
    // The heartbeat's store and the liveness look, 10 a second each, and diagnostics once a
    // second. A loop on a 1 ms clock wakes some 850 to 1000 times a second.
    EXPECT_LT(wakes_per_s, 100.0);

    // Of the frames the node took in a second, the share that came out on odom.
    auto odom_share = [&] {
        NodeStatus_t a{}, b{};
        std::string err;
        EXPECT_EQ(NodeStatus_Read(shm_status01, a, err), NODE_STATUS_Ok) << err;
        const size_t odom0 = m_seen.odom.size();
        PumpFor(1.0);
        EXPECT_EQ(NodeStatus_Read(shm_status01, b, err), NODE_STATUS_Ok) << err;
        const double frames = b.frames_good - a.frames_good;
        EXPECT_GT(frames, 30);
        return (m_seen.odom.size() - odom0) / std::max(frames, 1.0);
    };
    PumpFor(0.5);
    EXPECT_GT(odom_share(), 0.8);

    // A new node makes its status object anew; the bell takes it up within a few heartbeats,
    // and every frame comes out again, not only those the liveness look happens on.
    const pid_t node = m_pids[1];
    kill(node, SIGKILL);
    Wait(node, 5);
    StartNode();
    PumpFor(1.0);
    EXPECT_GT(odom_share(), 0.8) << ReadFile(m_dir + "/l0ros.out");
}

// cmd_vel drives (plain and stamped), and silence stops the robot with one stop.
TEST_F(RosStack, CmdVelDrivesAndItsTimeoutStopsTheRobot) {
    for (bool stamped : {false, true}) {
        SCOPED_TRACE(stamped ? "TwistStamped" : "Twist");
        std::vector<std::string> args = {"--cmd-timeout", "0.3"};
        if (stamped) args.push_back("--stamped");
        ASSERT_NO_FATAL_FAILURE(StartAll(args, stamped));
        const double x0 = m_seen.odom.back().x;
        Drive(TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 1.0);
        ASSERT_TRUE(Pump([&] { return m_seen.odom.back().x > x0 + 0.1; }, 2));
        const double quiet = Now();
        // Standing: the same pose for half a second.
        double last_x = m_seen.odom.back().x, still_since = Now();
        ASSERT_TRUE(Pump(
            [&] {
                if (m_seen.odom.back().x != last_x) {
                    last_x = m_seen.odom.back().x;
                    still_since = Now();
                }
                return Now() - still_since > 0.5;
            },
            5));
        // Stopped before the last command's own run would have ended.
        EXPECT_LT(still_since - quiet, 0.3 + TWIST_HORIZON_S);
        // One stop for the silence, not one per turn while it lasts. (A loaded machine may
        // pause the test's sender long enough for a timeout during the drive too.)
        DiagMsg d;
        ASSERT_TRUE(NextDiagnostics(m_seen.diag.size(), d));
        const int timeouts = std::atoi(DiagValue(d.status[1], "cmd_vel timeouts").c_str());
        EXPECT_GE(timeouts, 1);
        EXPECT_EQ(DiagValue(d.status[1], "cmd_vel refused"), "0");
        PumpFor(1.0);
        ASSERT_TRUE(NextDiagnostics(m_seen.diag.size(), d));
        EXPECT_EQ(std::atoi(DiagValue(d.status[1], "cmd_vel timeouts").c_str()), timeouts);
        kill(m_ros, SIGTERM);
        EXPECT_EQ(Wait(m_ros, 5), 0);
        TearDown();
        SetUp();
        m_seen = Seen{};
    }
}

// ros_peer's twists at the rate asked for, while l0ros's other topics flow to it unread.
TEST_F(RosStack, RosPeerSendsTwistsAtItsRate) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    DiagMsg d;
    ASSERT_TRUE(NextDiagnostics(m_seen.diag.size(), d));
    const int before = std::atoi(DiagValue(d.status[1], "cmd_vel received").c_str());
    const pid_t peer = Spawn({ROS_PEER_PATH, "twist", "0", "0", "--rate", "10", "--seconds", "2"},
                             m_dir + "/ros_peer.out");
    ASSERT_EQ(Wait(peer, 15), 0) << ReadFile(m_dir + "/ros_peer.out");
    PumpFor(0.5);
    ASSERT_TRUE(NextDiagnostics(m_seen.diag.size(), d));
    const int sent = std::atoi(DiagValue(d.status[1], "cmd_vel received").c_str()) - before;
    EXPECT_GE(sent, 17);
    EXPECT_LE(sent, 22);
}

// NaN, infinite and out-of-limit twists and a goal in another frame: refused, counted,
// shown in diagnostics, and the robot stays where it is.
TEST_F(RosStack, BadTwistsAndGoalsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--max-speed", "0.3", "--max-turn", "1.0"}));
    const OdomMsg start = m_seen.odom.back();
    const TwistIn bad[] = {{{NAN, 0, 0}, {0, 0, 0}},
                           {{0, 0, 0}, {0, 0, INFINITY}},
                           {{0.31, 0, 0}, {0, 0, 0}},
                           {{0, 0, 0}, {0, 0, -1.01}},
                           {{0.1, NAN, 0}, {0, 0, 0}}};
    for (const TwistIn& t : bad) {
        m_peer->SendTwist(t);
        PumpFor(0.1);
    }
    ASSERT_TRUE(m_peer->SendGoal("map", 1.0, 0.0, 0.0));
    DiagMsg d;
    ASSERT_TRUE(Pump(
        [&] {
            return !m_seen.diag.empty() && m_seen.diag.back().status.size() == 2 &&
                   DiagValue(m_seen.diag.back().status[1], "goal_pose refused") == "1" &&
                   DiagValue(m_seen.diag.back().status[1], "cmd_vel refused") == "5";
        },
        4))
        << ReadFile(m_dir + "/l0ros.out");
    d = m_seen.diag.back();
    EXPECT_NE(d.status[1].message.find("map"), std::string::npos) << d.status[1].message;
    PumpFor(0.5);
    const OdomMsg& now = m_seen.odom.back();
    EXPECT_EQ(now.x, start.x);
    EXPECT_EQ(now.y, start.y);
    EXPECT_EQ(now.q.z, start.q.z);
}

// ROS_DOMAIN_ID keeps systems apart: a peer on another domain sees nothing.
TEST_F(RosStack, AnotherDomainSeesNothing) {
    StartSim();
    StartNode();
    m_ros = StartRos({}, m_domain == 232 ? 231 : m_domain + 1);
    OpenPeer();
    PumpFor(2.0);
    EXPECT_EQ(m_peer->MatchedWriters(ROS_Odom), 0);
    EXPECT_EQ(m_peer->MatchedReaders(ROS_CmdVel), 0);
    EXPECT_TRUE(m_seen.odom.empty());
    EXPECT_TRUE(m_seen.diag.empty());
    // While l0ros itself runs and publishes on its own domain.
    EXPECT_EQ(Wait(m_ros, 0), -1) << ReadFile(m_dir + "/l0ros.out");
}

// The node dies and comes back under a running l0ros: odometry stops (nothing stale),
// diagnostics say ERROR, commands are refused, and everything resumes with the new node.
TEST_F(RosStack, NodeRestartedUnderL0ros) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    pid_t node = m_pids[1];
    kill(node, SIGKILL);
    Wait(node, 5);
    DiagMsg d;
    ASSERT_TRUE(Pump(
        [&] {
            return !m_seen.diag.empty() && m_seen.diag.back().status.size() == 2 &&
                   m_seen.diag.back().status[0].level == DIAG_ERROR;
        },
        5));
    d = m_seen.diag.back();
    EXPECT_EQ(DiagValue(d.status[0], "node alive"), "false");
    // Silence on odom once the node is known dead.
    const size_t after_death = m_seen.odom.size();
    m_peer->SendTwist(TwistIn{{0.1, 0, 0}, {0, 0, 0}});
    // Diagnostics come once a second, and a loaded machine may hold the twist back: the refusal
    // shows in one of the next few.
    EXPECT_TRUE(Pump(
        [&] {
            const DiagMsg& last = m_seen.diag.back();
            return last.status.size() == 2 &&
                   DiagValue(last.status[1], "refused while the node was down") == "1";
        },
        5));
    PumpFor(0.5);
    EXPECT_EQ(m_seen.odom.size(), after_death);

    StartNode();
    const size_t before = m_seen.odom.size();
    ASSERT_TRUE(Pump([&] { return m_seen.odom.size() > before + 10; }, 5))
        << ReadFile(m_dir + "/l0ros.out");
    ASSERT_TRUE(Pump(
        [&] {
            return m_seen.diag.back().status.size() == 2 &&
                   m_seen.diag.back().status[0].level == DIAG_OK;
        },
        4));
    // And it drives again, through the new node's queue.
    const double x0 = m_seen.odom.back().x;
    Drive(TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 0.8);
    EXPECT_TRUE(Pump([&] { return m_seen.odom.back().x > x0 + 0.05; }, 2));
    EXPECT_EQ(Wait(m_ros, 0), -1);
}

// SIGTERM while driving: one stop reaches the controller, by cmd_vel and by a goal.
TEST_F(RosStack, SigtermWhileDrivingStopsTheRobot) {
    for (bool goal : {false, true}) {
        SCOPED_TRACE(goal ? "goal_pose" : "cmd_vel");
        // No timeout: only the exit stops the robot.
        ASSERT_NO_FATAL_FAILURE(StartMoving(goal));
        // A fresh twist just before: its run would go on for most of its horizon.
        if (!goal) m_peer->SendTwist(TwistIn{{0.2, 0, 0}, {0, 0, 0}});
        PumpFor(0.05);
        kill(m_ros, SIGTERM);
        EXPECT_EQ(Wait(m_ros, 5), 0);
        const double gone = Now();
        // The record says standing, with the stop done, well before the run would end.
        level0::NodeRecord rec;
        std::string err;
        ASSERT_TRUE(rec.Open(err)) << err;
        Robot_msg_node01_t r{};
        bool stopped = false;
        while (!stopped && Now() - gone < 2) {
            ASSERT_TRUE(rec.Read(r));
            stopped =
                r.RobotState.State == STAT_MOVE_STOP && r.RobotMotionRes.state == ME_STATE_Done;
            usleep(5000);
        }
        EXPECT_TRUE(stopped);
        EXPECT_LT(Now() - gone, 0.3) << ReadFile(m_dir + "/l0ros.out");
        NodeStatus_t st{};
        ASSERT_EQ(NodeStatus_Read(shm_status01, st, err), NODE_STATUS_Ok);
        EXPECT_EQ(st.last_serial, r.RobotMotionRes.serialnum);
        if (!goal) {
            EXPECT_NE(ReadFile(m_dir + "/l0ros.out").find("stopped the robot on exit"),
                      std::string::npos);
        }
        TearDown();
        SetUp();
        m_seen = Seen{};
    }
}

// The record says standing with the stop done, within `limit_s` of `since`; the time taken.
double StoppedAfter(double since, double limit_s) {
    level0::NodeRecord rec;
    std::string err;
    if (!rec.Open(err)) return -1;
    Robot_msg_node01_t r{};
    while (Now() - since < limit_s) {
        if (rec.Read(r) && r.RobotState.State == STAT_MOVE_STOP &&
            r.RobotMotionRes.state == ME_STATE_Done)
            return Now() - since;
        usleep(2000);
    }
    return -1;
}

// l0ros killed while it drives: its connection ends, and the node stops the robot at once.
TEST_F(RosStack, KilledL0rosGetsTheRobotStopped) {
    for (bool goal : {false, true}) {
        SCOPED_TRACE(goal ? "goal_pose" : "cmd_vel");
        // No timeout: only the node's watch of the connection stops the robot.
        ASSERT_NO_FATAL_FAILURE(StartMoving(goal));
        const pid_t ros = m_ros;
        kill(ros, SIGKILL);
        const double killed = Now();
        EXPECT_EQ(Wait(ros, 5), 128 + SIGKILL);
        const double took = StoppedAfter(killed, 2);
        RecordProperty(goal ? "goal_stop_ms" : "cmd_vel_stop_ms", static_cast<int>(took * 1000));
        std::cout << (goal ? "goal_pose" : "cmd_vel") << ": standing " << took * 1000
                  << " ms after the kill\n";
        EXPECT_GE(took, 0);
        EXPECT_LT(took, 0.3);
        const std::string line = "Warning-Level-0: Driving Commander l0ros (pid " +
                                 std::to_string(ros) +
                                 ", autonomy) Ended: Stop Command Sent to the STM32!";
        EXPECT_NE(ReadFile(m_dir + "/node.out").find(line), std::string::npos)
            << ReadFile(m_dir + "/node.out");
        TearDown();
        SetUp();
        m_seen = Seen{};
    }
}

// Two l0ros on one robot: the second is refused while the first drives, and the diagnostics of
// both name the driver.
TEST_F(RosStack, ASecondL0rosIsRefusedAndBothNameTheDriver) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const pid_t first = m_ros;
    Drive(TwistIn{{0.1, 0, 0}, {0, 0, 0}}, 0.5);
    const pid_t second = StartRos();
    ASSERT_GT(second, 0);
    const std::string driver =
        "robot driven by l0ros (pid " + std::to_string(first) + ", autonomy) since ";
    bool refused_names = false, driver_names = false;
    const double end = Now() + 10;
    while (Now() < end && !(refused_names && driver_names)) {
        m_peer->SendTwist(TwistIn{{0.1, 0, 0}, {0, 0, 0}});
        PumpFor(0.1);
        for (const DiagMsg& d : m_seen.diag) {
            if (d.status.size() != 2) continue;
            if (DiagValue(d.status[1], "driver").rfind(driver, 0) != 0) continue;
            const int refused = std::atoi(
                DiagValue(d.status[1], "refused: another commander drives or the latch is set")
                    .c_str());
            if (refused > 0 && d.status[1].message.find(driver) != std::string::npos)
                refused_names = true;
            if (refused == 0) driver_names = true;
        }
    }
    EXPECT_TRUE(refused_names) << ReadFile(m_dir + "/l0ros.out");
    EXPECT_TRUE(driver_names);
    EXPECT_NE(Status().find("\"driver\": {\"pid\": " + std::to_string(first)), std::string::npos);
}

// An emergency stop on the estop topic while cmd_vel streams at 10 Hz: the robot stops and
// stays, every renewal refused, until an operator releases it.
TEST_F(RosStack, EstopTopicHoldsAgainstACmdVelStream) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--cmd-timeout", "0"}));
    Drive(TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 0.5);
    ASSERT_TRUE(m_peer->SendEstop(true));
    const double sent = Now();
    bool latched = false;
    while (!latched && Now() - sent < 3) {
        m_peer->SendTwist(TwistIn{{0.2, 0, 0}, {0, 0, 0}});
        PumpFor(0.1);
        latched = Status().find("\"estop\": {\"latched\": true") != std::string::npos;
    }
    ASSERT_TRUE(latched) << ReadFile(m_dir + "/l0ros.out");
    EXPECT_GE(StoppedAfter(Now(), 2), 0);
    // The odometry taken so far lags the looks at the status above: the pose once standing.
    PumpFor(0.3);
    const double x = m_seen.odom.back().x;
    Drive(TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 1.0);
    EXPECT_NEAR(m_seen.odom.back().x, x, 0.005) << "moved under the latch";
    DiagMsg d;
    ASSERT_TRUE(NextDiagnostics(m_seen.diag.size(), d));
    EXPECT_EQ(DiagValue(d.status[1], "estop").rfind("emergency stop latched by ", 0), 0u)
        << DiagValue(d.status[1], "estop");
    // False releases nothing; an operator does.
    ASSERT_TRUE(m_peer->SendEstop(false));
    PumpFor(0.3);
    EXPECT_NE(Status().find("\"estop\": {\"latched\": true"), std::string::npos);
    const pid_t release = Spawn({L0CTL_PATH, "estop", "--release"}, m_dir + "/release.out");
    EXPECT_EQ(Wait(release, 10), 0) << ReadFile(m_dir + "/release.out");
    Drive(TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 1.0);
    EXPECT_GT(m_seen.odom.back().x, x + 0.05);
}

// Twists that change on every message, far faster than the line: l0ros sends at most 20
// commands a second.
TEST_F(RosStack, AFastChangingTwistStreamIsSentAtMostTwentyTimesASecond) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--cmd-timeout", "0"}));
    NodeStatus_t before{}, after{};
    std::string err;
    ASSERT_EQ(NodeStatus_Read(shm_status01, before, err), NODE_STATUS_Ok);
    const double start = Now();
    for (int i = 0; Now() - start < 1.0; ++i) {
        m_peer->SendTwist(TwistIn{{0.05 + 0.0001 * (i % 1000), 0, 0}, {0, 0, 0}});
        usleep(200);
    }
    const double elapsed = Now() - start;
    PumpFor(0.3);
    ASSERT_EQ(NodeStatus_Read(shm_status01, after, err), NODE_STATUS_Ok);
    const uint32_t sent = after.cmds_sent_queue - before.cmds_sent_queue;
    EXPECT_GE(sent, 5u);
    EXPECT_LE(sent, static_cast<uint32_t>(20 * (elapsed + 0.3)) + 2) << sent << " in " << elapsed;
}

}  // namespace
