// l0ctl: the Level-0 node's channels from a shell. status says whether the node runs and how
// its link fares, watch follows the shared record, send posts a command to the queue, signal
// sends a motion signal, goto runs the Level-1 closed loop, teleop drives from the keyboard.
#include <poll.h>
#include <sys/stat.h>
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
#include "L0ctlCli.h"
#include "L0ctlCore.h"
#include "NodeChannels.h"
#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"

using level0::MonotonicSeconds;
using level0::NodeRecord;
using level0::NodeTakesCommands;

// Lock-free, so that the signal handler may store to them.
std::atomic<int> g_signal{0};
// CmdGoto hands the address of this flag to the loop as its cancel pointer, while watch polls
// g_signal instead. Both need the signal: one to end, the other also to pick the exit status.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

namespace {

// The number is stored before the flag, so code that sees g_stop set also finds a nonzero g_signal
// to pass to SignalExit. Nothing else happens here, as a signal handler may do very little;
// printing and posting the stop are left to the interrupted command.
void OnStop(int sig) {
    g_signal.store(sig);
    g_stop.store(true);
}

}  // namespace

// Follows the shell's convention of 128 plus the signal number: SIGTERM (15) gives 143, SIGHUP (1)
// gives 129.
int SignalExit(int sig) {
    return sig == SIGINT ? L0CTL_INTERRUPTED : 128 + sig;
}

// Returns the failure status so that a caller can write return Fail(...). CmdGoto also calls it
// just for the message and then sets a status of its own. Standard error keeps the message out of
// JSON on standard output.
int Fail(const std::string& msg) {
    std::cerr << "l0ctl: " << msg << "\n";
    return L0CTL_FAIL;
}

int Usage(const std::string& msg, const char* synopsis) {
    std::cerr << "l0ctl: " << msg << "\n" << synopsis << "\n";
    return L0CTL_USAGE;
}

// Looks through the whole list before any parsing, so a request for help wins over arguments that
// would otherwise be rejected, and over an option's value that happens to be -h.
bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

int Help(const char* synopsis, const char* text) {
    std::cout << synopsis << "\n" << text;
    return L0CTL_OK;
}

// Read by ConnectCommander and by CmdGoto when they set up their driver, so main has to settle it
// before it dispatches the command.
uint32_t g_commander_class = DRIVER_Operator;

// The connection belongs to the caller's client and lasts no longer than that object, which is why
// send and signal call Release before they return.
bool ConnectCommander(level0::NodeControlClient& ctl, std::string& err) {
    return ctl.Connect(g_commander_class, err) == CONTROL_Ok;
}

// With a client the look goes through Follow, which lets watch keep one client across restarts;
// without one it is a single independent look. Running and have_status are separate answers: a
// node that has ended may leave a readable status behind, and callers use its pid and reason.
NodeView ReadNodeView(level0::NodeClient* client) {
    NodeView v{};
    // Starts as "no object", so have_status stays false unless the call below reports a status it
    // could read.
    int rc = NODE_STATUS_NoObject;
    v.running = client != nullptr ? client->Follow(v.st, v.reason, &rc)
                                  : level0::NodeRunning(v.st, v.reason, &rc);
    v.have_status = rc == NODE_STATUS_Ok;
    v.now_ns = MonotonicNs();
    v.now_realtime_ns = RealtimeNs();
    // Minus one means not measured. One look cannot give a rate, so CmdStatus fills it in from
    // two.
    v.frames_per_s = -1;
    std::string err;
    // A control record that cannot be read only clears have_control; its error text is dropped and
    // the view is still returned.
    v.have_control = NodeControl_Read(shm_control01, v.ctl, err) == NODE_STATUS_Ok;
    if (!v.running) {
        // Whose objects a node would meet at its start: the runtime folder's owner is the
        // node's user (the service manager makes it for that user, or the node itself did).
        struct stat dir;
        if (stat(NodeRuntimeDir().c_str(), &dir) == 0) NodeChannelsOwnedBy(dir.st_uid, v.foreign);
    }
    return v;
}

