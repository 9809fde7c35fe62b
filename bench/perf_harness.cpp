// perf_harness: the node as its users feel it. Runs level0_node against motion_sim for frame
// delivery, then plays the controller itself on a pseudo-terminal for command latency (queue
// and signals, beside perf_forwarder as the baseline), staleness of the shared record and
// the node's cost, and prints one table. Everything it starts is stopped by pid, also when a
// step fails or the harness is interrupted; the exit code is non-zero when a figure could not
// be measured.
#include "LevelZeroNode.h"
#include "LinkFrames.h"
#include "PerfReport.h"
#include "SimModel.h"

#include <fcntl.h>
#include <getopt.h>
#include <mqueue.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Config {
    std::string node = LEVEL0_NODE_EXE;
    std::string sim = MOTION_SIM_EXE;
    std::string forwarder = PERF_FORWARDER_EXE;
    std::string port = ROBOT_SERIAL_PORT;
    double seconds = 60;
    double idle_seconds = 10;
    int commands = 3000;
    int signals = 3000;
    int frames = 2000;
    bool keep = false;
};

// Commands that keep the simulated robot running straight for the whole delivery run, so
// that the wheel count, and with it the shared record, changes with every frame.
constexpr uint16_t RUN_SPEED = 3000;  // ticks per second: 20 ticks between frames at 150 Hz
constexpr uint16_t RUN_DISTANCE = 65535;
constexpr double RUN_COMMAND_EVERY_S = 10;  // well before RUN_DISTANCE is covered

// ---- time ----

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SleepSeconds(double s) {
    if (s <= 0) return;
    timespec ts{static_cast<time_t>(s), static_cast<long>(std::fmod(s, 1.0) * 1e9)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

timespec RealtimeIn(double s) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long ns = ts.tv_nsec + static_cast<long>(s * 1e9);
    ts.tv_sec += ns / 1000000000L;
    ts.tv_nsec = ns % 1000000000L;
    return ts;
}

// ---- children ----

volatile sig_atomic_t g_interrupted = 0;

// Children by slot, readable from the signal handler. `gentle` children (the simulator) get
// SIGTERM, and SIGCONT in case they are stopped, so that they remove their link.
constexpr int MAX_CHILDREN = 4;
volatile sig_atomic_t g_child_pid[MAX_CHILDREN];
volatile sig_atomic_t g_child_gentle[MAX_CHILDREN];

void SignalChild(pid_t pid, bool gentle) {
    if (gentle) {
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    } else {
        kill(pid, SIGKILL);
    }
}

void OnInterrupt(int) {
    g_interrupted = 1;
    for (int i = 0; i < MAX_CHILDREN; ++i)
        if (g_child_pid[i] > 0) SignalChild(g_child_pid[i], g_child_gentle[i]);
}

struct Proc {
    pid_t pid = -1;
    bool gentle = false;
    bool reaped = false;
    int status = 0;
    std::string dir;  // working directory with its stdout and stderr
};

void Track(const Proc& p) {
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        if (g_child_pid[i] <= 0) {
            g_child_gentle[i] = p.gentle;
            g_child_pid[i] = p.pid;
            return;
        }
    }
}

void Untrack(pid_t pid) {
    for (int i = 0; i < MAX_CHILDREN; ++i)
        if (g_child_pid[i] == pid) g_child_pid[i] = 0;
}

// Starts `args` in `dir` with standard output and error in files there. The child dies with
// the harness (`deathsig`), whatever way the harness ends.
bool Spawn(Proc& p, const std::vector<std::string>& args, const std::string& dir, bool gentle,
           int deathsig) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("perf_harness: fork");
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, deathsig);
        if (getppid() != parent) _exit(127);
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    p = Proc{};
    p.pid = pid;
    p.gentle = gentle;
    p.dir = dir;
    Track(p);
    return true;
}

bool Alive(Proc& p) {
    if (p.pid <= 0 || p.reaped) return false;
    const pid_t r = waitpid(p.pid, &p.status, WNOHANG);
    if (r == p.pid) {
        p.reaped = true;
        Untrack(p.pid);
        return false;
    }
    return true;
}

