// l0ros: the node of this machine as a ROS 2 robot base. Publishes odometry, its transform,
// the gyro, the wheel joints and diagnostics on DDS under ROS 2's names, types and QoS, and
// drives the robot from cmd_vel and goal_pose. Reads the node only through its channels.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GotoLoop.h"
#include "RosCore.h"
#include "RosNodeLink.h"
#include "RosWire.h"

using level0::MonotonicSeconds;
using level0::NodeRecord;
using level0::NodeTakesCommands;
using level0::OpenCommandQueue;
using level0::PostCommand;

namespace {

// Bridges the node's channels and DDS in both directions from one loop. main parses the options,
// opens the DDS entities and hands control to Run, which sleeps on a waitset and then publishes a
// new frame, takes twists, estops and goals, and sends whatever has fallen due. Twists become
// commands on that loop, while a goal is driven by a second thread that borrows the same control
// connection and serial counter. The two must not drive at once, so a running goal is joined
// before a twist is posted, and the twist state is forgotten before a goal starts.
volatile sig_atomic_t g_stop = 0;
// Sets a flag and nothing more, as little else is allowed in a signal handler. No wake-up is
// needed: the waits in Run last about REFRESH_EVERY_S at most, so the flag is soon seen.
void OnStop(int) {
    g_stop = 1;
}

// How often the node's liveness is looked at in full.
constexpr double REFRESH_EVERY_S = 0.1;
constexpr double DIAGNOSTICS_EVERY_S = 1.0;
// A goal is driven for at most this long.
constexpr double GOAL_TIMEOUT_S = 300.0;

// The generated DDS structs hold plain char*, though dds_write only reads through them. The
// message borrows the string's buffer, so the string must stay alive and unchanged until the write
// returns; never pass a temporary.
char* Str(const std::string& s) {
    return const_cast<char*>(s.c_str());
}

// `frame` must outlive the write: the message only points at it.
void SetHeader(std_msgs_msg_dds__Header_& h, const RosStamp& t, const char* frame) {
    h.stamp.sec = t.sec;
    h.stamp.nanosec = t.nanosec;
    h.frame_id = const_cast<char*>(frame);
}

void SetQuaternion(geometry_msgs_msg_dds__Quaternion_& out, const Quaternion& q) {
    out.x = q.x;
    out.y = q.y;
    out.z = q.z;
    out.w = q.w;
}

// Owns the DDS entities, the link to the node and the goal's thread. The members belong to the
// thread that calls Run, except for those the goal's thread uses: the two atomics, m_goal_end
// under its mutex, and m_serial with the node's control connection, which are lent to it until it
// is joined.
class Ros {
public:
    // The first serial number comes from the process id, so that a restarted l0ros is unlikely to
    // begin where the last one did. It wraps at 16 bits: pid 6000 gives 78000, which is stored as
    // 78000 - 65536 = 12464.
    explicit Ros(const RosOptions& opt)
        : m_opt(opt),
          m_gate(MakeRateGate(opt.rate_hz)),
          m_serial(static_cast<uint16_t>(getpid() * 13u)) {}
    ~Ros();

    bool Open(std::string& err);
    int Run();

private:
    void PublishFrame(const NodeStatus_t& st, const Robot_msg_node01_t& rec);
    void PublishDiagnostics();
    void TakeTwists(double now_s);
    void TakeGoals();
    void TakeEstops();
    void OnTwist(const TwistIn& t, double now_s);
    bool PostTwistCommand(const MCB_t& cmd, double now_s);
    void Refuse(uint32_t& counter, const std::string& why);
    void StartGoal(const pose_t& aim);
    void EndGoal();  // cancels and joins
    void CollectGoal();
    // Stays true after the goal's loop has returned, until CollectGoal or EndGoal joins the
    // thread. Whether the loop itself is over is told by m_goal_done.
    bool GoalRunning() const { return m_goal.joinable(); }

