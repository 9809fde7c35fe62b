// The node's shared record and command queue as another process uses them: l0ctl, the goto
// loop and the bridge all reach the node this way.
#ifndef NODECHANNELS_H
#define NODECHANNELS_H

#include <mqueue.h>
#include <semaphore.h>

#include <string>

#include "LevelZeroNode.h"
#include "LinkRecords.h"
#include "NodeStatus.h"

// Added to "the node is not running" so that the user knows what to start.
extern const char* const NODE_START_HINT;

// Whether an error of NodeRecord::Open or OpenCommandQueue is a channel that exists but is
// closed to this user: its text names the group to join, and the node may well be running.
bool IsChannelRefusal(const std::string& err);

// Seconds on the monotonic clock.
double MonotonicSeconds();

// The shared record of the node, mapped read-only.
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

    // One whole update, copied under the semaphore; false if it stayed taken for 200 ms.
    bool Read(Robot_msg_node01_t& out);

private:
    void* m_map = nullptr;
    sem_t* m_sem = SEM_FAILED;
};

// Whether a command posted or signalled now can reach the controller: the node is running
// (NodeIsRunning) and has not lost its serial port. When not, `reason` says why in words,
// beginning "the node is not running: " or "the node has lost its serial port". `st` holds the
// status read, if any (magic 0 when none).
bool NodeTakesCommands(NodeStatus_t& st, std::string& reason);

// Opens the command queue for posting without blocking. false with `err` when it is missing.
bool OpenCommandQueue(mqd_t& mq, std::string& err);

// Posts one command, waiting while the queue is full until `deadline_s` (MonotonicSeconds).
bool PostCommand(mqd_t mq, const MCB_t& cmd, double deadline_s, std::string& err);

#endif
