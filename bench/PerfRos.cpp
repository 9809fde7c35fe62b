// l0ros as a ROS 2 user on the same machine feels it: from a status frame's last byte on the
// line to its odom sample in a subscriber, beside a plain Cyclone publisher -> subscriber of the
// same type. The frames carry their number in the gyro's angle, which comes back as odom's yaw.
#include "PerfRos.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "LinkFrames.h"
#include "PerfMeasurements.h"
#include "PerfNode.h"
#include "PerfProcStats.h"
#include "PerfProcess.h"
#include "RosPeer.h"

namespace perf {

namespace {

const char* const CYCLONE_LOCALHOST =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/>"
    "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
    "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20"
    "</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

constexpr double RATE_HZ = 50;
const char* const BASELINE_NS = "perf_baseline";

int64_t WallNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Frame i carries i hundredths of a degree on the gyro; odom's yaw is its negative.
long FrameOfYaw(const Quaternion& q) {
    double yaw = 0;
    QuaternionToYaw(q, yaw);
    return std::lround(-yaw * 180 / M_PI * 100);
}

// The baseline's publisher: a process of its own, like l0ros, that writes Odometry stamped
// with the wall clock at RATE_HZ once `go` says so. Started before this process touches DDS.
pid_t StartBaselinePublisher(int go_fd, double seconds) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    char c;
    if (read(go_fd, &c, 1) != 1) _exit(0);
    std::string err;
    const dds_entity_t pp = RosParticipant(err);
    if (pp < 0) _exit(1);
    const dds_entity_t w = RosWriter(pp, BASELINE_NS, ROS_Odom, err);
    if (w < 0) _exit(1);
    // Until the harness's reader is there.
    for (int i = 0; i < 500; ++i) {
        dds_publication_matched_status_t st{};
        dds_get_publication_matched_status(w, &st);
        if (st.current_count > 0) break;
        usleep(10000);
    }
    usleep(200000);
    const long n = std::lround(seconds * RATE_HZ);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 1; i <= n; ++i) {
        nav_msgs_msg_dds__Odometry_ m{};
        m.header.frame_id = const_cast<char*>("odom");
        m.child_frame_id = const_cast<char*>("base_link");
        m.pose.pose.position.x = static_cast<double>(i);
        const RosStamp s = StampFromRealtimeNs(WallNs());
        m.header.stamp.sec = s.sec;
        m.header.stamp.nanosec = s.nanosec;
        dds_write(w, &m);
        next.tv_nsec += static_cast<long>(1e9 / RATE_HZ);
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    usleep(500000);  // reliable: the last samples' acknowledgements
    dds_delete(pp);
    _exit(0);
}

}  // namespace

