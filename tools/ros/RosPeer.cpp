/*
 * Plays the other side of l0ros on DDS: it reads the topics l0ros publishes and writes velocity
 * commands, goals and estop requests. Open must succeed first; it makes the readers and writers,
 * kept in arrays indexed by topic kind. A caller then alternates Wait with the Take overloads,
 * which drain a reader through TakeAll and copy the samples into records that own their memory.
 * The Send methods fill a message on the stack and write it at once. The matched counts and
 * WriterInfo show what discovery has found.
 */
#include "RosPeer.h"

#include <time.h>

#include <cstring>

namespace {

// Seconds scaled to nanoseconds plus the rest: 2 s and 5 ns give 2000000005. The LL constant keeps
// the product in 64 bits.
int64_t WallNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

RosStamp StampOf(const std_msgs_msg_dds__Header_& h) {
    return RosStamp{h.stamp.sec, h.stamp.nanosec};
}

// A string in a DDS message may be a null pointer, from which a std::string must not be built.
std::string Text(const char* s) {
    return s ? s : "";
}

Quaternion QuatOf(const geometry_msgs_msg_dds__Quaternion_& q) {
    return Quaternion{q.x, q.y, q.z, q.w};
}

// Takes every sample of `reader` and hands each valid one to `f`.
template <typename T, typename F>
void TakeAll(dds_entity_t reader, F f) {
    // Zero is a reader Open has not made, a negative value one it failed to make.
    if (reader <= 0) return;
    // Null pointers ask Cyclone to lend its own sample memory instead of filling buffers supplied
    // here.
    void* samples[16] = {};
    dds_sample_info_t infos[16];
    for (;;) {
        // Batches of up to 16 until none is left: 20 waiting samples come as 16, then 4, and the
        // third take ends the loop.
        const dds_return_t n = dds_take(reader, samples, infos, 16, 16);
        if (n <= 0) return;
        // A sample without valid data only tells of a state change, such as a writer going away,
        // and carries no message.
        for (int i = 0; i < n; ++i)
            if (infos[i].valid_data) f(*static_cast<const T*>(samples[i]));
        // From here the lent memory is Cyclone's again, so `f` has to copy strings and sequences
        // rather than keep pointers to them.
        dds_return_loan(reader, samples, n);
    }
}

}  // namespace

// Deleting the participant also deletes the waitset, topics, readers and writers made under it,
// even after an Open that failed halfway.
RosPeer::~RosPeer() {
    if (m_pp > 0) dds_delete(m_pp);
}

bool RosPeer::Open(const std::string& ns, bool stamped, std::string& err) {
    m_stamped = stamped;
    m_pp = RosParticipant(err);
    if (m_pp < 0) return false;
    m_waitset = dds_create_waitset(m_pp);
    // As ROS 2's usual subscribers ask: Nav2 and rviz reliable, tf listeners depth 100, a
    // sensor-data subscriber best effort depth 5.
    struct ReaderQos {
        int kind;
        bool reliable;
        uint32_t depth;
    };
    const ReaderQos readers[] = {{ROS_Odom, true, 10},        {ROS_Tf, true, 100},
                                 {ROS_Imu, false, 5},         {ROS_JointStates, true, 10},
                                 {ROS_Diagnostics, true, 10}, {ROS_RangeLeft, false, 5},
                                 {ROS_RangeRight, false, 5}};
    for (const ReaderQos& r : readers) {
        dds_qos_t* qos = RosQos(r.reliable, r.depth, false);
        m_readers[r.kind] = RosReader(m_pp, ns, r.kind, err, qos);
        dds_delete_qos(qos);
        if (m_readers[r.kind] < 0) return false;
        // The waitset wakes on the statuses enabled here, so arriving data is what ends Wait
        // early.
        dds_set_status_mask(m_readers[r.kind], DDS_DATA_AVAILABLE_STATUS);
        dds_waitset_attach(m_waitset, m_readers[r.kind], m_readers[r.kind]);
    }
    // teleop_twist_keyboard and rviz publish with ROS 2's default: reliable, depth 10.
    dds_qos_t* qos = RosQos(true, 10, false);
    // Only one of the two cmd_vel kinds gets a writer; SendTwist picks the same one by m_stamped.
    const int cmd = stamped ? ROS_CmdVelStamped : ROS_CmdVel;
    m_writers[cmd] = RosWriter(m_pp, ns, cmd, err, qos);
    m_writers[ROS_GoalPose] = RosWriter(m_pp, ns, ROS_GoalPose, err, qos);
    m_writers[ROS_Estop] = RosWriter(m_pp, ns, ROS_Estop, err, qos);
    dds_delete_qos(qos);
    return m_writers[cmd] > 0 && m_writers[ROS_GoalPose] > 0 && m_writers[ROS_Estop] > 0;
}

// DDS durations are nanoseconds: 0.05 s becomes 50000000. Waking does not say which reader has
// data, so the caller tries each Take, and data left untaken can end the next wait at once.
void RosPeer::Wait(double timeout_s) {
    dds_waitset_wait(m_waitset, nullptr, 0, static_cast<dds_duration_t>(timeout_s * 1e9));
}

