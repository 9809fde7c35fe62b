#include "BridgeNode.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

StoreBell::StoreBell() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    m_thread = std::thread([this] { Run(); });
}

StoreBell::~StoreBell() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_map = nullptr;
    }
    m_cv.notify_all();
    m_thread.join();
    for (const NodeStatus_t* map : m_retired) level0::UnmapNodeStatus(map);
    if (m_fd >= 0) close(m_fd);
}

void StoreBell::Ring() {
    const uint64_t one = 1;
    if (m_fd >= 0 && write(m_fd, &one, sizeof one) < 0) {
        // Full (never, below 2^64 rings) or closed: the loop still wakes by its timers.
    }
}

void StoreBell::Drain() {
    uint64_t n = 0;
    if (m_fd >= 0 && read(m_fd, &n, sizeof n) < 0) {
        // Not rung: EAGAIN.
    }
}

void StoreBell::Watch(const NodeStatus_t* map, uint32_t seen) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (map == m_map && (map == nullptr || seen == m_seen)) return;
        m_map = map;
        m_seen = seen;
    }
    m_cv.notify_all();
}

void StoreBell::Retire(const NodeStatus_t* map) {
    if (map == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_map == map) m_map = nullptr;
    if (m_busy == map)
        m_retired.push_back(map);
    else
        level0::UnmapNodeStatus(map);
}

void StoreBell::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (m_map == nullptr) {
            m_cv.wait(lock);
            continue;
        }
        const NodeStatus_t* map = m_map;
        const uint32_t seen = m_seen;
        m_busy = map;
        lock.unlock();
        // A store, or a heartbeat's time: then the watch is looked at again.
        const bool stored = NodeStatus_WaitChange(map, seen, NODE_HEARTBEAT_MS);
        const uint32_t now = NodeStatus_Seq(map);
        lock.lock();
        m_busy = nullptr;
        for (const NodeStatus_t* old : m_retired) level0::UnmapNodeStatus(old);
        m_retired.clear();
        if (stored && m_map == map) {
            m_seen = now;
            Ring();
        }
    }
}

BridgeNode::~BridgeNode() {
    m_record.Close();
    level0::UnmapNodeStatus(m_map);
}

void BridgeNode::Detach(StoreBell& bell) {
    m_record.Close();
    m_ctl.Close();
    bell.Retire(m_map);
    m_map = nullptr;
}

void BridgeNode::Attach(const NodeStatus_t* map, const NodeStatus_t& st, StoreBell& bell) {
    Detach(bell);
    m_map = map;
    m_status = st;
    m_have_status = true;
    std::string err;
    if (!m_record.Open(err)) {
        // The record comes before the status object at a node's start: a node without one is
        // not one to serve.
        m_alive = false;
        m_reason = err;
    }
}

void BridgeNode::Look(StoreBell& bell) {
    const int64_t now = MonotonicNs();
    std::string control_err;
    m_have_control = NodeControl_Read(shm_control01, m_control, control_err) == NODE_STATUS_Ok;
    if (m_map != nullptr) {
        NodeStatus_t st{};
        NodeStatus_Load(m_map, st, 100);
        m_status = st;
        m_have_status = true;
        std::string err;
        if (!m_record.IsOpen() && !m_record.Open(err)) {
            m_alive = false;
            m_reason = err;
        } else {
            m_alive = NodeStatus_IsRunning(st, now, m_reason);
        }
        if (m_alive) return;
    }
    // No node mapped, or the one mapped no longer runs: the name may stand for a new one.
    const NodeStatus_t* fresh = level0::MapNodeStatus();
    if (fresh == nullptr) {
        // Gone or not written yet: the channel library's own words for it.
        NodeStatus_t st{};
        m_alive = NodeIsRunning(shm_status01, st, m_reason);
        m_have_status = st.magic == NODE_STATUS_MAGIC;
        if (m_have_status) m_status = st;
        if (m_map != nullptr && !m_alive) Detach(bell);
        return;
    }
    NodeStatus_t st{};
    const bool whole = NodeStatus_Load(fresh, st, 100);
    const bool same = m_map != nullptr && st.pid == m_status.pid &&
                      st.start_monotonic_ns == m_status.start_monotonic_ns;
    if (same || !whole || st.magic != NODE_STATUS_MAGIC || st.version != NODE_STATUS_VERSION) {
        level0::UnmapNodeStatus(fresh);
        if (m_map == nullptr) {
            m_alive = false;
            m_have_status = whole && st.magic == NODE_STATUS_MAGIC;
            if (m_have_status) m_status = st;
            m_reason = whole ? "the status object " shm_status01 " is of another layout"
                             : "no whole copy of " shm_status01 " could be read";
        }
        return;
    }
    Attach(fresh, st, bell);
    if (m_record.IsOpen()) m_alive = NodeStatus_IsRunning(st, now, m_reason);
}

bool BridgeNode::ReadRecord(Robot_msg_node01_t& out) {
    return m_record.Read(out);
}

bool BridgeNode::QueueReady(std::string& err) {
    // The socket of a node just started comes up right after the status that says it runs.
    for (int wait = 0; !m_ctl.Connected(); ++wait) {
        if (m_ctl.Connect(DRIVER_Autonomy, err) == CONTROL_Ok) break;
        if (wait >= 30) return false;
        usleep(10000);
    }
    return true;
}

bool BridgeNode::Post(const MCB_t& cmd, std::string& err) {
    if (!m_alive) {
        err = "the node is not running: " + m_reason;
        return false;
    }
    // A connection to a node that ended is made again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!QueueReady(err)) return false;
        // The node answers at once; a short bound keeps the broker's loop going regardless.
        const int rc = m_ctl.Motion(cmd, err, 200);
        if (rc == CONTROL_Ok) return true;
        if (rc > 0) return false;
        m_ctl.Close();
    }
    return false;
}

void BridgeNode::ReleaseDrive() {
    std::string text;
    if (m_ctl.Connected()) m_ctl.Release(text, 200);
}

bool BridgeNode::Estop(std::string& err) {
    level0::NodeControlClient ctl;
    if (ctl.Connect(DRIVER_Autonomy, err) != CONTROL_Ok) return false;
    return ctl.Estop(err) == CONTROL_Ok;
}

bool BridgeNode::EstopRelease(std::string& err) {
    level0::NodeControlClient ctl;
    if (ctl.Connect(DRIVER_Operator, err) != CONTROL_Ok) return false;
    return ctl.EstopRelease(err) == CONTROL_Ok;
}
