// l0ctl: the Level-0 node's channels from a shell. send posts a command to the queue, signal
// sends a motion signal, watch shows the shared record, goto runs the Level-1 closed loop.
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DeadReckon.h"
#include "L0ctlCore.h"
#include "LevelZeroNode.h"
#include "PathStepper.h"
#include "Robot_Defines_IPC.h"

namespace {

const char* const NODE_NAME = "level0_node";
const char* const START_HINT =
    "start the node first (level0_node, with the controller or motion_sim on its serial "
    "port; see README)";

// How long a posted command may go unseen in the shared record.
constexpr double NO_ANSWER_S = 3.0;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) {
    g_stop = 1;
}

const char* USAGE_MAIN =
    "usage: l0ctl send|signal|watch|goto ... (l0ctl COMMAND --help for each)\n"
    "  send forward|backward|left|right|stop AMOUNT [--speed N] [--serial N]\n"
    "  signal forward|turn|stop VALUE [--pid PID]\n"
    "  watch [--once]\n"
    "  goto X Y THETA [X Y THETA ...] [--plot FILE.svg] [--timeout S] [--pose-file FILE]\n";
const char* USAGE_SEND =
    "usage: l0ctl send forward|backward|left|right|stop AMOUNT [--speed N] [--serial N]\n"
    "Posts one command to " MQ_Command
    ". AMOUNT: millimetres for forward/backward (at most\n"
    "26489), degrees for left/right (at most 655.35), none for stop. --speed: ticks/s\n"
    "(default 800). --serial: the command's serial number (default from the process id).\n";
const char* USAGE_SIGNAL =
    "usage: l0ctl signal forward|turn|stop VALUE [--pid PID]\n"
    "Sends signal 39 (forward, VALUE < 0 backward, |VALUE| <= 26214), 40 (turn, VALUE > 0\n"
    "left, < 0 right, |VALUE| <= 655 degrees) or 41 (stop) with VALUE to the node, found by\n"
    "its name level0_node unless --pid is given.\n";
const char* USAGE_WATCH =
    "usage: l0ctl watch [--once]\n"
    "Shows the node's shared record " shm_msg01 " (read under " sem_msg01
    "): sensors, motion\n"
    "state, execution result. Refreshed in place on a terminal, one block per update otherwise;\n"
    "--once prints it once. Ctrl-C ends it.\n";
const char* USAGE_GOTO =
    "usage: l0ctl goto X Y THETA [X Y THETA ...] [--plot FILE.svg] [--timeout S]\n"
    "                 [--pose-file FILE]\n"
    "Drives the robot to each pose in turn (millimetres, millimetres, degrees), as a Level-1\n"
    "process does: dead reckoning from the shared record, GetMotionCommand, one command at a\n"
    "time until the pose matches. --plot writes an SVG of the path, --timeout bounds the whole\n"
    "run (default 60 s), --pose-file holds the start pose (origin when absent) and gets the\n"
    "final one. Exit 0 when every pose was reached.\n";

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int Fail(const std::string& msg) {
    std::cerr << "l0ctl: " << msg << "\n";
    return L0CTL_FAIL;
}

int Usage(const std::string& msg, const char* usage) {
    std::cerr << "l0ctl: " << msg << "\n" << usage;
    return L0CTL_USAGE;
}

bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

std::string ExecText(uint8_t state) {
    switch (state) {
        case ME_STATE_Init:
            return "ME_STATE_Init";
        case ME_STATE_Running:
            return "ME_STATE_Running";
        case ME_STATE_Done:
            return "ME_STATE_Done";
        case ME_STATE_ABORT1:
            return "ME_STATE_ABORT1 (cut short by a new command)";
        case ME_STATE_ABORT2:
            return "ME_STATE_ABORT2 (drop)";
        case ME_STATE_ABORT3:
            return "ME_STATE_ABORT3 (suspend)";
        case ME_STATE_ABORT4:
            return "ME_STATE_ABORT4 (compact)";
        default:
            return "execution state " + std::to_string(state);
    }
}

