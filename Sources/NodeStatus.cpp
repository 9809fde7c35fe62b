#include "NodeStatus.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "MyHeader.h"
#include "SharedSeqlock.h"

namespace {

constexpr size_t WORDS = sizeof(NodeStatus_t) / 4;
constexpr size_t SEQ_WORD = offsetof(NodeStatus_t, seq) / 4;

// Another process writes the shared copy at any time, so every access to it is atomic.
uint32_t* Words(NodeStatus_t* st) {
    return reinterpret_cast<uint32_t*>(st);
}
const uint32_t* Words(const NodeStatus_t* st) {
    return reinterpret_cast<const uint32_t*>(st);
}

// The name and run state of `pid` from /proc/PID/stat: "1234 (level0_node) S ...". The name
// sits between the first '(' and the last ')', since a name may hold either.
bool ProcessNameAndState(pid_t pid, std::string& name, char& state) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 2 >= line.size())
        return false;
    name = line.substr(open + 1, close - open - 1);
    state = line[close + 2];
    return true;
}

}  // namespace

const char* NodeLinkStateName(uint32_t state) {
    switch (state) {
        case LINK_Starting:
            return "starting";
        case LINK_Up:
            return "up";
        case LINK_Silent:
            return "silent";
        case LINK_PortLost:
            return "port_lost";
        case LINK_Stopped:
            return "stopped";
        default:
            return "unknown";
    }
}

void NodeStatus_Store(NodeStatus_t* shared, const NodeStatus_t& local) {
    Seqlock_Store(Words(shared), &local, WORDS, SEQ_WORD);
}

uint32_t NodeStatus_Seq(const NodeStatus_t* shared) {
    return Seqlock_Count(Words(shared), SEQ_WORD);
}

bool NodeStatus_WaitChange(const NodeStatus_t* shared, uint32_t seen, int timeout_ms) {
    return Seqlock_WaitChange(Words(shared), SEQ_WORD, seen, timeout_ms);
}

bool NodeStatus_Load(const NodeStatus_t* shared, NodeStatus_t& out, int max_tries) {
    // The fields a node writes once, at its start (magic to pid, port), stay good in a torn
    // copy; the caller may still ask whether that pid lives.
    return Seqlock_Load(Words(shared), &out, WORDS, SEQ_WORD, max_tries);
}

