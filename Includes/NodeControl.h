// The node's control object: who drives the robot, whether an emergency stop is latched, what
// was refused, where commanders connect, and how the flight recorder fares. A shared object
// beside the status object, so that readers of the status layout keep working unchanged. The
// node is its only writer (its threads take turns under one lock of their own) and never waits
// for a reader: the same sequence counter as the status object, odd while a write is under way.
#ifndef NODECONTROL_H
#define NODECONTROL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#define shm_control01 "/shm_node01_control"

constexpr uint32_t NODE_CONTROL_MAGIC = 0x5443304C;  // "L0CT" in memory order
constexpr uint32_t NODE_CONTROL_VERSION = 1;
constexpr size_t NODE_CONTROL_NAME_LEN = 16;     // a process name as the kernel keeps it
constexpr size_t NODE_CONTROL_FILE_LEN = 128;    // the recording file
constexpr size_t NODE_CONTROL_SOCKET_LEN = 108;  // sun_path

// Who may drive, lowest first: a higher class takes over from a lower one.
enum DriverClass : uint32_t {
    DRIVER_None = 0,
    DRIVER_Autonomy = 1,  // l0ros, l0bridge, Level-1 planners through the channel library
    DRIVER_Operator = 2,  // l0ctl
};

// "none", "autonomy", "operator"; "unknown" otherwise.
const char* DriverClassName(uint32_t cls);

enum RecorderRunState : uint32_t {
    RECORDER_Off = 0,        // not asked for (--no-record) or not started
    RECORDER_Recording = 1,  // writing `recorder_file`
    RECORDER_Stopped = 2,    // stopped by `recorder_errno`; tried again every 10 s
};

// "off", "recording", "stopped"; "unknown" otherwise.
const char* RecorderRunStateName(uint32_t state);

// Layout version 1. Fixed-width fields at fixed offsets, host byte order; times named realtime
// are CLOCK_REALTIME nanoseconds. Read with NodeControl_Read, or by hand as the status object.
typedef struct NodeControl_t {
    uint32_t magic;    // NODE_CONTROL_MAGIC
    uint32_t version;  // NODE_CONTROL_VERSION
    uint32_t size;     // sizeof(NodeControl_t)
    uint32_t seq;      // odd while the node writes
    int32_t node_pid;
    uint32_t connections;  // control connections open now
    // Who drives; driver_class DRIVER_None when nobody does.
    int32_t driver_pid;
    uint32_t driver_class;             // DriverClass
    int64_t driver_since_realtime_ns;  // when it took the robot
    uint32_t driver_uid;
    uint32_t reserved0;
    char driver_name[NODE_CONTROL_NAME_LEN];  // NUL-terminated
    // The emergency stop latch.
    uint32_t estop_latched;  // 1 while latched
    int32_t estop_by_pid;
    int64_t estop_since_realtime_ns;
    char estop_by_name[NODE_CONTROL_NAME_LEN];
    // Counters, all paths together.
    uint32_t refused_driven;       // motion commands refused: another commander drives
    uint32_t refused_estop;        // motion commands refused: the latch is set
    uint32_t refused_connections;  // connections refused: not of the node's group, or too many
    uint32_t dropped_rate;         // unsent motion commands replaced by a newer one
    uint32_t takeovers;            // a commander took the robot from another
    uint32_t commander_stops;      // stops sent because the driving commander ended
    // The flight recorder.
    uint32_t recorder_state;  // RecorderRunState
    int32_t recorder_errno;   // why it stopped; 0 otherwise
    uint64_t recorder_bytes;  // written to `recorder_file`
    char recorder_file[NODE_CONTROL_FILE_LEN];
    // Where commanders connect (a local stream socket); empty before it is up.
    char control_socket[NODE_CONTROL_SOCKET_LEN];
    uint32_t reserved1;
} NodeControl_t;

static_assert(sizeof(NodeControl_t) == 376, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, seq) == 12, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, driver_pid) == 24, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, driver_since_realtime_ns) == 32, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, driver_name) == 48, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, estop_latched) == 64, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, estop_since_realtime_ns) == 72, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, estop_by_name) == 80, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, refused_driven) == 96, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, recorder_state) == 120, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, recorder_bytes) == 128, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, recorder_file) == 136, "NodeControl_t layout");
static_assert(offsetof(NodeControl_t, control_socket) == 264, "NodeControl_t layout");
static_assert(sizeof(NodeControl_t) % 8 == 0, "copied in 32-bit words, 8-byte aligned");

// ---- Where the node keeps what outlives one connection: the control socket and the latch.

// The node's runtime folder: the first entry of $RUNTIME_DIRECTORY as the service manager
// gives it (entries separated by ':'), else NODE_RUNTIME_DIR_DEFAULT. Machine-wide, as the
// other channels are.
#define NODE_RUNTIME_DIR_DEFAULT "/dev/shm/level0"
#define NODE_CONTROL_SOCKET_NAME "control"
#define NODE_ESTOP_FILE_NAME "estop"
std::string NodeRuntimeDir();
// The socket commanders connect to: `control_socket` of the control object when the node wrote
// one, else the runtime folder's NODE_CONTROL_SOCKET_NAME.
std::string NodeControlSocketPath();

// Whether the object at `path` (a file, folder or socket; `what` names it for the reader) belongs
// to a user other than root and `self`: then `text` says whose it is and what to do, and the node
// must not use it. False when the path does not exist.
bool NodeObjectForeign(const std::string& path, const std::string& what, uid_t self,
                       std::string& text);

// The first of the node's channels (queue, record, semaphore, status and control objects) and
// runtime objects (folder, socket, latch) that belongs to another user than `self` and that
// `self` therefore could neither remove nor trust: false with `text` naming it, its owner and
// what to do; true when there is none. Root removes anyone's channel, so for `self` 0 only
// the runtime objects count.
bool NodeChannelsOwnedBy(uid_t self, std::string& text);

// ---- The writer's and readers' side of the object.

// Copies `local` (all but its seq) into `shared` as one update, then wakes FUTEX_WAIT sleepers
// on its `seq`. One writer at a time: the node serialises its threads.
void NodeControl_Store(NodeControl_t* shared, const NodeControl_t& local);
// One whole copy; false when none was had within `max_tries`.
bool NodeControl_Load(const NodeControl_t* shared, NodeControl_t& out, int max_tries = 10000);
// Creates the object afresh (any old one removed first, then O_EXCL, mode 0644: everyone may
// see who drives), maps it and stores `initial` with magic, version and size set.
// 0, or -1 with errno.
int NodeControl_Create(const char* name, const NodeControl_t& initial, NodeControl_t** mapped);
// Opens the object read-only, checks its layout and reads one whole copy. The results of
// NodeStatus_Read (NODE_STATUS_Ok, ...), with `err` saying why in words.
int NodeControl_Read(const char* name, NodeControl_t& out, std::string& err);

// "robot driven by l0ros (pid 412, autonomy) since 12:03:05"
std::string NodeDriverText(const NodeControl_t& c);
// "emergency stop latched by 733 (l0ctl) at 12:04:10"
std::string NodeEstopText(const NodeControl_t& c);
// The local time of day of a realtime nanosecond count, "12:03:05".
std::string ClockText(int64_t realtime_ns);

#endif
