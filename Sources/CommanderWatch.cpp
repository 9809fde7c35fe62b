#include "CommanderWatch.h"

#include "ChassisHub.h"
#include "MyHeader.h"
#include "logmodule.h"

#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture
#endif

namespace {

MCB_t CommanderStopCommand() {
    // Serial number 0, as the node's own final stop: no higher level takes its result for one
    // of its commands.
    MCB_t cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cmd_move = CMD_MOVE_Stop;
    return cmd;
}

// A descriptor that becomes readable when `pid` ends; -1 with errno (ESRCH: already gone,
// ENOSYS: a kernel before 5.3).
int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Opens the watch of `pid`; false when the process is gone already.
bool Watch(WatchedCommander& c, pid_t pid, int kind) {
    c.pid = pid;
    c.kind = kind;
    c.is_parent = pid == getppid();
    c.pidfd = PidfdOpen(pid);
    if (c.pidfd >= 0) {
        fcntl(c.pidfd, F_SETFD, FD_CLOEXEC);
        return true;
    }
    if (errno == ESRCH) return false;
    // No pidfd: a parent is watched through getppid(), another process by kill(pid, 0).
    return c.is_parent || kill(pid, 0) == 0 || errno != ESRCH;
}

bool Ended(const WatchedCommander& c) {
    if (c.pidfd >= 0) {
        pollfd p = {c.pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    if (c.is_parent) return getppid() != c.pid;
    return kill(c.pid, 0) != 0 && errno == ESRCH;
}

void Forget(CommanderWatch& w, int i) {
    if (w.entries[i].pidfd >= 0) close(w.entries[i].pidfd);
    w.entries[i] = w.entries[--w.count];
}

const char* KindText(int kind) {
    return kind == COMMANDER_Level1 ? "Level-1 Process " : "Lease Holder ";
}

}  // namespace

int CommandLease_Post(CommandLeaseOp op, std::string& err) {
    mqd_t mq = mq_open(MQ_CommandLease, O_WRONLY | O_NONBLOCK);
    if (mq == static_cast<mqd_t>(-1)) {
        const int e = errno;
        err = std::string("cannot open the node's lease queue " MQ_CommandLease ": ") +
              std::strerror(e);
        errno = e;
        return -1;
    }
    CommandLease_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.magic = COMMAND_LEASE_MAGIC;
    msg.op = op;
    msg.pid = static_cast<int32_t>(getpid());
    const int rc = mq_send(mq, reinterpret_cast<const char*>(&msg), sizeof msg, 0);
    const int e = errno;
    mq_close(mq);
    if (rc != 0) {
        err = std::string("cannot post to the node's lease queue: ") + std::strerror(e);
        errno = e;
        return -1;
    }
    return 0;
}

bool CommandLease_Parse(const void* data, long len, CommandLease_t& out) {
    if (len != static_cast<long>(sizeof out)) return false;
    std::memcpy(&out, data, sizeof out);
    return out.magic == COMMAND_LEASE_MAGIC && (out.op == LEASE_Take || out.op == LEASE_Release) &&
           out.pid > 0;
}

bool RobotStanding(uint8_t last_move_sent, uint8_t reported_state) {
    return last_move_sent == CMD_MOVE_Stop &&
           (reported_state == 0 || reported_state == STAT_MOVE_STOP);
}

bool CommanderWatch_Add(CommanderWatch& w, const WatchedCommander& c) {
    for (int i = 0; i < w.count; ++i) {
        if (w.entries[i].pid == c.pid && w.entries[i].kind == c.kind) return true;
    }
    if (w.count >= COMMANDERS_MAX) return false;
    w.entries[w.count++] = c;
    return true;
}

bool CommanderWatch_RemoveLease(CommanderWatch& w, pid_t pid) {
    for (int i = 0; i < w.count; ++i) {
        if (w.entries[i].pid == pid && w.entries[i].kind == COMMANDER_Lease) {
            Forget(w, i);
            return true;
        }
    }
    return false;
}

void CommanderWatch_Start(CommanderWatch& w, pid_t level1, std::string& note) {
    std::memset(&w, 0, sizeof w);
    w.lease_queue = -1;
    note.clear();
    mq_unlink(MQ_CommandLease);
    struct mq_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 8;
    attr.mq_msgsize = sizeof(CommandLease_t);
    mqd_t mq =
        mq_open(MQ_CommandLease, O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, FILE_MODE, &attr);
    if (mq == static_cast<mqd_t>(-1)) {
        note = std::string("Cannot Create the Lease Queue " MQ_CommandLease ": ") +
               std::strerror(errno) + "; Commanders' Leases Are Not Watched!";
    } else {
        w.lease_queue = static_cast<int>(mq);
    }
    if (level1 <= 0) return;
    WatchedCommander c;
    if (!Watch(c, level1, COMMANDER_Level1)) {
        if (!note.empty()) note += " ";
        note += "Level-1 Process " + std::to_string(level1) + " Not Found at Start: Not Watched!";
        return;
    }
    CommanderWatch_Add(w, c);
}

int CommanderWatch_Poll(CommanderWatch& w, CommanderDeath (&dead)[COMMANDERS_MAX]) {
    int n = 0;
    if (w.lease_queue >= 0) {
        CommandLease_t msg;
        char buff[sizeof msg];
        // Bounded, so that a writer without end cannot hold the loop.
        for (int i = 0; i < 8; ++i) {
            const ssize_t len =
                mq_receive(static_cast<mqd_t>(w.lease_queue), buff, sizeof buff, nullptr);
            if (len < 0) break;
            if (!CommandLease_Parse(buff, static_cast<long>(len), msg)) continue;
            if (msg.op == LEASE_Release) {
                CommanderWatch_RemoveLease(w, msg.pid);
                continue;
            }
            WatchedCommander c;
            if (!Watch(c, msg.pid, COMMANDER_Lease)) {
                if (n < COMMANDERS_MAX) dead[n++] = CommanderDeath{msg.pid, COMMANDER_Lease};
                continue;
            }
            if (!CommanderWatch_Add(w, c) && c.pidfd >= 0) close(c.pidfd);
        }
    }
    for (int i = 0; i < w.count && n < COMMANDERS_MAX;) {
        if (!Ended(w.entries[i])) {
            ++i;
            continue;
        }
        dead[n++] = CommanderDeath{w.entries[i].pid, w.entries[i].kind};
        Forget(w, i);
    }
    return n;
}

void CommanderWatch_Step(CommanderWatch& w, CRobot& robot, log_t& log) {
    CommanderDeath dead[COMMANDERS_MAX];
    const int n = CommanderWatch_Poll(w, dead);
    for (int i = 0; i < n; ++i) {
        std::string text =
            std::string(KindText(dead[i].kind)) + std::to_string(dead[i].pid) + " Ended";
        if (dead[i].kind == COMMANDER_Lease) text += " Without Releasing Its Lease";
        if (RobotStanding(robot.LastMoveSent(), robot.GetMotionState().State)) {
            text += ": the Robot Stands, No Stop Needed.";
        } else if (robot.cmd_Motion(CommanderStopCommand()) == 0) {
            text += ": Stop Command Sent to the STM32!";
        } else {
            text += ": Failed to Send the Stop Command to the STM32!";
        }
        log.fs(WARNING) << text << std::endl;
        std::cerr << "Warning-Level-0: " << text << std::endl;
    }
}