    RosOptions m_opt;
    RosNodeLink m_node;
    RateGate m_gate;
    // Numbers twist commands and, through a pointer, the goal's commands as well. It is not
    // atomic: the main loop may touch it only while no goal thread exists.
    uint16_t m_serial;

    dds_entity_t m_pp = 0, m_waitset = 0;
    // Set by the bell on each store of the node's status, and by a goal's end.
    dds_entity_t m_wake = 0;
    std::unique_ptr<FrameBell> m_bell;
    // Indexed by RosTopicKind. Slots of topics that are not published stay 0, as ROS_Tf does when
    // the transform is switched off.
    dds_entity_t m_w[ROS_TopicKinds] = {};
    dds_entity_t m_cmd_reader = 0, m_goal_reader = 0, m_estop_reader = 0;

    // Per node start: the samples the twist and the wheel joints are taken from.
    int64_t m_node_start_ns = 0;
    // m_prev and the two wheel angles belong to the last published frame, not the last one
    // received. They mean nothing while m_have_prev is false.
    bool m_have_prev = false;
    OdomPose m_prev{};
    WheelJoints m_joints{};
    double m_prev_left = 0, m_prev_right = 0;

    // Kept because diagnostics go out on their own clock, often with no new frame at hand. Run
    // drops it once the node is no longer alive.
    Robot_msg_node01_t m_record{};
    bool m_have_record = false;
    CommandTallies m_tally{};

    // cmd_vel's commands.
    TwistDrive m_drive;