void RosPeer::Take(std::vector<OdomMsg>& out) {
    TakeAll<nav_msgs_msg_dds__Odometry_>(m_readers[ROS_Odom], [&](const auto& m) {
        OdomMsg o{};
        o.taken_ns = WallNs();
        o.stamp = StampOf(m.header);
        o.frame = Text(m.header.frame_id);
        o.child = Text(m.child_frame_id);
        o.x = m.pose.pose.position.x;
        o.y = m.pose.pose.position.y;
        o.z = m.pose.pose.position.z;
        o.q = QuatOf(m.pose.pose.orientation);
        o.vx = m.twist.twist.linear.x;
        o.vy = m.twist.twist.linear.y;
        o.wz = m.twist.twist.angular.z;
        // The record's own array sets the size: 36 doubles, a row-major 6x6 matrix.
        std::memcpy(o.pose_cov, m.pose.covariance, sizeof o.pose_cov);
        std::memcpy(o.twist_cov, m.twist.covariance, sizeof o.twist_cov);
        out.push_back(o);
    });
}

// One message may hold several transforms and each becomes a record of its own, so three records
// may stem from a single message.
void RosPeer::Take(std::vector<TfMsg>& out) {
    TakeAll<tf2_msgs_msg_dds__TFMessage_>(m_readers[ROS_Tf], [&](const auto& m) {
        for (uint32_t i = 0; i < m.transforms._length; ++i) {
            const auto& t = m.transforms._buffer[i];
            TfMsg o{};
            o.stamp = StampOf(t.header);
            o.frame = Text(t.header.frame_id);
            o.child = Text(t.child_frame_id);
            o.x = t.transform.translation.x;
            o.y = t.transform.translation.y;
            o.z = t.transform.translation.z;
            o.q = QuatOf(t.transform.rotation);
            out.push_back(o);
        }
    });
}

// `kind` has to be one of the two range topics, since TakeAll casts the samples to Range without
// looking at their type.
void RosPeer::Take(int kind, std::vector<RangeMsg>& out) {
    TakeAll<sensor_msgs_msg_dds__Range_>(m_readers[kind], [&](const auto& m) {
        RangeMsg o{};
        o.stamp = StampOf(m.header);
        o.frame = Text(m.header.frame_id);
        o.radiation_type = m.radiation_type;
        o.field_of_view = m.field_of_view;
        o.min_range = m.min_range;
        o.max_range = m.max_range;
        o.range = m.range;
        o.variance = m.variance;
        out.push_back(o);
    });
}

void RosPeer::Take(std::vector<ImuMsg>& out) {
    TakeAll<sensor_msgs_msg_dds__Imu_>(m_readers[ROS_Imu], [&](const auto& m) {
        ImuMsg o{};
        o.stamp = StampOf(m.header);
        o.frame = Text(m.header.frame_id);
        o.q = QuatOf(m.orientation);
        o.wx = m.angular_velocity.x;
        o.wy = m.angular_velocity.y;
        o.wz = m.angular_velocity.z;
        std::memcpy(o.orientation_cov, m.orientation_covariance, sizeof o.orientation_cov);
        std::memcpy(o.angular_velocity_cov, m.angular_velocity_covariance,
                    sizeof o.angular_velocity_cov);
        std::memcpy(o.linear_acceleration_cov, m.linear_acceleration_covariance,
                    sizeof o.linear_acceleration_cov);
        out.push_back(o);
    });
}

void RosPeer::Take(std::vector<JointMsg>& out) {
    TakeAll<sensor_msgs_msg_dds__JointState_>(m_readers[ROS_JointStates], [&](const auto& m) {
        JointMsg o{};
        o.stamp = StampOf(m.header);
        for (uint32_t i = 0; i < m.name._length; ++i) o.names.push_back(Text(m.name._buffer[i]));
        // Names, positions and velocities are copied by their own lengths: a message without
        // velocities leaves that vector empty, so sizes need a check before indexing them
        // together.
        o.position.assign(m.position._buffer, m.position._buffer + m.position._length);
        o.velocity.assign(m.velocity._buffer, m.velocity._buffer + m.velocity._length);
        out.push_back(o);
    });
}

void RosPeer::Take(std::vector<DiagMsg>& out) {
    TakeAll<diagnostic_msgs_msg_dds__DiagnosticArray_>(
        m_readers[ROS_Diagnostics], [&](const auto& m) {
            DiagMsg o{};
            o.stamp = StampOf(m.header);
            for (uint32_t i = 0; i < m.status._length; ++i) {
                const auto& s = m.status._buffer[i];
                DiagStatus d{};
                d.level = s.level;
                d.name = Text(s.name);
                d.message = Text(s.message);
                d.hardware_id = Text(s.hardware_id);
                for (uint32_t k = 0; k < s.values._length; ++k)
                    d.values.push_back(DiagKeyValue{Text(s.values._buffer[k].key),
                                                    Text(s.values._buffer[k].value)});
                o.status.push_back(d);
            }
            out.push_back(o);
        });
}

