// l0bridge performance beside the broker's own round trip, in one run: a mosquitto on a free
// localhost port, the node on a pseudo-terminal whose controller end is this program, the
// bridge, and mosquitto_sub/mosquitto_pub as the far side.
//   perf_bridge [--samples N] [--cpu-seconds S]       (make bridge-perf, in private namespaces)
// Figures:
//   baseline   a line handed to `mosquitto_pub -l` until `mosquitto_sub` has it;
//   state      the node's shared record changing until mosquitto_sub has the state saying so;
//   command    a command line handed to `mosquitto_pub -l` until its frame is on the line;
//   CPU and memory of the bridge at its default 10 Hz state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mqueue.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "COM_Protocol.h"
#include "NodeChannels.h"
#include "LinkFrames.h"
#include "LoopbackPort.h"
#include "NodeStatus.h"
#include "PerfReport.h"
#include "Robot_Defines_IPC.h"
#include "ScriptedController.h"
#include "TestSupport.h"

namespace {

int64_t RealNs() {
    return RealtimeNs();
}

void SleepS(double s) {
    usleep(static_cast<useconds_t>(s * 1e6));
}

std::vector<pid_t> g_children;

// Starts `args` with its output in `out`; with `stdin_fd` set, a pipe to its standard input.
// Every child dies with this program.
pid_t Spawn(std::vector<std::string> args, const std::string& out, int* stdin_fd = nullptr) {
    int fds[2] = {-1, -1};
    if (stdin_fd != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
    SpawnOptions opt;
    opt.out = out;
    opt.in = fds[0];
    opt.deathsig = SIGKILL;
    const pid_t pid = SpawnProcess(std::move(args), opt);
    if (stdin_fd != nullptr) {
        close(fds[0]);
        *stdin_fd = fds[1];
    }
    if (pid > 0) g_children.push_back(pid);
    return pid;
}

void StopAll() {
    for (auto it = g_children.rbegin(); it != g_children.rend(); ++it) StopProcess(*it, SIGTERM, 3);
    g_children.clear();
}

// Arrival realtime of each motion frame on the line, by its SetAngle.
struct FrameTimes {
    std::mutex mutex;
    std::map<uint16_t, int64_t> ns;
};

// Lines of mosquitto_sub -F '%U %t %p': receive time (s.ns), topic, payload.
struct Received {
    int64_t ns;
    std::string topic, payload;
};
std::vector<Received> ReadReceived(const std::string& path) {
    std::vector<Received> out;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find(' '), b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string t = line.substr(0, a);
        const size_t dot = t.find('.');
        if (dot == std::string::npos) continue;
        std::string frac = t.substr(dot + 1);
        frac.resize(9, '0');
        out.push_back(
            Received{std::atoll(t.substr(0, dot).c_str()) * 1000000000LL + std::atoll(frac.c_str()),
                     line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

void Print(const char* name, const SampleSummary& s) {
    std::printf("| %-44s | %4zu | %8.3f | %8.3f | %8.3f |\n", name, s.n, s.median, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    int samples = 200;
    double cpu_seconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--samples") samples = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--cpu-seconds") cpu_seconds = std::atof(argv[i + 1]);
    }
    // Each command turns by its own number of quarter degrees, and a turn is at most 655 degrees.
    if (samples < 1 || samples > 2000) {
        std::fprintf(stderr, "perf_bridge: --samples takes 1 to 2000\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/perf_bridge.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    chmod(dir.c_str(), 0755);
    const int port = FreeLoopbackPort();
    const std::string ports = std::to_string(port);
    std::ofstream(dir + "/mosquitto.conf")
        << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
    Spawn({MOSQUITTO_EXE, "-c", dir + "/mosquitto.conf"}, dir + "/broker.out");
    for (int i = 0; i < 500 && !LoopbackPortOpen(port); ++i) usleep(10000);

    // The line: status frames at 50 Hz carrying the serial number set below, and the time each
    // motion frame arrives.
    FrameTimes frames;
    ScriptedController ctl([&](const CommandFrame& c, int64_t at, ScriptedController::Report&) {
        std::lock_guard<std::mutex> lock(frames.mutex);
        if (c.cmd_sys == 0) frames.ns.emplace(c.cmd_motion.SetAngle, at);
    });
    ScriptedController::Report report{{STAT_MOVE_STOP, 0, 0, 0}, {1000, ME_STATE_Done}};
    ctl.SetReport(report);
    if (!ctl.Start(ROBOT_SERIAL_PORT)) {
        std::perror("perf_bridge: link " ROBOT_SERIAL_PORT);
        return 1;
    }

    std::string err;
    const pid_t node = Spawn({LEVEL0_NODE_EXE}, dir + "/node.out");
    (void)node;
    const pid_t bridge = Spawn({L0BRIDGE_EXE, "--broker", "127.0.0.1:" + ports, "--robot", "perf",
                                "--max-cmd-rate", "100"},
                               dir + "/bridge.out");
    const std::string sub_file = dir + "/sub.out";
    Spawn({MOSQUITTO_SUB_EXE, "-h", "127.0.0.1", "-p", ports, "-F", "%U %t %p", "-t",
           "robots/perf/state", "-t", "perf/baseline"},
          sub_file);
    int base_in = -1, cmd_in = -1;
    Spawn({MOSQUITTO_PUB_EXE, "-h", "127.0.0.1", "-p", ports, "-t", "perf/baseline", "-l"},
          dir + "/pub_base.out", &base_in);
    Spawn({MOSQUITTO_PUB_EXE, "-h", "127.0.0.1", "-p", ports, "-q", "1", "-t", "robots/perf/cmd",
           "-l"},
          dir + "/pub_cmd.out", &cmd_in);

    NodeStatus_t st{};
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        up = NodeIsRunning(shm_status01, st, err) && st.link_state == LINK_Up;
        usleep(20000);
    }
    while (up && ReadReceived(sub_file).empty()) usleep(20000);
    int rc = 0;
    if (!up) {
        std::cerr << "perf_bridge: the node did not come up: " << err << "\n"
                  << ReadFile(dir + "/node.out") << ReadFile(dir + "/bridge.out");
        rc = 1;
    }

    // CPU and memory at the default rate, nothing else changing.
    const long hz = sysconf(_SC_CLK_TCK);
    double cpu_percent = 0;
    long rss_kb = 0, hwm_kb = 0;
    size_t states_in_window = 0;
    if (rc == 0) {
        const size_t before = ReadReceived(sub_file).size();
        const long t0 = ProcCpuTicks(bridge);
        const int64_t w0 = MonotonicNs();
        SleepS(cpu_seconds);
        const long t1 = ProcCpuTicks(bridge);
        const double wall = (MonotonicNs() - w0) * 1e-9;
        cpu_percent = 100.0 * (t1 - t0) / hz / wall;
        rss_kb = ProcStatusKb(bridge, "VmRSS");
        hwm_kb = ProcStatusKb(bridge, "VmHWM");
        states_in_window = ReadReceived(sub_file).size() - before;
    }

    // Baseline: mosquitto_pub -l to mosquitto_sub through the same broker.
    std::map<int, int64_t> base_sent;
    for (int i = 0; rc == 0 && i < samples; ++i) {
        const std::string line = "b" + std::to_string(i) + "\n";
        base_sent[i] = RealNs();
        if (write(base_in, line.data(), line.size()) < 0) break;
        SleepS(0.05);
    }
    // State: the record changes (a new serial number in the status frames) until the state.
    std::map<int, int64_t> record_changed;
    level0::NodeRecord record;
    std::string record_err;
    const bool mapped = record.Open(record_err);
    for (int i = 0; rc == 0 && mapped && i < samples; ++i) {
        const uint16_t serial = static_cast<uint16_t>(20000 + i);
        report.res.serialnum = serial;
        ctl.SetReport(report);
        const int64_t give_up = MonotonicNs() + 1000000000LL;
        for (;;) {
            Robot_msg_node01_t rec;
            // A reader that waits without end would hang the run on a dead node.
            if (!record.Read(rec, 1000)) break;
            if (rec.RobotMotionRes.serialnum == serial) {
                record_changed[serial] = RealNs();
                break;
            }
            if (MonotonicNs() > give_up) break;
            usleep(100);
        }
        SleepS(0.1);
    }
    // Commands: a line to mosquitto_pub -l until the frame is on the line; distinct angles in
    // quarter degrees, which the angle field's single-precision scale carries exactly (1.15
    // degrees would arrive as 114 hundredths and be matched with the wrong command).
    std::map<uint16_t, int64_t> cmd_sent;
    for (int i = 0; rc == 0 && i < samples; ++i) {
        const uint16_t angle = static_cast<uint16_t>(100 + 25 * i);
        char line[128];
        cmd_sent[angle] = RealNs();
        snprintf(line, sizeof line,
                 "{\"id\":\"p%d\",\"move\":\"left\",\"amount\":%.2f,\"sent_at\":%lld}\n", i,
                 angle / 100.0, static_cast<long long>(cmd_sent[angle] / 1000000));
        if (write(cmd_in, line, std::strlen(line)) < 0) break;
        SleepS(0.1);
    }
    SleepS(1.0);

    std::vector<double> base_ms, state_ms, cmd_ms;
    for (const Received& r : ReadReceived(sub_file)) {
        if (r.topic == "perf/baseline" && r.payload.size() > 1) {
            const auto it = base_sent.find(std::atoi(r.payload.c_str() + 1));
            if (it != base_sent.end()) base_ms.push_back((r.ns - it->second) * 1e-6);
        } else if (r.topic == "robots/perf/state") {
            const size_t at = r.payload.find("\"serial\":");
            if (at == std::string::npos) continue;
            const int serial = std::atoi(r.payload.c_str() + at + 9);
            const auto it = record_changed.find(serial);
            if (it != record_changed.end()) {
                state_ms.push_back((r.ns - it->second) * 1e-6);
                record_changed.erase(it);  // the first state with it
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(frames.mutex);
        for (const auto& s : cmd_sent) {
            const auto it = frames.ns.find(s.first);
            if (it != frames.ns.end()) cmd_ms.push_back((it->second - s.second) * 1e-6);
        }
    }
    const SampleSummary base = Summarize(base_ms), state = Summarize(state_ms),
                        cmd = Summarize(cmd_ms);
    std::printf("| path | n | median ms | p99 ms | max ms |\n|---|---|---|---|---|\n");
    Print("baseline: mosquitto_pub -l to mosquitto_sub", base);
    Print("state: record change to mosquitto_sub", state);
    Print("command: mosquitto_pub -l to frame on the line", cmd);
    std::printf("\nbridge adds at the median: state %.3f ms, command %.3f ms (over the baseline)\n",
                state.median - base.median, cmd.median - base.median);
    std::printf(
        "bridge at 10 Hz state: CPU %.2f %% of one core over %.0f s (%zu states), "
        "VmRSS %ld kB, VmHWM %ld kB\n",
        cpu_percent, cpu_seconds, states_in_window, rss_kb, hwm_kb);
    if (base.n == 0 || state.n == 0 || cmd.n == 0) rc = 1;

    ctl.Stop();
    StopAll();
    RemoveNodeChannels();
    if (rc != 0) std::cerr << ReadFile(dir + "/bridge.out");
    std::system(("rm -rf '" + dir + "'").c_str());
    return rc;
}
