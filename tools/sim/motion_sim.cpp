// motion_sim: a stand-in for the motion controller on a pseudo-terminal. It streams status
// frames at the UART's pace, executes the command frames it reads with SimModel and links
// its pty slave where the node expects its serial port.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "LinkFrames.h"
#include "SimLine.h"
#include "SimModel.h"
#include "SimOptions.h"
#include "SimReplay.h"

namespace {

// 115200 baud, 8N1: ten bit times per byte.
constexpr double BYTE_TIME_S = 10.0 / 115200.0;
constexpr int MAX_NOISE_BYTES = 8;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

bool WritePoseFile(const std::string& path, const pose_t& p) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::perror(("motion_sim: " + path).c_str());
        return false;
    }
    std::fprintf(f, "%.3f %.3f %.2f\n", p.x, p.y, p.theta);
    return std::fclose(f) == 0;
}

class Simulator {
public:
    Simulator(const SimOptions& o, PtyLine& line, std::ostream* trace, const SimWorld* world)
        : m_opt(o), m_line(line), m_rng(o.seed), m_trace(trace) {
        SimReset(m_model);
        SimSetErrors(m_model, o.errors);
        SimSetWorld(m_model, world);
        m_counters = SimCounters{};
        m_reader = CommandReader{};
    }

    int Run() {
        const double start = Now();
        m_model_time = 0;
        double next_frame = 0;
        const double period = 1.0 / m_opt.rate;
        size_t next_condition = 0;
        size_t next_unplug = 0;
        while (!g_stop) {
            const double now = Now() - start;
            if (m_opt.duration > 0 && now >= m_opt.duration) break;
            if (next_unplug < m_opt.unplug_at.size() && m_opt.unplug_at[next_unplug] <= now) {
                const std::vector<double>& away = m_opt.unplug_for;
                const double away_s =
                    away.empty() ? 2.0 : away[std::min(next_unplug, away.size() - 1)];
                ++next_unplug;
                Unplug();
                if (!SleepUntil(start, now + away_s)) break;
                if (!Plug()) return 1;
                next_frame = Now() - start;
                continue;
            }
            while (next_condition < m_opt.conditions.size() &&
                   m_opt.conditions[next_condition].first <= now) {
                AdvanceTo(m_opt.conditions[next_condition].first);
                SimInjectCondition(m_model, m_opt.conditions[next_condition].second);
                ++next_condition;
            }
            if (now >= next_frame) {
                AdvanceTo(now);
                if (!m_model.awaiting_init) QueueFrame(now);
                next_frame += period;
                // After a stall, resume the steady rate rather than catch up in a burst.
                if (next_frame < now) next_frame = now + period;
            }
            if (!Flush(now)) return 1;

            double wake = next_frame;
            if (!m_out.empty()) wake = std::min(wake, m_pacing_next);
            if (next_condition < m_opt.conditions.size())
                wake = std::min(wake, m_opt.conditions[next_condition].first);
            if (m_opt.duration > 0) wake = std::min(wake, m_opt.duration);
            if (next_unplug < m_opt.unplug_at.size())
                wake = std::min(wake, m_opt.unplug_at[next_unplug]);
            double wait = wake - (Now() - start);
            if (wait < 0) wait = 0;
            timespec ts{static_cast<time_t>(wait), static_cast<long>(std::fmod(wait, 1.0) * 1e9)};
            pollfd p{m_line.master, POLLIN, 0};
            const int rc = ppoll(&p, 1, &ts, nullptr);
            if (rc < 0 && errno != EINTR) {
                std::perror("motion_sim: poll");
                return 1;
            }
            if (rc > 0 && !(p.revents & POLLIN)) {
                usleep(10000);  // hang-up or error without data: do not spin
            } else if (rc > 0) {
                unsigned char buf[256];
                const ssize_t n = read(m_line.master, buf, sizeof buf);
                if (n > 0) {
                    AdvanceTo(Now() - start);
                    SimFeedBytes(m_model, m_counters, m_reader, buf, static_cast<size_t>(n));
                }
            }
        }
        return 0;
    }

    const SimModel& Model() const { return m_model; }
    const SimCounters& Counters() const { return m_counters; }

private:
    void AdvanceTo(double t) {
        if (t > m_model_time) {
            SimAdvance(m_model, t - m_model_time);
            m_model_time = t;
        }
    }

