// The node's channels as l0bridge uses them: the status object for liveness and pose, the
// shared record for motion and sensors, the command queue. Every channel is opened again when
// the node restarts, since the node recreates them at each start.
#ifndef BRIDGENODE_H
#define BRIDGENODE_H

#include <string>

#include "NodeChannels.h"

class BridgeNode {
public:
    BridgeNode() = default;
    BridgeNode(const BridgeNode&) = delete;
    BridgeNode& operator=(const BridgeNode&) = delete;

    // Reads the status object and decides whether the node runs; follows a restart.
    void Refresh();
    bool Alive() const { return m_alive; }
    bool HaveStatus() const { return m_have_status; }
    const NodeStatus_t& Status() const { return m_status; }
    const std::string& Reason() const { return m_reason; }

    // One whole update of the shared record; false when none could be had.
    bool ReadRecord(Robot_msg_node01_t& out);

    // Whether the node's command queue is there, waiting for it briefly after a node start.
    bool QueueReady(std::string& err);

    // Posts one 12-byte command without waiting; false with `err` when it cannot.
    bool Post(const MCB_t& cmd, std::string& err);

private:
    NodeStatus_t m_status{};
    bool m_have_status = false;
    bool m_alive = false;
    std::string m_reason = "not looked at yet";
    level0::NodeClient m_node;
};

#endif
