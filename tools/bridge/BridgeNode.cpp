/*
 * Caches what the last Refresh found: Post refuses commands until Refresh has set m_alive, while
 * ReadRecord and QueueReady go straight to the client without that check.
 */
#include "BridgeNode.h"

void BridgeNode::Refresh() {
    NodeStatus_t st{};
    m_alive = m_node.Follow(st, m_reason);
    m_have_status = st.magic == NODE_STATUS_MAGIC;
    // Without the magic the older status stays in place and only m_have_status turns false.
    if (m_have_status) m_status = st;
}

bool BridgeNode::ReadRecord(Robot_msg_node01_t& out) {
    return m_node.ReadRecord(out);
}

bool BridgeNode::Post(const MCB_t& cmd, std::string& err) {
    if (!m_alive) {
        err = "the node is not running: " + m_reason;
        return false;
    }
    // Never waits for room: the broker's loop must go on.
    return m_node.Post(cmd, 0, err);
}

bool BridgeNode::QueueReady(std::string& err) {
    return m_node.OpenQueue(err);
}