    void QueueFrame(double now) {
        // The line has been idle: this frame's first burst arrives now, with the timer that made
        // the frame, as if its bytes had begun one burst's time ago; a wake-up of its own one
        // burst later was one in five of the simulator's.
        if (m_out.empty())
            m_line_free =
                std::max(m_line_free, now - static_cast<double>(m_opt.burst) * BYTE_TIME_S);
        sensor_info s{};
        MotionStat_t ms{};
        MotionRes_t mr{};
        SimNextReport(m_model, s, ms, mr);
        unsigned char frame[STATUS_FRAME_LEN];
        EncodeStatusFrame(s, ms, mr, frame);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        if (m_opt.noise > 0 && unit(m_rng) < m_opt.noise) {
            std::uniform_int_distribution<int> count(1, MAX_NOISE_BYTES);
            std::uniform_int_distribution<int> byte(0, 255);
            const size_t burst_at = m_out.size();
            for (int i = count(m_rng); i > 0; --i) {
                m_out.push_back(static_cast<unsigned char>(byte(m_rng)));
                ++m_queued;
            }
            // Half the bursts hold a false head, which throws a receiver out of step.
            if (unit(m_rng) < 0.5) {
                std::uniform_int_distribution<size_t> at(burst_at, m_out.size() - 1);
                m_out[at(m_rng)] = Frame_Head_STM2ARM;
            }
            ++m_counters.noise_bursts;
        }
        bool corrupted = false;
        if (m_opt.corrupt > 0 && unit(m_rng) < m_opt.corrupt) {
            std::uniform_int_distribution<int> bit(0, STATUS_FRAME_LEN * 8 - 1);
            const int b = bit(m_rng);
            frame[b / 8] ^= static_cast<unsigned char>(1u << (b % 8));
            corrupted = true;
        }
        m_out.insert(m_out.end(), frame, frame + STATUS_FRAME_LEN);
        m_queued += STATUS_FRAME_LEN;
        m_frame_ends.push_back({m_queued, corrupted});
        if (m_trace != nullptr) {
            // Whole lines at once: a plot reads the track while the simulator still runs.
            WriteTrueTrackLine(*m_trace, now, m_model);
            m_trace->flush();
        }
    }

    // Hands queued bytes to the pty: without pacing all at once, otherwise a burst whenever
    // the line has had time to carry it.
    // Nothing leaves once a stop signal came: whoever froze and then stopped the simulator
    // finds in its summary what had left before.
    bool Flush(double now) {
        while (!m_out.empty() && !g_stop) {
            size_t n = m_out.size();
            if (m_opt.pacing) {
                n = std::min(n, static_cast<size_t>(m_opt.burst));
                const double due = m_line_free + n * BYTE_TIME_S;
                if (now < due) {
                    m_pacing_next = due;
                    return true;
                }
                m_line_free = due;
            }
            unsigned char buf[4096];
            n = std::min(n, sizeof buf);
            std::copy(m_out.begin(), m_out.begin() + static_cast<long>(n), buf);
            const ssize_t w = write(m_line.master, buf, n);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                std::perror("motion_sim: write");
                return false;
            }
            // A full pty buffer means nobody reads the line: the bytes are lost, as on a
            // UART with no listener.
            const size_t gone = w > 0 ? static_cast<size_t>(w) : n;
            m_out.erase(m_out.begin(), m_out.begin() + static_cast<long>(gone));
            m_handed += gone;
            // A frame counts as sent with its last byte: at the line's full rate more than one
            // may wait here, and a reader can only ever take the ones that left whole.
            while (!m_frame_ends.empty() && m_frame_ends.front().end <= m_handed) {
                ++m_counters.frames_sent;
                if (m_frame_ends.front().corrupted) ++m_counters.frames_corrupted;
                m_frame_ends.pop_front();
            }
        }
        return true;
    }

    // The controller drops off the line: its end of the pty closes (the other end sees a
    // hang-up) and the link goes, as a device node does when an adaptor is unplugged.
    void Unplug() {
        close(m_line.master);
        close(m_line.slave);
        ReleaseLink(m_opt.link, m_line.slave_name);
        std::cout << "motion_sim: unplugged, " << m_opt.link << " removed" << std::endl;
        m_line = PtyLine{};
        m_out.clear();
        m_frame_ends.clear();
        m_handed = m_queued;
        m_reader = CommandReader{};
    }

    // False when a stop signal came first.
    bool SleepUntil(double start, double until) {
        while (!g_stop) {
            const double wait = until - (Now() - start);
            if (wait <= 0) return true;
            timespec ts{static_cast<time_t>(wait), static_cast<long>(std::fmod(wait, 1.0) * 1e9)};
            ppoll(nullptr, 0, &ts, nullptr);
        }
        return false;
    }

    bool Plug() {
        if (!OpenPty(m_line.master, m_line.slave, m_line.slave_name) ||
            !ClaimLink(m_opt.link, m_line.slave_name))
            return false;
        SimAwaitInit(m_model);
        std::cout << "motion_sim: " << m_opt.link << " -> " << m_line.slave_name
                  << " again, waiting for CMD_SYS_Init" << std::endl;
        return true;
    }

    const SimOptions& m_opt;
    PtyLine& m_line;
    std::mt19937 m_rng;
    std::ostream* m_trace;
    SimModel m_model{};
    SimCounters m_counters{};
    CommandReader m_reader{};
    double m_model_time = 0;
    std::deque<unsigned char> m_out;
    // Where each queued frame ends in the byte stream, and how far the line has taken it.
    struct FrameEnd {
        size_t end;
        bool corrupted;
    };
    std::deque<FrameEnd> m_frame_ends;
    size_t m_queued = 0;
    size_t m_handed = 0;
    double m_line_free = 0;
    double m_pacing_next = 0;
};

}  // namespace