// Ends the child: gently when asked (SIGTERM, then SIGKILL after `grace_s`), otherwise SIGKILL.
void Stop(Proc& p, double grace_s = 5) {
    if (p.pid <= 0 || p.reaped) return;
    SignalChild(p.pid, p.gentle);
    const double deadline = Now() + grace_s;
    while (Alive(p) && Now() < deadline) SleepSeconds(0.005);
    if (!p.reaped) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &p.status, 0);
        p.reaped = true;
        Untrack(p.pid);
    }
}

// Stops a running child and waits until it is stopped: false if it ended instead.
bool Pause(Proc& p) {
    if (kill(p.pid, SIGSTOP) != 0) return false;
    for (;;) {
        const pid_t r = waitpid(p.pid, &p.status, WUNTRACED);
        if (r == p.pid && WIFSTOPPED(p.status)) return true;
        if (r == p.pid) {
            p.reaped = true;
            Untrack(p.pid);
            return false;
        }
        if (r < 0 && errno != EINTR) return false;
    }
}

bool WaitUntil(const std::function<bool()>& done, double timeout_s, double step_s = 0.01) {
    const double deadline = Now() + timeout_s;
    while (!g_interrupted) {
        if (done()) return true;
        if (Now() > deadline) return false;
        SleepSeconds(step_s);
    }
    return false;
}

// ---- files and /proc ----

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Tail(const std::string& text, size_t n = 1500) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The node's log with the given prefix in its working directory ("" while there is none).
std::string NodeLog(const std::string& dir, const std::string& prefix) {
    DIR* d = opendir((dir + "/logs").c_str());
    if (d == nullptr) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind(prefix, 0) == 0) found = e->d_name;
    }
    closedir(d);
    return found.empty() ? "" : ReadFile(dir + "/logs/" + found);
}