    std::thread m_goal;
    std::atomic<bool> m_goal_cancel{false};
    std::atomic<bool> m_goal_done{false};
    std::mutex m_goal_mutex;
    std::string m_goal_end;  // under m_goal_mutex
};

// The order matters. The goal's thread uses the node link, the serial counter and m_wake, so it is
// joined first; a std::thread destroyed while still joinable would also end the process. Deleting
// the participant comes last and takes its readers, writers, waitset and guard condition with it.
Ros::~Ros() {
    EndGoal();
    m_bell.reset();  // its thread rings an entity of the participant
    if (m_pp > 0) dds_delete(m_pp);
}

// Stops at the first failure with `err` set and leaves what was already created to the destructor.
// Run may be called only after this has returned true.
bool Ros::Open(std::string& err) {
    m_pp = RosParticipant(err);
    if (m_pp < 0) return false;
    for (int k :
         {ROS_Odom, ROS_Imu, ROS_JointStates, ROS_Diagnostics, ROS_RangeLeft, ROS_RangeRight}) {
        if ((m_w[k] = RosWriter(m_pp, m_opt.ns, k, err)) < 0) return false;
    }
    // Without --no-tf only, so that nothing of ours is on tf when an EKF owns the transform.
    if (m_opt.tf && (m_w[ROS_Tf] = RosWriter(m_pp, m_opt.ns, ROS_Tf, err)) < 0) return false;
    m_cmd_reader = RosReader(m_pp, m_opt.ns, m_opt.stamped ? ROS_CmdVelStamped : ROS_CmdVel, err);
    if (m_cmd_reader < 0) return false;
    if ((m_goal_reader = RosReader(m_pp, m_opt.ns, ROS_GoalPose, err)) < 0) return false;
    if ((m_estop_reader = RosReader(m_pp, m_opt.ns, ROS_Estop, err)) < 0) return false;
    m_waitset = dds_create_waitset(m_pp);
    for (dds_entity_t r : {m_cmd_reader, m_goal_reader, m_estop_reader}) {
        // Only arriving data wakes the loop. The status is cleared by taking from the reader,
        // which is why Run drains the three readers on every pass: one left unread would end each
        // later wait at once.
        dds_set_status_mask(r, DDS_DATA_AVAILABLE_STATUS);
        if (dds_waitset_attach(m_waitset, r, r) < 0) {
            err = "cannot wait on the readers";
            return false;
        }
    }
    m_wake = dds_create_guardcondition(m_pp);
    if (m_wake < 0 || dds_waitset_attach(m_waitset, m_wake, m_wake) < 0) {
        err = "cannot wait on the node's frames";
        return false;
    }
    // The bell's callback gets a copy of the handle rather than `this`, so it touches no member
    // from another thread.
    const dds_entity_t wake = m_wake;
    m_bell.reset(new FrameBell([wake] { dds_set_guardcondition(wake, true); }));
    m_tally.goal = "none";
    return true;
}

// Handles one frame of the node. Wheel angles are updated for every frame passed in, but messages
// go out only when the rate gate allows, and all of them then share one stamp.
void Ros::PublishFrame(const NodeStatus_t& st, const Robot_msg_node01_t& rec) {
    if (st.start_monotonic_ns != m_node_start_ns) {
        // A new node starts its dead reckoning and the wheels afresh.
        m_node_start_ns = st.start_monotonic_ns;
        m_have_prev = false;
        m_joints = WheelJoints{};
    }
    // Must come before the rate gate: a frame that is not published still moves the wheels, and
    // its share would otherwise be missing from the angles.
    WheelJointsUpdate(m_joints, rec, m_opt.wheel_radius_m);
    const OdomPose cur = OdomFromStatus(st);
    if (!RateGateAllow(m_gate, st.last_frame_ns * 1e-9)) return;
    // The frame's arrival on the wall clock.
    const RosStamp stamp = StampFromRealtimeNs(RealtimeNs() - (MonotonicNs() - st.last_frame_ns));
    // Speeds span the time between two published frames, since m_prev is left alone when the gate
    // holds a frame back. The first frame after a node start has nothing to compare with and
    // reports zero.
    const PlanarTwist tw = m_have_prev ? TwistBetween(m_prev, cur) : PlanarTwist{0, 0};
    const double dt = m_have_prev ? (cur.t_ns - m_prev.t_ns) * 1e-9 : 0;
    const Quaternion q = YawToQuaternion(cur.yaw);

    nav_msgs_msg_dds__Odometry_ odom{};
    SetHeader(odom.header, stamp, m_opt.odom_frame.c_str());
    odom.child_frame_id = Str(m_opt.base_frame);
    odom.pose.pose.position.x = cur.x_m;
    odom.pose.pose.position.y = cur.y_m;
    SetQuaternion(odom.pose.pose.orientation, q);
    FillCovariance6(m_opt.pose_cov, odom.pose.covariance);
    odom.twist.twist.linear.x = tw.vx;
    odom.twist.twist.angular.z = tw.wz;
    FillCovariance6(m_opt.twist_cov, odom.twist.covariance);
    dds_write(m_w[ROS_Odom], &odom);

    if (m_opt.tf) {
        geometry_msgs_msg_dds__TransformStamped_ t{};
        SetHeader(t.header, stamp, m_opt.odom_frame.c_str());
        t.child_frame_id = Str(m_opt.base_frame);
        t.transform.translation.x = cur.x_m;
        t.transform.translation.y = cur.y_m;
        SetQuaternion(t.transform.rotation, q);
        tf2_msgs_msg_dds__TFMessage_ tf{};
        // The sequence borrows the local `t` instead of allocating. Both stay in scope until
        // dds_write has serialised them, and nothing has to be freed.
        tf.transforms._buffer = &t;
        tf.transforms._length = tf.transforms._maximum = 1;
        dds_write(m_w[ROS_Tf], &tf);
    }

    const ImuValues iv = ImuFromSensors(rec.RobotSensor);
    sensor_msgs_msg_dds__Imu_ imu{};
    SetHeader(imu.header, stamp, m_opt.base_frame.c_str());
    SetQuaternion(imu.orientation, iv.orientation);
    imu.angular_velocity.z = iv.wz;
    std::memcpy(imu.orientation_covariance, iv.orientation_cov, sizeof iv.orientation_cov);
    std::memcpy(imu.angular_velocity_covariance, iv.angular_velocity_cov,
                sizeof iv.angular_velocity_cov);
    std::memcpy(imu.linear_acceleration_covariance, iv.linear_acceleration_cov,
                sizeof iv.linear_acceleration_cov);
    dds_write(m_w[ROS_Imu], &imu);

    // The distance sensors, each in its own frame.
    const struct {
        int kind;
        const std::string& frame;
        uint16_t raw;
    } ranges[2] = {{ROS_RangeLeft, m_opt.range_left_frame, rec.RobotSensor.GP2Y0A_Left},
                   {ROS_RangeRight, m_opt.range_right_frame, rec.RobotSensor.GP2Y0A_Right}};
    for (const auto& r : ranges) {
        sensor_msgs_msg_dds__Range_ range{};
        SetHeader(range.header, stamp, r.frame.c_str());
        range.radiation_type = 1;  // INFRARED
        range.field_of_view = static_cast<float>(m_opt.range_fov);
        range.min_range = static_cast<float>(m_opt.range_min_m);
        range.max_range = static_cast<float>(m_opt.range_max_m);
        range.range = RangeMetres(r.raw, m_opt.range_min_m, m_opt.range_max_m);
        range.variance = 0;  // unknown
        dds_write(m_w[r.kind], &range);
    }

    char* names[2] = {Str(m_opt.left_joint), Str(m_opt.right_joint)};
    double position[2] = {m_joints.left_rad, m_joints.right_rad};
    double velocity[2] = {0, 0};
    // Guards the division on the first frame and when two frames carry the same time; the
    // velocities then stay 0. Otherwise a wheel that went from 2.0 to 2.5 rad in 0.05 s reports 10
    // rad/s.
    if (dt > 0) {
        velocity[0] = (m_joints.left_rad - m_prev_left) / dt;
        velocity[1] = (m_joints.right_rad - m_prev_right) / dt;
    }
    sensor_msgs_msg_dds__JointState_ js{};
    SetHeader(js.header, stamp, "");
    js.name._buffer = names;
    js.name._length = js.name._maximum = 2;
    js.position._buffer = position;
    js.position._length = js.position._maximum = 2;
    js.velocity._buffer = velocity;
    js.velocity._length = js.velocity._maximum = 2;
    dds_write(m_w[ROS_JointStates], &js);

    // Reached only after publishing, so these become the start of the next interval. Updating them
    // for frames the gate held back would shorten the interval the next speeds are taken over.
    m_prev = cur;
    m_have_prev = true;
    m_prev_left = m_joints.left_rad;
    m_prev_right = m_joints.right_rad;
}

// Gathers the link's state, the last record and the tallies, lets BuildDiagnostics turn them into
// text, and then lays the DDS structs over that text. `list`, `kvs` and `st` own what the message
// points at, so they must outlive the write.
void Ros::PublishDiagnostics() {
    DiagInput in{};
    in.have_status = m_node.HaveStatus();
    in.alive = m_node.Alive();
    in.reason = m_node.Reason();
    in.status = m_node.Status();
    in.have_record = m_have_record && m_node.Alive();
    in.record = m_record;
    in.cmds = m_tally;
    in.have_control = m_node.HaveControl();
    in.control = m_node.ControlState();
    if (GoalRunning() && !m_goal_done) in.cmds.goal = "driving";
    const std::vector<DiagStatus> list = BuildDiagnostics(in);

    std::vector<std::vector<diagnostic_msgs_msg_dds__KeyValue_>> kvs(list.size());
    std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_> st(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        for (const DiagKeyValue& kv : list[i].values)
            kvs[i].push_back(diagnostic_msgs_msg_dds__KeyValue_{Str(kv.key), Str(kv.value)});
        st[i].level = list[i].level;
        st[i].name = Str(list[i].name);
        st[i].message = Str(list[i].message);
        st[i].hardware_id = Str(list[i].hardware_id);
        // Taken only after the inner vector is complete, because a later push_back could move its
        // buffer and leave this pointer dangling.
        st[i].values._buffer = kvs[i].data();
        st[i].values._length = st[i].values._maximum = static_cast<uint32_t>(kvs[i].size());
    }
    diagnostic_msgs_msg_dds__DiagnosticArray_ arr{};
    SetHeader(arr.header, StampFromRealtimeNs(RealtimeNs()), "");
    arr.status._buffer = st.data();
    arr.status._length = arr.status._maximum = static_cast<uint32_t>(st.size());
    dds_write(m_w[ROS_Diagnostics], &arr);
}

// `counter` is one of m_tally's fields, chosen by the caller according to who refused. Each call
// prints a line, unlike PostTwistCommand, which stays quiet while its error repeats.
void Ros::Refuse(uint32_t& counter, const std::string& why) {
    ++counter;
    m_tally.last_refusal = why;
    std::cerr << "l0ros: refused: " << why << "\n";
}

// Numbers a copy of the command and posts it. The number is used up even when the post fails, and
// the drive's state is told of the command only on success, so a failed stop is not recorded as
// sent.
bool Ros::PostTwistCommand(const MCB_t& cmd, double now_s) {
    MCB_t c = cmd;
    c.serialnum = m_serial++;
    std::string err;
    bool refused = false;
    if (!m_node.Post(c, err, &refused)) {
        ++(refused ? m_tally.driver_refused : m_tally.post_failures);
        // Said once while it stays the same: a stream of refused twists is not a stream of lines.
        if (err != m_tally.last_refusal) std::cerr << "l0ros: " << err << "\n";
        m_tally.last_refusal = err;
        return false;
    }
    TwistDrivePosted(m_drive, cmd, now_s);
    return true;
}

// The drive's state sees the twist first, and is wiped again if the node takes no commands. The
// verdict and step.post are tested separately, so a refused twist may still have a command to
// post.
void Ros::OnTwist(const TwistIn& t, double now_s) {
    ++m_tally.twists;
    const TwistStep step = TwistDriveOnTwist(m_drive, t, now_s, m_opt.max_speed, m_opt.max_turn);
    const TwistDecision& d = step.decision;
    std::string why;
    if (!m_node.TakesCommands(why)) {
        // Never kept for later: the twist is stale when the node is back.
        TwistDriveForget(m_drive);
        return Refuse(m_tally.node_refused, "cmd_vel: " + why);
    }
    // Any twist takes the robot over from a goal.
    if (GoalRunning()) EndGoal();
    if (d.verdict == TWIST_Refused) Refuse(m_tally.twists_refused, "cmd_vel: " + d.why);
    if (step.post) PostTwistCommand(d.cmd, now_s);
}

void Ros::TakeTwists(double now_s) {
    // Null pointers ask Cyclone to lend its own samples instead of filling ours. They are valid
    // until dds_return_loan, so OnTwist gets copies of the numbers.
    void* samples[8] = {};
    dds_sample_info_t infos[8];
    for (;;) {
        const dds_return_t n = dds_take(m_cmd_reader, samples, infos, 8, 8);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            // A sample without valid data only reports a change of the instance, such as its
            // writer going away, and has no contents to read.
            if (!infos[i].valid_data) continue;
            const geometry_msgs_msg_dds__Twist_& tw =
                m_opt.stamped
                    ? static_cast<geometry_msgs_msg_dds__TwistStamped_*>(samples[i])->twist
                    : *static_cast<geometry_msgs_msg_dds__Twist_*>(samples[i]);
            OnTwist(TwistIn{{tw.linear.x, tw.linear.y, tw.linear.z},
                            {tw.angular.x, tw.angular.y, tw.angular.z}},
                    now_s);
        }
        dds_return_loan(m_cmd_reader, samples, n);
    }
}