int main(int argc, char** argv) {
    SimOptions opt;
    const int parsed = ParseOptions(argc, argv, opt);
    if (parsed == 1) return 0;
    if (parsed == 2) return 2;

    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!opt.replay.empty()) {
#ifdef ROBOT_HAVE_PCAP
        return RunReplay(opt, g_stop);
#else
        std::cerr << "motion_sim: this build has no libpcap, so no --replay\n";
        return 2;
#endif
    }

    // A bad world is refused before anything starts: no link, no trace.
    SimWorld world{};
    if (!opt.world_file.empty()) {
        std::string err;
        if (LoadWorld(opt.world_file, world, err) != 0) {
            std::cerr << "motion_sim: " << err << "\n";
            return 2;
        }
    }
    std::ofstream trace;
    if (!opt.trace_file.empty()) {
        trace.open(opt.trace_file);
        if (!trace) {
            std::perror(("motion_sim: " + opt.trace_file).c_str());
            return 1;
        }
    }
    PtyLine line;
    if (!OpenPty(line.master, line.slave, line.slave_name)) return 1;
    if (!ClaimLink(opt.link, line.slave_name)) return 1;
    std::cout << "motion_sim: " << opt.link << " -> " << line.slave_name << " (" << opt.rate
              << " Hz, " << (opt.pacing ? "burst " + std::to_string(opt.burst) : "no pacing")
              << ", seed " << opt.seed;
    if (opt.errors.slip_percent > 0) std::cout << ", slip up to " << opt.errors.slip_percent << "%";
    if (opt.errors.drift_deg_per_min != 0)
        std::cout << ", gyro drift " << opt.errors.drift_deg_per_min << " deg/min";
    if (!opt.world_file.empty())
        std::cout << ", world " << opt.world_file << ": " << world.walls.size() << " walls, "
                  << world.boxes.size() << " boxes, " << world.edges.size() << " edges, "
                  << world.ramps.size() << " ramps";
    if (opt.errors.range_noise > 0)
        std::cout << ", distance jitter " << opt.errors.range_noise << " counts";
    std::cout << ")" << std::endl;

    Simulator sim(opt, line, trace.is_open() ? &trace : nullptr,
                  opt.world_file.empty() ? nullptr : &world);
    const int rc = sim.Run();

    if (line.master >= 0) ReleaseLink(opt.link, line.slave_name);
    WriteSimSummary(std::cout, sim.Counters());
    std::cout << std::endl;
    bool files_ok = true;
    if (!opt.pose_file.empty()) files_ok = WritePoseFile(opt.pose_file, SimTruePose(sim.Model()));
    if (trace.is_open()) {
        trace.close();
        if (!trace) {
            std::cerr << "motion_sim: cannot write " << opt.trace_file << "\n";
            files_ok = false;
        }
    }
    if (line.master >= 0) {
        close(line.slave);
        close(line.master);
    }
    return rc != 0 || !files_ok ? 1 : 0;
}