namespace {

const char* const SYN_MAIN =
    "usage: l0ctl [--as autonomy] status|watch|send|signal|goto|teleop|estop ... (l0ctl COMMAND "
    "--help; l0ctl --version)";
const char* const SYN_STATUS = "usage: l0ctl status [--json]";
const char* const SYN_WATCH = "usage: l0ctl watch [--once] [--json]";
const char* const SYN_SEND =
    "usage: l0ctl send forward|backward|left|right AMOUNT | stop  [--speed N] [--serial N]";
const char* const SYN_SIGNAL = "usage: l0ctl signal forward|turn VALUE | stop  [--pid PID]";
const char* const SYN_ESTOP = "usage: l0ctl estop [--release]";

// The channel names in these help texts are string macros, joined to their neighbours as adjacent
// literals, so the text follows a renamed channel without an edit.
const char* const HELP_MAIN =
    "  status   whether the node runs, its link, frame rates, commands and pose\n"
    "  watch    the node's shared record with units, live\n"
    "  send     post one command to " MQ_Command
    "\n"
    "  signal   send the node one motion signal\n"
    "  goto     drive to poses with the Level-1 closed loop\n"
    "  teleop   drive from the keyboard\n"
    "  estop    latch the emergency stop (--release: release it)\n"
    "send, signal, goto and teleop drive through a control connection as an operator, who takes\n"
    "the robot from an autonomous commander (l0ros, l0bridge); --as autonomy drives as one.\n"
    "Exit status: 0 done, 1 failed (the reason on standard error), 2 bad command line,\n"
    "3 goto stopped at a command the controller aborted, 130 after Ctrl-C.\n";
const char* const HELP_STATUS =
    "Reads the node's status channel " shm_status01
    ". Exit 0 when the node is running, 1 (with\n"
    "the reason) when not. --json: one object with the keys running, reason, pid, port, link\n"
    "(starting, up, silent, port_lost, stopped), uptime_s, last_frame_age_s, frames_per_s,\n"
    "frames_good, frames_broken, frames_empty, good_pct, broken_pct, reconnections, commands\n"
    "pose (x_mm, y_mm, heading_deg), from the shared record the distance sensors and the safety\n"
    "flags (sensors: ir_left_raw, ir_left_cm, ir_right_raw, ir_right_cm, conditions, sen1), and\n"
    "driver (pid, name, class, since) or null, estop (latched, by, since), refused (driven,\n"
    "estop, connections), dropped_rate, takeovers and commander_stops.\n";
const char* const HELP_WATCH =
    "Shows the node's shared record " shm_msg01
    " with units: heading (counter-clockwise, the\n"
    "negated gyro angle) beside the gyro, safety flags as yes/no, motion and execution state,\n"
    "and the node's pose, under a header with the pid, link state and record age. Refreshed in\n"
    "place on a terminal; it waits for the node and follows it when it restarts. --once: one\n"
    "update (exit 1 when the node is not running). --json: one JSON object per update, each\n"
    "with \"t\", seconds since the epoch. Ctrl-C ends it.\n";
const char* const HELP_SEND =
    "Sends one command through a control connection (as the queue " MQ_Command
    " would take it)"
    ". AMOUNT: millimetres for forward/backward (at most\n"
    "26489), degrees for left/right (at most 655.35); stop takes none. --speed: ticks/s\n"
    "(default 800, at most 2474 = 1 m/s). --serial: the command's serial number (default from the "
    "process id).\n"
    "Refused when the node is not running, when another commander drives (it says who) or when\n"
    "the emergency stop is latched. The robot keeps the command once l0ctl has ended.\n";
// The limit 26214 comes from the ticks: 2.5 x 26214 = 65535, the largest value 16 bits hold.
const char* const HELP_SIGNAL =
    "Sends the node signal 39 (forward VALUE: VALUE > 0 forward, < 0 backward, 2.5 x |VALUE|\n"
    "ticks, about |VALUE| mm, |VALUE| <= 26214), 40 (turn VALUE: > 0 left, < 0 right, |VALUE|\n"
    "degrees, at most 655) or 41 (stop) through a control connection, so that a member of the\n"
    "node's group under another user gets it there too; the node numbers and reports it as a\n"
    "signal. --pid PID sends the real signal to that live level0_node instead. Refused when the\n"
    "node is not running, or as send is.\n";
const char* const HELP_ESTOP =
    "Latches the node's emergency stop: one stop now, then every motion command from every\n"
    "path is refused until an operator releases it with --release (logged by the node). The\n"
    "latch holds across the death of this command and a restart of the node.\n";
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
        // The length of the look. The division below uses the measured time between the two views,
        // so a sleep that runs long or is cut short does not skew the rate: 30 good frames in 0.6
        // s give 50 per second.
        usleep(500000);
        v = ReadNodeView();
        // Both counts must come from the same process. After a restart between the looks the
        // difference would mean nothing, and the rate stays at minus one.
        if (v.running && v.st.pid == first.st.pid)
            v.frames_per_s = (v.st.frames_good - first.st.frames_good) /
                             (static_cast<double>(v.now_ns - first.now_ns) * 1e-9);
    } else if (v.have_status) {
        // A readable status of a node that is not running gives a known rate of zero; with no
        // status at all it stays unmeasured.
        v.frames_per_s = 0;
    }
    // The sensors as the record holds them now; a record this user may not open leaves them out.
    level0::NodeRecord record;
    Robot_msg_node01_t rec{};
    // The record is opened only for a running node. When it cannot be opened or read, the writers
    // get a null pointer and the rest of the status is still shown.
    const bool have_rec = v.running && record.Open(err) && record.Read(rec);
    if (json)
        WriteStatusJson(std::cout, v, have_rec ? &rec : nullptr);
    else
        WriteStatusText(std::cout, v, have_rec ? &rec : nullptr);
    // Judged by the second look when there was one, so a node that ended during the half second is
    // shown as not running and the exit status agrees.
    return v.running ? L0CTL_OK : L0CTL_FAIL;
}

