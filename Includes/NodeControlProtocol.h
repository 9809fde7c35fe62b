// The records of a control connection: a commander's requests to the node and the node's
// replies and notices, one record per message of a local SOCK_SEQPACKET socket. The node knows
// who speaks from the kernel (the socket's peer credentials), never from a record.
#ifndef NODECONTROLPROTOCOL_H
#define NODECONTROLPROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "LinkRecords.h"

constexpr uint32_t CONTROL_MAGIC = 0x4D43304C;  // "L0CM" in memory order
constexpr uint16_t CONTROL_VERSION = 1;
// Open connections the node serves at most; one more is told so and closed.
constexpr int CONTROL_CONNECTIONS_MAX = 16;

enum ControlRequestType : uint16_t {
    CTRL_Hello = 1,         // `arg`: the DriverClass asked for; before anything else
    CTRL_Motion = 2,        // `cmd`; a CMD_MOVE_Stop is a stop, which nobody refuses
    CTRL_Take = 3,          // `arg` 1: take over from a driver of the same class
    CTRL_Release = 4,       // done driving: the robot keeps its last command
    CTRL_Estop = 5,         // a stop now, then every motion refused until released
    CTRL_EstopRelease = 6,  // an operator's act
    CTRL_Signal = 7,        // `arg` a motion signal's number, `value` its value
};

// Fixed layout, host byte order.
typedef struct ControlRequest_t {
    uint32_t magic;    // CONTROL_MAGIC
    uint16_t version;  // CONTROL_VERSION
    uint16_t type;     // ControlRequestType
    uint32_t seq;      // the client's number, given back in the reply
    uint32_t arg;
    int32_t value;
    MCB_t cmd;
} ControlRequest_t;

static_assert(sizeof(MCB_t) == 12, "MCB_t layout");
static_assert(sizeof(ControlRequest_t) == 32, "ControlRequest_t layout");
static_assert(offsetof(ControlRequest_t, seq) == 8, "ControlRequest_t layout");
static_assert(offsetof(ControlRequest_t, value) == 16, "ControlRequest_t layout");
static_assert(offsetof(ControlRequest_t, cmd) == 20, "ControlRequest_t layout");

enum ControlReplyType : uint16_t {
    CTRL_Reply = 64,   // to the request `seq`
    CTRL_Notice = 65,  // of the node's own accord; `result` a ControlNotice
};

// Results of a request; 0 done.
enum ControlResult : int32_t {
    CONTROL_Ok = 0,
    CONTROL_RefusedDriven = 1,   // another commander drives: `text` says who
    CONTROL_RefusedLatched = 2,  // the emergency stop is latched: `text` says by whom
    CONTROL_RefusedClass = 3,    // this class may not do that (a release of the latch)
    CONTROL_RefusedPeer = 4,     // the connection was refused: not of the node's group
    CONTROL_RefusedFull = 5,     // the connection was refused: too many open
    CONTROL_BadRequest = 6,      // not a request of this version, or no hello first
    CONTROL_NotSent = 7,         // taken, but the line did not carry it (the port is away)
};

enum ControlNotice : int32_t {
    NOTICE_TakenOver = 1,      // another commander took the robot: `text` says who
    NOTICE_Latched = 2,        // the emergency stop was latched
    NOTICE_LatchReleased = 3,  // and released
};

constexpr size_t CONTROL_TEXT_LEN = 168;

typedef struct ControlReply_t {
    uint32_t magic;    // CONTROL_MAGIC
    uint16_t version;  // CONTROL_VERSION
    uint16_t type;     // ControlReplyType
    uint32_t seq;      // the request answered; 0 for a notice
    int32_t result;    // ControlResult, or ControlNotice for a notice
    uint32_t reserved[2];
    char text[CONTROL_TEXT_LEN];  // in words, NUL-terminated
} ControlReply_t;

static_assert(sizeof(ControlReply_t) == 192, "ControlReply_t layout");
static_assert(offsetof(ControlReply_t, result) == 12, "ControlReply_t layout");
static_assert(offsetof(ControlReply_t, text) == 24, "ControlReply_t layout");

// "ok", "refused_driven", ...; "unknown" otherwise.
const char* ControlResultName(int32_t result);

#endif
