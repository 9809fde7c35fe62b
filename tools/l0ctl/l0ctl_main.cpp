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

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "GotoLoop.h"
#include "L0ctlCore.h"
#include "NodeChannels.h"
#include "LevelZeroNode.h"
#include "Robot_Defines_IPC.h"

namespace {

const char* const NODE_NAME = "level0_node";

// Set by SIGINT and SIGTERM; lock-free, so the handler may store to it.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
void OnStop(int) {
    g_stop.store(true);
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
    "run (default 60 s), --pose-file holds the start pose (else the node's pose is taken) and\n"
    "gets the final one. Ctrl-C or the timeout stops the robot (exit 130 after Ctrl-C). Exit 0 "
    "when every pose was reached.\n";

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

std::string PoseText(const pose_t& p) {
    std::ostringstream os;
    // Adding 0 turns -0.0 into 0.0 for display.
    os << std::fixed << std::setprecision(1) << "(" << p.x + 0.0f << ", " << p.y + 0.0f << ", "
       << p.theta + 0.0f << ")";
    return os.str();
}

int CmdSend(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return std::cout << USAGE_SEND, L0CTL_OK;
    MCB_t cmd{};
    std::string err;
    if (ParseSendArgs(args, static_cast<uint16_t>(getpid()), cmd, err) != L0CTL_OK)
        return Usage(err, USAGE_SEND);
    mqd_t mq;
    if (!OpenCommandQueue(mq, err)) return Fail(err);
    const bool ok = PostCommand(mq, cmd, MonotonicSeconds() + 1.0, err);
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
                    NODE_START_HINT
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
    GotoParams params;
    params.goals = req.aims;
    params.timeout_s = req.timeout_s;
    params.cancel = &g_stop;
    params.start_given = !req.pose_file.empty() && ReadPoseFile(req.pose_file, params.start);
    bool line_open = false;  // a command's line waits for its end
    params.progress = [&req, &line_open](const GotoEvent& ev) {
        switch (ev.kind) {
            case GOTO_EV_Started:
                std::cout << "start " << PoseText(ev.pose) << "\n";
                break;
            case GOTO_EV_GoalBegun:
                std::cout << "goal " << ev.goal + 1 << ": " << PoseText(req.aims[ev.goal]) << "\n";
                break;
            case GOTO_EV_CommandPosted:
                std::cout << "  #" << ev.cmd.serialnum << " " << DescribeCommand(ev.cmd)
                          << std::flush;
                line_open = true;
                break;
            case GOTO_EV_CommandEnded:
                if (ev.exec_state == ME_STATE_Done)
                    std::cout << " -> " << PoseText(ev.pose) << "\n";
                else
                    std::cout << " -> " << ExecStateText(ev.exec_state) << "\n";
                line_open = false;
                break;
            case GOTO_EV_GoalReached:
                std::cout << "reached goal " << ev.goal + 1 << " at " << PoseText(ev.pose) << "\n";
                break;
            case GOTO_EV_StopPosted:
                if (line_open) std::cout << "\n";
                line_open = false;
                std::cout << "posted #" << ev.cmd.serialnum << " stop\n";
                break;
            default:
                break;
        }
    };
    GotoResult res;
    const int outcome = RunGoto(params, res);
    int rc = L0CTL_OK;
    if (outcome != GOTO_Reached) {
        if (line_open) std::cout << "\n";
        rc = Fail(outcome == GOTO_Cancelled ? "interrupted" : res.message);
        // The shell's convention for a program ended by SIGINT.
        if (outcome == GOTO_Cancelled) rc = 128 + SIGINT;
    }
    if (!req.plot.empty() && !res.path.empty()) {
        std::ofstream svg(req.plot);
        WriteGotoSvg(svg, res.path, res.stops, req.aims);
        if (!svg) rc = Fail("cannot write " + req.plot);
    }
    if (!req.pose_file.empty() && !res.path.empty()) {
        std::ofstream pf(req.pose_file);
        pf << std::fixed << std::setprecision(3) << res.end.x << " " << res.end.y << " "
           << res.end.theta << "\n";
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