int CmdSend(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_SEND, HELP_SEND);
    MCB_t cmd{};
    std::string err;
    // The default serial is the low 16 bits of the process id, so pid 70000 gives 4464. Separate
    // runs thus usually differ in serial without any stored counter.
    if (ParseSendArgs(args, static_cast<uint16_t>(getpid()), cmd, err) != L0CTL_OK)
        return Usage(err, SYN_SEND);
    NodeStatus_t st{};
    if (!NodeTakesCommands(st, err)) return Fail(err);
    level0::NodeControlClient ctl;
    if (!ConnectCommander(ctl, err)) return Fail(err);
    std::string text;
    // Three outcomes: CONTROL_Ok means taken, a negative value means the exchange itself failed,
    // and anything else is a refusal with its reason in text. The negative case is tested first so
    // that it is not reported as a refusal.
    const int rc = ctl.Motion(cmd, text);
    // The robot keeps the command: a connection that ends while it drives would stop it.
    if (rc == CONTROL_Ok) ctl.Release(err);
    if (rc < 0) return Fail(text);
    if (rc != CONTROL_Ok) return Fail("#" + std::to_string(cmd.serialnum) + " refused: " + text);
    std::cout << "posted #" << cmd.serialnum << " " << DescribeCommand(cmd) << " (SetDis "
              << cmd.SetDis << ", SetAngle " << cmd.SetAngle << ", SetSpeed " << cmd.SetSpeed
              << ")\n";
    return L0CTL_OK;
}

// Two routes: with --pid a real signal goes straight to that process, without it the request
// travels over a control connection to the node named in the status.
int CmdSignal(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_SIGNAL, HELP_SIGNAL);
    SignalRequest req{};
    std::string err;
    if (ParseSignalArgs(args, req, err) != L0CTL_OK) return Usage(err, SYN_SIGNAL);
    NodeStatus_t st{};
    // The answer is kept rather than acted on at once, because with --pid the status may describe
    // another process than the one addressed.
    const bool takes = NodeTakesCommands(st, err);
    pid_t pid = req.pid;
    if (pid != 0) {
        // Guards against a mistyped or reused pid: the default action of a real-time signal is to
        // end the process, so an unrelated program would be killed.
        if (!IsNodeProcess(pid))
            return Fail("process " + std::to_string(pid) +
                        " is not a running level0_node; nothing sent");
        // The status channel speaks for this node only when it is the one that wrote it.
        if (st.pid == pid && !takes) return Fail(err);
    } else {
        if (!takes) return Fail(err);
        // On this route the pid serves just the closing message; the connection finds the node by
        // itself.
        pid = st.pid;
    }
    if (req.pid != 0) {
        if (!level0::SignalNode(pid, req.signum, req.value, err)) return Fail(err);
    } else {
        level0::NodeControlClient ctl;
        if (!ConnectCommander(ctl, err)) return Fail(err);
        std::string text;
        const int rc = ctl.Signal(req.signum, req.value, text);
        if (rc == CONTROL_Ok) ctl.Release(err);
        if (rc < 0) return Fail(text);
        if (rc != CONTROL_Ok)
            return Fail("signal " + std::to_string(req.signum) + " refused: " + text);
    }
    std::cout << "sent signal " << req.signum << " with value " << req.value << " to process "
              << pid << "\n";
    return L0CTL_OK;
}