// Goals are handled in order of arrival, and each accepted one replaces the one before, so the
// last accepted goal of a batch is the one driven. A refused goal leaves a running one alone.
void Ros::TakeGoals() {
    void* samples[4] = {};
    dds_sample_info_t infos[4];
    for (;;) {
        const dds_return_t n = dds_take(m_goal_reader, samples, infos, 4, 4);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            if (!infos[i].valid_data) continue;
            const auto* g = static_cast<geometry_msgs_msg_dds__PoseStamped_*>(samples[i]);
            ++m_tally.goals;
            const double pos[3] = {g->pose.position.x, g->pose.position.y, g->pose.position.z};
            const Quaternion q{g->pose.orientation.x, g->pose.orientation.y, g->pose.orientation.z,
                               g->pose.orientation.w};
            pose_t aim{};
            std::string why;
            if (GoalFromPose(g->header.frame_id ? g->header.frame_id : "", pos, q, m_opt.odom_frame,
                             aim, why) != ROS_OK) {
                Refuse(m_tally.goals_refused, "goal_pose: " + why);
                continue;
            }
            if (!m_node.TakesCommands(why)) {
                Refuse(m_tally.node_refused, "goal_pose: " + why);
                continue;
            }
            StartGoal(aim);
        }
        dds_return_loan(m_goal_reader, samples, n);
    }
}

