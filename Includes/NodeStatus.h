// The node's status channel: a shared object beside the node's record that says whether the
// node is alive and how its link fares. The node is its only writer and never waits for a
// reader: a sequence counter, odd while a write is under way, lets a reader retry until it
// holds one whole copy, so a reader that dies can never block the node.
#ifndef NODESTATUS_H
#define NODESTATUS_H

#include "NodeClock.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#define shm_status01 "/shm_node01_status"

constexpr uint32_t NODE_STATUS_MAGIC = 0x5453304C;  // "L0ST" in memory order
constexpr uint32_t NODE_STATUS_VERSION = 2;
constexpr size_t NODE_STATUS_PORT_LEN = 128;

// The node's loop sleeps until the line has bytes, but never longer than this: the status
// channel's heartbeat, the link's supervision and the watchdog's ping are all kept at this pace.
constexpr int NODE_HEARTBEAT_MS = 100;
// A node is taken for dead when its heartbeat is older than this.
constexpr int64_t NODE_HEARTBEAT_MAX_AGE_NS = 1000000000LL;

enum NodeLinkState : uint32_t {
    LINK_Starting = 0,  // started, no good frame yet
    LINK_Up = 1,        // good frames arriving
    LINK_Silent = 2,    // port open, no good frame for a while
    LINK_PortLost = 3,  // port gone, reopening
    LINK_Stopped = 4,   // orderly stop
};

// "starting", "up", "silent", "port_lost", "stopped"; "unknown" otherwise.
const char* NodeLinkStateName(uint32_t state);

// Layout version 2. Fixed-width fields at fixed offsets, host byte order; times are
// nanoseconds of CLOCK_MONOTONIC unless named realtime. Another process reads it with
// NodeStatus_Read, or by hand: check magic, version and size, then copy while `seq` is even
// and unchanged across the copy. After each update the node wakes FUTEX_WAIT sleepers on `seq`
// (a shared futex, not a private one).
typedef struct NodeStatus_t {
    uint32_t magic;    // NODE_STATUS_MAGIC
    uint32_t version;  // NODE_STATUS_VERSION
    uint32_t size;     // sizeof(NodeStatus_t)
    uint32_t seq;      // odd while the node writes
    int32_t pid;
    uint32_t link_state;         // NodeLinkState
    int64_t start_realtime_ns;   // wall clock at start (CLOCK_REALTIME)
    int64_t start_monotonic_ns;  // start
    int64_t heartbeat_ns;        // latest poll of the main loop
    int64_t last_frame_ns;       // latest good frame; 0 before the first
    uint32_t frames_good;
    uint32_t frames_broken;
    uint32_t frames_empty;      // heartbeats that passed without a byte from the line
    uint32_t reconnections;     // times the port came back after it was lost
    uint32_t cmds_sent_queue;   // commands written to the line, from the queue
    uint32_t cmds_sent_signal;  // and from motion signals
    uint32_t cmds_not_sent;     // commands that could not be written
    uint16_t last_serial;       // serial number of the last command written
    uint16_t queue_ready;       // 1 once the node's own command queue takes messages
    double pose_x_mm;           // dead-reckoned since the last CMD_SYS_Init
    double pose_y_mm;
    double pose_heading_deg;          // counter-clockwise positive
    char port[NODE_STATUS_PORT_LEN];  // serial port path, NUL-terminated
    // Layout 2:
    uint64_t noise_bytes;  // bytes dropped while looking for a frame, broken frames apart
} NodeStatus_t;

static_assert(sizeof(NodeStatus_t) == 248, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, noise_bytes) == 240, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, seq) == 12, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, start_realtime_ns) == 24, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, heartbeat_ns) == 40, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, frames_good) == 56, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, last_serial) == 84, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, queue_ready) == 86, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, pose_x_mm) == 88, "NodeStatus_t layout");
static_assert(offsetof(NodeStatus_t, port) == 112, "NodeStatus_t layout");
static_assert(sizeof(NodeStatus_t) % 4 == 0, "copied in 32-bit words");

// Writer side: copies `local` (all but its seq) into `shared` as one consistent update, then
// wakes every process waiting in NodeStatus_WaitChange.
void NodeStatus_Store(NodeStatus_t* shared, const NodeStatus_t& local);

// The update count of `shared` now; even between updates.
uint32_t NodeStatus_Seq(const NodeStatus_t* shared);

// Sleeps until `shared` is updated past the count `seen` or `timeout_ms` passes, so that a
// reader follows every frame without polling. True when the count moved. Works on a read-only
// shared mapping: it waits on the `seq` word (a futex), which the node wakes after each store.
bool NodeStatus_WaitChange(const NodeStatus_t* shared, uint32_t seen, int timeout_ms);

// Reader side: one whole copy of `shared` into `out`. false when no whole copy was had within
// `max_tries` attempts (a writer stopped in the middle of an update).
bool NodeStatus_Load(const NodeStatus_t* shared, NodeStatus_t& out, int max_tries = 10000);

// The node's side of the channel: creates the object afresh (removing any old one), maps it
// and fills the fixed fields. 0, or -1 with errno set.
int NodeStatus_Create(const char* name, const char* port, NodeStatus_t** mapped);

// Results of NodeStatus_Read.
enum {
    NODE_STATUS_Ok = 0,
    NODE_STATUS_NoObject = 1,   // no status object: the node never ran or the name is wrong
    NODE_STATUS_BadLayout = 2,  // wrong size, magic or version
    NODE_STATUS_Torn = 3,       // no whole copy could be had
    NODE_STATUS_Error = 4,      // another failure (permissions, mapping)
};

// Opens the status object read-only, checks its layout and reads one whole copy.
// NODE_STATUS_Ok, or another result with `err` saying why in words.
int NodeStatus_Read(const char* name, NodeStatus_t& out, std::string& err);

// True when `pid` is a live process whose name is `level0_node`.
bool IsNodeProcess(pid_t pid);

// Whether the node that wrote `st` runs now: its pid is a live level0_node, its heartbeat
// is younger than NODE_HEARTBEAT_MAX_AGE_NS at `now_ns` and its command queue is up. When not,
// `reason` says why ("pid 123 is gone", "heartbeat 3.2 s old", "stopped", "starting").
bool NodeStatus_IsRunning(const NodeStatus_t& st, int64_t now_ns, std::string& reason);

// The one answer every tool uses: reads the status object `name` and decides whether its
// node is running. `st` holds the copy read, if any; `read_result`, when given, gets the
// NodeStatus_Read result (NODE_STATUS_Ok: every field of `st` may be shown).
bool NodeIsRunning(const char* name, NodeStatus_t& st, std::string& reason,
                   int* read_result = nullptr);

#endif
