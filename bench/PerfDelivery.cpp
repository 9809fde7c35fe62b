// Delivery: the node against motion_sim's stream, every frame the simulator sent against the
// frames the node decoded and the records it published.
#include "LinkFrames.h"
#include "PerfLine.h"
#include "PtyPeer.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcStats.h"
#include "PerfProcess.h"
#include "PerfSim.h"
#include "SimModel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

namespace perf {

namespace {

// Commands that keep the simulated robot running straight for the whole delivery run, so
// that the wheel count, and with it the shared record, changes with every frame.
constexpr uint16_t RUN_SPEED = 3000;  // ticks per second: 20 ticks between frames at 150 Hz
constexpr uint16_t RUN_DISTANCE = 65535;
constexpr double RUN_COMMAND_EVERY_S = 10;  // well before RUN_DISTANCE is covered

MCB_t RunCommand(uint16_t serial) {
    MCB_t cmd = {};
    cmd.serialnum = serial;
    cmd.cmd_move = CMD_MOVE_Forward;
    cmd.SetSpeed = RUN_SPEED;
    cmd.SetDis = RUN_DISTANCE;
    return cmd;
}

// Counts the distinct records a 1 kHz reader sees. The node publishes every frame it takes,
// the frames of one poll within microseconds of each other, and its polls are at least 5 ms
// apart: a reader that never pauses for longer sees each record while there is at most one
// frame per poll, and the last of each poll above that.
struct RecordCounter {
    SharedRecord shm;
    std::atomic<bool> stop{false};
    uint32_t distinct = 0;
    double max_gap_ms = 0;
    uint32_t long_gaps = 0;  // pauses of more than 5 ms, in which a record may have been missed
    bool realtime = false;
    Robot_msg_node01_t last{};
    bool failed = false;
    std::thread thread;

    void Start() {
        thread = std::thread([this] {
            // A reader that the load of the machine delays misses records that the node did
            // publish; real-time priority keeps it on time. It runs a few microseconds per
            // millisecond, so the node loses nothing by it. Without the right, it runs as is.
            sched_param param{};
            param.sched_priority = 1;
            realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
            const Robot_msg_node01_t zero{};
            double prev = Now();
            while (!stop.load()) {
                // Blind from the end of one copy to the request of the next: a wait for the
                // semaphore does not count, since the node cannot publish while it holds it.
                const double asked = Now();
                const double gap_ms = (asked - prev) * 1000;
                if (gap_ms > max_gap_ms) max_gap_ms = gap_ms;
                if (gap_ms > 5.0) ++long_gaps;
                Robot_msg_node01_t now;
                if (!shm.Read(now)) {
                    failed = true;
                    return;
                }
                prev = Now();
                if (std::memcmp(&now, &last, sizeof now) != 0 &&
                    std::memcmp(&now, &zero, sizeof now) != 0) {
                    ++distinct;
                    last = now;
                }
                SleepSeconds(0.001);
            }
        });
    }
    void Finish() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

// Everything one delivery run holds, released by Close whatever happened.
struct DeliveryRig {
    Proc sim, node;
    int line = -1;  // our own opening of the pty slave: queue lengths, the first command
    mqd_t mq = static_cast<mqd_t>(-1);
    RecordCounter counter;
    std::string dir;

