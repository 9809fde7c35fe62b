// The node's answer to every signal whose default action would end it. The robot runs on with
// its last command when the node dies, so only signals that are meant to end a process may
// end this one, and those only after a stop frame.
#ifndef NODESIGNALS_H
#define NODESIGNALS_H

#include <signal.h>

class CRobot;

// At most this many signals in either set.
constexpr int NODE_SIGNALS_MAX = 64;

// Signals the node has no command for but must live through: every real-time signal from
// SIGRTMIN to SIGRTMAX (as the C library reports them) except the three motion signals, and
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGSTKFLT and SIGPWR, which nobody
// sends the robot on purpose. They take the motion signals' path and are reported there.
// Writes them to `out`, returns how many.
int SignalsWithoutHandler(int (&out)[NODE_SIGNALS_MAX]);

// Signals that still end the node, each after one stop frame: the ones a user or the kernel
// sends to end a process (SIGQUIT, SIGXCPU), and those of a fault or an abort (SIGABRT,
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS).
int FatalSignals(int (&out)[NODE_SIGNALS_MAX]);

// The fatal signals that only come from outside. Blocked in every thread but the main loop's,
// so that none lands in a thread that holds the send lock in the middle of a frame.
void AddOutsideFatalSignals(sigset_t& set);

// Installs the action of the fatal signals: one stop frame through `robot` (only if the send
// lock is free within a second), then whatever the signal did before (a sanitizer's report,
// or the default: the process ends by that signal). SIGXFSZ is ignored, so that a log past the
// file-size limit fails a write instead of ending the node. 0, or -1 with errno set.
int InstallFatalSignalStop(CRobot& robot);

#endif