std::string PoseText(const pose_t& p) {
    std::ostringstream os;
    // Adding 0 turns -0.0 into 0.0 for display.
    os << std::fixed << std::setprecision(1) << "(" << p.x + 0.0f << ", " << p.y + 0.0f << ", "
       << p.theta + 0.0f << ")";
    return os.str();
}

// The shared record of the node, mapped read-only.
class NodeRecord {
public:
    ~NodeRecord() {
        if (m_map != MAP_FAILED) munmap(m_map, sizeof(Robot_msg_node01_t));
        if (m_sem != SEM_FAILED) sem_close(m_sem);
    }

    bool Open(std::string& err) {
        const int fd = shm_open(shm_msg01, O_RDONLY, 0);
        if (fd < 0) {
            err = errno == ENOENT ? std::string("the node is not running: ") + shm_msg01 +
                                        " does not exist; " + START_HINT
                                  : std::string(shm_msg01) + ": " + std::strerror(errno);
            return false;
        }
        m_map = mmap(nullptr, sizeof(Robot_msg_node01_t), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (m_map == MAP_FAILED) {
            err = std::string("cannot map ") + shm_msg01 + ": " + std::strerror(errno);
            return false;
        }
        m_sem = sem_open(sem_msg01, 0);
        if (m_sem == SEM_FAILED) {
            err = errno == ENOENT ? std::string("the node is not running: semaphore ") + sem_msg01 +
                                        " does not exist; " + START_HINT
                                  : std::string(sem_msg01) + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // One whole update, copied under the semaphore; false if it stayed taken.
    bool Read(Robot_msg_node01_t& out) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 200 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        while (sem_timedwait(m_sem, &until) != 0)
            if (errno != EINTR) return false;
        std::memcpy(&out, m_map, sizeof out);
        sem_post(m_sem);
        return true;
    }

private:
    void* m_map = MAP_FAILED;
    sem_t* m_sem = SEM_FAILED;
};

bool OpenQueue(mqd_t& mq, std::string& err) {
    mq = mq_open(MQ_Command, O_WRONLY | O_NONBLOCK);
    if (mq != static_cast<mqd_t>(-1)) return true;
    err = errno == ENOENT ? std::string("the node is not running: ") + MQ_Command +
                                " does not exist; " + START_HINT
                          : std::string(MQ_Command) + ": " + std::strerror(errno);
    return false;
}

// Posts one command, waiting while the queue is full until `deadline`.
bool Post(mqd_t mq, const MCB_t& cmd, double deadline, std::string& err) {
    for (;;) {
        if (mq_send(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0) == 0) return true;
        if (errno != EAGAIN || Now() > deadline) {
            err = std::string("cannot post to ") + MQ_Command + ": " +
                  (errno == EAGAIN ? "the queue stays full" : std::strerror(errno));
            return false;
        }
        usleep(5000);
    }
}

int CmdSend(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return std::cout << USAGE_SEND, L0CTL_OK;
    MCB_t cmd{};
    std::string err;
    if (ParseSendArgs(args, static_cast<uint16_t>(getpid()), cmd, err) != L0CTL_OK)
        return Usage(err, USAGE_SEND);
    mqd_t mq;
    if (!OpenQueue(mq, err)) return Fail(err);
    const bool ok = Post(mq, cmd, Now() + 1.0, err);
    mq_close(mq);
    if (!ok) return Fail(err);
    std::cout << "posted #" << cmd.serialnum << " " << DescribeCommand(cmd) << " (SetDis "
              << cmd.SetDis << ", SetAngle " << cmd.SetAngle << ", SetSpeed " << cmd.SetSpeed
              << ")\n";
    return L0CTL_OK;
}

// Process id of the one running level0_node; 0 with `err` when there is none or several.
pid_t FindNode(std::string& err) {
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        err = "cannot list /proc";
        return 0;
    }
    std::vector<pid_t> found;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == NODE_NAME) found.push_back(pid);
    }
    closedir(d);
    if (found.size() == 1) return found[0];
    err = found.empty()
              ? std::string("the node is not running: no process named ") + NODE_NAME + "; " +
                    START_HINT
              : std::string("several processes named ") + NODE_NAME + "; choose one with --pid";
    return 0;
}

