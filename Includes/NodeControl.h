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
constexpr size_t NODE_CONTROL_NAME_LEN = 16;    // a process name as the kernel keeps it
constexpr size_t NODE_CONTROL_FILE_LEN = 128;   // the recording file
constexpr size_t NODE_CONTROL_SOCKET_LEN = 108; // sun_path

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

#endif
