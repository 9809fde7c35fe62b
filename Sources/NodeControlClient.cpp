/*
 * Talks to the node over its control socket, where each packet is one whole request or reply.
 * Connect comes first: it waits for the node's opening reply, then sends a hello with the caller's
 * class. Request sends a numbered packet and reads until its answer arrives, setting aside the
 * notices that come in between; Receive hands those out before it reads the socket. The commands
 * are thin calls of Request: they return -1 when the exchange itself fails and otherwise the
 * result the node gave.
 */
#include "NodeControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "COM_Protocol.h"
#include "NodeChannels.h"

namespace level0 {

namespace {

std::string TextOf(const ControlReply_t& r) {
    return std::string(r.text, strnlen(r.text, sizeof r.text));
}

}  // namespace

int NodeControlClient::Connect(uint32_t cls, std::string& err, int timeout_ms) {
    Close();
    const std::string path = NodeControlSocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is kept for the terminator: with the 108 bytes Linux has in sun_path, 107
    // characters is the longest path.
    if (path.size() >= sizeof addr.sun_path) {
        err = "control socket path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps packet boundaries, so one send arrives as one recv and no length has to
    // be sent along.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved before close and the building of the text can change it, and put back below for
        // callers that look at errno.
        const int e = errno;
        close(fd);
        if (e == EACCES || e == EPERM) {
            err = ChannelRefusedText(path.c_str(), path.c_str());
        } else if (e == ENOENT || e == ECONNREFUSED) {
            err = "the node is not running: no one listens on its control socket " + path + "; " +
                  NODE_START_HINT;
        } else {
            err = "cannot connect to the node's control socket " + path + ": " + std::strerror(e);
        }
        errno = e;
        return -1;
    }
    m_fd = fd;
    // The node's first word: welcome, or why not.
    ControlReply_t first;
    int got = 0;
    const int64_t deadline = MonotonicNs() + static_cast<int64_t>(timeout_ms) * 1000000LL;
    // Waits in slices of 50 ms, since ReadOne also returns 0 for an interrupted poll or a packet
    // it drops. The last slice may overrun: with a timeout of 120 ms a silent node is given up
    // after about 150 ms.
    while ((got = ReadOne(first, 50)) == 0 && MonotonicNs() < deadline) {
    }
    if (got <= 0) {
        err = got < 0 ? "the node closed the control connection"
                      : "no word from the node within " + std::to_string(timeout_ms) + " ms";
        Close();
        return -1;
    }
    // The node's own code is returned, so a caller can tell a refusal from a connection that
    // failed (-1).
    if (first.result != CONTROL_Ok) {
        err = "the node refused the connection: " + TextOf(first);
        Close();
        return first.result;
    }
    std::string text;
    const int rc = Request(CTRL_Hello, cls, 0, nullptr, text, timeout_ms);
    if (rc != CONTROL_Ok) {
        err = rc < 0 ? text : "the node refused the connection: " + text;
        Close();
    }
    return rc;
}

// Notices not yet handed out are dropped with the connection, so none from an earlier connection
// shows up in the next.
void NodeControlClient::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_notices.clear();
}