    void Close(const std::string& port) {
        counter.Finish();
        counter.shm.Close();
        Stop(sim);
        Stop(node);
        if (mq != static_cast<mqd_t>(-1)) mq_close(mq);
        if (line >= 0) close(line);
        mq = static_cast<mqd_t>(-1);
        line = -1;
        RemoveNodeChannels();
        ReleasePort(port, "");
    }
};

}  // namespace

bool MeasureDelivery(const Config& cfg, const std::string& label, double rate, bool faults,
                     DeliveryRun& out, long* rss_kb, long* hwm_kb, std::string& err) {
    std::cerr << "perf: delivery, " << label << " ..." << std::endl;
    out = DeliveryRun{};
    out.label = label;
    out.faults = faults;
    DeliveryRig rig;
    rig.dir = MakeDir();
    if (rig.dir.empty() || !NoOtherNode(err)) {
        if (err.empty()) err = "mkdtemp failed";
        return false;
    }
    std::vector<std::string> args = {cfg.sim,   "--link", cfg.port, "--rate", std::to_string(rate),
                                     "--burst", "8",      "--seed", "7"};
    if (faults) {
        for (const char* a : {"--corrupt", "0.01", "--noise", "0.01"}) args.push_back(a);
    }
    bool ok = StartStoppedSim(cfg.port, args, rig.dir, rig.sim, rig.line, err) &&
              StartNode(cfg, rig.node, rig.dir, err);
    if (ok) {
        rig.mq = OpenQueue(MQ_Command);
        ok = rig.mq != static_cast<mqd_t>(-1) && rig.counter.shm.Open();
        if (!ok) err = "cannot open the node's channels";
    }
    double cpu0 = 0, t0 = 0;
    if (ok) {
        // Behind the node's init frame, which waits in the stopped simulator's input, so that
        // the robot runs from the first frame after the init on.
        unsigned char frame[CMD_FRAME_LEN];
        BuildMotionFrame(RunCommand(1), frame);
        ok = write(rig.line, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
        rig.counter.Start();
        cpu0 = ProcCpuSeconds(rig.node.pid);
        t0 = Now();
        ok = ok && kill(rig.sim.pid, SIGCONT) == 0;
        if (!ok) err = "cannot start the simulator's stream";
    }
    uint16_t serial = 1;
    double next_command = t0 + RUN_COMMAND_EVERY_S;
    while (ok && Now() < t0 + cfg.seconds) {
        if (g_interrupted || !Alive(rig.node) || !Alive(rig.sim)) {
            err = "level0_node or motion_sim ended during the run";
            ok = false;
            break;
        }
        if (Now() >= next_command) {
            if (!Post(rig.mq, RunCommand(++serial))) {
                err = "mq_send to the node failed";
                ok = false;
            }
            next_command += RUN_COMMAND_EVERY_S;
        }
        SleepSeconds(0.05);
    }
    if (ok) {
        ok = Pause(rig.sim);
        out.seconds = Now() - t0;
        out.cpu_percent = 100 * (ProcCpuSeconds(rig.node.pid) - cpu0) / out.seconds;
        if (!ok) err = "motion_sim ended before the end of the run";
    }
    // Whole frames still queued for the node are its to take: wait until it read them all,
    // then for the statistics block that counts them.
    if (ok && !WaitUntil([&] { return PendingBytes(rig.line) == 0; }, 20)) {
        err = "level0_node did not read the rest of the stream";
        ok = false;
    }
    if (ok) {
        SleepSeconds(0.05);
        NodeLinkCounts c{};
        const int before = LastLinkStatistics(NodeLog(rig.dir, "COM_UART"), c);
        ok = WaitUntil(
            [&] { return LastLinkStatistics(NodeLog(rig.dir, "COM_UART"), out.node) > before; }, 30,
            0.05);
        if (!ok) err = "no statistics block from level0_node after the run";
    }
    rig.counter.Finish();
    if (ok && rig.counter.failed) {
        err = "the shared record could not be read";
        ok = false;
    }
    out.shm_distinct = rig.counter.distinct;
    out.sampler_max_gap_ms = rig.counter.max_gap_ms;
    out.sampler_long_gaps = rig.counter.long_gaps;
    out.sampler_realtime = rig.counter.realtime;
    if (ok && rss_kb != nullptr) {
        *rss_kb = ProcStatusKb(rig.node.pid, "VmRSS");
        *hwm_kb = ProcStatusKb(rig.node.pid, "VmHWM");
    }
    if (ok) {
        Stop(rig.sim);
        if (!ParseSimSummary(ReadFile(rig.dir + "/stdout"), out.sim)) {
            err = "no summary from motion_sim: " + Tail(ReadFile(rig.dir + "/stdout")) +
                  Tail(ReadFile(rig.dir + "/stderr"));
            ok = false;
        }
    }
    rig.Close(cfg.port);
    if (ok || !cfg.keep) RemoveDir(rig.dir);
    if (!ok && cfg.keep) std::cerr << "perf: files of the failed run kept in " << rig.dir << "\n";
    return ok;
}

}  // namespace perf
