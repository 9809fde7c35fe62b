// The project's own ROS 2 peer: subscribes and publishes as ROS 2's nodes do through
// rmw_cyclonedds (same topic and type names, QoS of their usual subscribers and publishers),
// and hands what it receives over as plain records. The tests, `make ros-demo` (ros_peer)
// and the benchmark see l0ros through it.
#ifndef ROSPEER_H
#define ROSPEER_H

#include <cstdint>
#include <string>
#include <vector>

#include "RosCore.h"
#include "RosWire.h"

struct OdomMsg {
    RosStamp stamp;
    std::string frame, child;
    double x, y, z;
    Quaternion q;
    double vx, vy, wz;
    double pose_cov[36];
    double twist_cov[36];
    int64_t taken_ns;  // wall clock when the peer took it
};

struct TfMsg {
    RosStamp stamp;
    std::string frame, child;
    double x, y, z;
    Quaternion q;
};

struct ImuMsg {
    RosStamp stamp;
    std::string frame;
    Quaternion q;
    double wx, wy, wz;
    double orientation_cov[9];
    double angular_velocity_cov[9];
    double linear_acceleration_cov[9];
};

struct JointMsg {
    RosStamp stamp;
    std::vector<std::string> names;
    std::vector<double> position, velocity;
};

struct RangeMsg {
    RosStamp stamp;
    std::string frame;
    uint8_t radiation_type;
    float field_of_view, min_range, max_range, range, variance;
};

struct DiagMsg {
    RosStamp stamp;
    std::vector<DiagStatus> status;
};

// A writer the peer's reader matched, as discovery describes it.
struct EndpointInfo {
    std::string topic;
    std::string type;
    bool reliable;
    bool transient_local;
    int32_t depth;
    bool xcdr1_only;  // the writer offers XCDR1 and nothing else
};

class RosPeer {
public:
    RosPeer() = default;
    ~RosPeer();
    RosPeer(const RosPeer&) = delete;
    RosPeer& operator=(const RosPeer&) = delete;

    // Joins the domain of ROS_DOMAIN_ID under namespace `ns`; `stamped`: cmd_vel carries
    // TwistStamped.
    bool Open(const std::string& ns, bool stamped, std::string& err);

    // Waits up to `timeout_s` for a sample on any topic.
    void Wait(double timeout_s);
    // Appends every sample received since the last call.
    void Take(std::vector<OdomMsg>& out);
    void Take(std::vector<TfMsg>& out);
    void Take(std::vector<ImuMsg>& out);
    void Take(std::vector<JointMsg>& out);
    void Take(std::vector<DiagMsg>& out);
    // range/left (`kind` ROS_RangeLeft) or range/right.
    void Take(int kind, std::vector<RangeMsg>& out);

    bool SendTwist(const TwistIn& t);
    bool SendGoal(const std::string& frame, double x, double y, double yaw);
    // A std_msgs/Bool on estop: true asks for the emergency stop.
    bool SendEstop(bool latch);

    // Writers matched by the peer's reader of `kind` (a topic l0ros publishes).
    int MatchedWriters(int kind);
    // Readers matched by the peer's writer of `kind` (cmd_vel or goal_pose).
    int MatchedReaders(int kind);
    // The first writer matched by the peer's reader of `kind`.
    bool WriterInfo(int kind, EndpointInfo& out);

private:
    dds_entity_t m_pp = 0;
    dds_entity_t m_waitset = 0;
    dds_entity_t m_readers[ROS_TopicKinds] = {};
    dds_entity_t m_writers[ROS_TopicKinds] = {};
    bool m_stamped = false;
};

#endif