bool RosPeer::SendTwist(const TwistIn& t) {
    geometry_msgs_msg_dds__Twist_ tw{};
    tw.linear.x = t.linear[0];
    tw.linear.y = t.linear[1];
    tw.linear.z = t.linear[2];
    tw.angular.x = t.angular[0];
    tw.angular.y = t.angular[1];
    tw.angular.z = t.angular[2];
    if (!m_stamped) return dds_write(m_writers[ROS_CmdVel], &tw) == DDS_RETCODE_OK;
    geometry_msgs_msg_dds__TwistStamped_ ts{};
    const RosStamp now = StampFromRealtimeNs(WallNs());
    ts.header.stamp.sec = now.sec;
    ts.header.stamp.nanosec = now.nanosec;
    // The generated struct wants a plain char*; dds_write only reads the message, so a literal can
    // stand in it.
    ts.header.frame_id = const_cast<char*>("base_link");
    ts.twist = tw;
    return dds_write(m_writers[ROS_CmdVelStamped], &ts) == DDS_RETCODE_OK;
}

bool RosPeer::SendEstop(bool latch) {
    std_msgs_msg_dds__Bool_ b{};
    b.data = latch;
    return dds_write(m_writers[ROS_Estop], &b) == DDS_RETCODE_OK;
}

bool RosPeer::SendGoal(const std::string& frame, double x, double y, double yaw) {
    geometry_msgs_msg_dds__PoseStamped_ g{};
    const RosStamp now = StampFromRealtimeNs(WallNs());
    g.header.stamp.sec = now.sec;
    g.header.stamp.nanosec = now.nanosec;
    // Borrowed from `frame` for the length of the write, so there is nothing to free.
    g.header.frame_id = const_cast<char*>(frame.c_str());
    g.pose.position.x = x;
    g.pose.position.y = y;
    // A turn about z alone has x and y at 0, which the zeroed message already holds; pi/2 gives z
    // and w of about 0.7071.
    const Quaternion q = YawToQuaternion(yaw);
    g.pose.orientation.z = q.z;
    g.pose.orientation.w = q.w;
    return dds_write(m_writers[ROS_GoalPose], &g) == DDS_RETCODE_OK;
}

// Counts the matches of this moment, so the number falls again when a writer leaves. A missing
// reader or a failed query gives 0, which lets a caller simply poll until it is positive.
int RosPeer::MatchedWriters(int kind) {
    dds_subscription_matched_status_t st{};
    if (m_readers[kind] <= 0 || dds_get_subscription_matched_status(m_readers[kind], &st) < 0)
        return 0;
    return static_cast<int>(st.current_count);
}

int RosPeer::MatchedReaders(int kind) {
    dds_publication_matched_status_t st{};
    if (m_writers[kind] <= 0 || dds_get_publication_matched_status(m_writers[kind], &st) < 0)
        return 0;
    return static_cast<int>(st.current_count);
}

bool RosPeer::WriterInfo(int kind, EndpointInfo& out) {
    dds_instance_handle_t handles[4];
    const dds_return_t n = dds_get_matched_publications(m_readers[kind], handles, 4);
    if (n <= 0) return false;
    // Only the first handle is described, even when several writers match. The data is allocated
    // for the caller, hence the free at the end, after the strings were copied.
    dds_builtintopic_endpoint_t* ep = dds_get_matched_publication_data(m_readers[kind], handles[0]);
    if (ep == nullptr) return false;
    out.topic = Text(ep->topic_name);
    out.type = Text(ep->type_name);
    // The initial value stands if the writer's QoS does not hold the policy; the same goes for
    // durability below.
    dds_reliability_kind_t rel = DDS_RELIABILITY_BEST_EFFORT;
    dds_duration_t blocking = 0;
    dds_qget_reliability(ep->qos, &rel, &blocking);
    out.reliable = rel == DDS_RELIABILITY_RELIABLE;
    dds_durability_kind_t dur = DDS_DURABILITY_VOLATILE;
    dds_qget_durability(ep->qos, &dur);
    out.transient_local = dur == DDS_DURABILITY_TRANSIENT_LOCAL;
    // History is the writer's own business and not sent in discovery: the table says it.
    out.depth = static_cast<int32_t>(RosTopic(kind).depth);
    uint32_t nrep = 0;
    dds_data_representation_id_t* reps = nullptr;
    // True only when the list exists and names XCDR1 alone: a writer offering XCDR1 and XCDR2 has
    // nrep 2 and gives false. The list is a copy to be freed here.
    out.xcdr1_only = dds_qget_data_representation(ep->qos, &nrep, &reps) && nrep == 1 &&
                     reps[0] == DDS_DATA_REPRESENTATION_XCDR1;
    dds_free(reps);
    dds_builtintopic_free_endpoint(ep);
    return true;
}
