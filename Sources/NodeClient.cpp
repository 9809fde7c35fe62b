// A client's side of the node's channels: readers, posters and followers of restarts.
#include "NodeChannels.h"
#include "NodeControlClient.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace level0 {

const char* const NODE_START_HINT =
    "start the node first (level0_node, with the controller or motion_sim on its serial "
    "port; see README)";

namespace {

const char* const REFUSED_HEAD = "permission denied: ";

}  // namespace

// A channel of a running node that this user may not open: the group that may, by the owner of
// the object as the file system shows it. Where the queue's file system is not mounted, the
// record's owner stands in: the node gives all its channels one group.
std::string ChannelRefusedText(const char* name, const char* fs_path) {
    // This name is used only when neither object can be looked at.
    std::string group = "robot";
    struct stat st;
    if (stat(fs_path, &st) == 0 || stat("/dev/shm" shm_msg01, &st) == 0) {
        // A group without an entry in the group database is shown by its number.
        const struct group* g = getgrgid(st.st_gid);
        group = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
    }
    return std::string(REFUSED_HEAD) + name + " is open to the node's group " + group +
           " only: join it (sudo adduser $USER " + group + ", then log in again)";
}

// Tells a refusal by its opening words, so a caller that puts text of its own in front of the
// message makes this return false.
bool IsChannelRefusal(const std::string& err) {
    return err.compare(0, std::strlen(REFUSED_HEAD), REFUSED_HEAD) == 0;
}

// Maps the record and then opens its semaphore. m_map is set only when both have succeeded, so
// after a failed open Read and Peek return false. Opening again first lets go of what was held.
bool NodeRecord::Open(std::string& err) {
    Close();
    Robot_msg_node01_t* map = nullptr;
    const int rc = MapRecord(false, &map);
    // MapRecord returns straight after a failed shm_open, so errno still tells a missing object
    // (ENOENT) from a forbidden one (EACCES).
    if (rc == RECORD_OpenFailed) {
        err = errno == ENOENT ? std::string("the node is not running: ") + shm_msg01 +
                                    " does not exist; " + NODE_START_HINT
              : errno == EACCES ? ChannelRefusedText(shm_msg01, "/dev/shm" shm_msg01)
                                : std::string(shm_msg01) + ": " + std::strerror(errno);
        return false;
    }
    if (rc != RECORD_Ok) {
        err = std::string("cannot map ") + shm_msg01 + ": " + std::strerror(errno);
        return false;
    }
    m_sem = OpenRecordSemaphore();
    if (m_sem == SEM_FAILED) {
        err = errno == ENOENT ? std::string("the node is not running: semaphore ") + sem_msg01 +
                                    " does not exist; " + NODE_START_HINT
              : errno == EACCES ? ChannelRefusedText(sem_msg01, "/dev/shm/sem." sem_msg01)
                                : std::string(sem_msg01) + ": " + std::strerror(errno);
        // The mapping is not yet in m_map, so Close would not find it; it has to be released here.
        UnmapRecord(map);
        return false;
    }
    m_map = map;
    return true;
}

// May be called repeatedly: both members go back to their empty values, which the next call skips.
void NodeRecord::Close() {
    UnmapRecord(m_map);
    if (m_sem != SEM_FAILED) sem_close(m_sem);
    m_map = nullptr;
    m_sem = SEM_FAILED;
}

// Copies the record while holding the semaphore. On a timeout `out` keeps its old content, so the
// result must be checked before it is used.
bool NodeRecord::Read(Robot_msg_node01_t& out, int timeout_ms) {
    if (m_map == nullptr) return false;
    if (!SemTakeWithin(m_sem, timeout_ms)) return false;
    std::memcpy(&out, m_map, sizeof out);
    sem_post(m_sem);
    return true;
}

// Copies without taking the semaphore, so it never waits, but a copy made during a write can mix
// old and new fields. Use Read where the fields must belong together.
bool NodeRecord::Peek(Robot_msg_node01_t& out) const {
    if (m_map == nullptr) return false;
    std::memcpy(&out, m_map, sizeof out);
    return true;
}

int ReadNodeStatus(NodeStatus_t& out, std::string& err) {
    return NodeStatus_Read(shm_status01, out, err);
}

