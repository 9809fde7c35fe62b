// The kit of the tests and the benchmarks that run processes: a clock, the node's channels,
// starting a program and waiting for it to end.
#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "LinkRecords.h"
#include "ProcFiles.h"

// Seconds on the monotonic clock.
double Now();

// A command record with the fields a test sets; priority and the rest 0.
MCB_t MotionCommand(uint16_t serial, uint8_t move, uint16_t dis, uint16_t angle, uint16_t speed = 0,
                    uint16_t ang_speed = 0);

// The paths of the entries of `dir` whose names begin with `prefix`, sorted; none when it cannot
// be read.
std::vector<std::string> FilesIn(const std::string& dir, const std::string& prefix);

// The node's channels are global: every test that starts a node removes them afterwards.
void RemoveNodeChannels();

struct SpawnOptions {
    std::string dir;   // working directory; empty: this one
    std::string out;   // file of its standard output; empty: inherited
    std::string err;   // file of its standard error; empty: the same as `out`
    int in = -1;       // descriptor of its standard input; -1: inherited
    int deathsig = 0;  // sent to the child when this process ends; 0: none
    // A terminal that becomes its controlling terminal and all three standard streams, in a
    // session of its own; `out`, `err` and `in` are then unused.
    std::string tty;
    std::string exe;              // the program to run; empty: args[0], which is argv[0] either way
    bool unblock_signals = true;  // false: the child keeps this thread's signal mask
    std::function<void()> before_exec;  // runs in the child last, just before the exec
};

// Starts args[0] with the given arguments, every signal unblocked. Returns the child's pid,
// or -1.
pid_t SpawnProcess(std::vector<std::string> args, const SpawnOptions& opt);
// In `dir` (empty: the current directory), standard output and error both going to `out`.
pid_t SpawnProcess(std::vector<std::string> args, const std::string& dir, const std::string& out);

// The child's exit code, 128 + N after signal N, or -1 when it still runs after `timeout_s`
// (it is reaped when it ended).
int WaitExit(pid_t pid, double timeout_s);
// Sends `sig`, waits up to `grace_s` for the end, then SIGKILL; the child is reaped. Its exit
// as WaitExit gives it.
int StopProcess(pid_t pid, int sig = SIGTERM, double grace_s = 5.0);

// The children a test owns, started in one directory: each is killed and reaped when the set
// ends, pass or fail.
class ChildProcesses {
public:
    ChildProcesses() = default;
    ~ChildProcesses() { KillAll(); }
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    void SetDir(const std::string& dir) { m_dir = dir; }
    // In the set's directory, standard output and error to `out`.
    pid_t Spawn(std::vector<std::string> args, const std::string& out);
    pid_t Spawn(std::vector<std::string> args, SpawnOptions opt);
    // As WaitExit; an ended child leaves the set.
    int Wait(pid_t pid, double timeout_s);
    // As StopProcess; the child leaves the set.
    int Stop(pid_t pid, int sig = SIGTERM, double grace_s = 10.0);
    void KillAll();

private:
    std::string m_dir;
    std::vector<pid_t> m_pids;
};

#endif
