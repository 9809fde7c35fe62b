#include "BridgeNode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Robot_Defines_IPC.h"

BridgeNode::~BridgeNode() {
    CloseChannels();
}

void BridgeNode::CloseChannels() {
    if (m_map != nullptr) munmap(m_map, sizeof(Robot_msg_node01_t));
    if (m_sem != SEM_FAILED) sem_close(m_sem);
    if (m_mq != static_cast<mqd_t>(-1)) mq_close(m_mq);
    m_map = nullptr;
    m_sem = SEM_FAILED;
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
        if (OpenRecord()) {
            m_open_pid = st.pid;
            m_open_start_ns = st.start_monotonic_ns;
        }
    }
}

bool BridgeNode::OpenRecord() {
    const int fd = shm_open(shm_msg01, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    void* p = mmap(nullptr, sizeof(Robot_msg_node01_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    m_map = p;
    m_sem = sem_open(sem_msg01, 0);
    if (m_sem == SEM_FAILED) {
        CloseChannels();
        return false;
    }
    return true;
}

bool BridgeNode::ReadRecord(Robot_msg_node01_t& out) {
    if (m_map == nullptr) return false;
    // Short: the node holds the semaphore only for one copy, and this loop serves the broker.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 20 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(m_sem, &until) != 0)
        if (errno != EINTR) return false;
    std::memcpy(&out, m_map, sizeof out);
    sem_post(m_sem);
    return true;
}

bool BridgeNode::Post(const MCB_t& cmd, std::string& err) {
    if (!m_alive) {
        err = "the node is not running: " + m_reason;
        return false;
    }
    // The queue comes 100 ms after the node's other channels, so it is opened on first use.
    // A node just started creates its queue 100 ms after the channels that say it runs.
    for (int wait = 0; m_mq == static_cast<mqd_t>(-1); ++wait) {
        m_mq = mq_open(MQ_Command, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_mq == static_cast<mqd_t>(-1) && errno == ENOENT && wait < 30) {
            usleep(10000);
            continue;
        }
        if (m_mq == static_cast<mqd_t>(-1)) {
            err = std::string("cannot open ") + MQ_Command + ": " + std::strerror(errno);
            return false;
        }
    }
    if (mq_send(m_mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0) != 0) {
        err = errno == EAGAIN
                  ? std::string("the node's command queue is full")
                  : std::string("cannot post to ") + MQ_Command + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