const NodeStatus_t* MapNodeStatus() {
    const int fd = shm_open(shm_status01, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat sb;
    // The size is checked before mapping: access to pages beyond the end of an object raises
    // SIGBUS, and another size means another layout.
    if (fstat(fd, &sb) != 0 || sb.st_size != static_cast<off_t>(sizeof(NodeStatus_t))) {
        close(fd);
        // Set after close, so the caller gets EINVAL for a wrong size whatever close did to errno.
        errno = EINVAL;
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(NodeStatus_t), PROT_READ, MAP_SHARED, fd, 0);
    const int saved = errno;
    close(fd);
    errno = saved;
    return p == MAP_FAILED ? nullptr : static_cast<const NodeStatus_t*>(p);
}

void UnmapNodeStatus(const NodeStatus_t* mapped) {
    if (mapped != nullptr) munmap(const_cast<NodeStatus_t*>(mapped), sizeof(NodeStatus_t));
}

bool NodeRunning(NodeStatus_t& st, std::string& reason, int* read_result) {
    return NodeIsRunning(shm_status01, st, reason, read_result);
}

// Two conditions must hold: the node runs and its serial port is not lost. `reason` is empty
// exactly when the answer is true.
bool NodeTakesCommands(NodeStatus_t& st, std::string& reason) {
    std::string why;
    if (!NodeRunning(st, why)) {
        reason = "the node is not running: " + why;
        // The hint on starting the node is added only when `st` does not carry the status magic.
        if (st.magic != NODE_STATUS_MAGIC) reason += std::string("; ") + NODE_START_HINT;
        return false;
    }
    if (st.link_state == LINK_PortLost) {
        reason = std::string("the node has lost its serial port ") + st.port +
                 " and is waiting for it to come back";
        return false;
    }
    reason.clear();
    return true;
}

bool OpenCommandQueue(mqd_t& mq, std::string& err) {
    // O_NONBLOCK makes mq_send fail with EAGAIN on a full queue. PostCommand relies on it: a
    // blocking send could outlast its deadline.
    mq = mq_open(MQ_Command, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (mq != static_cast<mqd_t>(-1)) return true;
    const int saved = errno;  // the caller tells a missing queue by it
    err = saved == ENOENT ? std::string("the node is not running: ") + MQ_Command +
                                " does not exist; " + NODE_START_HINT
          : saved == EACCES ? ChannelRefusedText(MQ_Command, "/dev/mqueue" MQ_Command)
                            : std::string(MQ_Command) + ": " + std::strerror(saved);
    errno = saved;
    return false;
}

// Tries at least once, even when deadline_s has already passed, then every 5 ms while the queue is
// full. deadline_s is a moment on the MonotonicSeconds clock, not a duration. Any error other than
// EAGAIN ends the attempt at once.
bool PostCommand(mqd_t mq, const MCB_t& cmd, double deadline_s, std::string& err) {
    for (;;) {
        if (mq_send(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0) == 0) return true;
        if (errno != EAGAIN || MonotonicSeconds() > deadline_s) {
            err = std::string("cannot post to ") + MQ_Command + ": " +
                  (errno == EAGAIN ? "the queue stays full" : std::strerror(errno));
            return false;
        }
        usleep(5000);
    }
}

bool SignalNode(pid_t pid, int signum, int value, std::string& err) {
    sigval v{};
    v.sival_int = value;
    if (sigqueue(pid, signum, v) == 0) return true;
    err = "cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
}

// Call this before reading or posting: it attaches to the running node and, after a restart, moves
// to the new one. A node is known by its pid together with its start time, since the system may
// give a later process the same pid.
bool NodeClient::Follow(NodeStatus_t& st, std::string& reason, int* read_result) {
    std::memset(&st, 0, sizeof st);
    if (!NodeRunning(st, reason, read_result)) return false;
    if (m_record.IsOpen() && st.pid == m_pid && st.start_monotonic_ns == m_start_ns) return true;
    // Another node, or none attached yet: the channels held belong to a node that is gone.
    Detach();
    if (!m_record.Open(reason)) return false;
    // Noted only after the record has opened. If that fails, Detach has left both at 0 and the
    // record closed, so the next call tries again.
    m_pid = st.pid;
    m_start_ns = st.start_monotonic_ns;
    return true;
}

bool NodeClient::ReadRecord(Robot_msg_node01_t& out, int timeout_ms) {
    return m_record.Read(out, timeout_ms);
}

bool NodeClient::OpenQueue(std::string& err) {
    // A node counts as running only once its queue is up; the wait covers a queue removed and
    // made again by a restart between the look at the status and this open.
    for (int wait = 0; m_mq == static_cast<mqd_t>(-1); ++wait) {
        if (OpenCommandQueue(m_mq, err)) break;
        // With a missing queue the waits number 30, at 10 ms each: the open is tried 31 times over
        // about 300 ms. Any other error gives up at once. OpenCommandQueue restores errno for this
        // test.
        if (errno != ENOENT || wait >= 30) return false;
        usleep(10000);
    }
    return true;
}

// The queue is opened on the first post and kept for later ones until Detach closes it.
bool NodeClient::Post(const MCB_t& cmd, double deadline_s, std::string& err) {
    return OpenQueue(err) && PostCommand(m_mq, cmd, deadline_s, err);
}

// Clearing the pid and start time along with the channels makes the next Follow open everything
// anew.
void NodeClient::Detach() {
    m_record.Close();
    if (m_mq != static_cast<mqd_t>(-1)) mq_close(m_mq);
    m_mq = static_cast<mqd_t>(-1);
    m_pid = 0;
    m_start_ns = 0;
}

}  // namespace level0
