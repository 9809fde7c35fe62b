/*
 * Starts, polls, stops and reaps child processes, with the clock and sleeps this needs. Spawn
 * fills a Proc and enters its pid in a small slot table that the signal handler reads. Alive, Stop
 * and Pause clear the slot once they have reaped the child, so that a later interrupt does not
 * signal a pid the kernel may have reused. CatchInterrupts must have run for an interrupt to reach
 * the children this way.
 */
#include "PerfProcess.h"

#include "TestSupport.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace perf {

volatile sig_atomic_t g_interrupted = 0;

namespace {

// Children by slot, readable from the signal handler. `gentle` children (the simulator) get
// SIGTERM, and SIGCONT in case they are stopped, so that they remove their link.
constexpr int MAX_CHILDREN = 4;
// A pid of 0 marks a free slot.
volatile sig_atomic_t g_child_pid[MAX_CHILDREN];
volatile sig_atomic_t g_child_gentle[MAX_CHILDREN];

void SignalChild(pid_t pid, bool gentle) {
    if (gentle) {
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    } else {
        kill(pid, SIGKILL);
    }
}

void OnInterrupt(int) {
    g_interrupted = 1;
    for (int i = 0; i < MAX_CHILDREN; ++i)
        if (g_child_pid[i] > 0) SignalChild(g_child_pid[i], g_child_gentle[i]);
}

void Track(const Proc& p) {
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        if (g_child_pid[i] <= 0) {
            g_child_gentle[i] = p.gentle;
            // The pid goes in last: the handler takes a slot as live once its pid is positive, and
            // must then find the right gentle flag.
            g_child_pid[i] = p.pid;
            return;
        }
    }
}

void Untrack(pid_t pid) {
    for (int i = 0; i < MAX_CHILDREN; ++i)
        if (g_child_pid[i] == pid) g_child_pid[i] = 0;
}

}  // namespace

void CatchInterrupts() {
    struct sigaction sa = {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // sa_flags stays 0, without SA_RESTART, so a blocked call can return EINTR; SleepSeconds and
    // Pause retry on it.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SleepSeconds(double s) {
    if (s <= 0) return;
    timespec ts{static_cast<time_t>(s), static_cast<long>(std::fmod(s, 1.0) * 1e9)};
    // The unslept remainder is written back into ts, so a signal does not restart the full sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

timespec RealtimeIn(double s) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Carries whole seconds: 900000000 ns plus 0.25 s gives 1150000000, so one second more and
    // 150000000 ns.
    const long ns = ts.tv_nsec + static_cast<long>(s * 1e9);
    ts.tv_sec += ns / 1000000000L;
    ts.tv_nsec = ns % 1000000000L;
    return ts;
}

bool WaitUntil(const std::function<bool()>& done, double timeout_s, double step_s) {
    const double deadline = Now() + timeout_s;
    while (!g_interrupted) {
        // Tested before the deadline, so a timeout of 0 still gets one try.
        if (done()) return true;
        if (Now() > deadline) return false;
        SleepSeconds(step_s);
    }
    return false;
}

bool Spawn(Proc& p, const std::vector<std::string>& args, const std::string& dir, bool gentle,
           int deathsig) {
    SpawnOptions opt;
    opt.dir = dir;
    opt.out = "stdout";
    opt.err = "stderr";
    opt.deathsig = deathsig;
    const pid_t pid = SpawnProcess(args, opt);
    if (pid < 0) {
        perror("perf_harness: fork");
        return false;
    }
    p = Proc{};
    p.pid = pid;
    p.gentle = gentle;
    p.dir = dir;
    Track(p);
    return true;
}

bool Alive(Proc& p) {
    if (p.pid <= 0 || p.reaped) return false;
    // An ended child stays a zombie until this call, so polling Alive is what reaps it and stores
    // its status.
    const pid_t r = waitpid(p.pid, &p.status, WNOHANG);
    if (r == p.pid) {
        p.reaped = true;
        Untrack(p.pid);
        return false;
    }
    return true;
}

void Stop(Proc& p, double grace_s) {
    if (p.pid <= 0 || p.reaped) return;
    SignalChild(p.pid, p.gentle);
    const double deadline = Now() + grace_s;
    while (Alive(p) && Now() < deadline) SleepSeconds(0.005);
    if (!p.reaped) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &p.status, 0);
        p.reaped = true;
        Untrack(p.pid);
    }
}

bool Pause(Proc& p) {
    if (kill(p.pid, SIGSTOP) != 0) return false;
    for (;;) {
        // WUNTRACED reports a stop as well as an end; a stopped child is not reaped and keeps its
        // slot.
        const pid_t r = waitpid(p.pid, &p.status, WUNTRACED);
        if (r == p.pid && WIFSTOPPED(p.status)) return true;
        if (r == p.pid) {
            p.reaped = true;
            Untrack(p.pid);
            return false;
        }
        if (r < 0 && errno != EINTR) return false;
    }
}

std::string MakeDir() {
    char tmpl[] = "/tmp/perf_harness_XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void RemoveDir(const std::string& dir) {
    if (dir.empty()) return;
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::cerr << "perf_harness: could not remove " << dir << "\n";
}

std::string Tail(const std::string& text, size_t n) {
    // With n = 4, "abcdefgh" becomes "...efgh": the dots come on top of n.
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace perf
