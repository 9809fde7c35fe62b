// l0ctl: the Level-0 node's channels from a shell. status says whether the node runs and how
// its link fares, watch follows the shared record, send posts a command to the queue, signal
// sends a motion signal, goto runs the Level-1 closed loop, teleop drives from the keyboard.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"

using level0::MonotonicSeconds;
using level0::NodeRecord;
using level0::NodeTakesCommands;
using level0::OpenCommandQueue;
using level0::PostCommand;

namespace {

// The signal that asks the tool to end (SIGINT, SIGTERM, ...), 0 while none came. Lock-free,
// so the handler may store to it; g_stop is the flag the goto loop polls.
std::atomic<int> g_signal{0};
std::atomic<bool> g_stop{false};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
void OnStop(int sig) {
    g_signal.store(sig);
    g_stop.store(true);
}

// The exit status after the signal `sig` ended the tool, as a shell reports it.
int SignalExit(int sig) {
    return sig == SIGINT ? L0CTL_INTERRUPTED : 128 + sig;
}

const char* const SYN_MAIN =
    "usage: l0ctl status|watch|send|signal|goto|teleop ... (l0ctl COMMAND --help; l0ctl "
    "--version)";
const char* const SYN_STATUS = "usage: l0ctl status [--json]";
const char* const SYN_WATCH = "usage: l0ctl watch [--once] [--json]";
const char* const SYN_SEND =
    "usage: l0ctl send forward|backward|left|right AMOUNT | stop  [--speed N] [--serial N]";
const char* const SYN_SIGNAL = "usage: l0ctl signal forward|turn VALUE | stop  [--pid PID]";
const char* const SYN_GOTO =
    "usage: l0ctl goto X Y THETA [X Y THETA ...] [--plot FILE.svg [--true-track FILE]] "
    "[--timeout S] [--pose-file FILE]";
const char* const SYN_TELEOP = "usage: l0ctl teleop [--step-mm MM] [--step-deg DEG] [--speed N]";

const char* const HELP_MAIN =
    "  status   whether the node runs, its link, frame rates, commands and pose\n"
    "  watch    the node's shared record with units, live\n"
    "  send     post one command to " MQ_Command
    "\n"
    "  signal   send the node one motion signal\n"
    "  goto     drive to poses with the Level-1 closed loop\n"
    "  teleop   drive from the keyboard\n"
    "Exit status: 0 done, 1 failed (the reason on standard error), 2 bad command line,\n"
    "130 after Ctrl-C.\n";
const char* const HELP_STATUS =
    "Reads the node's status channel " shm_status01
    ". Exit 0 when the node is running, 1 (with\n"
    "the reason) when not. --json: one object with the keys running, reason, pid, port, link\n"
    "(starting, up, silent, port_lost, stopped), uptime_s, last_frame_age_s, frames_per_s,\n"
    "frames_good, frames_broken, frames_empty, good_pct, broken_pct, reconnections, commands\n"
    "and pose (x_mm, y_mm, heading_deg).\n";
const char* const HELP_WATCH =
    "Shows the node's shared record " shm_msg01
    " with units: heading (counter-clockwise, the\n"
    "negated gyro angle) beside the gyro, safety flags as yes/no, motion and execution state,\n"
    "and the node's pose, under a header with the pid, link state and record age. Refreshed in\n"
    "place on a terminal; it waits for the node and follows it when it restarts. --once: one\n"
    "update (exit 1 when the node is not running). --json: one JSON object per update, each\n"
    "with \"t\", seconds since the epoch. Ctrl-C ends it.\n";
const char* const HELP_SEND =
    "Posts one command to " MQ_Command
    ". AMOUNT: millimetres for forward/backward (at most\n"
    "26489), degrees for left/right (at most 655.35); stop takes none. --speed: ticks/s\n"
    "(default 800). --serial: the command's serial number (default from the process id).\n"
    "Refused when the node is not running.\n";
const char* const HELP_SIGNAL =
    "Sends the node signal 39 (forward VALUE: VALUE > 0 forward, < 0 backward, 2.5 x |VALUE|\n"
    "ticks, about |VALUE| mm, |VALUE| <= 26214), 40 (turn VALUE: > 0 left, < 0 right, |VALUE|\n"
    "degrees, at most 655) or 41 (stop). It goes to the pid in the node's status channel;\n"
    "--pid PID only for a live process named level0_node. Refused when the node is not running.\n";
const char* const HELP_GOTO =
    "Drives the robot to each pose in turn (millimetres, millimetres, degrees), as a Level-1\n"
    "process does: dead reckoning from the shared record, GetMotionCommand, one command at a\n"
    "time until the pose matches. It starts from the node's pose, or from --pose-file when\n"
    "that file holds one; the final pose is written to --pose-file. --plot writes an SVG of the\n"
    "run, --true-track adds a true path (lines \"t_s x_mm y_mm heading_deg\", as motion_sim\n"
    "--trace writes). --timeout bounds the whole run (default 60 s). Ctrl-C, the timeout or any\n"
    "failure after the first command posts a stop. Exit 0 when every pose was reached, 130\n"
    "after Ctrl-C.\n";
const char* const HELP_TELEOP =
    "Drives the robot from the keyboard: up/w forward and down/s backward by --step-mm\n"
    "(default 100), left/a and right/d turn by --step-deg (default 15); space stops; q quits.\n"
    "Shows the node's pose and the motion state live. However it ends (q, Ctrl-C, SIGTERM, the\n"
    "node going away) it sends a stop and restores the terminal.\n";

int Fail(const std::string& msg) {
    std::cerr << "l0ctl: " << msg << "\n";
    return L0CTL_FAIL;
}

int Usage(const std::string& msg, const char* synopsis) {
    std::cerr << "l0ctl: " << msg << "\n" << synopsis << "\n";
    return L0CTL_USAGE;
}

bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

int Help(const char* synopsis, const char* text) {
    std::cout << synopsis << "\n" << text;
    return L0CTL_OK;
}

// The node as the status channel shows it now; with `client`, whose record it then follows.
NodeView ReadNodeView(level0::NodeClient* client = nullptr) {
    NodeView v{};
    int rc = NODE_STATUS_NoObject;
    v.running = client != nullptr ? client->Follow(v.st, v.reason, &rc)
                                  : level0::NodeRunning(v.st, v.reason, &rc);
    v.have_status = rc == NODE_STATUS_Ok;
    v.now_ns = MonotonicNs();
    v.now_realtime_ns = RealtimeNs();
    v.frames_per_s = -1;
    return v;
}

int CmdStatus(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_STATUS, HELP_STATUS);
    bool json = false;
    std::string err;
    if (ParseStatusArgs(args, json, err) != L0CTL_OK) return Usage(err, SYN_STATUS);
    NodeView v = ReadNodeView();
    if (v.running) {
        // The rate of good frames over a short look, not since the start: a link that was
        // down for a while shows as it is now.
        const NodeView first = v;
        usleep(500000);
        v = ReadNodeView();
        if (v.running && v.st.pid == first.st.pid)
            v.frames_per_s = (v.st.frames_good - first.st.frames_good) /
                             (static_cast<double>(v.now_ns - first.now_ns) * 1e-9);
    } else if (v.have_status) {
        v.frames_per_s = 0;
    }
    if (json)
        WriteStatusJson(std::cout, v);
    else
        WriteStatusText(std::cout, v);
    return v.running ? L0CTL_OK : L0CTL_FAIL;
}

