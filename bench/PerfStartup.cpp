// Start-up: from the exec into level0_node to its status saying it runs, that is its command
// queue takes messages, over repeated starts on a pseudo-terminal the harness holds.
#include "NodeChannels.h"
#include "PerfLine.h"
#include "PtyPeer.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>

namespace perf {

namespace {

constexpr int STARTS = 20;
constexpr double EARLY_SIGNAL_S = 0.002;

// Starts the node in `dir` and returns its pid once the exec happened (-1 when it did not);
// `exec_at` is that moment, marked by the close-on-exec pipe's end of file.
pid_t ExecNode(const Config& cfg, const std::string& dir, double& exec_at) {
    int seen[2];
    if (pipe2(seen, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(seen[0]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        execl(cfg.node.c_str(), "level0_node", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(seen[1]);
    char c;
    ssize_t got;
    while ((got = read(seen[0], &c, 1)) < 0 && errno == EINTR) {
    }
    exec_at = Now();
    close(seen[0]);
    if (pid < 0) return -1;
    if (got != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace

bool MeasureStartup(const Config& cfg, PerfReport& report, std::string& err) {
    std::cerr << "perf: start-up, " << STARTS << " starts of the node ..." << std::endl;
    const std::string dir = MakeDir();
    // Raw, as the node sets up its port.
    PtyPeer line(true);
    bool ok = !dir.empty() && NoOtherNode(err) && line.ok() && FreePort(cfg.port, err);
    if (ok && symlink(line.slave_name.c_str(), cfg.port.c_str()) != 0) {
        err = "cannot link " + cfg.port;
        ok = false;
    }
    for (int i = 0; ok && i < STARTS && !g_interrupted; ++i) {
        RemoveNodeChannels();
        double exec_at = 0;
        const pid_t pid = ExecNode(cfg, dir, exec_at);
        if (pid < 0) {
            err = "cannot start " + cfg.node;
            ok = false;
            break;
        }
        NodeStatus_t st{};
        std::string why;
        double running_at = 0;
        const double give_up = exec_at + 5;
        while (Now() < give_up && !g_interrupted) {
            if (level0::NodeRunning(st, why) && st.pid == pid) {
                running_at = Now();
                break;
            }
            usleep(200);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        DrainInput(line.master);
        if (running_at == 0) {
            err = "level0_node did not say it runs within 5 s: " + why +
                  "; stderr: " + Tail(ReadFile(dir + "/stderr"));
            ok = false;
            break;
        }
        report.startup_ms.push_back((running_at - exec_at) * 1000);
    }
    // The binary alone against a motion signal 2 ms after the exec, without a launcher's mask.
    for (int i = 0; ok && i < STARTS && !g_interrupted; ++i) {
        RemoveNodeChannels();
        double exec_at = 0;
        const pid_t pid = ExecNode(cfg, dir, exec_at);
        if (pid < 0) {
            err = "cannot start " + cfg.node;
            ok = false;
            break;
        }
        SleepSeconds(exec_at + EARLY_SIGNAL_S - Now());
        std::string why;
        level0::SignalNode(pid, SIG_CMD_MOTION_FORWARD, 1, why);
        NodeStatus_t st{};
        const bool lived =
            WaitUntil([&] { return level0::NodeRunning(st, why) && st.pid == pid; }, 5, 0.001);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        DrainInput(line.master);
        ++report.early_signal_trials;
        if (lived) ++report.early_signal_lived;
    }
    if (ok) {
        const SampleSummary s = Summarize(report.startup_ms);
        std::cerr << "perf: start-up median " << s.median << " ms, worst " << s.max
                  << " ms; a signal 2 ms after the exec left the binary alone running "
                  << report.early_signal_lived << " of " << report.early_signal_trials << " times"
                  << std::endl;
    }
    ReleasePort(cfg.port, line.slave_name);
    RemoveNodeChannels();
    RemoveDir(dir);
    return ok;
}

}  // namespace perf
