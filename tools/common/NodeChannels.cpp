/*
 * Reaches the node through a status object, a record in shared memory guarded by a named
 * semaphore, and a message queue for commands. A channel that cannot be opened yields a text that
 * tells a missing object, taken as a node that is not running, from one this user may not open.
 * IsChannelRefusal later knows the second kind by its opening words. PostCommand relies on the
 * non-blocking descriptor that OpenCommandQueue gives, since a blocking send could outlast the
 * deadline.
 */
#include "NodeChannels.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char* const NODE_START_HINT =
    "start the node first (level0_node, with the controller or motion_sim on its serial "
    "port; see README)";

namespace {

// IsChannelRefusal compares against exactly this opening, so a refusal text must begin with it.
const char* const REFUSED_HEAD = "permission denied: ";

// A channel of a running node that this user may not open: the group that may, by the owner of
// the object as the file system shows it.
std::string RefusedText(const char* name, const char* fs_path) {
    // Kept when stat fails, for instance because the object vanished after the refused open.
    std::string group = "robot";
    struct stat st;
    if (stat(fs_path, &st) == 0) {
        const struct group* g = getgrgid(st.st_gid);
        // A group with no entry in the group database is shown by its number.
        group = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
    }
    return std::string(REFUSED_HEAD) + name + " is open to the node's group " + group +
           " only: join it (sudo adduser $USER " + group + ", then log in again)";
}

}  // namespace

bool IsChannelRefusal(const std::string& err) {
    return err.compare(0, std::strlen(REFUSED_HEAD), REFUSED_HEAD) == 0;
}

double MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

bool NodeRecord::Open(std::string& err) {
    // Drops an earlier mapping and semaphore first, so that opening again does not leak them.
    Close();
    const int fd = shm_open(shm_msg01, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        err = errno == ENOENT ? std::string("the node is not running: ") + shm_msg01 +
                                    " does not exist; " + NODE_START_HINT
              : errno == EACCES ? RefusedText(shm_msg01, "/dev/shm" shm_msg01)
                                : std::string(shm_msg01) + ": " + std::strerror(errno);
        return false;
    }
    void* map = mmap(nullptr, sizeof(Robot_msg_node01_t), PROT_READ, MAP_SHARED, fd, 0);
    // close may overwrite errno, so the cause of a failed mmap is saved before it. A mapping that
    // succeeded outlives the descriptor.
    const int map_errno = errno;
    close(fd);
    if (map == MAP_FAILED) {
        err = std::string("cannot map ") + shm_msg01 + ": " + std::strerror(map_errno);
        return false;
    }
    m_sem = sem_open(sem_msg01, 0);
    if (m_sem == SEM_FAILED) {
        err = errno == ENOENT ? std::string("the node is not running: semaphore ") + sem_msg01 +
                                    " does not exist; " + NODE_START_HINT
              : errno == EACCES ? RefusedText(sem_msg01, "/dev/shm/sem." sem_msg01)
                                : std::string(sem_msg01) + ": " + std::strerror(errno);
        // m_map is not set yet, so Close would not release this mapping.
        munmap(map, sizeof(Robot_msg_node01_t));
        return false;
    }
    // Set last, so that IsOpen is true only when both the mapping and the semaphore are held.
    m_map = map;
    return true;
}

void NodeRecord::Close() {
    if (m_map != nullptr) munmap(m_map, sizeof(Robot_msg_node01_t));
    if (m_sem != SEM_FAILED) sem_close(m_sem);
    m_map = nullptr;
    m_sem = SEM_FAILED;
}

bool NodeRecord::Read(Robot_msg_node01_t& out) {
    if (m_map == nullptr) return false;
    // On a timeout `out` is left untouched and the semaphore is not posted, as it was never taken.
    if (!SemTakeWithin(m_sem, 200)) return false;
    std::memcpy(&out, m_map, sizeof out);
    sem_post(m_sem);
    return true;
}

bool NodeTakesCommands(NodeStatus_t& st, std::string& reason) {
    std::string why;
    if (!NodeIsRunning(shm_status01, st, why)) {
        reason = "the node is not running: " + why;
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
    mq = mq_open(MQ_Command, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (mq != static_cast<mqd_t>(-1)) return true;
    err = errno == ENOENT ? std::string("the node is not running: ") + MQ_Command +
                                " does not exist; " + NODE_START_HINT
          : errno == EACCES ? RefusedText(MQ_Command, "/dev/mqueue" MQ_Command)
                            : std::string(MQ_Command) + ": " + std::strerror(errno);
    return false;
}

bool PostCommand(mqd_t mq, const MCB_t& cmd, double deadline_s, std::string& err) {
    for (;;) {
        if (mq_send(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0) == 0) return true;
        // The send comes before this check, so a deadline already past still allows one attempt.
        // Only a full queue is tried again, every 5 ms; another error ends the wait at once.
        if (errno != EAGAIN || MonotonicSeconds() > deadline_s) {
            err = std::string("cannot post to ") + MQ_Command + ": " +
                  (errno == EAGAIN ? "the queue stays full" : std::strerror(errno));
            return false;
        }
        usleep(5000);
    }
}