int CmdSend(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_SEND, HELP_SEND);
    MCB_t cmd{};
    std::string err;
    if (ParseSendArgs(args, static_cast<uint16_t>(getpid()), cmd, err) != L0CTL_OK)
        return Usage(err, SYN_SEND);
    NodeStatus_t st{};
    if (!NodeTakesCommands(st, err)) return Fail(err);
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

int CmdSignal(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_SIGNAL, HELP_SIGNAL);
    SignalRequest req{};
    std::string err;
    if (ParseSignalArgs(args, req, err) != L0CTL_OK) return Usage(err, SYN_SIGNAL);
    NodeStatus_t st{};
    const bool takes = NodeTakesCommands(st, err);
    pid_t pid = req.pid;
    if (pid != 0) {
        if (!IsNodeProcess(pid))
            return Fail("process " + std::to_string(pid) +
                        " is not a running level0_node; nothing sent");
        // The status channel speaks for this node only when it is the one that wrote it.
        if (st.pid == pid && !takes) return Fail(err);
    } else {
        if (!takes) return Fail(err);
        pid = st.pid;
    }
    if (!level0::SignalNode(pid, req.signum, req.value, err)) return Fail(err);
    std::cout << "sent signal " << req.signum << " with value " << req.value << " to process "
              << pid << "\n";
    return L0CTL_OK;
}

