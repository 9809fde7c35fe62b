// Recovery: motion_sim drops off the line again and again (its pty closes and its link goes)
// and comes back after a random time on a new pty, as a controller after a reset that waits
// for CMD_SYS_Init. Each trial runs from the new link's creation to the first frame the node
// decoded and published after it.
#include "NodeStatus.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

namespace perf {

namespace {

// Up long enough between two drop-outs for the node to come back (at most a second) and take
// frames again.
constexpr double FIRST_DROP_S = 3.0;
constexpr double UP_BETWEEN_S = 2.5;

// The next event on `base` in the watched folder among `mask`; false after `timeout_s`.
bool NextEvent(int inotify, const std::string& base, uint32_t mask, double timeout_s) {
    const double deadline = Now() + timeout_s;
    while (Now() < deadline && !g_interrupted) {
        pollfd p{inotify, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        alignas(inotify_event) char buf[4096];
        const ssize_t n = read(inotify, buf, sizeof buf);
        for (ssize_t off = 0; n > 0 && off < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + off);
            if ((e->mask & mask) != 0 && e->len > 0 && base == e->name) return true;
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return false;
}

double ClockSeconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

bool MeasureRecovery(const Config& cfg, PerfReport& report, std::string& err) {
    std::cerr << "perf: recovery, " << cfg.recoveries << " drop-outs of the controller ..."
              << std::endl;
    const size_t slash = cfg.port.rfind('/');
    const std::string folder = cfg.port.substr(0, slash), base = cfg.port.substr(slash + 1);
    std::mt19937 rng(3);
    // Away for any time within a second, so that the link comes back at every phase of the
    // node's once-a-second attempts.
    std::uniform_real_distribution<double> away_s(1.0, 2.0);
    std::vector<std::string> args = {cfg.sim, "--link", cfg.port, "--rate", "50"};
    double at = FIRST_DROP_S;
    for (int i = 0; i < cfg.recoveries; ++i) {
        const double away = away_s(rng);
        for (std::string a : {std::string("--unplug-at"), std::to_string(at),
                              std::string("--unplug-for"), std::to_string(away)})
            args.push_back(a);
        at += away + UP_BETWEEN_S;
    }

    Proc sim, node;
    std::string dir = MakeDir();
    const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    bool ok = !dir.empty() && inotify >= 0 && NoOtherNode(err) && FreePort(cfg.port, err);
    if (ok && inotify_add_watch(inotify, folder.c_str(), IN_CREATE | IN_DELETE) < 0) {
        err = "inotify on " + folder + ": " + std::strerror(errno);
        ok = false;
    }
    ok = ok && Spawn(sim, args, dir, true, SIGKILL);
    struct stat sb;
    if (ok && !WaitUntil([&] { return lstat(cfg.port.c_str(), &sb) == 0; }, 10)) {
        err = "motion_sim did not link " + cfg.port + ": " + Tail(ReadFile(dir + "/stderr"));
        ok = false;
    }
    ok = ok && StartNode(cfg, node, dir, err);
    const NodeStatus_t* status = nullptr;
    if (ok) {
        status = level0::MapNodeStatus();
        if (status == nullptr) {
            err = "cannot map the node's status channel";
            ok = false;
        }
    }
    NodeStatus_t st;
    for (int i = 0; ok && i < cfg.recoveries; ++i) {
        // No frame comes between the link's removal and the node's init on the new line.
        if (!NextEvent(inotify, base, IN_DELETE, FIRST_DROP_S + UP_BETWEEN_S + 10) ||
            !NodeStatus_Load(status, st)) {
            err = "motion_sim did not drop off the line (trial " + std::to_string(i + 1) + ")";
            ok = false;
            break;
        }
        const uint32_t good_before = st.frames_good;
        if (!NextEvent(inotify, base, IN_CREATE, 10) || lstat(cfg.port.c_str(), &sb) != 0) {
            err = "motion_sim did not come back (trial " + std::to_string(i + 1) + ")";
            ok = false;
            break;
        }
        const double linked = static_cast<double>(sb.st_ctim.tv_sec) + sb.st_ctim.tv_nsec * 1e-9;
        if (!WaitUntil([&] { return NodeStatus_Load(status, st) && st.frames_good != good_before; },
                       10, 0.0001)) {
            err = "level0_node took no frame within 10 s of the link (trial " +
                  std::to_string(i + 1) + "): " + Tail(NodeLog(dir, "COM_UART"));
            ok = false;
            break;
        }
        // The node's own time stamp of the frame, on the wall clock of the link's creation.
        const double offset = ClockSeconds(CLOCK_REALTIME) - ClockSeconds(CLOCK_MONOTONIC);
        report.recovery_s.push_back(static_cast<double>(st.last_frame_ns) * 1e-9 + offset - linked);
    }
    if (ok && st.reconnections != static_cast<uint32_t>(cfg.recoveries)) {
        err = "the node counted " + std::to_string(st.reconnections) + " reconnections for " +
              std::to_string(cfg.recoveries) + " drop-outs";
        ok = false;
    }
    if (status != nullptr) level0::UnmapNodeStatus(status);
    if (inotify >= 0) close(inotify);
    Stop(sim);
    Stop(node);
    RemoveNodeChannels();
    ReleasePort(cfg.port, "");
    if (ok || !cfg.keep) RemoveDir(dir);
    if (!ok && cfg.keep) std::cerr << "perf: files of the failed run kept in " << dir << "\n";
    return ok;
}

}  // namespace perf
