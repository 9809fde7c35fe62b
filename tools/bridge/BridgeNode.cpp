#include "BridgeNode.h"

#include <unistd.h>

#include <cerrno>

BridgeNode::~BridgeNode() {
    CloseChannels();
}

void BridgeNode::CloseChannels() {
    m_record.Close();
    if (m_mq != static_cast<mqd_t>(-1)) mq_close(m_mq);
    m_mq = static_cast<mqd_t>(-1);
    m_open_pid = 0;
    m_open_start_ns = 0;
}

void BridgeNode::Refresh() {
    NodeStatus_t st{};
    m_alive = NodeIsRunning(shm_status01, st, m_reason);
    m_have_status = st.magic == NODE_STATUS_MAGIC;
    if (m_have_status) m_status = st;
    if (!m_alive) return;
    if (st.pid != m_open_pid || st.start_monotonic_ns != m_open_start_ns) {
        CloseChannels();
        std::string err;
        if (m_record.Open(err)) {
            m_open_pid = st.pid;
            m_open_start_ns = st.start_monotonic_ns;
        }
    }
}

bool BridgeNode::ReadRecord(Robot_msg_node01_t& out) {
    return m_record.IsOpen() && m_record.Read(out);
}

bool BridgeNode::Post(const MCB_t& cmd, std::string& err) {
    if (!m_alive) {
        err = "the node is not running: " + m_reason;
        return false;
    }
    // Never waits for room: the broker's loop must go on.
    return QueueReady(err) && PostCommand(m_mq, cmd, 0, err);
}

bool BridgeNode::QueueReady(std::string& err) {
    // A node just started creates its queue 100 ms after the channels that say it runs.
    for (int wait = 0; m_mq == static_cast<mqd_t>(-1); ++wait) {
        if (OpenCommandQueue(m_mq, err)) break;
        if (errno != ENOENT || wait >= 30) return false;
        usleep(10000);
    }
    return true;
}
