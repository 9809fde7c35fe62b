// Every channel of the node that l0ros uses, in one place: the status object (liveness, link,
// pose, the arrival of each frame), the shared record (sensors and motion), the control object
// (who drives, the latch) and a control connection as an autonomous commander. The node
// recreates them at each start; they are opened again when it restarts.
#ifndef ROSNODELINK_H
#define ROSNODELINK_H

#include <mqueue.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "COM_Protocol.h"
#include "NodeRecord.h"
#include "LinkRecords.h"
#include "NodeChannels.h"
#include "NodeControl.h"
#include "NodeControlClient.h"
#include "NodeStatus.h"

class RosNodeLink {
public:
    RosNodeLink() = default;
    ~RosNodeLink();
    RosNodeLink(const RosNodeLink&) = delete;
    RosNodeLink& operator=(const RosNodeLink&) = delete;

    // The full look: whether the node runs (its pid, heartbeat, queue); follows a restart.
    // Some system calls each time: called a few times a second.
    void Refresh();
    bool Alive() const { return m_alive; }
    bool HaveStatus() const { return m_have_status; }
    const NodeStatus_t& Status() const { return m_status; }
    const std::string& Reason() const { return m_reason; }

    // The quick look, for every turn of the loop: the mapped status object. True when it shows
    // a frame newer than the last one handed out, with the status and the record of that
    // frame in `st` and `rec`. Only while Alive().
    bool NextFrame(NodeStatus_t& st, Robot_msg_node01_t& rec);

    // Whether a command posted now can reach the controller; `why` when not.
    bool TakesCommands(std::string& why) const;

    // Sends one command through the connection (made when there is none); false with `err`
    // when it cannot or the node refused it (`refused` then true: another commander drives,
    // or the latch is set, in the node's words).
    bool Post(const MCB_t& cmd, std::string& err, bool* refused = nullptr);
    // Latches the node's emergency stop, on a connection of its own; false with `err`.
    bool Estop(std::string& err);
    // The connection, for a goal's loop while nothing else sends on it.
    level0::NodeControlClient& Control() { return m_ctl; }
    // The control object as of the last Refresh.
    bool HaveControl() const { return m_have_control; }
    const NodeControl_t& ControlState() const { return m_control; }

private:
    void CloseChannels();
    bool MapStatus();

    NodeStatus_t m_status{};
    bool m_have_status = false;
    bool m_alive = false;
    std::string m_reason = "not looked at yet";
    int32_t m_open_pid = 0;
    int64_t m_open_start_ns = 0;
    const NodeStatus_t* m_status_map = nullptr;
    int64_t m_last_frame_ns = 0;
    level0::NodeRecord m_record;
    level0::NodeControlClient m_ctl;
    bool m_have_control = false;
    NodeControl_t m_control{};
};

// Rings `ring` whenever the node publishes its status (each frame, each heartbeat), so that
// the loop sleeps until there is something to read instead of polling the mapped object. Its
// own thread and its own mapping, taken afresh when the object falls silent (a node that
// stopped or started again); with no node it looks again every NODE_HEARTBEAT_MS.
class FrameBell {
public:
    explicit FrameBell(std::function<void()> ring);
    ~FrameBell();
    FrameBell(const FrameBell&) = delete;
    FrameBell& operator=(const FrameBell&) = delete;

private:
    void Run();

    std::function<void()> m_ring;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

#endif
