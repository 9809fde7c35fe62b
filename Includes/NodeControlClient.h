// A commander's control connection to the node: the node learns from the kernel who connects,
// lets one connection drive at a time, and stops the robot when the driving connection ends
// while it moves. Every commander (l0ctl, l0ros, l0bridge, a Level-1 planner) drives through
// one of these; a stop always goes through, whoever sends it.
#ifndef NODECONTROLCLIENT_H
#define NODECONTROLCLIENT_H

#include <cstdint>
#include <deque>
#include <string>

#include "LinkRecords.h"
#include "NodeControl.h"
#include "NodeControlProtocol.h"

namespace level0 {

class NodeControlClient {
public:
    NodeControlClient() = default;
    ~NodeControlClient() { Close(); }
    NodeControlClient(const NodeControlClient&) = delete;
    NodeControlClient& operator=(const NodeControlClient&) = delete;

    // Connects to the node's control socket (NodeControlSocketPath) as a commander of class
    // `cls` and waits up to `timeout_ms` for the node's welcome. CONTROL_Ok, or -1 with `err`
    // when no node listens or the socket is closed to this user, or the node's refusal
    // (CONTROL_RefusedPeer, CONTROL_RefusedFull) with its text in `err`.
    int Connect(uint32_t cls, std::string& err, int timeout_ms = 2000);
    bool Connected() const { return m_fd >= 0; }
    // For poll(): readable when a reply or a notice waits, or the node closed the connection.
    int Fd() const { return m_fd; }
    void Close();

    // Each sends one request and waits up to `timeout_ms` for its reply; notices that come
    // meanwhile are kept for TakeNotice. The ControlResult, with the node's words in `text`, or
    // -1 when the connection failed or no reply came (`text` says which).
    int Take(bool take_over, std::string& text, int timeout_ms = 1000);
    int Release(std::string& text, int timeout_ms = 1000);
    int Motion(const MCB_t& cmd, std::string& text, int timeout_ms = 1000);
    int Stop(uint16_t serial, std::string& text, int timeout_ms = 1000);
    int Estop(std::string& text, int timeout_ms = 1000);
    int EstopRelease(std::string& text, int timeout_ms = 1000);
    int Signal(int signum, int value, std::string& text, int timeout_ms = 1000);

    // Sends without waiting; the reply comes to Receive. The request's number in `seq`. false
    // when the connection failed or its socket is full.
    bool Send(uint16_t type, uint32_t arg, int32_t value, const MCB_t* cmd, uint32_t& seq);
    // One reply or notice without waiting (a notice kept by a waiting request first): 1 one
    // read, 0 none waits, -1 the connection ended.
    int Receive(ControlReply_t& out);
    // A notice kept by a waiting request; false when none.
    bool TakeNotice(ControlReply_t& out);

private:
    int Request(uint16_t type, uint32_t arg, int32_t value, const MCB_t* cmd, std::string& text,
                int timeout_ms);
    int ReadOne(ControlReply_t& out, int timeout_ms);

    int m_fd = -1;
    uint32_t m_seq = 0;
    std::deque<ControlReply_t> m_notices;
};

// The text of a refusal to open a channel of a running node: the group to join, by the owner
// of `fs_path`. It begins as IsChannelRefusal expects.
std::string ChannelRefusedText(const char* name, const char* fs_path);

}  // namespace level0

#endif