int CmdWatch(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_WATCH, HELP_WATCH);
    WatchRequest req{};
    std::string err;
    if (ParseWatchArgs(args, req, err) != L0CTL_OK) return Usage(err, SYN_WATCH);
    const bool tty = !req.json && isatty(STDOUT_FILENO);
    level0::NodeClient node;
    Robot_msg_node01_t last{};
    bool shown = false, last_running = false;
    int32_t last_pid = 0;
    uint32_t last_link = 0;
    int64_t last_draw_ns = 0;
    while (g_signal.load() == 0) {
        // A restarted node made its record afresh: the client maps the new one.
        NodeView v = ReadNodeView(&node);
        Robot_msg_node01_t now{};
        if (v.running && !node.ReadRecord(now)) {
            usleep(50000);  // the record's semaphore stayed taken; look again
            continue;
        }
        if (!v.running) {
            if (req.once) {
                if (req.json) {
                    WriteWatchJson(std::cout, v, nullptr);
                    return L0CTL_FAIL;
                }
                return Fail("the node is not running: " + v.reason);
            }
            if (!shown || last_running || (v.have_status && v.st.pid != last_pid)) {
                if (req.json) {
                    WriteWatchJson(std::cout, v, nullptr);
                } else {
                    if (tty) std::cout << "\033[H\033[2J";
                    std::cout << "the node is not running: " << v.reason
                              << "\nwaiting for it to start (Ctrl-C ends)\n";
                    if (!tty) std::cout << "\n";
                }
                std::cout.flush();
                shown = true;
                last_running = false;
                last_pid = v.have_status ? v.st.pid : 0;
            }
            usleep(100000);
            continue;
        }
        const bool changed = !shown || !last_running || v.st.pid != last_pid ||
                             v.st.link_state != last_link ||
                             std::memcmp(&now, &last, sizeof now) != 0;
        // On a terminal the record's age is redrawn even while the record stands still.
        const bool stale_screen = tty && v.now_ns - last_draw_ns > 500000000LL;
        if (changed || stale_screen) {
            if (req.json) {
                WriteWatchJson(std::cout, v, &now);
            } else {
                if (tty && !req.once) std::cout << "\033[H\033[2J";  // home and clear
                WriteWatchText(std::cout, v, now);
                if (!tty) std::cout << "\n";
            }
            std::cout.flush();
            last = now;
            shown = last_running = true;
            last_pid = v.st.pid;
            last_link = v.st.link_state;
            last_draw_ns = v.now_ns;
        }
        if (req.once) return L0CTL_OK;
        usleep(50000);
    }
    return L0CTL_OK;
}

bool ReadPoseFile(const std::string& path, pose_t& p) {
    std::ifstream in(path);
    return static_cast<bool>(in >> p.x >> p.y >> p.theta);
}

int CmdGoto(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_GOTO, HELP_GOTO);
    GotoRequest req{};
    std::string err;
    if (ParseGotoArgs(args, req, err) != L0CTL_OK) return Usage(err, SYN_GOTO);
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
        std::cout.flush();
        if (outcome == GOTO_Cancelled) {
            Fail("interrupted" + std::string(res.stop_posted ? "; stop posted" : ""));
            rc = SignalExit(g_signal.load());
        } else {
            rc = Fail(res.message);
        }
    }
    // Files come last and fail on their own: a run that reached its goals still says so.
    auto file_failed = [&rc](const std::string& msg) {
        Fail(msg);
        if (rc == L0CTL_OK) rc = L0CTL_FAIL;
    };
    if (!req.plot.empty() && !res.path.empty()) {
        std::vector<pose_t> truth;
        if (!req.true_track.empty()) {
            std::ifstream in(req.true_track);
            if (!in)
                file_failed("cannot read " + req.true_track + ": " + std::strerror(errno) +
                            "; plotted without it");
            else if (!ReadTrueTrack(in, truth, err))
                file_failed(req.true_track + ": " + err + "; plotted without it");
        }
        std::ofstream svg(req.plot);
        WriteGotoSvg(svg, req.aims, res, truth);
        if (!svg) file_failed("cannot write " + req.plot);
    }
    if (!req.pose_file.empty() && !res.path.empty()) {
        std::ofstream pf(req.pose_file);
        pf << std::fixed << std::setprecision(3) << res.end.x << " " << res.end.y << " "
           << res.end.theta << "\n";
        if (!pf) file_failed("cannot write " + req.pose_file);
    }
    return rc;
}

// The terminal of teleop, put back however teleop ends.
class RawTerminal {
public:
    bool Enter(std::string& err) {
        if (tcgetattr(STDIN_FILENO, &m_saved) != 0) {
            err = std::string("cannot read the terminal settings: ") + std::strerror(errno);
            return false;
        }
        termios raw = m_saved;
        // Keys arrive one by one and unechoed; ISIG stays, so Ctrl-C still raises SIGINT.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
            err = std::string("cannot set the terminal: ") + std::strerror(errno);
            return false;
        }
        m_entered = true;
        return true;
    }
    ~RawTerminal() {
        if (m_entered) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }

private:
    termios m_saved{};
    bool m_entered = false;
};