void Ros::TakeEstops() {
    void* samples[4] = {};
    dds_sample_info_t infos[4];
    for (;;) {
        const dds_return_t n = dds_take(m_estop_reader, samples, infos, 4, 4);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            if (!infos[i].valid_data) continue;
            // False releases nothing: that stays an operator's act.
            if (!static_cast<std_msgs_msg_dds__Bool_*>(samples[i])->data) continue;
            std::string err;
            if (m_node.Estop(err)) {
                ++m_tally.estops;
                std::cerr << "l0ros: " << err << "\n";
            } else {
                Refuse(m_tally.node_refused, "estop: " + err);
            }
        }
        dds_return_loan(m_estop_reader, samples, n);
    }
}

// Joins any earlier goal before anything else, which can block the loop until that goal's thread
// has wound up. Only then may the flags be reset, since the old thread still reads and writes
// them.
void Ros::StartGoal(const pose_t& aim) {
    EndGoal();
    TwistDriveForget(m_drive);  // the goal's loop owns the robot now
    m_goal_cancel = false;
    m_goal_done = false;
    m_tally.goal = "driving";
    std::cerr << "l0ros: goal (" << aim.x << " mm, " << aim.y << " mm, " << aim.theta << " deg)\n";
    // The loop of `l0ctl goto`, which waits on the controller for each command: its own
    // thread, so that publishing goes on meanwhile.
    m_goal = std::thread([this, aim] {
        GotoParams params;
        params.goals = {aim};
        params.timeout_s = GOAL_TIMEOUT_S;
        params.cancel = &m_goal_cancel;
        // l0ros's own connection and numbering: one driver, one sequence for twists and goals.
        params.control = &m_node.Control();
        params.serial = &m_serial;
        GotoResult result;
        RunGoto(params, result);
        std::string end = GotoOutcomeName(result.outcome);
        if (!result.message.empty() && result.outcome != GOTO_Reached) end += ": " + result.message;
        {
            std::lock_guard<std::mutex> lock(m_goal_mutex);
            m_goal_end = end;
        }
        // Set after the result is stored, so that whoever sees it true finds the text in place.
        // The guard condition then wakes Run, which would otherwise notice only at its next timed
        // pass.
        m_goal_done = true;
        dds_set_guardcondition(m_wake, true);
    });
}

