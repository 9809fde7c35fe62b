/*
 * Launches the simulator and freezes it as soon as its port link shows up, then checks that
 * nothing is waiting on the line. A folder watch reports the link, and the line is opened only
 * once the process is paused. If bytes already got through, that process is killed and the cycle
 * repeats, up to ten times. On success the caller is left with a paused process and an open
 * descriptor.
 */
#include "PerfSim.h"

#include "PerfLine.h"
#include "PtyPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace perf {

namespace {

// Waits up to 10 s for `base` to appear in the watched folder; false early when `sim` ends.
bool LinkAppears(int inotify, const std::string& base, Proc& sim) {
    const double deadline = Now() + 10;
    while (Now() < deadline && !g_interrupted) {
        pollfd p{inotify, POLLIN, 0};
        // The 100 ms limit lets the loop notice an interrupt or a dead simulator long before the
        // deadline.
        if (poll(&p, 1, 100) <= 0) {
            if (!Alive(sim)) return false;
            continue;
        }
        alignas(inotify_event) char buf[4096];
        const ssize_t n = read(inotify, buf, sizeof buf);
        // One read may return several events of varying size; a failed read gives n = -1 and skips
        // the loop.
        for (ssize_t off = 0; n > 0 && off < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->len > 0 && base == e->name) return true;
            // len counts the name's padding too: a 16-byte header with len 16 puts the next event
            // 32 bytes on.
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return false;
}

}  // namespace

bool StartStoppedSim(const std::string& port, const std::vector<std::string>& args,
                     const std::string& dir, Proc& sim, int& line, std::string& err) {
    const size_t slash = port.rfind('/');
    const std::string folder = port.substr(0, slash);
    const std::string base = port.substr(slash + 1);
    for (int attempt = 0; attempt < 10 && !g_interrupted; ++attempt) {
        if (!FreePort(port, err)) return false;
        // The watch must exist before the spawn, or a link made quickly would raise no event.
        const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify < 0 ||
            inotify_add_watch(inotify, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            err = "inotify on " + folder + ": " + std::strerror(errno);
            if (inotify >= 0) close(inotify);
            return false;
        }
        if (!Spawn(sim, args, dir, true, SIGKILL)) {
            err = "cannot start " + args[0];
            close(inotify);
            return false;
        }
        bool seen = LinkAppears(inotify, base, sim);
        if (seen && !Pause(sim)) seen = false;
        close(inotify);
        if (!seen) {
            Stop(sim);
            err = "motion_sim did not link " + port + ": " + Tail(ReadFile(dir + "/stderr"));
            return false;
        }
        line = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // The pty hands written bytes on to the reader's queue in the background.
        SleepSeconds(0.02);
        if (line >= 0 && PendingBytes(line) == 0) return true;
        if (line >= 0) close(line);
        line = -1;
        // SIGKILL ends even a stopped process, where SIGTERM would stay pending until it was
        // continued.
        kill(sim.pid, SIGKILL);
        Stop(sim);
        ReleasePort(port, "");
    }
    err = "motion_sim could not be stopped before its first byte";
    return false;
}

}  // namespace perf
