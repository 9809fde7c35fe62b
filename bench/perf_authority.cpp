// Command authority measured on the real node: a killed driver's stop, the emergency stop under
// a 10 Hz stream, a 5 kHz stream against the line's rate, and a control connection's first
// command beside the queue's. The node runs on a scripted controller's pseudo-terminal (frames
// timed as they land) or, for distances, on motion_sim. Run in private namespaces:
//   tools/scripts/private-ipc.sh build-rel/bench/perf_authority [--trials N]
#include "NodeChannels.h"
#include "NodeControl.h"
#include "NodeControlClient.h"
#include "ScriptedController.h"
#include "TestSupport.h"

#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using level0::NodeControlClient;

// Start times must come from the clock that stamps the arrivals, as the two are subtracted. Now()
// serves only for timeouts and pacing.
int64_t RealNs() {
    return RealtimeNs();
}

struct Stats {
    double median, worst;
};

// Takes a copy, so sorting leaves the caller's samples in order. With an even count the median is
// the upper of the middle two: 1, 2, 3, 4 gives 3. No samples gives -1 for both figures.
Stats Summary(std::vector<double> v) {
    if (v.empty()) return {-1, -1};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

// Frames as the controller gets them, with their realtime of arrival.
struct LineLog {
    // The controller's callback adds frames while a measurement reads them, so each access to
    // `frames` takes this lock.
    std::mutex lock;
    // Only ever grows, so a Size() taken earlier stays valid as the mark from which to search.
    std::vector<std::pair<MCB_t, int64_t>> frames;
    void Add(const MCB_t& c, int64_t t) {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back({c, t});
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
    // The arrival of the first frame at or after index `from` matching `pred`; -1 within
    // `timeout_s`.
    template <typename Pred>
    int64_t WaitFor(size_t from, Pred pred, double timeout_s) {
        const double end = Now() + timeout_s;
        while (Now() < end) {
            {
                // Held for one scan and let go before the sleep, or Add could not get in. `pred`
                // runs under the lock and so must not call back into this log.
                std::lock_guard<std::mutex> g(lock);
                for (size_t i = from; i < frames.size(); ++i)
                    if (pred(frames[i].first)) return frames[i].second;
            }
            // The polling step does not blur the figures: the value returned is the stored
            // arrival, not the time it was noticed.
            usleep(200);
        }
        return -1;
    }
};

// What the measurements on the scripted controller share. The controller's callback keeps a
// pointer to `line`, so a Rig must stay where it is until StopRig has stopped the controller.
struct Rig {
    std::string dir, port;
    LineLog line;
    ScriptedController* ctl = nullptr;
    pid_t node = -1;
};

// On false, whatever was started is still there, and the caller must run StopRig. The runtime
// directory is set before the node is spawned so that the node inherits it, and the controller
// starts first so that the port exists when the node looks for it.
bool StartRig(Rig& rig) {
    char tmpl[] = "/tmp/perf_authority_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    rig.dir = tmpl;
    rig.port = rig.dir + "/tty";
    setenv("RUNTIME_DIRECTORY", (rig.dir + "/run").c_str(), 1);
    RemoveNodeChannels();
    LineLog* log = &rig.line;
    rig.ctl = new ScriptedController(
        [log](const CommandFrame& cf, int64_t t, ScriptedController::Report& r) {
            RunUntilNextCommand(cf, t, r);
            log->Add(cf.cmd_motion, t);
        });
    if (!rig.ctl->Start(rig.port)) return false;
    rig.node = SpawnProcess({LEVEL0_NODE_EXE, "--port", rig.port, "--no-record"}, rig.dir,
                            rig.dir + "/node.out");
    NodeStatus_t st;
    std::string why;
    const double end = Now() + 10;
    while (Now() < end) {
        NodeControl_t c{};
        // A running status is not enough: the connection tests need the control socket's name, so
        // this also waits until that is filled in.
        if (NodeIsRunning(shm_status01, st, why) &&
            NodeControl_Read(shm_control01, c, why) == NODE_STATUS_Ok && c.control_socket[0])
            return true;
        usleep(10000);
    }
    return false;
}

// Also works after a start that failed halfway, thanks to the -1 and null defaults in Rig. The
// node goes before the controller so that it does not lose its port while running, and the
// directory goes last.
void StopRig(Rig& rig) {
    if (rig.node > 0) StopProcess(rig.node, SIGTERM);
    if (rig.ctl != nullptr) {
        rig.ctl->Stop();
        delete rig.ctl;
    }
    RemoveNodeChannels();
    std::system(("rm -rf '" + rig.dir + "'").c_str());
}

// Serial 0 tells the node's own stop from one a commander sent; the commands built in this program
// for the rig carry serials above 0.
bool IsNodeStop(const MCB_t& c) {
    return c.cmd_move == CMD_MOVE_Stop && c.serialnum == 0;
}

// `l0ctl goto` far ahead, SIGKILLed while it drives: from the kill to the node's stop frame.
void KilledGoto(Rig& rig, int trials) {
    std::vector<double> ms;
    for (int i = 0; i < trials; ++i) {
        // Marked before the spawn, so a drive frame that comes at once is not missed.
        const size_t from = rig.line.Size();
        const pid_t ctl =
            SpawnProcess({L0CTL_EXE, "goto", "5000", "0", "0"}, rig.dir, rig.dir + "/goto.out");
        if (rig.line.WaitFor(
                from, [](const MCB_t& c) { return c.cmd_move == CMD_MOVE_Forward; }, 5) < 0) {
            std::cerr << "perf_authority: goto never drove\n";
            StopProcess(ctl, SIGKILL);
            // A trial that never drove gives no sample; the printed count shows how many did.
            continue;
        }
        usleep(100000);
        // A fresh mark just before the kill, so that only a stop frame arriving after it can
        // match.
        const size_t before = rig.line.Size();
        // Read before kill(), so delivering the signal is part of the measured time.
        const int64_t killed = RealNs();
        kill(ctl, SIGKILL);
        const int64_t stop = rig.line.WaitFor(before, IsNodeStop, 2);
        WaitExit(ctl, 5);
        // A timeout returns -1 and is left out of the samples rather than counted as a slow stop.
        // Nanoseconds times 1e-6 are milliseconds.
        if (stop > 0) ms.push_back((stop - killed) * 1e-6);
        usleep(50000);
    }
    const Stats s = Summary(ms);
    printf("killed goto -> stop frame: median %.2f ms, worst %.2f ms, %zu of %d trials\n", s.median,
           s.worst, ms.size(), trials);
}

// A connection of the same kind as l0ros's cmd_vel path, killed while it drives.
void KilledConnection(Rig& rig, int trials) {
    std::vector<double> ms;
    for (int i = 0; i < trials; ++i) {
        // Carries one byte from the child: 'y' once it is connected and its motion was accepted,
        // 'n' otherwise. The parent must not start timing before that.
        int ready[2];
        if (pipe(ready) != 0) return;
        const pid_t child = fork();
        if (child == 0) {
            NodeControlClient c;
            std::string text;
            const MCB_t fwd = {
                static_cast<uint16_t>(100 + i), 0, CMD_MOVE_Forward, 800, 2000, 0, 0};
            const bool ok =
                c.Connect(DRIVER_Autonomy, text) == CONTROL_Ok && c.Motion(fwd, text) == CONTROL_Ok;
            const char b = ok ? 'y' : 'n';
            if (write(ready[1], &b, 1) != 1) _exit(1);
            // Keeps the connection open until the SIGKILL. No destructor runs then, so the kernel
            // closes the socket, as with a driver that crashed.
            for (;;) pause();
        }
        // The parent drops its own write end, so that if the child dies before writing, read()
        // returns 0 instead of blocking for good.
        close(ready[1]);
        char b = 0;
        if (read(ready[0], &b, 1) != 1 || b != 'y') {
            close(ready[0]);
            StopProcess(child, SIGKILL);
            continue;
        }
        close(ready[0]);
        // Gives the forward command time to reach the line before the mark is taken.
        usleep(30000);
        const size_t before = rig.line.Size();
        const int64_t killed = RealNs();
        kill(child, SIGKILL);
        const int64_t stop = rig.line.WaitFor(before, IsNodeStop, 2);
        WaitExit(child, 5);
        if (stop > 0) ms.push_back((stop - killed) * 1e-6);
        usleep(30000);
    }
    const Stats s = Summary(ms);
    printf(
        "killed driving connection -> stop frame: median %.2f ms, worst %.2f ms, %zu of %d "
        "trials\n",
        s.median, s.worst, ms.size(), trials);
}

// From the commander's first step (open the queue, or connect) to its first frame on the line.
void FirstCommand(Rig& rig, int trials) {
    std::vector<double> queue_us, conn_us;
    for (int i = 0; i < trials; ++i) {
        // Both paths of a pair send this same command, so the serial alone cannot tell them apart;
        // the `from` mark taken before each send does. Serials run from 3000, with 200 pairs up to
        // 3199.
        const MCB_t cmd = {static_cast<uint16_t>(3000 + i),
                           0,
                           static_cast<uint8_t>(i % 2 ? CMD_MOVE_Forward : CMD_MOVE_Stop),
                           800,
                           10,
                           0,
                           0};
        for (int k = 0; k < 2; ++k) {
            // The order swaps from pair to pair: queue first when `i` is 0, connection first when
            // it is 1. Neither path gains from always going second.
            const bool by_queue = (i + k) % 2 == 0;
            const size_t from = rig.line.Size();
            // Taken before mq_open or Connect, so the cost of opening either path is in its
            // figure.
            const int64_t t0 = RealNs();
            if (by_queue) {
                mqd_t mq = mq_open(MQ_Command, O_WRONLY);
                mq_send(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0);
                mq_close(mq);
            } else {
                NodeControlClient c;
                std::string text;
                c.Connect(DRIVER_Operator, text);
                uint32_t seq = 0;
                c.Send(CTRL_Motion, 0, 0, &cmd, seq);
                const int64_t at = rig.line.WaitFor(
                    from, [&](const MCB_t& m) { return m.serialnum == cmd.serialnum; }, 2);
                if (at > 0) conn_us.push_back((at - t0) * 1e-3);
                std::string err;
                // The connection gives up its hold before the next turn, which may be the queue's.
                c.Release(err);
                usleep(5000);
                continue;
            }
            const int64_t at = rig.line.WaitFor(
                from, [&](const MCB_t& m) { return m.serialnum == cmd.serialnum; }, 2);
            if (at > 0) queue_us.push_back((at - t0) * 1e-3);
            usleep(5000);
        }
    }
    const Stats q = Summary(queue_us), c = Summary(conn_us);
    printf(
        "first command on the line: queue median %.0f us (worst %.0f), connection open -> "
        "first command median %.0f us (worst %.0f): added %.0f us\n",
        q.median, q.worst, c.median, c.worst, c.median - q.median);
}

// 5 kHz of changing motions for `seconds` through one connection: frames a second on the line,
// and whether the last command is the last frame.
void FastStream(Rig& rig, double seconds) {
    NodeControlClient c;
    std::string text;
    if (c.Connect(DRIVER_Autonomy, text) != CONTROL_Ok) return;
    const size_t from = rig.line.Size();
    const double start = Now();
    int sent = 0;
    uint16_t last = 0;
    while (Now() - start < seconds) {
        // Serials start at 1 and reach about 50000 in ten seconds at full rate, short of the
        // 16-bit wrap, so the last one is unambiguous. The changing distance makes each command
        // differ from the one before.
        const MCB_t cmd = {static_cast<uint16_t>(sent + 1),
                           0,
                           CMD_MOVE_Forward,
                           800,
                           static_cast<uint16_t>(100 + sent % 1000),
                           0,
                           0};
        c.Motion(cmd, text);
        last = cmd.serialnum;
        ++sent;
        // Due times count from the start, not from the previous send: command 5000 is due at one
        // second. A slow send is made up by the next ones going out without a sleep, so the
        // average rate holds.
        const double due = start + sent * 0.0002;
        const double left = due - Now();
        if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
    }
    // Leaves time for the last command to reach the line, or comparing it with the last frame
    // would mean nothing.
    usleep(200000);
    std::vector<std::pair<MCB_t, int64_t>> frames;
    {
        // Copied under the lock, so the counting below works on a list that can no longer grow.
        std::lock_guard<std::mutex> g(rig.line.lock);
        frames.assign(rig.line.frames.begin() + from, rig.line.frames.end());
    }
    // The busiest whole second.
    size_t most = 0;
    // A sliding window: `j` moves up until frames `j` to `i` span less than a second. Arrivals at
    // 0, 0.4, 0.9 and 1.2 s give 3, because the last one pushes the first out. `j` cannot pass
    // `i`, where the difference is 0.
    for (size_t i = 0, j = 0; i < frames.size(); ++i) {
        while (frames[i].second - frames[j].second >= 1000000000LL) ++j;
        most = std::max(most, i - j + 1);
    }
    NodeControl_t ctl{};
    std::string err;
    NodeControl_Read(shm_control01, ctl, err);
    printf(
        "5 kHz stream for %.0f s: %d commands, %zu frames (%.0f/s), busiest second %zu frames, "
        "%u replaced; last frame #%u, last command #%u\n",
        seconds, sent, frames.size(), frames.size() / seconds, most, ctl.dropped_rate,
        frames.empty() ? 0 : frames.back().first.serialnum, last);
    std::string r;
    c.Release(r);
}

// `l0ctl estop` under a 10 Hz stream on motion_sim: how far the robot goes after the stop.
void EstopUnderStream(double seconds) {
    // Has its own directory, simulator and node. The channel names are the same as the rig's, so
    // the rig must be stopped before this runs.
    char tmpl[] = "/tmp/perf_authority_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    const std::string dir = tmpl, port = dir + "/tty";
    setenv("RUNTIME_DIRECTORY", (dir + "/run").c_str(), 1);
    RemoveNodeChannels();
    const pid_t sim = SpawnProcess({MOTION_SIM_EXE, "--link", port}, dir, dir + "/sim.out");
    struct stat sb;
    // Waits up to 5 s (500 times 10 ms) for the simulator's link to appear, because the node is
    // given that path as its port.
    for (int i = 0; i < 500 && stat(port.c_str(), &sb) != 0; ++i) usleep(10000);
    const pid_t node =
        SpawnProcess({LEVEL0_NODE_EXE, "--port", port, "--no-record"}, dir, dir + "/node.out");
    NodeStatus_t st{};
    std::string why;
    for (int i = 0; i < 500 && !NodeIsRunning(shm_status01, st, why); ++i) usleep(10000);
    usleep(300000);
    std::atomic<bool> on{true};
    std::atomic<int> refused{0};
    pid_t streamer = fork();
    if (streamer == 0) {
        NodeControlClient c;
        std::string text;
        if (c.Connect(DRIVER_Autonomy, text) != CONTROL_Ok) _exit(1);
        // Runs until it is killed and ignores the results, so it goes on sending after the stop;
        // that is the stream the stop has to hold against. Each command reaches half a second
        // ahead and is renewed every 100 ms, so the motion does not run out between them.
        for (uint16_t s = 1;; ++s) {
            const MCB_t cmd = {s, 0, CMD_MOVE_Forward, 740, 370, 0, 0};  // 0.3 m/s, 0.5 s ahead
            c.Motion(cmd, text);
            usleep(100000);
        }
    }
    // A second of streaming, so the robot is under way when the stop comes.
    usleep(1000000);
    const pid_t estop = SpawnProcess({L0CTL_EXE, "estop"}, dir, dir + "/estop.out");
    // The first pose is read after the command has exited, so travel before that point is not in
    // the figure.
    WaitExit(estop, 10);
    NodeStatus_Read(shm_status01, st, why);
    const double x0 = st.pose_x_mm, y0 = st.pose_y_mm;
    usleep(static_cast<useconds_t>(seconds * 1e6));
    NodeStatus_Read(shm_status01, st, why);
    NodeControl_t ctl{};
    NodeControl_Read(shm_control01, ctl, why);
    // The straight line between the two poses, not the length of the path driven.
    const double moved = std::hypot(st.pose_x_mm - x0, st.pose_y_mm - y0);
    printf(
        "l0ctl estop under a 10 Hz stream: moved %.1f mm in the %.0f s after the stop was "
        "written (node's pose), %u motions refused\n",
        moved, seconds, ctl.refused_estop);
    (void)on;
    (void)refused;
    StopProcess(streamer, SIGKILL);
    StopProcess(node, SIGTERM);
    StopProcess(sim, SIGTERM);
    RemoveNodeChannels();
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int trials = 20;
    // Looks at each word in turn, so the option may stand anywhere, and the last one given wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--trials") trials = std::atoi(argv[i + 1]);
    Rig rig;
    if (!StartRig(rig)) {
        std::cerr << "perf_authority: the node did not start\n";
        StopRig(rig);
        return 1;
    }
    KilledGoto(rig, trials);
    KilledConnection(rig, trials);
    // Ten times as many as the kill tests: 200 pairs by default, each quick because nothing has to
    // be driven or killed first.
    FirstCommand(rig, 10 * trials);
    FastStream(rig, 10.0);
    // Must come before the simulator test, which removes and recreates the same channels for a
    // node of its own.
    StopRig(rig);
    EstopUnderStream(5.0);
    return 0;
}
