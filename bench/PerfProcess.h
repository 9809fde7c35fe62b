// The harness's hold on what it starts: a monotonic clock, waits that end on Ctrl-C, and
// children that are stopped by pid whatever way the harness ends, each in a working directory
// of its own with its standard output and error there.
#ifndef PERFPROCESS_H
#define PERFPROCESS_H

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ProcFiles.h"

namespace perf {

// Set by SIGINT, SIGTERM or SIGHUP; every wait of the harness gives up on it.
extern volatile sig_atomic_t g_interrupted;

// On SIGINT, SIGTERM and SIGHUP: sets g_interrupted and signals every running child at once.
void CatchInterrupts();

double Now();
void SleepSeconds(double s);
// Deadline `s` from now on the clock of mq_timedsend and sem_timedwait.
timespec RealtimeIn(double s);
// Polls `done` every `step_s` until it holds; false on timeout or interruption.
bool WaitUntil(const std::function<bool()>& done, double timeout_s, double step_s = 0.01);

struct Proc {
    pid_t pid = -1;
    bool gentle = false;  // SIGTERM first (the simulator, so that it removes its link)
    bool reaped = false;
    int status = 0;
    std::string dir;  // working directory with its stdout and stderr
};

// Starts `args` in `dir` with standard output and error in files there. The child dies with
// the harness (`deathsig`), whatever way the harness ends.
bool Spawn(Proc& p, const std::vector<std::string>& args, const std::string& dir, bool gentle,
           int deathsig);
bool Alive(Proc& p);
// Ends the child: gently when asked (SIGTERM, then SIGKILL after `grace_s`), otherwise SIGKILL.
void Stop(Proc& p, double grace_s = 5);
// Stops a running child and waits until it is stopped: false if it ended instead.
bool Pause(Proc& p);

// A fresh working directory under /tmp ("" on failure), and its removal with all in it.
std::string MakeDir();
void RemoveDir(const std::string& dir);
// The end of a child's output, short enough for an error message.
std::string Tail(const std::string& text, size_t n = 1500);

}  // namespace perf

#endif
