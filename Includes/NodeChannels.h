// The node's channels as one contract: the record in shm_msg01 under sem_msg01, the status
// object, the command queue and the motion signals. The node makes its channels here and every
// other process (l0ctl, l0bridge, the bench, a Level-1 program) reaches them here. Needs only
// the C and C++ runtime, librt and pthreads.
#ifndef NODECHANNELS_H
#define NODECHANNELS_H

#include "MyHeader.h"
#include "NodeClock.h"
#include "NodeRecord.h"
#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"

#include <mqueue.h>
#include <semaphore.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace level0 {

// The signals the node turns into commands, in the order it installs their action.
constexpr int MOTION_SIGNALS[] = {SIG_CMD_MOTION_FORWARD, SIG_CMD_MOTION_TURNLEFT,
                                  SIG_CMD_MOTION_STOP};

// Added to "the node is not running" so that the user knows what to start.
extern const char* const NODE_START_HINT;

// Whether an error of NodeRecord::Open or OpenCommandQueue is a channel that exists but is
// closed to this user: its text names the group to join, and the node may well be running.
bool IsChannelRefusal(const std::string& err);

// Takes `sem` within `timeout_ms`; a signal that interrupts the wait does not give it up.
bool SemTakeWithin(sem_t* sem, int timeout_ms);

// ---- The node's side. Each channel is created and opened in one place, below.

enum RecordResult {
    RECORD_Ok = 0,
    RECORD_CreateFailed = 1,  // the object could not be created
    RECORD_SizeFailed = 2,    // nor sized
    RECORD_OpenFailed = 3,    // an existing object could not be opened
    RECORD_MapFailed = 4,     // nor mapped
};

// Removes any old record object, creates it exclusively (mode NODE_CHANNEL_MODE) and sizes it: it then
// reads all zero. RECORD_Ok, or the step that failed with errno set.
int CreateRecordObject();

// Maps the existing record object, read-write for its writer, read-only for a reader.
// RECORD_Ok, RECORD_OpenFailed or RECORD_MapFailed with errno set.
int MapRecord(bool writable, Robot_msg_node01_t** mapped);
void UnmapRecord(const Robot_msg_node01_t* mapped);

// Removes any old record semaphore and creates it exclusively with count 1. SEM_FAILED with
// errno set when it cannot.
sem_t* CreateRecordSemaphore();
// The existing record semaphore; SEM_FAILED with errno set when there is none.
sem_t* OpenRecordSemaphore();

// The queue as its one reader, the node, makes it: any old one removed first. -1 with errno.
mqd_t CreateCommandQueue();

// ---- A reader's side.

// The shared record, mapped read-only with its semaphore.
class NodeRecord {
public:
    NodeRecord() = default;
    ~NodeRecord() { Close(); }
    NodeRecord(const NodeRecord&) = delete;
    NodeRecord& operator=(const NodeRecord&) = delete;

    // false with `err` when the record or its semaphore is missing.
    bool Open(std::string& err);
    void Close();
    bool IsOpen() const { return m_map != nullptr; }

    // One whole update, copied under the semaphore; false if it stayed taken for `timeout_ms`.
    bool Read(Robot_msg_node01_t& out, int timeout_ms = 200);
    // A copy without the semaphore, for a look while another process holds it; it may mix two
    // updates.
    bool Peek(Robot_msg_node01_t& out) const;

private:
    const Robot_msg_node01_t* m_map = nullptr;
    sem_t* m_sem = SEM_FAILED;
};

// Reads the node's status object (NodeStatus_Read on shm_status01).
int ReadNodeStatus(NodeStatus_t& out, std::string& err);

// The status object mapped read-only, for a reader that loads it often (NodeStatus_Load).
// nullptr with errno set when it is missing or has another size.
const NodeStatus_t* MapNodeStatus();
void UnmapNodeStatus(const NodeStatus_t* mapped);

// Whether the node runs now (NodeIsRunning on shm_status01).
bool NodeRunning(NodeStatus_t& st, std::string& reason, int* read_result = nullptr);

// Whether a command posted or signalled now can reach the controller: the node is running
// and has not lost its serial port. When not, `reason` says why in words, beginning "the node
// is not running: " or "the node has lost its serial port". `st` holds the status read, if
// any (magic 0 when none).
bool NodeTakesCommands(NodeStatus_t& st, std::string& reason);

// Opens the command queue for posting without blocking. false with `err` when it is missing.
bool OpenCommandQueue(mqd_t& mq, std::string& err);

// Posts one command, waiting while the queue is full until `deadline_s` (MonotonicSeconds).
bool PostCommand(mqd_t mq, const MCB_t& cmd, double deadline_s, std::string& err);

// Sends `signum` with `value` to the node's process `pid`, as the node reads it (a queued
// signal with an integer value). false with `err` when it cannot be sent.
bool SignalNode(pid_t pid, int signum, int value, std::string& err);

// The channels of whichever node runs now. The node makes them afresh at each start, so a
// client that held those of an earlier node attaches again to the new ones.
class NodeClient {
public:
    NodeClient() = default;
    ~NodeClient() { Detach(); }
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;

    // Reads the status and decides whether the node runs; attaches to its record when it is
    // not the node attached to. false with `reason` when it does not run or its record cannot
    // be opened. `st` holds the status read, if any.
    bool Follow(NodeStatus_t& st, std::string& reason, int* read_result = nullptr);
    bool Attached() const { return m_record.IsOpen(); }

    // One whole update of the record of the node followed.
    bool ReadRecord(Robot_msg_node01_t& out, int timeout_ms = 200);

    // Opens the command queue of the node followed, waiting briefly for a node just started.
    bool OpenQueue(std::string& err);
    // Posts one command; `deadline_s` 0 never waits for room.
    bool Post(const MCB_t& cmd, double deadline_s, std::string& err);

    void Detach();

private:
    NodeRecord m_record;
    mqd_t m_mq = static_cast<mqd_t>(-1);
    // The node whose channels are attached: its pid and start time.
    int32_t m_pid = 0;
    int64_t m_start_ns = 0;
};

}  // namespace level0

#endif
