/*
 * Makes the DDS entities for talking to ROS 2 nodes: a participant on the chosen domain, then
 * writers and readers whose topic, type and default QoS come from one table indexed by kind. The
 * participant has to come first, as the rest is created under it. RosWriter and RosReader both run
 * through Endpoint, which makes the topic, settles the QoS and creates the endpoint. Failures come
 * back as negative values with the reason in `err`.
 */
#include "RosWire.h"

#include <cstdlib>

#include "RosCore.h"

namespace {

// Depths as ROS 2's users expect them: odometry keep-last 10 (Nav2 subscribes reliable), tf
// 100. The sensor streams are reliable too, so that robot_state_publisher (reliable) and
// sensor-data subscribers (best effort) both match; cmd_vel is taken best effort, which
// matches publishers of either kind; a goal is one message that must not be lost.
const RosTopicInfo TOPICS[ROS_TopicKinds] = {
    {"odom", &nav_msgs_msg_dds__Odometry__desc, true, 10, false},
    {"tf", &tf2_msgs_msg_dds__TFMessage__desc, true, 100, false},
    {"imu", &sensor_msgs_msg_dds__Imu__desc, true, 10, false},
    {"joint_states", &sensor_msgs_msg_dds__JointState__desc, true, 10, false},
    {"diagnostics", &diagnostic_msgs_msg_dds__DiagnosticArray__desc, true, 10, false},
    {"cmd_vel", &geometry_msgs_msg_dds__Twist__desc, false, 10, false},
    {"cmd_vel", &geometry_msgs_msg_dds__TwistStamped__desc, false, 10, false},
    {"goal_pose", &geometry_msgs_msg_dds__PoseStamped__desc, true, 10, false},
    {"range/left", &sensor_msgs_msg_dds__Range__desc, true, 10, false},
    {"range/right", &sensor_msgs_msg_dds__Range__desc, true, 10, false},
    {"estop", &std_msgs_msg_dds__Bool__desc, true, 10, false},
};

// The topic itself gets no QoS; reliability, depth and the rest are given to the endpoint instead.
dds_entity_t Topic(dds_entity_t participant, const std::string& ns, int kind, std::string& err) {
    const RosTopicInfo& info = RosTopic(kind);
    const std::string name = RosTopicName(ns, info.name);
    const dds_entity_t topic =
        dds_create_topic(participant, info.type, name.c_str(), nullptr, nullptr);
    if (topic < 0) err = "cannot create topic " + name + ": " + dds_strretcode(topic);
    return topic;
}

}  // namespace

// `kind` indexes the table directly, so it has to lie within 0 and ROS_TopicKinds - 1, and the
// rows have to stay in the order of the kinds. The two cmd_vel rows differ only in message type.
const RosTopicInfo& RosTopic(int kind) {
    return TOPICS[kind];
}

// The caller owns the result and frees it with dds_delete_qos. The one second bounds how long a
// reliable write may block.
dds_qos_t* RosQos(bool reliable, uint32_t depth, bool transient_local) {
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                         DDS_SECS(1));
    dds_qset_durability(qos,
                        transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, static_cast<int32_t>(depth));
    // Naming a single representation leaves XCDR1 as the only encoding offered or accepted, which
    // is what RosPeer::WriterInfo reports as xcdr1_only.
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
    return qos;
}

dds_entity_t RosParticipant(std::string& err) {
    uint32_t domain = 0;
    bool use_default = true;
    // The code returned for a bad variable is negative, like a failed dds_create_participant, so
    // callers need one test for both; `err` was filled by the parser.
    if (RosDomainFromEnv(std::getenv("ROS_DOMAIN_ID"), domain, use_default, err) != ROS_OK)
        return DDS_RETCODE_BAD_PARAMETER;
    const dds_entity_t pp =
        dds_create_participant(use_default ? DDS_DOMAIN_DEFAULT : domain, nullptr, nullptr);
    if (pp < 0) err = std::string("cannot join the DDS domain: ") + dds_strretcode(pp);
    return pp;
}

// Writers and readers differ only in the call that makes them.
static dds_entity_t Endpoint(bool writer, dds_entity_t participant, const std::string& ns, int kind,
                             std::string& err, const dds_qos_t* qos) {
    const dds_entity_t topic = Topic(participant, ns, kind, err);
    if (topic < 0) return topic;
    const RosTopicInfo& info = RosTopic(kind);
    // `own` stays null when the caller passed a QoS, so the deletion below frees only what was
    // made here. The endpoint keeps its own copy, which is why the QoS can go right after
    // creation, before the result is checked.
    dds_qos_t* own =
        qos == nullptr ? RosQos(info.reliable, info.depth, info.transient_local) : nullptr;
    const dds_qos_t* use = qos ? qos : own;
    const dds_entity_t e = writer ? dds_create_writer(participant, topic, use, nullptr)
                                  : dds_create_reader(participant, topic, use, nullptr);
    if (own != nullptr) dds_delete_qos(own);
    if (e < 0)
        err = std::string("cannot create a ") + (writer ? "writer" : "reader") + " of " +
              info.name + ": " + dds_strretcode(e);
    return e;
}

dds_entity_t RosWriter(dds_entity_t participant, const std::string& ns, int kind, std::string& err,
                       const dds_qos_t* qos) {
    return Endpoint(true, participant, ns, kind, err, qos);
}

dds_entity_t RosReader(dds_entity_t participant, const std::string& ns, int kind, std::string& err,
                       const dds_qos_t* qos) {
    return Endpoint(false, participant, ns, kind, err, qos);
}
