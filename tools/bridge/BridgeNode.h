// The node's channels as l0bridge uses them: the status object for liveness and pose, the
// shared record for motion and sensors, the control object for who drives and the latch, and a
// control connection as an autonomous commander. The status object stays mapped
// while its node runs, so a look costs no system call but the look at the node's process; it
// is mapped afresh only when it shows no running node (one that stopped, or started again,
// which makes every channel anew).
#ifndef BRIDGENODE_H
#define BRIDGENODE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NodeChannels.h"
#include "NodeControl.h"
#include "NodeControlClient.h"

// Rings a descriptor for the bridge's poll: on each store of the status object while one is
// watched, and whenever Ring is called. Its thread sleeps in the status object's wait, or, while
// nothing is watched, on a condition: an idle bridge has it asleep.
class StoreBell {
public:
    StoreBell();
    ~StoreBell();
    StoreBell(const StoreBell&) = delete;
    StoreBell& operator=(const StoreBell&) = delete;

    // Readable once rung; -1 when the descriptor could not be made (the loop then wakes by its
    // timers alone).
    int Fd() const { return m_fd; }
    void Ring();
    // Reads the rings so far.
    void Drain();
    // Watches `map` for stores past the count `seen`; nullptr watches nothing.
    void Watch(const NodeStatus_t* map, uint32_t seen);
    // Unmaps `map`, now or once the thread no longer waits on it.
    void Retire(const NodeStatus_t* map);

private:
    void Run();

    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const NodeStatus_t* m_map = nullptr;  // watched
    uint32_t m_seen = 0;
    const NodeStatus_t* m_busy = nullptr;  // waited on by the thread now
    std::vector<const NodeStatus_t*> m_retired;
    bool m_stop = false;
    std::thread m_thread;
};

class BridgeNode {
public:
    BridgeNode() = default;
    ~BridgeNode();
    BridgeNode(const BridgeNode&) = delete;
    BridgeNode& operator=(const BridgeNode&) = delete;

    // Looks at the status object and decides whether the node runs; follows a restart.
    void Look(StoreBell& bell);
    bool Alive() const { return m_alive; }
    bool HaveStatus() const { return m_have_status; }
    const NodeStatus_t& Status() const { return m_status; }
    const std::string& Reason() const { return m_reason; }
    // The mapped status object and the update count of the last look; nullptr without one.
    const NodeStatus_t* Map() const { return m_map; }
    uint32_t SeenSeq() const { return m_status.seq; }

    // One whole update of the shared record; false when none could be had.
    bool ReadRecord(Robot_msg_node01_t& out);

    // Whether the bridge's control connection is up, made when it is not.
    bool QueueReady(std::string& err);

    // Sends one command through the connection; false with `err` when it cannot or the node
    // refused it (another commander drives, the latch is set: the node's words).
    bool Post(const MCB_t& cmd, std::string& err);
    // The bridge no longer drives (a goto takes the robot on a connection of its own).
    void ReleaseDrive();
    // Latches the emergency stop; releases it, as an operator (each on a connection of its
    // own). false with `err`.
    bool Estop(std::string& err);
    bool EstopRelease(std::string& err);

    // The control object as of the last look.
    bool HaveControl() const { return m_have_control; }
    const NodeControl_t& Control() const { return m_control; }

private:
    void Attach(const NodeStatus_t* map, const NodeStatus_t& st, StoreBell& bell);
    void Detach(StoreBell& bell);

    NodeStatus_t m_status{};
    bool m_have_status = false;
    bool m_alive = false;
    std::string m_reason = "not looked at yet";
    const NodeStatus_t* m_map = nullptr;
    level0::NodeRecord m_record;
    level0::NodeControlClient m_ctl;
    bool m_have_control = false;
    NodeControl_t m_control{};
};

#endif