int NodeStatus_Create(const char* name, const char* port, NodeStatus_t** mapped) {
    shm_unlink(name);
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
    if (fd < 0) return -1;
    // Readable by everyone whatever the umask: a user outside the channels' group still sees
    // that the node runs, and is told which group to join rather than that it is down.
    fchmod(fd, FILE_MODE);
    if (ftruncate(fd, sizeof(NodeStatus_t)) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    void* p = mmap(nullptr, sizeof(NodeStatus_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int saved = errno;
    close(fd);
    if (p == MAP_FAILED) {
        errno = saved;
        return -1;
    }
    NodeStatus_t local;
    std::memset(&local, 0, sizeof local);
    local.magic = NODE_STATUS_MAGIC;
    local.version = NODE_STATUS_VERSION;
    local.size = sizeof(NodeStatus_t);
    local.pid = static_cast<int32_t>(getpid());
    local.link_state = LINK_Starting;
    local.start_realtime_ns = RealtimeNs();
    local.start_monotonic_ns = MonotonicNs();
    local.heartbeat_ns = local.start_monotonic_ns;
    snprintf(local.port, sizeof local.port, "%s", port ? port : "");
    *mapped = static_cast<NodeStatus_t*>(p);
    NodeStatus_Store(*mapped, local);
    return 0;
}

int NodeStatus_Read(const char* name, NodeStatus_t& out, std::string& err) {
    int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            err = std::string("no status object ") + name;
            return NODE_STATUS_NoObject;
        }
        err = std::string("cannot open ") + name + ": " + strerror(e);
        return NODE_STATUS_Error;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        err = std::string("cannot stat ") + name + ": " + strerror(errno);
        close(fd);
        return NODE_STATUS_Error;
    }
    if (sb.st_size == 0) {
        // Between the node's create and its first write.
        close(fd);
        err = std::string("status object ") + name + " is not written yet (the node is starting)";
        return NODE_STATUS_NoObject;
    }
    if (sb.st_size != static_cast<off_t>(sizeof(NodeStatus_t))) {
        close(fd);
        std::ostringstream os;
        os << "status object " << name << " has " << sb.st_size << " bytes, expected "
           << sizeof(NodeStatus_t) << " (a node of another version?)";
        err = os.str();
        return NODE_STATUS_BadLayout;
    }
    void* p = mmap(nullptr, sizeof(NodeStatus_t), PROT_READ, MAP_SHARED, fd, 0);
    int saved = errno;
    close(fd);
    if (p == MAP_FAILED) {
        err = std::string("cannot map ") + name + ": " + strerror(saved);
        return NODE_STATUS_Error;
    }
    const NodeStatus_t* shared = static_cast<const NodeStatus_t*>(p);
    bool whole = NodeStatus_Load(shared, out);
    munmap(p, sizeof(NodeStatus_t));
    if (!whole) {
        err = std::string("no whole copy of ") + name + " could be read (its writer is stuck)";
        return NODE_STATUS_Torn;
    }
    if (out.magic == 0 && out.version == 0 && out.seq == 0) {
        err = std::string("status object ") + name + " is not written yet (the node is starting)";
        return NODE_STATUS_NoObject;
    }
    if (out.magic != NODE_STATUS_MAGIC) {
        std::ostringstream os;
        os << "status object " << name << " is not a node status object (its magic number is "
           << std::hex << "0x" << out.magic << ")";
        err = os.str();
        return NODE_STATUS_BadLayout;
    }
    if (out.version != NODE_STATUS_VERSION || out.size != sizeof(NodeStatus_t)) {
        std::ostringstream os;
        os << "status object " << name << " has layout version " << out.version << " of "
           << out.size << " bytes, this tool reads version " << NODE_STATUS_VERSION << " of "
           << sizeof(NodeStatus_t) << " bytes";
        err = os.str();
        return NODE_STATUS_BadLayout;
    }
    return NODE_STATUS_Ok;
}

bool IsNodeProcess(pid_t pid) {
    if (pid <= 0) return false;
    std::string name;
    char state = 0;
    // A zombie has ended: it keeps its name and its pid until its parent reaps it.
    return ProcessNameAndState(pid, name, state) && state != 'Z' && state != 'X' &&
           name == "level0_node";
}

bool NodeStatus_IsRunning(const NodeStatus_t& st, int64_t now_ns, std::string& reason) {
    if (st.link_state == LINK_Stopped) {
        reason = "the node (pid " + std::to_string(st.pid) + ") has stopped";
        return false;
    }
    if (!IsNodeProcess(st.pid)) {
        reason = "the node's pid " + std::to_string(st.pid) + " is gone";
        return false;
    }
    int64_t age = now_ns - st.heartbeat_ns;
    if (age >= NODE_HEARTBEAT_MAX_AGE_NS) {
        char text[96];
        snprintf(text, sizeof text, "the node's heartbeat is %.1f s old (pid %d, stuck?)",
                 static_cast<double>(age) * 1e-9, static_cast<int>(st.pid));
        reason = text;
        return false;
    }
    // Until then a message would go to the queue a killed node left, which the new node is
    // about to replace: a command posted there is lost.
    if (st.queue_ready == 0) {
        reason = "the node (pid " + std::to_string(st.pid) +
                 ") is starting; its command queue is not up yet";
        return false;
    }
    reason.clear();
    return true;
}

bool NodeIsRunning(const char* name, NodeStatus_t& st, std::string& reason, int* read_result) {
    std::memset(&st, 0, sizeof st);
    const int rc = NodeStatus_Read(name, st, reason);
    if (read_result != nullptr) *read_result = rc;
    // A node killed in the middle of a write leaves a torn copy for good; its pid says more.
    if (rc == NODE_STATUS_Torn && st.magic == NODE_STATUS_MAGIC && !IsNodeProcess(st.pid)) {
        reason = "the node's pid " + std::to_string(st.pid) + " is gone";
        return false;
    }
    if (rc != NODE_STATUS_Ok) return false;
    return NodeStatus_IsRunning(st, MonotonicNs(), reason);
}