std::string TeleopLine(const NodeStatus_t& st, const Robot_msg_node01_t& r,
                       const std::string& sent) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(1) << "x " << st.pose_x_mm << " mm, y " << st.pose_y_mm
       << " mm, heading " << std::setprecision(2) << st.pose_heading_deg << " deg | "
       << MotionStateName(r.RobotState.State) << " | #" << r.RobotMotionRes.serialnum << " "
       << ExecStateName(r.RobotMotionRes.state) << " | link " << NodeLinkStateName(st.link_state);
    if (!sent.empty()) os << " | sent " << sent;
    return os.str();
}

int CmdTeleop(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_TELEOP, HELP_TELEOP);
    TeleopRequest req{};
    std::string err;
    if (ParseTeleopArgs(args, req, err) != L0CTL_OK) return Usage(err, SYN_TELEOP);
    if (!isatty(STDIN_FILENO)) return Fail("teleop reads keys from a terminal; stdin is not one");
    NodeStatus_t st{};
    if (!NodeTakesCommands(st, err)) return Fail(err);
    NodeRecord rec;
    if (!rec.Open(err)) return Fail(err);
    mqd_t mq;
    if (!OpenCommandQueue(mq, err)) return Fail(err);
    Robot_msg_node01_t r{};
    rec.Read(r);
    // Numbered past what the record shows, as goto numbers its commands.
    uint16_t serial = static_cast<uint16_t>(r.RobotMotionRes.serialnum + 1);

    int rc = L0CTL_OK;
    std::string why;  // why teleop ended, when not by q
    {
        RawTerminal term;
        if (!term.Enter(err)) {
            mq_close(mq);
            return Fail(err);
        }
        std::cout << "teleop: up/w forward, down/s backward " << req.step_mm
                  << " mm; left/a, right/d turn " << req.step_deg << " deg; space stops; q quits\n"
                  << std::flush;
        std::string pending, sent;
        bool quit = false;
        int64_t asked_ns = 0, drawn_ns = 0;
        while (!quit && g_signal.load() == 0) {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            const int ready = poll(&in, 1, 50);
            if (ready > 0) {
                char buf[64];
                const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
                if (got > 0) {
                    pending.append(buf, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    why = "the terminal went away";
                    rc = L0CTL_FAIL;
                    break;
                }
            } else if (pending == "\033") {
                pending.clear();  // a lone Escape: no arrow follows
            }
            for (;;) {
                size_t used = 0;
                const int key = DecodeTeleopKey(pending.data(), pending.size(), used);
                if (used == 0) break;
                pending.erase(0, used);
                if (key == KEY_Quit) {
                    quit = true;
                    break;
                }
                if (key == KEY_None) continue;
                const MCB_t cmd = TeleopCommand(key, req, serial++);
                if (!PostCommand(mq, cmd, MonotonicSeconds() + 1.0, err)) {
                    why = err;
                    rc = L0CTL_FAIL;
                    quit = true;
                    break;
                }
                sent = "#" + std::to_string(cmd.serialnum) + " " + DescribeCommand(cmd);
                drawn_ns = 0;
            }
            const int64_t now = MonotonicNs();
            if (now - asked_ns > 200000000LL) {
                asked_ns = now;
                if (!NodeTakesCommands(st, err)) {
                    why = err;
                    rc = L0CTL_FAIL;
                    break;
                }
            }
            if (now - drawn_ns > 100000000LL) {
                drawn_ns = now;
                rec.Read(r);
                std::cout << "\r\033[K" << TeleopLine(st, r, sent) << std::flush;
            }
        }
        // However it ended, the robot stops.
        const MCB_t stop = TeleopCommand(KEY_Stop, req, serial++);
        const bool stopped = PostCommand(mq, stop, MonotonicSeconds() + 1.0, err);
        std::cout << "\r\033[K"
                  << (stopped ? "stop posted (#" + std::to_string(stop.serialnum) + ")"
                              : "could not post a stop: " + err)
                  << "\n"
                  << std::flush;
    }
    mq_close(mq);
    if (g_signal.load() != 0) return SignalExit(g_signal.load());
    if (rc != L0CTL_OK) return Fail(why);
    return L0CTL_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("no command given", SYN_MAIN);
    const std::string sub = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    if (sub == "--help" || sub == "-h" || sub == "help") return Help(SYN_MAIN, HELP_MAIN);
    if (sub == "--version" || sub == "version") {
        std::cout << "l0ctl " << L0CTL_VERSION << " (status channel layout " << NODE_STATUS_VERSION
                  << ")\n";
        return L0CTL_OK;
    }
    if (sub == "status") return CmdStatus(args);
    if (sub == "watch") return CmdWatch(args);
    if (sub == "send") return CmdSend(args);
    if (sub == "signal") return CmdSignal(args);
    if (sub == "goto") return CmdGoto(args);
    if (sub == "teleop") return CmdTeleop(args);
    return Usage("unknown command " + sub, SYN_MAIN);
}
