// Line rate: the harness streams status frames to the node at a fixed rate in the UART's
// 8-byte bursts, up to the 384 frames per second that 115200 baud can carry, and times how
// long each frame waits until the shared record holds it or a newer one.
#include "LinkFrames.h"
#include "NodeStatus.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcess.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

namespace perf {

namespace {

constexpr double BYTE_TIME_S = 10.0 / 115200;
constexpr size_t BURST = 8;

// The frames carry their index in the left wheel count, above a base of their run's own, so
// that a record names its frame and no record of an earlier run is taken for one.
uint32_t HallBase(double rate) {
    return 5000000 + static_cast<uint32_t>(rate) * 100000;
}

}  // namespace

bool MeasureLineRate(const Config& cfg, PeerRig& rig, double rate, size_t tail, LineRateRun& out,
                     std::string& err) {
    const int frames = static_cast<int>(rate * cfg.rate_seconds);
    std::cerr << "perf: " << rate << " frames/s";
    if (tail > 0) std::cerr << ", each followed by " << tail << " false frame heads";
    std::cerr << ", for " << cfg.rate_seconds << " s ..." << std::endl;
    out = LineRateRun{};
    out.rate = rate;
    out.tail = tail;
    const NodeStatus_t* status = level0::MapNodeStatus();
    NodeStatus_t st;
    if (status == nullptr || !NodeStatus_Load(status, st)) {
        err = "cannot read the node's status channel";
        if (status != nullptr) level0::UnmapNodeStatus(status);
        return false;
    }
    const uint32_t good_before = st.frames_good;
    const uint32_t hall_base = HallBase(rate) + static_cast<uint32_t>(tail) * 1000;

    std::vector<double> done(static_cast<size_t>(frames), 0.0);  // last byte written
    std::atomic<bool> writing{true}, write_failed{false};
    std::thread writer([&] {
        const double t0 = Now() + 0.05;
        for (int k = 0; k < frames && !g_interrupted; ++k) {
            sensor_info s = {};
            s.Hall_Left_Total = hall_base + static_cast<uint32_t>(k);
            MotionStat_t m = {};
            MotionRes_t r = {};
            std::vector<unsigned char> bytes(STATUS_FRAME_LEN + tail, Frame_Head_STM2ARM);
            unsigned char frame[STATUS_FRAME_LEN];
            EncodeStatusFrame(s, m, r, frame);
            std::copy(frame, frame + STATUS_FRAME_LEN, bytes.begin());
            for (size_t at = 0; at < bytes.size(); at += BURST) {
                const size_t n = std::min(BURST, bytes.size() - at);
                SleepSeconds(t0 + k / rate + (at + n) * BYTE_TIME_S - Now());
                // A full line means the node does not keep up: the bytes would be lost.
                if (write(rig.node_line->master, bytes.data() + at, n) != static_cast<ssize_t>(n))
                    write_failed = true;
                if (at + n >= STATUS_FRAME_LEN && done[static_cast<size_t>(k)] == 0)
                    done[static_cast<size_t>(k)] = Now();
            }
        }
        writing = false;
    });

    // When the record first held each frame or a newer one.
    std::vector<double> seen(static_cast<size_t>(frames), 0.0);
    int covered = 0;
    const double give_up = Now() + cfg.rate_seconds + 30;
    bool ok = true;
    while (covered < frames && Now() < give_up && !g_interrupted) {
        Robot_msg_node01_t rec;
        if (!rig.shm.Read(rec)) {
            err = "the shared record could not be read";
            ok = false;
            break;
        }
        const double t = Now();
        const long index = static_cast<long>(rec.RobotSensor.Hall_Left_Total) - hall_base;
        if (index >= covered && index < frames) {
            for (; covered <= index; ++covered) seen[static_cast<size_t>(covered)] = t;
        }
        SleepSeconds(0.00005);
    }
    writer.join();
    if (ok && write_failed) {
        err = "the line backed up at " + std::to_string(static_cast<int>(rate)) + " frames/s";
        ok = false;
    }
    if (ok && covered < frames) {
        err = "the record did not reach the last frame";
        ok = false;
    }
    SleepSeconds(0.05);
    if (NodeStatus_Load(status, st)) out.decoded = st.frames_good - good_before;
    level0::UnmapNodeStatus(status);
    out.sent = static_cast<uint32_t>(frames);

    std::vector<double> age_ms;
    for (int k = 0; k < covered; ++k) {
        // The writer stamps a frame after its write returned; the node may be quicker.
        const double age = seen[static_cast<size_t>(k)] - done[static_cast<size_t>(k)];
        age_ms.push_back(std::max(0.0, age) * 1000);
    }
    out.age_ms = Summarize(age_ms);
    out.over_bound_percent = PercentAbove(age_ms, STALENESS_P99_GOAL_MS);
    // Frames written whole before the record held frame k, beyond k itself.
    const int first_second = std::min(covered, static_cast<int>(rate));
    for (int k = first_second, written = 0; k < covered; ++k) {
        while (written < frames && done[static_cast<size_t>(written)] > 0 &&
               done[static_cast<size_t>(written)] < seen[static_cast<size_t>(k)])
            ++written;
        out.most_behind = std::max(out.most_behind, written - k - 1);
    }
    return ok;
}

}  // namespace perf