// CPU time of a process, all its threads, in seconds. The scheduler's own run time is exact;
// user and system ticks are samples, far off for a process that runs a few microseconds at
// each of 200 wake-ups per second.
double CpuSeconds(pid_t pid) {
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(task_dir.c_str())) {
        unsigned long long ns = 0;
        bool any = false;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::istringstream in(ReadFile(task_dir + "/" + e->d_name + "/schedstat"));
            unsigned long long run = 0;
            if (in >> run) {
                ns += run;
                any = true;
            }
        }
        closedir(d);
        if (any) return static_cast<double>(ns) * 1e-9;
    }
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the command name: field 3 (state) onwards; utime is field 14, stime 15.
    for (int field = 3; field <= 15 && (fields >> f); ++field) {
        if (field == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (field == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKb(pid_t pid, const char* key) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

// Other level0_node processes share the channel names; measuring beside one is meaningless.
std::vector<pid_t> OtherNodes() {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0) continue;
        std::string comm = ReadFile(std::string("/proc/") + e->d_name + "/comm");
        if (comm == "level0_node\n") found.push_back(pid);
    }
    closedir(d);
    return found;
}

bool NoOtherNode(std::string& err) {
    std::vector<pid_t> others;
    const bool clear = WaitUntil([&] { return (others = OtherNodes()).empty(); }, 120, 0.5);
    if (!clear) {
        err = "another level0_node is running (pid " +
              (others.empty() ? std::string("?") : std::to_string(others[0])) +
              "): its channels have the same names; stop it or wait for the tests to end";
    }
    return clear;
}

void RemoveNodeChannels() {
    mq_unlink(MQ_Command);
    shm_unlink(shm_msg01);
    sem_unlink(sem_msg01);
}

// ---- the port link ----

// The port may be taken when it is missing or a link into /dev/pts that leads nowhere (left
// by a killed simulator). Anything else belongs to someone else.
bool FreePort(const std::string& port, std::string& err) {
    struct stat st;
    if (lstat(port.c_str(), &st) != 0) return errno == ENOENT;
    char buf[4096];
    const ssize_t n = S_ISLNK(st.st_mode) ? readlink(port.c_str(), buf, sizeof buf - 1) : -1;
    const std::string target = n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    struct stat tst;
    if (target.rfind("/dev/pts/", 0) != 0 || stat(target.c_str(), &tst) == 0) {
        err = port + " is in use (not a stale link to a pseudo-terminal)";
        return false;
    }
    return unlink(port.c_str()) == 0;
}

// Removes the port link if it points at `target`, or leads nowhere.
void ReleasePort(const std::string& port, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(port.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    const std::string now(buf, static_cast<size_t>(n));
    struct stat tst;
    if (now == target || (now.rfind("/dev/pts/", 0) == 0 && stat(now.c_str(), &tst) != 0))
        unlink(port.c_str());
}

struct Pty {
    int master = -1;
    int slave = -1;  // held so that the master never reads a hang-up
    std::string name;
};

bool OpenPty(Pty& p) {
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) return false;
    const char* name = ptsname(p.master);
    if (name == nullptr) return false;
    p.name = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (p.slave < 0 || tcgetattr(p.slave, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(p.slave, TCSANOW, &t) == 0;
}

void ClosePty(Pty& p) {
    if (p.master >= 0) close(p.master);
    if (p.slave >= 0) close(p.slave);
    p.master = p.slave = -1;
}

void DrainInput(int fd) {
    unsigned char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Reads exactly `n` bytes from the nonblocking `fd`; `t_last` is the time the last one was in.
bool ReadExactly(int fd, unsigned char* out, size_t n, double timeout_s, double& t_last) {
    size_t got = 0;
    const double deadline = Now() + timeout_s;
    while (got < n) {
        const ssize_t r = read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            t_last = Now();
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
        const double left = deadline - Now();
        if (left <= 0 || g_interrupted) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left * 1000) + 1);
    }
    return true;
}

// ---- the shared record ----

struct SharedRecord {
    const Robot_msg_node01_t* rec = nullptr;
    sem_t* sem = SEM_FAILED;

    bool Open() {
        const int fd = shm_open(shm_msg01, O_RDONLY, 0);
        if (fd < 0) return false;
        void* p = mmap(nullptr, sizeof(Robot_msg_node01_t), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) return false;
        rec = static_cast<const Robot_msg_node01_t*>(p);
        sem = sem_open(sem_msg01, 0);
        return sem != SEM_FAILED;
    }
    void Close() {
        if (rec != nullptr) munmap(const_cast<Robot_msg_node01_t*>(rec), sizeof *rec);
        if (sem != SEM_FAILED) sem_close(sem);
        rec = nullptr;
        sem = SEM_FAILED;
    }
    // A copy taken as every reader takes it: under the semaphore, released at once.
    bool Read(Robot_msg_node01_t& out) {
        const timespec deadline = RealtimeIn(1.0);
        while (sem_timedwait(sem, &deadline) != 0) {
            if (errno != EINTR) return false;
        }
        std::memcpy(&out, rec, sizeof out);
        sem_post(sem);
        return true;
    }
};

// Counts the distinct records a 1 kHz reader sees. The node publishes at most once per poll,
// and its polls are at least 5 ms apart, so a reader that never pauses for longer sees each.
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

// ---- commands ----

MCB_t RunCommand(uint16_t serial) {
    MCB_t cmd = {};
    cmd.serialnum = serial;
    cmd.cmd_move = CMD_MOVE_Forward;
    cmd.SetSpeed = RUN_SPEED;
    cmd.SetDis = RUN_DISTANCE;
    return cmd;
}

bool Post(mqd_t mq, const MCB_t& cmd) {
    const timespec deadline = RealtimeIn(1.0);
    return mq_timedsend(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0, &deadline) == 0;
}

mqd_t OpenQueue(const char* name) {
    mqd_t mq = static_cast<mqd_t>(-1);
    WaitUntil([&] { return (mq = mq_open(name, O_WRONLY | O_CLOEXEC)) != static_cast<mqd_t>(-1); },
              10);
    return mq;
}

// Starts the node in `dir` and waits until it polls the line and serves its queue.
bool StartNode(const Config& cfg, Proc& node, const std::string& dir, std::string& err) {
    RemoveNodeChannels();
    if (!Spawn(node, {cfg.node, "0"}, dir, false, SIGKILL)) {
        err = "cannot start " + cfg.node;
        return false;
    }
    const bool ready = WaitUntil(
        [&] {
            return !Alive(node) ||
                   (NodeLog(dir, "COM_UART")
                            .find("Communication thread at level-0 is working...") !=
                        std::string::npos &&
                    NodeLog(dir, "pThread_SendCommand").find("Start to Work!") !=
                        std::string::npos);
        },
        15);
    if (!ready || !Alive(node)) {
        err = "level0_node did not come up; stderr: " + Tail(ReadFile(dir + "/stderr")) +
              "\nlog: " + Tail(NodeLog(dir, "COM_UART"));
        return false;
    }
    return true;
}

std::string MakeDir() {
    char tmpl[] = "/tmp/perf_harness_XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void RemoveDir(const std::string& dir) {
    if (dir.empty()) return;
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::cerr << "perf_harness: could not remove " << dir << "\n";
}

// ---- 1. delivery ----

// Everything one delivery run holds, released by Close whatever happened.
struct DeliveryRig {
    Proc sim, node;
    int line = -1;  // our own opening of the pty slave: queue lengths, the first command
    int inotify = -1;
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
        if (inotify >= 0) close(inotify);
        mq = static_cast<mqd_t>(-1);
        line = inotify = -1;
        RemoveNodeChannels();
        ReleasePort(port, "");
    }
};

int Pending(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Starts the simulator and stops it the moment its link appears, before it wrote a byte;
// `line` is then opened on its pty slave. A simulator that wrote before it was stopped
// (the node would flush those bytes, cutting a frame) is replaced by a new one.
bool StartStoppedSim(const Config& cfg, DeliveryRig& rig, const std::vector<std::string>& args,
                     std::string& err) {
    const size_t slash = cfg.port.rfind('/');
    const std::string dir = cfg.port.substr(0, slash);
    const std::string base = cfg.port.substr(slash + 1);
    for (int attempt = 0; attempt < 10 && !g_interrupted; ++attempt) {
        if (!FreePort(cfg.port, err)) return false;
        rig.inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (rig.inotify < 0 ||
            inotify_add_watch(rig.inotify, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            err = "inotify on " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (!Spawn(rig.sim, args, rig.dir, true, SIGKILL)) {
            err = "cannot start " + cfg.sim;
            return false;
        }
        bool seen = false;
        const double deadline = Now() + 10;
        while (!seen && Now() < deadline && !g_interrupted) {
            pollfd p{rig.inotify, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                if (!Alive(rig.sim)) break;
                continue;
            }
            alignas(inotify_event) char buf[4096];
            const ssize_t n = read(rig.inotify, buf, sizeof buf);
            for (ssize_t off = 0; n > 0 && off < n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + off);
                if (e->len > 0 && base == e->name) seen = true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (seen && !Pause(rig.sim)) seen = false;
        close(rig.inotify);
        rig.inotify = -1;
        if (!seen) {
            Stop(rig.sim);
            err =
                "motion_sim did not link " + cfg.port + ": " + Tail(ReadFile(rig.dir + "/stderr"));
            return false;
        }
        rig.line = open(cfg.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // The pty hands written bytes on to the reader's queue in the background.
        SleepSeconds(0.02);
        if (rig.line >= 0 && Pending(rig.line) == 0) return true;
        if (rig.line >= 0) close(rig.line);
        rig.line = -1;
        kill(rig.sim.pid, SIGKILL);
        Stop(rig.sim);
        ReleasePort(cfg.port, "");
    }
    err = "motion_sim could not be stopped before its first byte";
    return false;
}

bool RunDelivery(const Config& cfg, const std::string& label, double rate, bool faults,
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
    std::vector<std::string> args = {
        cfg.sim, "--link", cfg.port, "--rate",      std::to_string(rate), "--burst",
        "8",     "--seed", "7",      "--pose-file", rig.dir + "/pose"};
    if (faults) {
        for (const char* a : {"--corrupt", "0.01", "--noise", "0.01"}) args.push_back(a);
    }
    bool ok = StartStoppedSim(cfg, rig, args, err) && StartNode(cfg, rig.node, rig.dir, err);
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
        cpu0 = CpuSeconds(rig.node.pid);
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
        // The last command well before the end: the simulator's pose must be the one of
        // its last frame when it is stopped.
        if (Now() >= next_command && next_command < t0 + cfg.seconds - 1.5) {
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
        out.cpu_percent = 100 * (CpuSeconds(rig.node.pid) - cpu0) / out.seconds;
        if (!ok) err = "motion_sim ended before the end of the run";
    }
    // Whole frames still queued for the node are its to take: wait until it read them all,
    // then for the statistics block that counts them.
    if (ok && !WaitUntil([&] { return Pending(rig.line) == 0; }, 20)) {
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
        *rss_kb = StatusKb(rig.node.pid, "VmRSS:");
        *hwm_kb = StatusKb(rig.node.pid, "VmHWM:");
    }
    if (ok) {
        Stop(rig.sim);
        double x = 0, y = 0, theta = 0;
        std::istringstream pose(ReadFile(rig.dir + "/pose"));
        if (!ParseSimSummary(ReadFile(rig.dir + "/stdout"), out.sim) ||
            !(pose >> x >> y >> theta)) {
            err = "no summary or pose from motion_sim: " + Tail(ReadFile(rig.dir + "/stdout")) +
                  Tail(ReadFile(rig.dir + "/stderr"));
            ok = false;
        }
        out.last_frame_on_line =
            LastFrameOnLine(x, TICKS_PER_MM, rig.counter.last.RobotSensor.Hall_Left_Total);
    }
    rig.Close(cfg.port);
    if (ok || !cfg.keep) RemoveDir(rig.dir);
    if (!ok && cfg.keep) std::cerr << "perf: files of the failed run kept in " << rig.dir << "\n";
    return ok;
}

// ---- 2 to 5: the harness as the controller ----

struct PeerRig {
    Proc node, forwarder;
    Pty node_line, forwarder_line;
    mqd_t node_mq = static_cast<mqd_t>(-1);
    mqd_t forwarder_mq = static_cast<mqd_t>(-1);
    std::string forwarder_queue;
    SharedRecord shm;
    std::string dir, forwarder_dir;

    void Close(const std::string& port) {
        shm.Close();
        Stop(node);
        Stop(forwarder);
        if (node_mq != static_cast<mqd_t>(-1)) mq_close(node_mq);
        if (forwarder_mq != static_cast<mqd_t>(-1)) mq_close(forwarder_mq);
        node_mq = forwarder_mq = static_cast<mqd_t>(-1);
        if (!forwarder_queue.empty()) mq_unlink(forwarder_queue.c_str());
        RemoveNodeChannels();
        ReleasePort(port, node_line.name);
        ClosePty(node_line);
        ClosePty(forwarder_line);
    }
};

// Sends `send` and times it to the last byte of the frame on `master`, which must be `expect`
// (or, with `cmd_only`, a valid command frame with that motion code).
bool TimeFrame(const std::function<bool()>& send, int master, const unsigned char* expect,
               bool cmd_only, double& us, std::string& err) {
    DrainInput(master);
    unsigned char got[CMD_FRAME_LEN];
    double t_last = 0;
    const double t0 = Now();
    if (!send()) {
        err = std::string("sending failed: ") + std::strerror(errno);
        return false;
    }
    if (!ReadExactly(master, got, sizeof got, 2.0, t_last)) {
        err = "no frame on the line within 2 s";
        return false;
    }
    const bool same = cmd_only
                          ? FrameIsValid(got, sizeof got, Frame_Head_ARM2STM) && got[2] == expect[2]
                          : std::memcmp(got, expect, sizeof got) == 0;
    if (!same) {
        err = "the frame on the line is not the one sent";
        return false;
    }
    us = (t_last - t0) * 1e6;
    return true;
}

bool RunPeer(const Config& cfg, PerfReport& report, std::string& err) {
    PeerRig rig;
    rig.dir = MakeDir();
    rig.forwarder_dir = MakeDir();
    bool ok = !rig.dir.empty() && !rig.forwarder_dir.empty() && NoOtherNode(err) &&
              OpenPty(rig.node_line) && OpenPty(rig.forwarder_line) && FreePort(cfg.port, err);
    if (!ok && err.empty()) err = "cannot make the pseudo-terminals or directories";
    if (ok && symlink(rig.node_line.name.c_str(), cfg.port.c_str()) != 0) {
        err = "cannot link " + cfg.port;
        ok = false;
    }
    ok = ok && StartNode(cfg, rig.node, rig.dir, err);
    if (ok) {
        unsigned char init[CMD_FRAME_LEN], got[CMD_FRAME_LEN];
        BuildSystemFrame(CMD_SYS_Init, init);
        double t = 0;
        ok = ReadExactly(rig.node_line.master, got, sizeof got, 2.0, t) &&
             std::memcmp(init, got, sizeof got) == 0;
        if (!ok) err = "no init frame from level0_node";
    }
    if (ok) {
        rig.forwarder_queue = "/perf_forwarder_" + std::to_string(getpid());
        ok = Spawn(rig.forwarder, {cfg.forwarder, rig.forwarder_queue, rig.forwarder_line.name},
                   rig.forwarder_dir, false, SIGKILL);
        rig.node_mq = OpenQueue(MQ_Command);
        rig.forwarder_mq = OpenQueue(rig.forwarder_queue.c_str());
        ok = ok && rig.node_mq != static_cast<mqd_t>(-1) &&
             rig.forwarder_mq != static_cast<mqd_t>(-1) && rig.shm.Open();
        if (!ok)
            err = "cannot reach the node's or the forwarder's channels: " +
                  Tail(ReadFile(rig.forwarder_dir + "/stderr"));
    }

    // 5: the node with nothing to do.
    if (ok) {
        std::cerr << "perf: idle node, " << cfg.idle_seconds << " s ..." << std::endl;
        const double c0 = CpuSeconds(rig.node.pid), t0 = Now();
        ok = WaitUntil([&] { return !Alive(rig.node) || Now() - t0 >= cfg.idle_seconds; },
                       cfg.idle_seconds + 5, 0.1) &&
             Alive(rig.node);
        report.idle_seconds = Now() - t0;
        report.cpu_idle_percent = 100 * (CpuSeconds(rig.node.pid) - c0) / report.idle_seconds;
        if (!ok) err = "level0_node ended while idle";
    }

    std::mt19937 rng(1);
    std::uniform_real_distribution<double> pause_s(0.0003, 0.002);
    // 2: queue to line, node and forwarder in turns so that both see the same machine.
    std::vector<double> node_us, fwd_us;
    if (ok)
        std::cerr << "perf: queue -> line, " << cfg.commands << " commands each ..." << std::endl;
    const uint8_t moves[] = {CMD_MOVE_Forward, CMD_MOVE_TurnLeft, CMD_MOVE_Backward,
                             CMD_MOVE_TurnRight, CMD_MOVE_Stop};
    for (int i = 0; ok && i < cfg.commands; ++i) {
        MCB_t cmd = {};
        cmd.serialnum = static_cast<uint16_t>(i);
        cmd.cmd_move = moves[i % 5];
        cmd.SetSpeed = 800;
        cmd.SetDis = static_cast<uint16_t>(i * 7);
        cmd.SetAngle = static_cast<uint16_t>(i * 3);
        unsigned char expect[CMD_FRAME_LEN];
        BuildMotionFrame(cmd, expect);
        for (int k = 0; ok && k < 2; ++k) {
            const bool to_node = (i + k) % 2 == 0;
            mqd_t mq = to_node ? rig.node_mq : rig.forwarder_mq;
            double us = 0;
            ok = TimeFrame([&] { return Post(mq, cmd); },
                           to_node ? rig.node_line.master : rig.forwarder_line.master, expect,
                           false, us, err);
            (to_node ? node_us : fwd_us).push_back(us);
            SleepSeconds(pause_s(rng));
        }
        if (!ok) err = "queue -> line: " + err;
    }
    report.queue_node = {"level0_node", Summarize(node_us)};
    report.queue_forwarder = {"perf_forwarder (baseline)", Summarize(fwd_us)};

    // 4: line to shared record, before the signals: a signal ends the node's sleep early, and
    // the poll period of this phase is read from the node's statistics. The frames come at
    // random phases of the node's poll.
    std::vector<double> stale_ms;
    if (ok)
        std::cerr << "perf: line -> shared record, " << cfg.frames << " frames ..." << std::endl;
    // Over one poll period, less the time the previous frame took to show: the phases of
    // the frames against the node's polls are then spread evenly.
    std::uniform_real_distribution<double> phase_s(0.0, 0.005);
    for (int i = 0; ok && i < cfg.frames; ++i) {
        sensor_info s = {};
        s.Hall_Left_Total = 1000 + static_cast<uint32_t>(i);
        MotionStat_t m = {};
        MotionRes_t r = {};
        unsigned char frame[STATUS_FRAME_LEN];
        EncodeStatusFrame(s, m, r, frame);
        SleepSeconds(phase_s(rng));
        if (write(rig.node_line.master, frame, sizeof frame) !=
            static_cast<ssize_t>(sizeof frame)) {
            err = "cannot write a status frame";
            ok = false;
            break;
        }
        const double t0 = Now();
        double t_seen = 0;
        Robot_msg_node01_t rec;
        ok = WaitUntil(
            [&] {
                if (!rig.shm.Read(rec)) return false;
                t_seen = Now();
                return rec.RobotSensor.Hall_Left_Total == s.Hall_Left_Total;
            },
            2.0, 0.00005);
        if (!ok) err = "line -> shared record: the frame did not show within 2 s";
        stale_ms.push_back((t_seen - t0) * 1000);
    }
    report.staleness_ms = Summarize(stale_ms);
    report.staleness_over_bound_percent = PercentAbove(stale_ms, STALENESS_BOUND_MS);
    NodeLinkCounts polls{};
    if (LastLinkStatistics(NodeLog(rig.dir, "COM_UART"), polls) > 0) {
        report.staleness_poll_ms = MeanPollMs(polls);
        report.staleness_over_poll_percent = PercentAbove(stale_ms, report.staleness_poll_ms);
    }
    // 3: signal to line.
    node_us.clear();
    fwd_us.clear();
    if (ok)
        std::cerr << "perf: signal -> line, " << cfg.signals << " signals each ..." << std::endl;
    struct SignalCase {
        int signum;
        int value;
        uint8_t cmd_move;
    };
    const SignalCase cases[] = {{SIG_CMD_MOTION_FORWARD, 100, CMD_MOVE_Forward},
                                {SIG_CMD_MOTION_TURNLEFT, 90, CMD_MOVE_TurnLeft},
                                {SIG_CMD_MOTION_FORWARD, -100, CMD_MOVE_Backward},
                                {SIG_CMD_MOTION_TURNLEFT, -90, CMD_MOVE_TurnRight},
                                {SIG_CMD_MOTION_STOP, 0, CMD_MOVE_Stop}};
    for (int i = 0; ok && i < cfg.signals; ++i) {
        const SignalCase& c = cases[i % 5];
        unsigned char expect[CMD_FRAME_LEN] = {};
        expect[2] = c.cmd_move;
        for (int k = 0; ok && k < 2; ++k) {
            const bool to_node = (i + k) % 2 == 0;
            const pid_t pid = to_node ? rig.node.pid : rig.forwarder.pid;
            double us = 0;
            ok = TimeFrame(
                [&] {
                    union sigval v;
                    v.sival_int = c.value;
                    return sigqueue(pid, c.signum, v) == 0;
                },
                to_node ? rig.node_line.master : rig.forwarder_line.master, expect, true, us, err);
            (to_node ? node_us : fwd_us).push_back(us);
            SleepSeconds(pause_s(rng));
        }
        if (!ok) err = "signal -> line: " + err;
    }
    report.signal_node = {"level0_node", Summarize(node_us)};
    report.signal_forwarder = {"perf_forwarder (baseline)", Summarize(fwd_us)};

    if (ok) report.forwarder_rss_kb = StatusKb(rig.forwarder.pid, "VmRSS:");

    rig.Close(cfg.port);
    if (ok || !cfg.keep) {
        RemoveDir(rig.dir);
        RemoveDir(rig.forwarder_dir);
    }
    return ok;
}

// ---- machine and command line ----

std::string LoadAverage() {
    std::istringstream in(ReadFile("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

MachineInfo Machine() {
    MachineInfo m;
    std::istringstream in(ReadFile("/proc/cpuinfo"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            m.cpu_model = line.substr(line.find(':') + 2);
            break;
        }
    }
    if (m.cpu_model.empty()) m.cpu_model = "unknown CPU";
    m.cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    char date[64];
    const time_t now = time(nullptr);
    tm parts;
    gmtime_r(&now, &parts);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &parts);
    m.date = date;
    m.load_before = LoadAverage();
    return m;
}

void Usage(std::ostream& os) {
    os << "usage: perf_harness [options]\n"
          "Measures level0_node: status-frame delivery from motion_sim, command latency from\n"
          "the queue and from signals beside perf_forwarder, staleness of the shared record,\n"
          "CPU and memory. Never run it beside other level0_node processes (the test suite):\n"
          "the channel names are the same.\n\n"
          "  --seconds S       length of each delivery run (default 60)\n"
          "  --idle-seconds S  length of the idle CPU window (default 10)\n"
          "  --commands N      queue commands per program (default 3000)\n"
          "  --signals N       signals per program (default 3000)\n"
          "  --frames N        status frames for the staleness (default 2000)\n"
          "  --node PATH, --sim PATH, --forwarder PATH   the programs (default: this build's)\n"
          "  --port PATH       the node's serial port link (default: this build's)\n"
          "  --keep            keep the working files of a failed run\n";
}

bool ParseArgs(int argc, char** argv, Config& cfg) {
    static const option opts[] = {{"seconds", required_argument, nullptr, 's'},
                                  {"idle-seconds", required_argument, nullptr, 'i'},
                                  {"commands", required_argument, nullptr, 'c'},
                                  {"signals", required_argument, nullptr, 'g'},
                                  {"frames", required_argument, nullptr, 'f'},
                                  {"node", required_argument, nullptr, 'n'},
                                  {"sim", required_argument, nullptr, 'm'},
                                  {"forwarder", required_argument, nullptr, 'w'},
                                  {"port", required_argument, nullptr, 'p'},
                                  {"keep", no_argument, nullptr, 'k'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int ch;
    while ((ch = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (ch) {
            case 's':
                cfg.seconds = std::atof(optarg);
                break;
            case 'i':
                cfg.idle_seconds = std::atof(optarg);
                break;
            case 'c':
                cfg.commands = std::atoi(optarg);
                break;
            case 'g':
                cfg.signals = std::atoi(optarg);
                break;
            case 'f':
                cfg.frames = std::atoi(optarg);
                break;
            case 'n':
                cfg.node = optarg;
                break;
            case 'm':
                cfg.sim = optarg;
                break;
            case 'w':
                cfg.forwarder = optarg;
                break;
            case 'p':
                cfg.port = optarg;
                break;
            case 'k':
                cfg.keep = true;
                break;
            case 'h':
                Usage(std::cout);
                std::exit(0);
            default:
                Usage(std::cerr);
                return false;
        }
    }
    if (optind != argc || cfg.seconds < 2 || cfg.idle_seconds < 1 || cfg.commands < 1 ||
        cfg.signals < 1 || cfg.frames < 1) {
        Usage(std::cerr);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    if (!ParseArgs(argc, argv, cfg)) return 2;
    for (const std::string& exe : {cfg.node, cfg.sim, cfg.forwarder}) {
        if (access(exe.c_str(), X_OK) != 0) {
            std::cerr << "perf_harness: " << exe << " is missing; build it first (make release)\n";
            return 2;
        }
    }
    // The port must be a link the harness may make: never a device of a robot build.
    if (cfg.port.rfind("/dev/", 0) == 0 || cfg.port.find('/') == std::string::npos) {
        std::cerr << "perf_harness: the port " << cfg.port
                  << " is not a link path in a build tree (a robot build?)\n";
        return 2;
    }

    struct sigaction sa = {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Sleeps as short as asked: the harness polls the shared record every 50 microseconds.
    prctl(PR_SET_TIMERSLACK, 1000UL);

    PerfReport report{};
    report.machine = Machine();
    report.run_seconds = cfg.seconds;
    std::string err;
    bool ok = true;
    struct RunSpec {
        const char* label;
        double rate;
        bool faults;
    };
    const RunSpec runs[] = {{"50 Hz, pacing, burst 8", 50, false},
                            {"150 Hz, pacing, burst 8", 150, false},
                            {"50 Hz, corrupt+noise 0.01", 50, true},
                            {"150 Hz, corrupt+noise 0.01", 150, true}};
    for (const RunSpec& r : runs) {
        if (!ok) break;
        DeliveryRun run;
        const bool fast_clean = r.rate == 150 && !r.faults;
        ok = RunDelivery(cfg, r.label, r.rate, r.faults, run,
                         fast_clean ? &report.node_rss_kb : nullptr,
                         fast_clean ? &report.node_hwm_kb : nullptr, err);
        if (ok) report.delivery.push_back(run);
        if (!ok) err = std::string(r.label) + ": " + err;
    }
    ok = ok && RunPeer(cfg, report, err);
    report.machine.load_after = LoadAverage();

    if (g_interrupted) {
        std::cerr << "perf_harness: interrupted; everything it started is stopped\n";
        return 130;
    }
    if (!ok) {
        const std::vector<pid_t> others = OtherNodes();
        if (!others.empty())
            err += "\n(another level0_node, pid " + std::to_string(others[0]) +
                   ", is running: it recreates the same channels, so no run beside it can be "
                   "measured)";
        std::cerr << "perf_harness: a run could not be measured: " << err << "\n";
        return 1;
    }
    WritePerfReport(std::cout, report);
    return 0;
}
