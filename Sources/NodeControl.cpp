// The control object as its writer and its readers see it, and the ownership of the objects
// the node relies on.
#include "NodeControl.h"

#include <fcntl.h>
#include <mqueue.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "MyHeader.h"
#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"
#include "SharedSeqlock.h"

namespace {

// The seqlock copies 32-bit words, so the size and the place of `seq` are given in words: a
// counter at byte 12 would be word 3.
constexpr size_t WORDS = sizeof(NodeControl_t) / 4;
constexpr size_t SEQ_WORD = offsetof(NodeControl_t, seq) / 4;

uint32_t* Words(NodeControl_t* c) {
    return reinterpret_cast<uint32_t*>(c);
}
const uint32_t* Words(const NodeControl_t* c) {
    return reinterpret_cast<const uint32_t*>(c);
}

std::string UserName(uid_t uid) {
    // getpwuid returns null for a uid without an account, as when the user has been deleted; the
    // number is shown instead.
    const struct passwd* pw = getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

std::string Field(const char* text, size_t len) {
    // A text that fills its field has no terminator, so the length is bounded by the field.
    return std::string(text, strnlen(text, len));
}

}  // namespace

const char* DriverClassName(uint32_t cls) {
    switch (cls) {
        case DRIVER_None:
            return "none";
        case DRIVER_Autonomy:
            return "autonomy";
        case DRIVER_Operator:
            return "operator";
        default:
            return "unknown";
    }
}

const char* RecorderRunStateName(uint32_t state) {
    switch (state) {
        case RECORDER_Off:
            return "off";
        case RECORDER_Recording:
            return "recording";
        case RECORDER_Stopped:
            return "stopped";
        default:
            return "unknown";
    }
}

// The variable may hold several folders parted by colons, of which the first counts:
// "/run/a:/run/b" gives "/run/a". An empty variable counts as unset.
std::string NodeRuntimeDir() {
    const char* env = std::getenv("RUNTIME_DIRECTORY");
    if (env != nullptr && env[0] != '\0') {
        const char* colon = std::strchr(env, ':');
        return colon == nullptr ? std::string(env) : std::string(env, colon);
    }
    return NODE_RUNTIME_DIR_DEFAULT;
}

// The path stored in the control object comes first, because this process may have another
// RUNTIME_DIRECTORY than the node. Without a readable object, or with an empty path in it, the
// path is built from this process's own environment.
std::string NodeControlSocketPath() {
    NodeControl_t c;
    std::string err;
    if (NodeControl_Read(shm_control01, c, err) == NODE_STATUS_Ok && c.control_socket[0] != '\0')
        return Field(c.control_socket, sizeof c.control_socket);
    return NodeRuntimeDir() + "/" NODE_CONTROL_SOCKET_NAME;
}

namespace {

std::string ForeignText(const std::string& path, const std::string& what, uid_t owner, uid_t self) {
    std::ostringstream os;
    os << what << " " << path << " belongs to user " << UserName(owner) << " (uid " << owner
       << "), not to the node's user " << UserName(self) << " (uid " << self
       << "): the node uses no object someone else made; remove it (as " << UserName(owner)
       << " or root: rm " << path << ") or start the node as its owner";
    return os.str();
}

// The command queue's owner through a descriptor of it, for a machine where /dev/mqueue is
// not mounted. false when there is no queue; `closed` when there is one this user may not open,
// which only another user can have made.
bool QueueOwnerByDescriptor(uid_t& owner, bool& closed) {
    closed = false;
    const mqd_t q = mq_open(MQ_Command, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) {
        closed = errno == EACCES;
        return false;
    }
    struct stat st;
    // On Linux a queue descriptor is a file descriptor, so fstat can tell its owner.
    const bool known = fstat(static_cast<int>(q), &st) == 0;
    mq_close(q);
    if (known) owner = st.st_uid;
    return known;
}

}  // namespace

// True only for an object that exists and belongs to neither root nor `self`. With `self` 1000, an
// owner of 0 or 1000 passes and 1001 does not. A path that cannot be looked at is not reported as
// foreign.
bool NodeObjectForeign(const std::string& path, const std::string& what, uid_t self,
                       std::string& text) {
    struct stat st;
    // lstat judges a symbolic link by the link's own owner; stat would follow it to the target.
    if (lstat(path.c_str(), &st) != 0) return false;
    if (st.st_uid == 0 || st.st_uid == self) return false;
    text = ForeignText(path, what, st.st_uid, self);
    return true;
}

// Stops at the first foreign object and explains it in `text`, which is empty when the result is
// true. Because the node removes its channels at each start, this check has to come before they
// are created.
bool NodeChannelsOwnedBy(uid_t self, std::string& text) {
    struct Object {
        std::string path;
        const char* what;
        bool channel;  // removed by the node at each start: root may remove anyone's
    };
    const std::string run = NodeRuntimeDir();
    const Object objects[] = {
        {"/dev/mqueue" MQ_Command, "the command queue", true},
        {"/dev/shm" shm_msg01, "the shared record", true},
        {"/dev/shm/sem." sem_msg01, "the record's semaphore", true},
        {"/dev/shm" shm_status01, "the status object", true},
        {"/dev/shm" shm_control01, "the control object", true},
        {run, "the runtime folder", false},
        {run + "/" NODE_CONTROL_SOCKET_NAME, "the control socket", false},
        {run + "/" NODE_ESTOP_FILE_NAME, "the emergency stop latch", false},
    };
    for (const Object& o : objects) {
        // Root skips the channels only. The folder, the socket and the latch are checked for root
        // too, and there an owner such as uid 1000 is refused.
        if (o.channel && self == 0) continue;
        if (NodeObjectForeign(o.path, o.what, self, text)) return false;
    }
    struct stat mounted;
    // The stat fails both when there is no queue and when /dev/mqueue is not mounted. Opening the
    // queue by name tells the two apart.
    if (self != 0 && stat("/dev/mqueue" MQ_Command, &mounted) != 0) {
        uid_t owner = 0;
        bool closed = false;
        if (QueueOwnerByDescriptor(owner, closed) && owner != 0 && owner != self) {
            text = ForeignText("/dev/mqueue" MQ_Command, "the command queue", owner, self);
            return false;
        }
        // The owner cannot be read from a queue that may not be opened, so this message names
        // none.
        if (closed) {
            text = "the command queue " MQ_Command " is closed to the node's user " +
                   UserName(self) + " (uid " + std::to_string(self) +
                   "): another user made it, and the node uses no object someone else made; "
                   "remove it as its owner or root, or start the node as its owner";
            return false;
        }
    }
    text.clear();
    return true;
}

void NodeControl_Store(NodeControl_t* shared, const NodeControl_t& local) {
    Seqlock_Store(Words(shared), &local, WORDS, SEQ_WORD);
}

// False means that no consistent copy was had within max_tries; `out` must not be used then.
bool NodeControl_Load(const NodeControl_t* shared, NodeControl_t& out, int max_tries) {
    return Seqlock_Load(Words(shared), &out, WORDS, SEQ_WORD, max_tries);
}

// On success the caller owns the mapping in *mapped. On failure *mapped is unchanged and errno
// holds the error of the step that failed.
int NodeControl_Create(const char* name, const NodeControl_t& initial, NodeControl_t** mapped) {
    shm_unlink(name);
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
    if (fd < 0) return -1;
    // The umask cuts the mode given to shm_open: with 077, a mode of 0644 would become 0600 and
    // shut out other users. fchmod is not subject to it.
    fchmod(fd, FILE_MODE);
    // A new object has length 0 and must get its size before the mapping is touched, or the first
    // write raises SIGBUS.
    if (ftruncate(fd, sizeof(NodeControl_t)) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    void* p = mmap(nullptr, sizeof(NodeControl_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int saved = errno;
    close(fd);
    if (p == MAP_FAILED) {
        errno = saved;
        return -1;
    }
    // The magic, version and size are set in a local copy, so they reach readers in the same store
    // as the rest.
    NodeControl_t local = initial;
    local.magic = NODE_CONTROL_MAGIC;
    local.version = NODE_CONTROL_VERSION;
    local.size = sizeof(NodeControl_t);
    *mapped = static_cast<NodeControl_t*>(p);
    NodeControl_Store(*mapped, local);
    return 0;
}

// Checks in order that the object exists, has the right size, can be copied whole and carries the
// expected magic, version and size. `out` stays zeroed if the object cannot be opened or has the
// wrong size; after a failed layout check it holds the copy that was refused.
int NodeControl_Read(const char* name, NodeControl_t& out, std::string& err) {
    std::memset(&out, 0, sizeof out);
    const int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        err = e == ENOENT ? std::string("no control object ") + name
                          : std::string("cannot open ") + name + ": " + strerror(e);
        return e == ENOENT ? NODE_STATUS_NoObject : NODE_STATUS_Error;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0 || sb.st_size != static_cast<off_t>(sizeof(NodeControl_t))) {
        close(fd);
        std::ostringstream os;
        os << "control object " << name << " has " << sb.st_size << " bytes, expected "
           << sizeof(NodeControl_t);
        err = os.str();
        // A size of 0 is the short moment in NodeControl_Create between shm_open and ftruncate, so
        // it is reported as no object rather than as a foreign layout.
        return sb.st_size == 0 ? NODE_STATUS_NoObject : NODE_STATUS_BadLayout;
    }
    void* p = mmap(nullptr, sizeof(NodeControl_t), PROT_READ, MAP_SHARED, fd, 0);
    const int saved = errno;
    close(fd);
    if (p == MAP_FAILED) {
        err = std::string("cannot map ") + name + ": " + strerror(saved);
        return NODE_STATUS_Error;
    }
    // The layout is checked on this private copy, so a writer cannot change the fields between
    // check and use.
    const bool whole = NodeControl_Load(static_cast<const NodeControl_t*>(p), out);
    munmap(p, sizeof(NodeControl_t));
    if (!whole) {
        err = std::string("no whole copy of ") + name + " could be read (its writer is stuck)";
        return NODE_STATUS_Torn;
    }
    if (out.magic != NODE_CONTROL_MAGIC || out.version != NODE_CONTROL_VERSION ||
        out.size != sizeof(NodeControl_t)) {
        std::ostringstream os;
        os << "control object " << name << " has layout version " << out.version
           << ", this tool reads version " << NODE_CONTROL_VERSION;
        err = os.str();
        return NODE_STATUS_BadLayout;
    }
    return NODE_STATUS_Ok;
}

// Whole seconds only, in the local time zone: 1999999999 ns counts as second 1. "HH:MM:SS" with
// its terminator takes 9 of the 16 bytes.
std::string ClockText(int64_t realtime_ns) {
    const time_t secs = static_cast<time_t>(realtime_ns / 1000000000LL);
    struct tm tm;
    localtime_r(&secs, &tm);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

std::string NodeDriverText(const NodeControl_t& c) {
    // The class alone decides whether someone drives; the name, pid and time are used only after
    // this test.
    if (c.driver_class == DRIVER_None) return "nobody drives the robot";
    return "robot driven by " + Field(c.driver_name, sizeof c.driver_name) + " (pid " +
           std::to_string(c.driver_pid) + ", " + DriverClassName(c.driver_class) + ") since " +
           ClockText(c.driver_since_realtime_ns);
}

std::string NodeEstopText(const NodeControl_t& c) {
    if (c.estop_latched == 0) return "no emergency stop latched";
    return "emergency stop latched by " + std::to_string(c.estop_by_pid) + " (" +
           Field(c.estop_by_name, sizeof c.estop_by_name) + ") at " +
           ClockText(c.estop_since_realtime_ns);
}
