// `l0ctl teleop`: driving from the keyboard in raw terminal mode, with a live status line.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include "L0ctlCli.h"
#include "L0ctlCore.h"
#include "NodeChannels.h"
#include "NodeStatus.h"

using level0::MonotonicSeconds;
using level0::NodeRecord;
using level0::NodeTakesCommands;

namespace {

const char* const SYN_TELEOP = "usage: l0ctl teleop [--step-mm MM] [--step-deg DEG] [--speed N]";
const char* const HELP_TELEOP =
    "Drives the robot from the keyboard: up/w forward and down/s backward by --step-mm\n"
    "(default 100), left/a and right/d turn by --step-deg (default 15), at --speed ticks/s\n"
    "(default 800, at most 2474 = 1 m/s); space stops; q quits.\n"
    "Shows the node's pose and the motion state live. However it ends (q, Ctrl-C, SIGTERM, the\n"
    "node going away) it sends a stop and restores the terminal.\n";

// A scope guard: Enter keeps the settings it found and the destructor puts them back, so each way
// out of the enclosing block, early returns included, restores the terminal.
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
        // With VMIN and VTIME both 0, read returns at once with what is there, even nothing; the
        // waiting is left to poll in CmdTeleop.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
            err = std::string("cannot set the terminal: ") + std::strerror(errno);
            return false;
        }
        // Set only after the change took hold, so a failed Enter leaves the destructor nothing to
        // undo.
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

// Columns of the terminal, 80 when it does not say.
size_t TerminalColumns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// One line that the next refresh overwrites: a line that wrapped would scroll instead, so it
// is cut short of the terminal's last column.
std::string TeleopLine(const NodeStatus_t& st, const Robot_msg_node01_t& r, const std::string& sent,
                       size_t columns) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(1) << "x " << st.pose_x_mm << " y " << st.pose_y_mm
       << " mm " << st.pose_heading_deg << " deg|" << MotionStateName(r.RobotState.State) << "|#"
       << r.RobotMotionRes.serialnum << " " << ExecStateName(r.RobotMotionRes.state) << "|link "
       << NodeLinkStateName(st.link_state);
    if (!sent.empty()) os << "|sent " << sent;
    std::string line = os.str();
    // The cut counts bytes: on 80 columns a longer line keeps its first 79. A width of 1 is left
    // alone, since cutting would leave nothing.
    if (columns > 1 && line.size() > columns - 1) line.resize(columns - 1);
    return line;
}

}  // namespace

// The checks run from the arguments through the terminal and the node to taking control, and each
// returns with its own message while the terminal is still in its normal mode.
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
    level0::NodeControlClient ctl;
    if (!ConnectCommander(ctl, err)) return Fail(err);
    std::string text;
    if (ctl.Take(false, text) != CONTROL_Ok) return Fail("refused: " + text);
    Robot_msg_node01_t r{};
    rec.Read(r);
    // Numbered past what the record shows, as goto numbers its commands.
    uint16_t serial = static_cast<uint16_t>(r.RobotMotionRes.serialnum + 1);

    // These two outlive the block below, because the failure is reported only after the terminal
    // has been restored.
    int rc = L0CTL_OK;
    std::string why;  // why teleop ended, when not by q
    {
        // The inner block exists for this object: its end restores the terminal before control is
        // released and any error is printed.
        RawTerminal term;
        if (!term.Enter(err)) return Fail(err);
        std::cout << "teleop: up/w forward, down/s backward " << req.step_mm
                  << " mm; left/a, right/d turn " << req.step_deg << " deg; space stops; q quits\n"
                  << std::flush;
        std::string pending, sent;
        bool quit = false;
        int64_t asked_ns = 0, drawn_ns = 0;
        while (!quit && g_signal.load() == 0) {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            // The 50 ms limit keeps the loop turning without keys, so the status line, the node
            // check and the signal test all get their turn.
            const int ready = poll(&in, 1, 50);
            if (ready > 0) {
                char buf[64];
                const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
                if (got > 0) {
                    // An arrow key is several bytes that may arrive in separate reads, so the
                    // bytes gather here until they decode.
                    pending.append(buf, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // poll reported something to read, so zero bytes here means the input has
                    // ended rather than that no key was pressed.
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
                // Nothing was consumed: pending is empty or holds an unfinished sequence, which
                // stays for the next read.
                if (used == 0) break;
                pending.erase(0, used);
                if (key == KEY_Quit) {
                    quit = true;
                    break;
                }
                // The bytes were used up but stand for no command, so no serial number is spent on
                // them.
                if (key == KEY_None) continue;
                const MCB_t cmd = TeleopCommand(key, req, serial++);
                // A command that is not accepted ends the session, and keys still in pending are
                // dropped.
                if (ctl.Motion(cmd, text) != CONTROL_Ok) {
                    why = "#" + std::to_string(cmd.serialnum) + ": " + text;
                    rc = L0CTL_FAIL;
                    quit = true;
                    break;
                }
                sent = "#" + std::to_string(cmd.serialnum) + " " + DescribeCommand(cmd);
                // Zero makes the redraw below due in this same pass, so the command just sent
                // shows at once.
                drawn_ns = 0;
            }
            const int64_t now = MonotonicNs();
            // Every 200 ms or so the node is asked again. This also refreshes st, whose pose and
            // link state the status line shows, and a refusal ends the loop.
            if (now - asked_ns > 200000000LL) {
                asked_ns = now;
                if (!NodeTakesCommands(st, err)) {
                    why = err;
                    rc = L0CTL_FAIL;
                    break;
                }
            }
            // Drawn about every 100 ms with a fresh r, so the motion state can be newer than the
            // pose beside it.
            if (now - drawn_ns > 100000000LL) {
                drawn_ns = now;
                rec.Read(r);
                std::cout << "\r\033[K" << TeleopLine(st, r, sent, TerminalColumns()) << std::flush;
            }
        }
        // However it ended, the robot stops.
        const MCB_t stop = TeleopCommand(KEY_Stop, req, serial++);
        // err can be overwritten here because why already holds its own copy of the reason teleop
        // ended.
        const bool stopped = ctl.Motion(stop, err) == CONTROL_Ok;
        std::cout << "\r\033[K"
                  << (stopped ? "stop posted (#" + std::to_string(stop.serialnum) + ")"
                              : "could not post a stop: " + err)
                  << "\n"
                  << std::flush;
    }
    // Control is given up only after the stop, which still goes out through the same client.
    ctl.Release(err);
    // A signal decides the exit code even when a failure was noted as well; why is then not
    // printed.
    if (g_signal.load() != 0) return SignalExit(g_signal.load());
    if (rc != L0CTL_OK) return Fail(why);
    return L0CTL_OK;
}
