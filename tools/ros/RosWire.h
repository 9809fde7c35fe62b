// ROS 2's wire as rmw_cyclonedds speaks it, for l0ros and for the peers that talk to it (the
// tests, the demo, the benchmark): one table of the topics with their types and QoS, and the
// participant, readers and writers made from it.
#ifndef ROSWIRE_H
#define ROSWIRE_H

#include <dds/dds.h>

#include <cstdint>
#include <string>

#include "RosMessages.h"

enum RosTopicKind {
    ROS_Odom = 0,
    ROS_Tf,
    ROS_Imu,
    ROS_JointStates,
    ROS_Diagnostics,
    ROS_CmdVel,
    ROS_CmdVelStamped,
    ROS_GoalPose,
    ROS_RangeLeft,
    ROS_RangeRight,
    ROS_Estop,
    ROS_TopicKinds,
};

// One topic as l0ros uses it. `reliable`, `depth` and `transient_local` are l0ros's side:
// its writers' QoS for what it publishes, its readers' for what it takes.
struct RosTopicInfo {
    const char* name;  // ROS 2 name without namespace: "odom"
    const dds_topic_descriptor_t* type;
    bool reliable;
    uint32_t depth;
    bool transient_local;
};

const RosTopicInfo& RosTopic(int kind);

// Keep-last `depth`, the reliability and durability given, and XCDR1 alone: ROS 2's peers
// take nothing else. Free with dds_delete_qos.
dds_qos_t* RosQos(bool reliable, uint32_t depth, bool transient_local);

// A participant on the domain from ROS_DOMAIN_ID (Cyclone's configured default when unset).
// Cyclone's own settings come from CYCLONEDDS_URI as always. > 0, or < 0 with `err`.
dds_entity_t RosParticipant(std::string& err);

// A writer or reader of `kind` under namespace `ns`; the QoS is the table's unless `qos` is
// given. > 0, or < 0 with `err`.
dds_entity_t RosWriter(dds_entity_t participant, const std::string& ns, int kind, std::string& err,
                       const dds_qos_t* qos = nullptr);
dds_entity_t RosReader(dds_entity_t participant, const std::string& ns, int kind, std::string& err,
                       const dds_qos_t* qos = nullptr);

#endif
