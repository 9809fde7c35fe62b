/*
 * Follows one running node through its shared objects and sends it commands, across restarts.
 * Refresh decides whether the node lives and opens the record and the status mapping for that pid
 * and start time. NextFrame reads through them, while TakesCommands and Post go by the verdict
 * Refresh left behind, so Refresh has to run first and again from time to time. FrameBell shares
 * no state with that: it watches the status object from its own thread and calls its callback.
 */
#include "RosNodeLink.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

using level0::MonotonicSeconds;
using level0::NodeRecord;
using level0::NodeTakesCommands;

RosNodeLink::~RosNodeLink() {
    CloseChannels();
}

// Clearing the pid and start time makes the next Refresh that finds a live node open everything
// again.
void RosNodeLink::CloseChannels() {
    m_record.Close();
    level0::UnmapNodeStatus(m_status_map);
    m_status_map = nullptr;
    m_open_pid = 0;
    m_open_start_ns = 0;
}

bool RosNodeLink::MapStatus() {
    m_status_map = level0::MapNodeStatus();
    return m_status_map != nullptr;
}

void RosNodeLink::Refresh() {
    NodeStatus_t st{};
    m_alive = NodeIsRunning(shm_status01, st, m_reason);
    m_have_status = st.magic == NODE_STATUS_MAGIC;
    if (m_have_status) m_status = st;
    std::string err;
    m_have_control = NodeControl_Read(shm_control01, m_control, err) == NODE_STATUS_Ok;
    if (!m_alive) return;
    // A pid can be reused, so the start time is compared too; a difference in either means a new
    // node.
    if (st.pid != m_open_pid || st.start_monotonic_ns != m_open_start_ns) {
        CloseChannels();
        std::string err;
        if (!m_record.Open(err) || !MapStatus()) {
            CloseChannels();
            m_alive = false;
            m_reason = err.empty() ? "cannot map " shm_status01 : err;
            return;
        }
        m_open_pid = st.pid;
        m_open_start_ns = st.start_monotonic_ns;
        // Only frames of this node from now on: none older than its start.
        m_last_frame_ns = st.last_frame_ns;
    }
}

bool RosNodeLink::NextFrame(NodeStatus_t& st, Robot_msg_node01_t& rec) {
    if (!m_alive || m_status_map == nullptr) return false;
    NodeStatus_t now{};
    if (!NodeStatus_Load(m_status_map, now, 100)) return false;
    // m_last_frame_ns moves only after the record was read, so a failed read is tried again at the
    // next call.
    if (now.last_frame_ns == 0 || now.last_frame_ns == m_last_frame_ns) return false;
    // The node writes the record before the status that announces it.
    if (!m_record.Read(rec)) return false;
    m_last_frame_ns = now.last_frame_ns;
    st = now;
    return true;
}

bool RosNodeLink::TakesCommands(std::string& why) const {
    if (!m_alive) {
        why = "the node is not running: " + m_reason;
        return false;
    }
    if (m_status.link_state == LINK_PortLost) {
        why = std::string("the node has lost its serial port ") + m_status.port;
        return false;
    }
    return true;
}

bool RosNodeLink::Post(const MCB_t& cmd, std::string& err, bool* refused) {
    if (refused != nullptr) *refused = false;
    if (!TakesCommands(err)) return false;
    // A connection to a node that ended is closed by the node's end: made again here.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_ctl.Connected() && m_ctl.Connect(DRIVER_Autonomy, err) != CONTROL_Ok) return false;
        const int rc = m_ctl.Motion(cmd, err, 200);
        if (rc == CONTROL_Ok) return true;
        // CONTROL_NotSent is positive too, but no refusal. A negative code falls through: the
        // connection is closed and the second, last turn connects afresh.
        if (rc > 0) {
            if (refused != nullptr) *refused = rc != CONTROL_NotSent;
            return false;
        }
        m_ctl.Close();
    }
    return false;
}

bool RosNodeLink::Estop(std::string& err) {
    // Leaves m_ctl to a goal's loop that may be using it, and skips TakesCommands, so the stop is
    // attempted whatever the last Refresh found.
    level0::NodeControlClient ctl;
    if (ctl.Connect(DRIVER_Autonomy, err) != CONTROL_Ok) return false;
    return ctl.Estop(err) == CONTROL_Ok;
}

FrameBell::FrameBell(std::function<void()> ring) : m_ring(std::move(ring)) {
    m_thread = std::thread([this] { Run(); });
}

// Nothing wakes the thread: it sees m_stop once its current wait ends, and `ring` must stay
// callable until the join returns.
FrameBell::~FrameBell() {
    m_stop = true;
    m_thread.join();
}

void FrameBell::Run() {
    // A live node stores at least every heartbeat: this many silent heartbeats mean its object
    // is no longer written, and the name may stand for a new one.
    constexpr int SILENT_HEARTBEATS = 3;
    const NodeStatus_t* map = nullptr;
    uint32_t seen = 0;
    int silent = 0;
    while (!m_stop) {
        if (map == nullptr) {
            map = level0::MapNodeStatus();
            if (map == nullptr) {
                usleep(NODE_HEARTBEAT_MS * 1000);
                continue;
            }
            seen = NodeStatus_Seq(map);
            silent = 0;
            m_ring();
        }
        if (NodeStatus_WaitChange(map, seen, NODE_HEARTBEAT_MS)) {
            seen = NodeStatus_Seq(map);
            silent = 0;
            // Timeouts count in a row: a change after two sets the count back to 0, a third drops
            // the mapping and the next turn maps the name anew.
            m_ring();
        } else if (++silent >= SILENT_HEARTBEATS) {
            level0::UnmapNodeStatus(map);
            map = nullptr;
        }
    }
    level0::UnmapNodeStatus(map);
}
