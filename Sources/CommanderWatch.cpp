/*
 * Watches the process that commands the robot and, when it ends, has a stop command sent unless
 * the robot already stands. CommanderWatcher_Start fills the table and starts one thread, which
 * sleeps in poll on the pidfds and on an eventfd for shutdown. From then until
 * CommanderWatcher_Stop has joined it, the table belongs to that thread. Its messages go through a
 * locked list that CommanderWatcher_Log empties, so the log is written on the caller's thread.
 */
#include "CommanderWatch.h"

#include "ChassisHub.h"
#include "MyHeader.h"
#include "logmodule.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
    // In the fallback below, kill failing with EPERM still proves that the process exists, so only
    // ESRCH counts as gone.
    if (errno == ESRCH) return false;
    // No pidfd: a parent is watched through getppid(), another process by kill(pid, 0).
    return c.is_parent || kill(pid, 0) == 0 || errno != ESRCH;
}

bool Ended(const WatchedCommander& c) {
    if (c.pidfd >= 0) {
        pollfd p = {c.pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // An orphan gets a new parent, so a changed getppid means that the old one has ended.
    if (c.is_parent) return getppid() != c.pid;
    return kill(c.pid, 0) != 0 && errno == ESRCH;
}

// The last entry moves into the gap: with three entries, forgetting 0 puts entry 2 there and
// leaves a count of 2. The caller must look at the same index again.
void Forget(CommanderWatch& w, int i) {
    if (w.entries[i].pidfd >= 0) close(w.entries[i].pidfd);
    w.entries[i] = w.entries[--w.count];
}

}  // namespace

// Both values must agree, as a motion just sent may not show in the reported state yet. State 0 is
// what CRobot::Init stores before the first report.
bool RobotStanding(uint8_t last_move_sent, uint8_t reported_state) {
    return last_move_sent == CMD_MOVE_Stop &&
           (reported_state == 0 || reported_state == STAT_MOVE_STOP);
}

// True also for a pid and kind already in the table; false only when it is full. An added entry
// hands its pidfd to the table, which closes it.
bool CommanderWatch_Add(CommanderWatch& w, const WatchedCommander& c) {
    for (int i = 0; i < w.count; ++i) {
        if (w.entries[i].pid == c.pid && w.entries[i].kind == c.kind) return true;
    }
    if (w.count >= COMMANDERS_MAX) return false;
    w.entries[w.count++] = c;
    return true;
}

void CommanderWatch_Start(CommanderWatch& w, pid_t level1, std::string& note) {
    // Zeroed entries hold pidfd 0, a valid descriptor number, so only entries below count may be
    // read or closed.
    std::memset(&w, 0, sizeof w);
    note.clear();
    if (level1 <= 0) return;
    WatchedCommander c;
    if (!Watch(c, level1, COMMANDER_Level1)) {
        note += "Level-1 Process " + std::to_string(level1) + " Not Found at Start: Not Watched!";
        return;
    }
    CommanderWatch_Add(w, c);
}

int CommanderWatch_Poll(CommanderWatch& w, CommanderDeath (&dead)[COMMANDERS_MAX]) {
    int n = 0;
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

// One process without a pidfd is enough to put poll on a period; -1 makes it sleep without a
// limit.
int CommanderWatch_WaitMs(const CommanderWatch& w) {
    for (int i = 0; i < w.count; ++i) {
        if (w.entries[i].pidfd < 0) return COMMANDER_FALLBACK_MS;
    }
    return -1;
}

namespace {

void React(CommanderWatcher& cw, const CommanderDeath& dead) {
    std::string text = "Level-1 Process " + std::to_string(dead.pid) + " Ended";
    CRobot& robot = *cw.robot;
    int sent = 0;
    // A queued motion has not reached LastMoveSent yet, so the queue is checked too; otherwise the
    // robot could start moving after its commander died. ROBOT_CMD_WAITING counts as sent because
    // the pacer writes the stop later.
    if (!robot.CommandsWaiting() &&
        RobotStanding(robot.LastMoveSent(), robot.GetMotionState().State)) {
        text += ": the Robot Stands, No Stop Needed.";
    } else if ((sent = robot.cmd_MotionPaced(CommanderStopCommand(), ORIGIN_Node)) == 0 ||
               sent == ROBOT_CMD_WAITING) {
        text += ": Stop Command Sent to the STM32!";
    } else {
        text += ": Failed to Send the Stop Command to the STM32!";
    }
    pthread_mutex_lock(&cw.lines_lock);
    cw.lines.push_back(std::move(text));
    pthread_mutex_unlock(&cw.lines_lock);
}

void* WatcherMain(void* arg) {
    CommanderWatcher& cw = *static_cast<CommanderWatcher*>(arg);
    CommanderWatch& w = cw.table;
    for (;;) {
        pollfd fds[1 + COMMANDERS_MAX];
        int n = 0;
        fds[n++] = pollfd{cw.wake_fd, POLLIN, 0};
        for (int i = 0; i < w.count; ++i) {
            if (w.entries[i].pidfd >= 0) fds[n++] = pollfd{w.entries[i].pidfd, POLLIN, 0};
        }
        const int rc = poll(fds, static_cast<nfds_t>(n), CommanderWatch_WaitMs(w));
        if (rc < 0 && errno != EINTR) {
            // Not expected with these descriptors; looking at them on a period still holds.
            usleep(COMMANDER_FALLBACK_MS * 1000);
        }
        // The shutdown event wins: deaths seen in the same round are not acted on.
        if (rc > 0 && fds[0].revents != 0) return nullptr;
        CommanderDeath dead[COMMANDERS_MAX];
        const int k = CommanderWatch_Poll(w, dead);
        for (int i = 0; i < k; ++i) React(cw, dead[i]);
    }
}

void CloseTable(CommanderWatch& w) {
    for (int i = 0; i < w.count; ++i) {
        if (w.entries[i].pidfd >= 0) close(w.entries[i].pidfd);
    }
    w.count = 0;
}

}  // namespace

void CommanderWatcher_Start(CommanderWatcher& cw, pid_t level1, CRobot& robot, std::string& note) {
    CommanderWatch_Start(cw.table, level1, note);
    cw.robot = &robot;
    cw.running = false;
    cw.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int rc = cw.wake_fd >= 0 ? 0 : errno;
    if (rc == 0) {
        // The node's signals belong to its signal worker, not to this thread.
        sigset_t all, old;
        sigfillset(&all);
        // A new thread inherits the mask, so signals are blocked before pthread_create and the old
        // mask is restored after it.
        pthread_sigmask(SIG_SETMASK, &all, &old);
        rc = pthread_create(&cw.thread, nullptr, WatcherMain, &cw);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (rc == 0) {
        cw.running = true;
        return;
    }
    if (!note.empty()) note += " ";
    note += std::string("Cannot Start the Commanders' Watch: ") + std::strerror(rc) +
            "; the Robot Does Not Stop When Its Commander Dies!";
    if (cw.wake_fd >= 0) close(cw.wake_fd);
    cw.wake_fd = -1;
    CloseTable(cw.table);
}

void CommanderWatcher_Log(CommanderWatcher& cw, log_t& log) {
    std::vector<std::string> lines;
    pthread_mutex_lock(&cw.lines_lock);
    // The swap keeps the lock short, so slow log output does not hold up the watcher.
    lines.swap(cw.lines);
    pthread_mutex_unlock(&cw.lines_lock);
    for (const std::string& line : lines) {
        log.fs(WARNING) << line << std::endl;
        std::cerr << "Warning-Level-0: " << line << std::endl;
    }
}

void CommanderWatcher_Stop(CommanderWatcher& cw, log_t& log) {
    if (cw.running) {
        const uint64_t one = 1;
        if (write(cw.wake_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            // An eventfd write fails only at its counter's limit, which means it is readable.
        }
        // The thread uses the eventfd and the table until it returns, so both are closed after the
        // join. Logging comes last to pick up its final lines.
        pthread_join(cw.thread, nullptr);
        cw.running = false;
        close(cw.wake_fd);
        cw.wake_fd = -1;
        CloseTable(cw.table);
    }
    CommanderWatcher_Log(cw, log);
}