bool NodeControlClient::Send(uint16_t type, uint32_t arg, int32_t value, const MCB_t* cmd,
                             uint32_t& seq) {
    if (m_fd < 0) return false;
    ControlRequest_t r;
    // Clears what the caller leaves unset, `cmd` above all, so no stray stack bytes go to the
    // node.
    std::memset(&r, 0, sizeof r);
    r.magic = CONTROL_MAGIC;
    r.version = CONTROL_VERSION;
    r.type = type;
    r.seq = ++m_seq;
    r.arg = arg;
    r.value = value;
    if (cmd != nullptr) r.cmd = *cmd;
    seq = r.seq;
    for (;;) {
        // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would
        // end the process by default.
        const ssize_t n = send(m_fd, &r, sizeof r, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof r)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Returns 1 with a reply in `out`, 0 when there is nothing to use yet, and -1 when the connection
// is gone. 0 does not mean that the time is up, so callers keep a deadline of their own.
int NodeControlClient::ReadOne(ControlReply_t& out, int timeout_ms) {
    if (m_fd < 0) return -1;
    pollfd p = {m_fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready == 0) return 0;
    if (ready < 0) return errno == EINTR ? 0 : -1;
    const ssize_t n = recv(m_fd, &out, sizeof out, MSG_DONTWAIT);
    // After poll has reported the socket ready, 0 bytes means the node closed its end.
    if (n == 0) return -1;
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    // A packet of another size or without the magic is dropped, not taken for a lost connection.
    if (n != static_cast<ssize_t>(sizeof out) || out.magic != CONTROL_MAGIC) return 0;
    // Ends the text inside its array whatever was sent.
    out.text[sizeof out.text - 1] = '\0';
    return 1;
}

// Does not wait: 1 for a notice or reply, 0 for none now, -1 for a lost connection. Notices set
// aside by Request came earlier, so they go first.
int NodeControlClient::Receive(ControlReply_t& out) {
    if (TakeNotice(out)) return 1;
    return ReadOne(out, 0);
}

bool NodeControlClient::TakeNotice(ControlReply_t& out) {
    if (m_notices.empty()) return false;
    out = m_notices.front();
    m_notices.pop_front();
    return true;
}

int NodeControlClient::Request(uint16_t type, uint32_t arg, int32_t value, const MCB_t* cmd,
                               std::string& text, int timeout_ms) {
    uint32_t seq = 0;
    if (!Send(type, arg, value, cmd, seq)) {
        text = m_fd < 0
                   ? "not connected to the node"
                   : std::string("the node's control connection failed: ") + std::strerror(errno);
        return -1;
    }
    const int64_t deadline = MonotonicNs() + static_cast<int64_t>(timeout_ms) * 1000000LL;
    // A late answer to an earlier request that timed out carries another number, so it matches
    // nothing below and is skipped.
    for (;;) {
        const int64_t left_ms = (deadline - MonotonicNs()) / 1000000LL;
        if (left_ms < 0) {
            text = "no answer from the node within " + std::to_string(timeout_ms) + " ms";
            return -1;
        }
        ControlReply_t r;
        // The division drops fractions, so 1 ms is added: with 0.4 ms left, left_ms is 0 and poll
        // still waits 1 ms instead of spinning.
        const int got = ReadOne(r, static_cast<int>(left_ms) + 1);
        if (got < 0) {
            text = "the node closed the control connection";
            // This also empties the queue of notices, including those set aside during this
            // request.
            Close();
            return -1;
        }
        if (got == 0) continue;
        if (r.type == CTRL_Notice) {
            m_notices.push_back(r);
            continue;
        }
        // A refusal of the connection itself answers whatever came first.
        if (r.seq == seq || r.seq == 0) {
            text = TextOf(r);
            return r.result;
        }
    }
}

int NodeControlClient::Take(bool take_over, std::string& text, int timeout_ms) {
    return Request(CTRL_Take, take_over ? 1 : 0, 0, nullptr, text, timeout_ms);
}
int NodeControlClient::Release(std::string& text, int timeout_ms) {
    return Request(CTRL_Release, 0, 0, nullptr, text, timeout_ms);
}
int NodeControlClient::Motion(const MCB_t& cmd, std::string& text, int timeout_ms) {
    return Request(CTRL_Motion, 0, 0, &cmd, text, timeout_ms);
}
// A stop is an ordinary motion request with the stop command in it, while Estop has a request type
// of its own.
int NodeControlClient::Stop(uint16_t serial, std::string& text, int timeout_ms) {
    MCB_t stop;
    std::memset(&stop, 0, sizeof stop);
    stop.serialnum = serial;
    stop.cmd_move = CMD_MOVE_Stop;
    return Request(CTRL_Motion, 0, 0, &stop, text, timeout_ms);
}
int NodeControlClient::Estop(std::string& text, int timeout_ms) {
    return Request(CTRL_Estop, 0, 0, nullptr, text, timeout_ms);
}
int NodeControlClient::EstopRelease(std::string& text, int timeout_ms) {
    return Request(CTRL_EstopRelease, 0, 0, nullptr, text, timeout_ms);
}
int NodeControlClient::Signal(int signum, int value, std::string& text, int timeout_ms) {
    // The signal number travels in `arg` and its value in `value`.
    return Request(CTRL_Signal, static_cast<uint32_t>(signum), value, nullptr, text, timeout_ms);
}

}  // namespace level0

const char* ControlResultName(int32_t result) {
    switch (result) {
        case CONTROL_Ok:
            return "ok";
        case CONTROL_RefusedDriven:
            return "refused_driven";
        case CONTROL_RefusedLatched:
            return "refused_latched";
        case CONTROL_RefusedClass:
            return "refused_class";
        case CONTROL_RefusedPeer:
            return "refused_peer";
        case CONTROL_RefusedFull:
            return "refused_full";
        case CONTROL_BadRequest:
            return "bad_request";
        case CONTROL_NotSent:
            return "not_sent";
        default:
            return "unknown";
    }
}