bool MeasureRos(const Config& cfg, PeerRig& rig, RosPerf& out, std::string& err) {
    out = RosPerf{};
    out.seconds = cfg.seconds;
    out.rate = RATE_HZ;
    std::random_device rd;
    const int domain = 1 + static_cast<int>(rd() % 200);
    setenv("ROS_DOMAIN_ID", std::to_string(domain).c_str(), 1);
    if (std::getenv("CYCLONEDDS_URI") == nullptr) setenv("CYCLONEDDS_URI", CYCLONE_LOCALHOST, 1);

    int go[2];
    if (pipe(go) != 0) {
        err = "pipe";
        return false;
    }
    const pid_t baseline = StartBaselinePublisher(go[0], cfg.seconds);
    close(go[0]);
    if (baseline < 0) {
        err = "cannot start the baseline publisher";
        return false;
    }

    Proc ros;
    const std::string dir = MakeDir();
    bool ok = Spawn(ros, {cfg.l0ros}, dir, true, SIGTERM);
    RosPeer peer;
    ok = ok && peer.Open("", false, err);
    std::cerr << "perf: l0ros odom at " << RATE_HZ << " Hz for " << cfg.seconds << " s ..."
              << std::endl;
    ok = ok && WaitUntil([&] { return peer.MatchedWriters(ROS_Odom) > 0; }, 10);
    if (!ok && err.empty()) err = "l0ros's odom did not match: " + Tail(ReadFile(dir + "/stderr"));

    // The subscriber: its own thread, taking each sample as it comes.
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::map<long, int64_t> odom_at;  // frame -> wall clock of its sample
    std::thread sub;
    if (ok) {
        sub = std::thread([&] {
            std::vector<OdomMsg> v;
            while (!done) {
                peer.Wait(0.05);
                v.clear();
                peer.Take(v);
                std::lock_guard<std::mutex> lock(mutex);
                for (const OdomMsg& m : v) odom_at.emplace(FrameOfYaw(m.q), m.taken_ns);
            }
        });
    }
    std::vector<int64_t> written;  // frame i - 1 -> wall clock of its last byte
    std::vector<double> line_record;
    std::vector<bool> in_record;  // frame i - 1 showed in the shared record
    const double cpu0 = ok ? ProcCpuSeconds(ros.pid) : 0;
    const double t0 = Now();
    const long n = std::lround(cfg.seconds * RATE_HZ);
    for (long i = 1; ok && i <= n && !g_interrupted; ++i) {
        // At the rate, with up to a millisecond of jitter, as a controller's clock gives it.
        const double due =
            t0 + (i - 1) / RATE_HZ + std::uniform_real_distribution<double>(0, 0.001)(rig.rng);
        while (Now() < due) SleepSeconds(std::min(0.0005, due - Now()));
        sensor_info s = {};
        s.IMU7011_Angle = static_cast<float>(i) / 100.0f;
        if (!WriteStatusFrame(rig, s)) {
            err = "cannot write a status frame";
            ok = false;
            break;
        }
        const int64_t at = WallNs();
        written.push_back(at);
        Robot_msg_node01_t rec;
        // The node's part, polled as the staleness is; a frame that does not show within
        // half a period was passed over by the node (several frames in one of its polls).
        const bool seen = WaitUntil(
            [&] {
                return rig.shm.Read(rec) &&
                       std::fabs(rec.RobotSensor.IMU7011_Angle - s.IMU7011_Angle) < 1e-4f;
            },
            0.5 / RATE_HZ, 0.00005);
        if (seen) line_record.push_back((WallNs() - at) * 1e-6);
        in_record.push_back(seen);
    }
    const double elapsed = Now() - t0;
    if (ok) {
        SleepSeconds(0.5);
        out.cpu_percent = 100 * (ProcCpuSeconds(ros.pid) - cpu0) / elapsed;
        out.rss_kb = ProcStatusKb(ros.pid, "VmRSS");
        out.hwm_kb = ProcStatusKb(ros.pid, "VmHWM");
    }
    done = true;
    if (sub.joinable()) sub.join();
    Stop(ros);

    std::vector<double> line_odom, record_odom;
    out.frames = static_cast<long>(written.size());
    for (long i = 1; i <= out.frames; ++i) {
        const auto it = odom_at.find(i);
        const bool seen = static_cast<size_t>(i - 1) < in_record.size() && in_record[i - 1];
        out.record_seen += seen;
        if (it == odom_at.end()) {
            out.lost_after_record += seen;
            continue;
        }
        ++out.odom_received;
        line_odom.push_back((it->second - written[i - 1]) * 1e-6);
    }
    out.lost = out.frames - out.odom_received;
    out.line_odom_ms = Summarize(line_odom);
    out.line_record_ms = Summarize(line_record);

    // The baseline: the same type, QoS and subscriber, from a plain publisher.
    if (ok) {
        std::cerr << "perf: plain Cyclone publisher -> subscriber, " << cfg.seconds << " s ..."
                  << std::endl;
        RosPeer base;
        ok = base.Open(BASELINE_NS, false, err) && write(go[1], "g", 1) == 1;
        std::vector<double> lat;
        std::vector<OdomMsg> v;
        const double end = Now() + cfg.seconds + 15;
        while (ok && Now() < end && !g_interrupted) {
            base.Wait(0.05);
            v.clear();
            base.Take(v);
            for (const OdomMsg& m : v)
                lat.push_back((m.taken_ns - (m.stamp.sec * 1000000000LL + m.stamp.nanosec)) * 1e-6);
            // Once the publisher has ended, one more look for its last samples.
            int status = 0;
            if (waitpid(baseline, &status, WNOHANG) == baseline) {
                base.Wait(0.2);
                v.clear();
                base.Take(v);
                for (const OdomMsg& m : v)
                    lat.push_back((m.taken_ns - (m.stamp.sec * 1000000000LL + m.stamp.nanosec)) *
                                  1e-6);
                break;
            }
        }
        out.baseline_sent = std::lround(cfg.seconds * RATE_HZ);
        out.baseline_received = static_cast<long>(lat.size());
        out.baseline_ms = Summarize(lat);
    }
    close(go[1]);
    kill(baseline, SIGKILL);
    waitpid(baseline, nullptr, 0);
    if (ok) RemoveDir(dir);
    return ok;
}

void WriteRosPerf(std::ostream& os, const RosPerf& r) {
    auto row = [&](const char* label, const SampleSummary& s) {
        os << "  " << std::left << std::setw(44) << label << std::right << std::fixed
           << std::setprecision(3) << std::setw(9) << s.median << std::setw(9) << s.p99 << "\n";
    };
    os << "\nl0ros: odom at " << r.rate << " Hz for " << r.seconds
       << " s (reliable, keep-last 10), localhost\n"
       << "  " << std::left << std::setw(44) << "ms" << std::right << std::setw(9) << "median"
       << std::setw(9) << "p99"
       << "\n";
    row("line -> odom in a subscriber", r.line_odom_ms);
    row("line -> node's shared record", r.line_record_ms);
    row("plain publisher -> subscriber (baseline)", r.baseline_ms);
    // Differences of the percentiles: over the baseline, and over the baseline and the node.
    SampleSummary added = r.line_odom_ms;
    added.median -= r.baseline_ms.median;
    added.p99 -= r.baseline_ms.p99;
    row("added: line -> odom less the baseline", added);
    added.median -= r.line_record_ms.median;
    added.p99 -= r.line_record_ms.p99;
    row("added by l0ros alone: less the node's part too", added);
    os << "  frames " << r.frames << ", on odom " << r.odom_received << ", lost " << r.lost
       << " (of the " << r.record_seen << " seen in the node's record: " << r.lost_after_record
       << ")\n  baseline sent " << r.baseline_sent << ", received " << r.baseline_received << "\n"
       << std::setprecision(2) << "  l0ros CPU " << r.cpu_percent << " % of a core, RSS "
       << r.rss_kb << " kB (peak " << r.hwm_kb << " kB)\n";
}

}  // namespace perf