int CmdSignal(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return std::cout << USAGE_SIGNAL, L0CTL_OK;
    SignalRequest req{};
    std::string err;
    if (ParseSignalArgs(args, req, err) != L0CTL_OK) return Usage(err, USAGE_SIGNAL);
    pid_t pid = req.pid;
    if (pid == 0 && (pid = FindNode(err)) == 0) return Fail(err);
    sigval v{};
    v.sival_int = req.value;
    if (sigqueue(pid, req.signum, v) != 0)
        return Fail("cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno));
    std::cout << "sent signal " << req.signum << " with value " << req.value << " to process "
              << pid << "\n";
    return L0CTL_OK;
}

void PrintRecord(std::ostream& os, const Robot_msg_node01_t& r) {
    os << r.RobotSensor << "\n" << r.RobotState << "\n" << r.RobotMotionRes << "\n";
}

int CmdWatch(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return std::cout << USAGE_WATCH, L0CTL_OK;
    bool once = false;
    std::string err;
    if (ParseWatchArgs(args, once, err) != L0CTL_OK) return Usage(err, USAGE_WATCH);
    NodeRecord rec;
    if (!rec.Open(err)) return Fail(err);
    const bool tty = isatty(STDOUT_FILENO);
    Robot_msg_node01_t last{}, now{};
    bool first = true;
    while (!g_stop) {
        if (!rec.Read(now)) return Fail(std::string(sem_msg01) + " stays taken");
        if (first || std::memcmp(&now, &last, sizeof now) != 0) {
            if (tty && !once) std::cout << "\033[H\033[2J";  // home and clear: refresh in place
            PrintRecord(std::cout, now);
            if (!tty) std::cout << "\n";
            std::cout.flush();
            last = now;
            first = false;
        }
        if (once) return L0CTL_OK;
        usleep(50000);
    }
    return L0CTL_OK;
}

bool ReadPoseFile(const std::string& path, pose_t& p) {
    std::ifstream in(path);
    return static_cast<bool>(in >> p.x >> p.y >> p.theta);
}

int CmdGoto(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return std::cout << USAGE_GOTO, L0CTL_OK;
    GotoRequest req{};
    std::string err;
    if (ParseGotoArgs(args, req, err) != L0CTL_OK) return Usage(err, USAGE_GOTO);
    NodeRecord rec;
    if (!rec.Open(err)) return Fail(err);
    mqd_t mq;
    if (!OpenQueue(mq, err)) return Fail(err);
    const double deadline = Now() + req.timeout_s;

    Robot_msg_node01_t r{};
    // Until the first status frame the record is all zero.
    while (rec.Read(r) && r.RobotState.State == 0 && Now() < deadline && !g_stop) usleep(10000);
    if (r.RobotState.State == 0) {
        mq_close(mq);
        return Fail("no status frame in " + std::string(shm_msg01) +
                    ": is the controller (or motion_sim) on the node's serial port?");
    }
    pose_t start{0, 0, 0};
    if (!req.pose_file.empty()) ReadPoseFile(req.pose_file, start);
    PoseTracker t{};
    TrackerStart(t, start, r);
    std::vector<pose_t> path{t.pose}, stops{t.pose};
    uint16_t serial = static_cast<uint16_t>(r.RobotMotionRes.serialnum + 1);
    std::cout << "start " << PoseText(t.pose) << "\n";

    int rc = L0CTL_OK;
    for (size_t goal = 0; goal < req.aims.size() && rc == L0CTL_OK; ++goal) {
        const pose_t aim = req.aims[goal];
        std::cout << "goal " << goal + 1 << ": " << PoseText(aim) << "\n";
        bool reached = false;
        for (int step = 0; step < 40 && rc == L0CTL_OK; ++step) {
            if (Is_PoseEqual(t.pose, aim)) {
                reached = true;
                break;
            }
            pose_t mid{};
            int flag = 0;
            MCB_t cmd = GetMotionCommand(t.pose, aim, mid, &flag);
            if (flag == 0) {
                rc = Fail("no command from " + PoseText(t.pose) + " to " + PoseText(aim));
                break;
            }
            // Our own numbering, past what the record shows: a new l0ctl must not mistake
            // the result of an earlier run's command for its own.
            cmd.serialnum = serial++;
            if (!Post(mq, cmd, deadline, err)) {
                rc = Fail(err);
                break;
            }
            std::cout << "  #" << cmd.serialnum << " " << DescribeCommand(cmd) << std::flush;
            const uint8_t run = cmd.cmd_move == CMD_MOVE_Forward    ? STAT_MOVE_FORWARD
                                : cmd.cmd_move == CMD_MOVE_Backward ? STAT_MOVE_BACKWARD
                                                                    : 0;
            uint8_t state = 0;
            bool answered = false;
            const double posted = Now();
            for (;;) {
                if (g_stop) return Fail("interrupted");
                if (rec.Read(r)) {
                    if (TrackerUpdate(t, r, run)) path.push_back(t.pose);
                    answered = answered || r.RobotMotionRes.serialnum == cmd.serialnum;
                    if (r.RobotMotionRes.serialnum == cmd.serialnum &&
                        r.RobotMotionRes.state != ME_STATE_Running &&
                        r.RobotMotionRes.state != ME_STATE_Init) {
                        state = r.RobotMotionRes.state;
                        break;
                    }
                }
                // The record outlives the node, so silence is how a dead node shows.
                if (!answered && Now() - posted > NO_ANSWER_S) break;
                if (Now() > deadline) break;
                usleep(2000);
            }
            stops.push_back(t.pose);
            if (!answered) {
                std::cout << "\n";
                rc = Fail("no answer to #" + std::to_string(cmd.serialnum) + " within " +
                          std::to_string(static_cast<int>(NO_ANSWER_S)) +
                          " s: is the node running, with the controller (or motion_sim) on "
                          "its serial port?");
            } else if (state == 0) {
                std::cout << "\n";
                rc = Fail("timed out after " + std::to_string(static_cast<int>(req.timeout_s)) +
                          " s waiting for #" + std::to_string(cmd.serialnum) + " (record: #" +
                          std::to_string(r.RobotMotionRes.serialnum) + " " +
                          ExecText(r.RobotMotionRes.state) + ")");
            } else if (state != ME_STATE_Done) {
                std::cout << "\n";
                rc = Fail("#" + std::to_string(cmd.serialnum) + " ended with " + ExecText(state) +
                          " at " + PoseText(t.pose));
            } else {
                std::cout << " -> " << PoseText(t.pose) << "\n";
            }
        }
        if (rc == L0CTL_OK && !reached)
            rc = Fail("goal " + std::to_string(goal + 1) + " not reached after 40 commands");
        if (reached) std::cout << "reached goal " << goal + 1 << " at " << PoseText(t.pose) << "\n";
    }
    mq_close(mq);
    if (!req.plot.empty()) {
        std::ofstream svg(req.plot);
        WriteGotoSvg(svg, path, stops, req.aims);
        if (!svg) rc = Fail("cannot write " + req.plot);
    }
    if (!req.pose_file.empty()) {
        std::ofstream pf(req.pose_file);
        pf << std::fixed << std::setprecision(3) << t.pose.x << " " << t.pose.y << " "
           << t.pose.theta << "\n";
        if (!pf) rc = Fail("cannot write " + req.pose_file);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("no command given", USAGE_MAIN);
    const std::string sub = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (sub == "--help" || sub == "-h" || sub == "help") return std::cout << USAGE_MAIN, L0CTL_OK;
    if (sub == "send") return CmdSend(args);
    if (sub == "signal") return CmdSignal(args);
    if (sub == "watch") return CmdWatch(args);
    if (sub == "goto") return CmdGoto(args);
    return Usage("unknown command " + sub, USAGE_MAIN);
}
