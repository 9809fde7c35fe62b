// The flight recorder's price: the node's CPU against motion_sim's stream with the recorder off
// and on in turns, the staleness of the shared record both ways, and what it writes per hour.
#include "PerfLine.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcStats.h"
#include "PerfProcess.h"
#include "PerfSim.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace perf {

namespace {

constexpr double MB = 1024.0 * 1024.0;

// A folder that cannot be opened counts as 0 bytes rather than as an error. Subfolders are not
// entered, and the S_ISREG test also drops "." and "..".
uint64_t DirBytes(const std::string& dir) {
    uint64_t total = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        struct stat sb;
        if (stat((dir + "/" + e->d_name).c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
            total += static_cast<uint64_t>(sb.st_size);
    }
    closedir(d);
    return total;
}

// Results of one stream: CPU as a share of one core, and the growth of the recordings scaled up to
// an hour.
struct StreamFigures {
    double cpu_percent;
    double mb_per_hour;
};

// motion_sim at `rate` with 1 % noise for `seconds`, the node recording or not: its CPU over
// the stream, and the bytes its recordings grew by, up to its orderly stop.
bool StreamRun(const Config& cfg, double rate, double seconds, bool record, StreamFigures& out,
               std::string& err) {
    out = StreamFigures{};
    const std::string dir = MakeDir();
    if (dir.empty() || !NoOtherNode(err)) {
        if (err.empty()) err = "mkdtemp failed";
        return false;
    }
    Proc sim, node;
    int line = -1;
    const std::vector<std::string> args = {
        cfg.sim,  "--link", cfg.port,  "--rate", std::to_string(rate), "--burst", "8",
        "--seed", "7",      "--noise", "0.01"};
    const std::vector<std::string> node_args = record ? std::vector<std::string>{"--record", "rec"}
                                                      : std::vector<std::string>{"--no-record"};
    // The simulator is held stopped while the node starts, so the byte and CPU baselines below are
    // taken before its stream runs.
    bool ok = StartStoppedSim(cfg.port, args, dir, sim, line, err) &&
              StartNode(cfg, node, dir, err, node_args);
    const uint64_t bytes0 = DirBytes(dir + "/rec");
    const double cpu0 = ok ? ProcCpuSeconds(node.pid) : 0, t0 = Now();
    if (ok && kill(sim.pid, SIGCONT) != 0) {
        err = "cannot start the simulator's stream";
        ok = false;
    }
    while (ok && Now() < t0 + seconds) {
        // Checked on every round, because figures from a stream that lost either end would be too
        // low yet look valid.
        if (g_interrupted || !Alive(node) || !Alive(sim)) {
            err = "level0_node or motion_sim ended during the run";
            ok = false;
        }
        SleepSeconds(0.05);
    }
    const double t1 = Now();
    // Taken before SIGTERM, while /proc still has the process and before its shutdown adds any
    // work. 0.6 CPU seconds over 30 s give 2 %.
    if (ok) out.cpu_percent = 100 * (ProcCpuSeconds(node.pid) - cpu0) / (t1 - t0);
    // An orderly stop writes what the recorder still holds.
    if (ok && (kill(node.pid, SIGTERM) != 0 || !WaitUntil([&] { return !Alive(node); }, 10))) {
        err = "level0_node did not stop";
        ok = false;
    }
    // The bytes are counted after the stop but divided by the stream's length alone: 1.5 MB over
    // 30 s make 180 MB per hour.
    if (ok)
        out.mb_per_hour =
            static_cast<double>(DirBytes(dir + "/rec") - bytes0) / MB / (t1 - t0) * 3600;
    // Reached after failures too: Stop returns at once for a Proc that was never started (pid -1)
    // or is already reaped, as the node is after the wait above.
    Stop(node);
    Stop(sim);
    if (line >= 0) close(line);
    RemoveNodeChannels();
    ReleasePort(cfg.port, "");
    if (ok || !cfg.keep) RemoveDir(dir);
    return ok;
}

// Runs the general staleness measurement with a scratch report and copies out the one summary
// wanted. The rig is closed even if Open or the measurement failed.
bool Staleness(const Config& cfg, bool record, SampleSummary& out, std::string& err) {
    PeerRig rig;
    rig.node_args = record ? std::vector<std::string>{"--record", "rec"}
                           : std::vector<std::string>{"--no-record"};
    PerfReport report{};
    const bool ok = rig.Open(cfg, err) && MeasureStaleness(cfg, rig, false, report, err);
    rig.Close(cfg, ok);
    out = report.staleness_ms;
    return ok;
}

}  // namespace

// Fills `out` step by step, so after a false return it may hold the figures of the runs that
// succeeded; use it only on true.
bool MeasureRecorder(const Config& cfg, RecorderPerf& out, std::string& err) {
    out = RecorderPerf{};
    out.seconds = cfg.recorder_seconds;
    StreamFigures f;
    for (int pair = 0; pair < cfg.recorder_pairs; ++pair) {
        // Off and on alternate within each pair, so that a slow drift of the machine weighs on
        // both sides alike.
        for (bool record : {false, true}) {
            std::cerr << "perf: recorder " << (record ? "on" : "off") << ", 384 frames/s, "
                      << cfg.recorder_seconds << " s (" << pair + 1 << " of " << cfg.recorder_pairs
                      << ") ..." << std::endl;
            if (!StreamRun(cfg, 384, cfg.recorder_seconds, record, f, err)) return false;
            (record ? out.cpu_on : out.cpu_off).push_back(f.cpu_percent);
            // Adds up to the mean over the pairs: 30, 33 and 36 MB in three pairs add 10 + 11 + 12
            // = 33. The CPU figures are kept run by run instead.
            if (record) out.mb_per_hour_384 += f.mb_per_hour / cfg.recorder_pairs;
        }
    }
    std::cerr << "perf: recorder on, 50 frames/s, " << cfg.recorder_seconds << " s ..."
              << std::endl;
    if (!StreamRun(cfg, 50, cfg.recorder_seconds, true, f, err)) return false;
    out.mb_per_hour_50 = f.mb_per_hour;
    return Staleness(cfg, false, out.stale_off_ms, err) &&
           Staleness(cfg, true, out.stale_on_ms, err);
}

}  // namespace perf