int CmdEstop(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_ESTOP, HELP_ESTOP);
    bool release = false;
    for (const std::string& a : args) {
        if (a == "--release")
            release = true;
        else
            return Usage("unknown argument " + a, SYN_ESTOP);
    }
    NodeStatus_t st{};
    std::string err;
    // Asks only whether the node runs, not NodeTakesCommands as send does, since this command has
    // to be usable while motion commands are being refused, above all to release the latch.
    if (!level0::NodeRunning(st, err)) return Fail("the node is not running: " + err);
    level0::NodeControlClient ctl;
    if (!ConnectCommander(ctl, err)) return Fail(err);
    std::string text;
    // EstopRelease lifts the latch and is not the Release that send calls to leave a motion with
    // the robot. No such call follows here, as there is no motion to keep.
    const int rc = release ? ctl.EstopRelease(text) : ctl.Estop(text);
    if (rc < 0) return Fail(text);
    if (rc != CONTROL_Ok)
        return Fail(std::string(release ? "release" : "estop") + " refused: " + text);
    std::cout << (release ? "emergency stop: " : "") << text << "\n";
    return L0CTL_OK;
}

// Polls the node and draws only on a change. The last_ variables describe what was drawn last, so
// they are updated together with each drawing and not on passes that print nothing.
int CmdWatch(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_WATCH, HELP_WATCH);
    WatchRequest req{};
    std::string err;
    if (ParseWatchArgs(args, req, err) != L0CTL_OK) return Usage(err, SYN_WATCH);
    // False for JSON even on a terminal, which keeps the clearing sequences and the timed redraws
    // out of the JSON stream.
    const bool tty = !req.json && isatty(STDOUT_FILENO);
    // Lives outside the loop so that its mapping is kept from pass to pass.
    level0::NodeClient node;
    Robot_msg_node01_t last{};
    bool shown = false, last_running = false;
    int32_t last_pid = 0;
    uint32_t last_link = 0;
    int64_t last_draw_ns = 0;
    // A signal also cuts the sleeps below short, so the loop ends promptly instead of waiting out
    // the interval.
    while (g_signal.load() == 0) {
        // A restarted node made its record afresh: the client maps the new one.
        NodeView v = ReadNodeView(&node);
        // A running node whose record this user may not open: say which group to join.
        if (!v.running && level0::IsChannelRefusal(v.reason)) return Fail(v.reason);
        Robot_msg_node01_t now{};
        // Nothing is drawn or remembered on this path, so the next good read is compared with what
        // is really on the screen. With --once it keeps trying until a read succeeds or the node
        // stops.
        if (v.running && !node.ReadRecord(now)) {
            usleep(50000);  // the record's semaphore stayed taken; look again
            continue;
        }
        if (!v.running) {
            if (req.once) {
                // A JSON reader still gets its one object, and the exit status alone tells that
                // the node is down; in text mode the reason goes to standard error.
                if (req.json) {
                    WriteWatchJson(std::cout, v, nullptr);
                    return L0CTL_FAIL;
                }
                return Fail("the node is not running: " + v.reason);
            }
            // Prints the notice once per outage rather than ten times a second: on the first look,
            // after a running node has gone, or when the status names another pid, as when a node
            // started and ended between two looks.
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
                // Zero stands for no status, so a status that appears later with a real pid prints
                // the notice again with its new reason.
                last_pid = v.have_status ? v.st.pid : 0;
            }
            usleep(100000);
            continue;
        }
        // The first two tests force a drawing at the start and after an outage, even when the
        // record equals the old one. The byte comparison catches a change in any field without
        // listing them.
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
            // Restarts the half-second clock for every drawing, so a record that changes often
            // causes no extra timed redraws.
            last_draw_ns = v.now_ns;
        }
        // The first pass with a readable record always draws, because shown is still false, so one
        // update is out by now.
        if (req.once) return L0CTL_OK;
        usleep(50000);
    }
    return SignalExit(g_signal.load());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("no command given", SYN_MAIN);
    std::vector<std::string> all(argv + 1, argv + argc);
    // `--as CLASS` before the command lowers the class its connection drives as.
    if (all.size() >= 2 && all[0] == "--as") {
        if (all[1] == "autonomy")
            g_commander_class = DRIVER_Autonomy;
        else if (all[1] != "operator")
            return Usage("--as takes autonomy or operator, not " + all[1], SYN_MAIN);
        // Drops both words so that the command name is first again for the code below; "l0ctl --as
        // autonomy" alone leaves nothing and is a usage error.
        all.erase(all.begin(), all.begin() + 2);
        if (all.empty()) return Usage("no command given", SYN_MAIN);
    }
    const std::string sub = all[0];
    const std::vector<std::string> args(all.begin() + 1, all.end());
    // Zeroed flags leave SA_RESTART off, so a blocking call that can be interrupted returns early
    // and its loop gets to see the flags.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    // Installed before the dispatch, so that a signal during goto lets it post its stop instead of
    // ending the process mid-drive. It also means that a command has to look at the flags itself
    // to be stopped early.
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
    if (sub == "estop") return CmdEstop(args);
    return Usage("unknown command " + sub, SYN_MAIN);
}
