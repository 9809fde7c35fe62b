// The node's status publisher: its status object, the pose it reckons from every good frame,
// and the heartbeat that tells readers a live node from a dead one.
#include "NodeParts.h"

#include <cstring>

namespace level0 {
namespace node {

int OpenStatusChannel(log_t& log, NodeStatusChannel& ch) {
    std::memset(&ch, 0, sizeof ch);
    if (NodeStatus_Create(shm_status01, CCRobot.PortName().c_str(), &ch.shared) != 0)
        return StartFailed(log,
                           "Failed to create the status object " shm_status01
                           ", program will exit with code 255.",
                           "Error-Level-0: Failed to Create the status object " shm_status01);
    NodeStatus_Load(ch.shared, ch.local);
    return 0;
}

}  // namespace node
}  // namespace level0

void PublishNodeStatus(NodeStatusChannel& ch, const LinkCounters& link, const CommandTally& cmds,
                       const CRobot& robot, const NodePose& pose) {
    if (ch.shared == nullptr) return;
    NodeStatus_t& st = ch.local;
    st.heartbeat_ns = MonotonicNs();
    st.frames_good = link.cnt_CorrectFrame;
    st.frames_broken = link.cnt_Err_BrokenFrame;
    st.frames_empty = link.cnt_Err_EmptyFrame;
    st.cmds_sent_queue = cmds.sent_queue.load(std::memory_order_acquire);
    st.cmds_sent_signal = cmds.sent_signal.load(std::memory_order_acquire);
    st.cmds_not_sent = cmds.not_sent.load(std::memory_order_relaxed);
    // After the counts: a count that includes a command comes with its serial or a later one.
    st.last_serial = robot.LastSerialSent();
    st.pose_x_mm = pose.odometry.pose.x;
    st.pose_y_mm = pose.odometry.pose.y;
    st.pose_heading_deg = pose.odometry.pose.theta;
    NodeStatus_Store(ch.shared, st);
}