// Called on every pass and returns at once unless the goal's loop is over, so the join here waits
// for no more than the thread's last few instructions.
void Ros::CollectGoal() {
    if (!GoalRunning() || !m_goal_done) return;
    m_goal.join();
    std::lock_guard<std::mutex> lock(m_goal_mutex);
    m_tally.goal = m_goal_end;
    std::cerr << "l0ros: goal " << m_goal_end << "\n";
}

void Ros::EndGoal() {
    if (!GoalRunning()) return;
    // The loop posts a stop itself when it is cut short after its first command.
    m_goal_cancel = true;
    m_goal.join();
    std::lock_guard<std::mutex> lock(m_goal_mutex);
    m_tally.goal = "replaced: " + m_goal_end;
}

// Both times start at 0, so the first pass refreshes the link and publishes diagnostics without
// waiting.
int Ros::Run() {
    double next_refresh = 0, next_diag = 0;
    while (!g_stop) {
        // Asleep until a frame, a command, a goal's end or the next of the loop's own times.
        double until = std::min(next_refresh, next_diag);
        const double timeout_at = TwistDriveDeadline(m_drive, m_opt.cmd_timeout_s);
        // A negative deadline means that no cmd_vel timeout is pending, so it must not shorten the
        // sleep.
        if (timeout_at >= 0) until = std::min(until, timeout_at);
        const double wait_s = std::max(0.0, until - MonotonicSeconds());
        // The cast cuts off fractions of a nanosecond, and the one added keeps the sleep from
        // ending just short of its time. An overdue time gives 0 + 1 ns, in effect a poll.
        dds_waitset_wait(m_waitset, nullptr, 0, static_cast<dds_duration_t>(wait_s * 1e9) + 1);
        bool rung = false;
        // Cleared before the frame is read: a bell that rings during the rest of the pass then
        // stays set and ends the next wait. Clearing it afterwards could lose that frame's
        // wake-up.
        dds_take_guardcondition(m_wake, &rung);
        const double now = MonotonicSeconds();
        if (now >= next_refresh) {
            m_node.Refresh();
            next_refresh = now + REFRESH_EVERY_S;
            if (!m_node.Alive()) m_have_record = false;
        }
        NodeStatus_t st{};
        Robot_msg_node01_t rec{};
        if (m_node.NextFrame(st, rec)) {
            m_record = rec;
            m_have_record = true;
            PublishFrame(st, rec);
        }
        TakeTwists(now);
        MCB_t waited{};
        // A command the drive had held back goes out once its time has come. It follows
        // TakeTwists, so that newer twists have already had their say.
        if (TwistDriveTakePending(m_drive, now, waited)) PostTwistCommand(waited, now);
        TakeEstops();
        TakeGoals();
        CollectGoal();
        // Silence on cmd_vel: its sender died. One stop, then nothing until it speaks again.
        if (TwistDriveTimedOut(m_drive, now, m_opt.cmd_timeout_s)) {
            ++m_tally.timeouts;
            std::cerr << "l0ros: no cmd_vel for " << m_opt.cmd_timeout_s << " s: stop\n";
            PostTwistCommand(StopCommand(), now);
        }
        if (now >= next_diag) {
            PublishDiagnostics();
            next_diag = now + DIAGNOSTICS_EVERY_S;
        }
    }
    // A robot left driving by cmd_vel gets one stop; a goal's loop posts its own.
    const bool driving = TwistDriving(m_drive);
    if (GoalRunning()) {
        EndGoal();
    } else if (driving) {
        // The last look at the node may be up to REFRESH_EVERY_S old, so its state is read again
        // before the final stop is posted.
        m_node.Refresh();
        if (PostTwistCommand(StopCommand(), MonotonicSeconds()))
            std::cerr << "l0ros: stopped the robot on exit\n";
    }
    return ROS_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    RosOptions opt;
    std::string err;
    if (ParseRosArgs(args, opt, err) != ROS_OK) {
        std::cerr << "l0ros: " << err << "\n" << ROS_USAGE_TEXT;
        return ROS_USAGE;
    }
    if (opt.help) return std::cout << ROS_USAGE_TEXT, ROS_OK;
    if (opt.version) return std::cout << "l0ros " << L0ROS_VERSION << "\n", ROS_OK;
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The handlers are in place by now, so a signal that arrives during Open is remembered and Run
    // returns without a single pass.
    Ros ros(opt);
    if (!ros.Open(err)) {
        std::cerr << "l0ros: " << err << "\n";
        return ROS_FAIL;
    }
    const char* domain = std::getenv("ROS_DOMAIN_ID");
    std::cerr << "l0ros: on ROS 2 domain " << (domain && *domain ? domain : "default")
              << (opt.ns.empty() ? "" : ", namespace /" + opt.ns) << "\n";
    const int rc = ros.Run();
    std::cerr << "l0ros: stopped\n";
    return rc;
}
