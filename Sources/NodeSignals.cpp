/*
 * Sorts the process's signals into groups and makes the fatal ones send the robot a stop before
 * the process ends. InstallFatalSignalStop stores the robot and each signal's earlier action in
 * globals, which FatalSignalAction reads when a signal arrives. That action tries the stop once,
 * hands over to the earlier action and then raises the signal again under its default action.
 * Install once: a second call would save FatalSignalAction as its own earlier action.
 */
#include "NodeSignals.h"

#include "ChassisHub.h"
#include "Robot_Defines_IPC.h"

#include <errno.h>

#include <atomic>
#include <cstring>

namespace {

const int OTHER_KILLING_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM,
                                     SIGPROF, SIGIO,   SIGSTKFLT, SIGPWR};
const int FATAL_SIGNALS[] = {SIGQUIT, SIGXCPU, SIGABRT, SIGSEGV, SIGBUS,
                             SIGFPE,  SIGILL,  SIGTRAP, SIGSYS};
// Must stay a subset of FATAL_SIGNALS. These two normally come from a terminal or a CPU limit, not
// from a faulting instruction.
const int OUTSIDE_FATAL_SIGNALS[] = {SIGQUIT, SIGXCPU};

// A second is enough for any frame in progress at 115200 baud; a dying process waits no more.
const int FATAL_STOP_WAIT_MS = 1000;

CRobot* g_robot = nullptr;
std::atomic<bool> g_stop_tried{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal action");
struct sigaction g_before[NSIG];

bool IsMotionSignal(int signum) {
    return signum == SIG_CMD_MOTION_FORWARD || signum == SIG_CMD_MOTION_TURNLEFT ||
           signum == SIG_CMD_MOTION_STOP;
}

MCB_t StopCommand() {
    MCB_t cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cmd_move = CMD_MOVE_Stop;
    return cmd;
}

void FatalSignalAction(int signum, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Only the first: a fault inside the stop itself must not send it again.
    if (!g_stop_tried.exchange(true) && g_robot != nullptr)
        g_robot->cmd_MotionLastInSignal(StopCommand(), FATAL_STOP_WAIT_MS);
    const struct sigaction& before = g_before[signum];
    // Both handler pointers may share storage, so the flag decides which one is valid to read.
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
        before.sa_sigaction(signum, info, context);
    } else if (before.sa_handler == SIG_IGN) {
        errno = saved_errno;
        return;
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != nullptr) {
        before.sa_handler(signum);
    }
    // The default action, once this action returns: the signal stays blocked until then.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signum, &dfl, nullptr);
    raise(signum);
    errno = saved_errno;
}

}  // namespace

int SignalsWithoutHandler(int (&out)[NODE_SIGNALS_MAX]) {
    int n = 0;
    for (int signum = SIGRTMIN; signum <= SIGRTMAX && n < NODE_SIGNALS_MAX; ++signum) {
        if (!IsMotionSignal(signum)) out[n++] = signum;
    }
    for (int signum : OTHER_KILLING_SIGNALS) {
        if (n < NODE_SIGNALS_MAX) out[n++] = signum;
    }
    return n;
}

int FatalSignals(int (&out)[NODE_SIGNALS_MAX]) {
    int n = 0;
    // No bound check here, so NODE_SIGNALS_MAX must be at least the nine entries of the table.
    for (int signum : FATAL_SIGNALS) out[n++] = signum;
    return n;
}

void AddOutsideFatalSignals(sigset_t& set) {
    for (int signum : OUTSIDE_FATAL_SIGNALS) sigaddset(&set, signum);
}

int InstallFatalSignalStop(CRobot& robot) {
    // Set before the first sigaction, since a signal may arrive as soon as its action is in place.
    g_robot = &robot;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_sigaction = FatalSignalAction;
    act.sa_flags = SA_SIGINFO;
    // Nothing else interrupts the stop.
    sigfillset(&act.sa_mask);
    for (int signum : FATAL_SIGNALS) {
        // On failure, the signals earlier in the table keep the new action.
        if (sigaction(signum, &act, &g_before[signum]) != 0) return -1;
    }
    // With SIGXFSZ ignored, a write past the file size limit fails with EFBIG instead of ending
    // the process.
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGXFSZ, &ignore, nullptr);
}
