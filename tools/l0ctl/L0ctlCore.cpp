/*
 * Turns l0ctl's command lines into checked requests or command records, and turns node state and
 * goto results back into text, JSON and an SVG plot. On the way in, the parsers sort arguments
 * into positionals and options, check each number against its limit, and report a bad one through
 * `err` with the usage code. Records for send and teleop are built by one shared function, so both
 * use the same scales and default speeds. On the way out, the writers read a node view or a goto
 * result that the caller has already gathered and print to the stream they are given. The
 * functions keep no state between calls, so the order of calls matters only within one request:
 * parse, build, then describe.
 */
#include "L0ctlCore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "DeadReckon.h"
#include "Robot_Defines_IPC.h"
#include "ToolUnits.h"

namespace {

// The two failures are kept apart because NumberError words them differently: text that is no
// number at all, and a number the option does not accept.
enum NumberResult { NUM_Ok, NUM_NotANumber, NUM_OutOfRange };

// Reads the whole string as a double within lo to hi, both ends included. `out` is written only on
// NUM_Ok, so a default already stored there survives a failure. Callers that need an amount above
// zero must refuse zero themselves.
NumberResult ToDouble(const std::string& s, double lo, double hi, double& out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // An empty string has to be tested by itself, because strtod then stops at the terminator as
    // if it had read everything. Trailing text such as "5mm" leaves `end` on the m, and "nan"
    // parses but compares false with both bounds, so it is refused here.
    if (s.empty() || *end != '\0' || std::isnan(v)) return NUM_NotANumber;
    // "1e999" sets errno and "inf" does not, so both tests are needed to report either one as out
    // of range.
    if (errno != 0 || !std::isfinite(v) || v < lo || v > hi) return NUM_OutOfRange;
    out = v;
    return NUM_Ok;
}

// Whole numbers only; "1.5" is a number, but not one this option takes.
NumberResult ToLong(const std::string& s, long lo, long hi, long& out, bool& whole) {
    // strtol reports overflow only through errno and never clears it, so a value left from an
    // earlier call would look like a failure.
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    whole = true;
    if (s.empty() || *end != '\0') {
        // The text is no plain integer, so it is read again as a double just to choose the
        // message. "1.5" and "1e3" come back as out of range with `whole` false, "abc" as not a
        // number. The huge bounds keep the range check from deciding this.
        double d = 0;
        whole = false;
        return ToDouble(s, -1e300, 1e300, d) == NUM_NotANumber ? NUM_NotANumber : NUM_OutOfRange;
    }
    if (errno != 0 || v < lo || v > hi) return NUM_OutOfRange;
    out = v;
    return NUM_Ok;
}

// Gives fixed-point text with `digits` decimals, never an exponent, which keeps columns, JSON
// numbers and SVG coordinates in one plain form.
std::string Fixed(double v, int digits) {
    std::ostringstream os;
    // Adding 0 turns -0.0 into 0.0 for display.
    os << std::fixed << std::setprecision(digits) << v + 0.0;
    return os.str();
}

// "NAME VALUE is not a number" or "NAME VALUE out of range: RANGE".
std::string NumberError(NumberResult r, const std::string& name, const std::string& value,
                        const std::string& range) {
    // Meant for failures only, since any result but NUM_NotANumber reads as out of range. The
    // range text of a whole-number option must therefore say "whole number" itself, or the message
    // for "1.5" would not explain the refusal.
    if (r == NUM_NotANumber) return name + " " + value + " is not a number";
    return name + " " + value + " out of range: " + range;
}

// Splits `args` into positionals, the values of the options in `valued` (each taking one
// value) and the flags in `flags`.
bool SplitOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flags, std::vector<std::string>& positional,
                  std::vector<std::string>& values, std::vector<bool>& set, std::string& err) {
    // Both results get one slot per known option before parsing starts, so callers can index them
    // by the option's position in the list they passed, given or not.
    values.assign(valued.size(), std::string());
    set.assign(flags.size(), false);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only two dashes followed by a name count as an option. "-90" stays a positional, which
        // is what lets goto and signal take negative values, and a bare "--" is a positional too.
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            const auto f = std::find(flags.begin(), flags.end(), a);
            if (f != flags.end()) {
                set[static_cast<size_t>(f - flags.begin())] = true;
                continue;
            }
            const auto it = std::find(valued.begin(), valued.end(), a);
            if (it == valued.end()) {
                err = "unknown option " + a;
                return false;
            }
            // The next argument is taken as the value whatever it looks like, so only the end of
            // the list can leave an option without one.
            if (i + 1 >= args.size()) {
                err = a + " needs a value";
                return false;
            }
            // The increment skips the value, which would otherwise be sorted as an argument of its
            // own. An option given twice keeps its last value, and callers treat an empty value as
            // the option not being given.
            values[static_cast<size_t>(it - valued.begin())] = args[++i];
        } else {
            positional.push_back(a);
        }
    }
    return true;
}

// Shared by send and teleop so that both apply the same ceiling. `out` changes only on success,
// and the upper bound of 2474 makes the narrowing to 16 bits exact.
bool ParseSpeed(const std::string& text, uint16_t& out, std::string& err) {
    long l = 0;
    bool whole = true;
    const NumberResult r = ToLong(text, 1, L0CTL_MAX_SPEED, l, whole);
    if (r != NUM_Ok) {
        err = NumberError(
            r, "--speed", text,
            "a whole number of ticks/s from 1 to " + std::to_string(L0CTL_MAX_SPEED) + " (1 m/s)");
        return false;
    }
    out = static_cast<uint16_t>(l);
    return true;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        // Where char is signed, a UTF-8 byte would be negative and fall below 0x20, so it would be
        // escaped as a control character without this cast.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            // An escape takes six characters and the terminator, seven in all.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// JSON has no NaN or infinity, so a value such as the percentage of 0 frames in 0 becomes null.
std::string JsonNumber(double v, int digits) {
    return std::isfinite(v) ? Fixed(v, digits) : "null";
}

// Escapes text that goes between SVG tags. The input is handled character by character, so the
// ampersand of an entity just written is not escaped again.
std::string XmlText(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

double Seconds(int64_t ns) {
    return static_cast<double>(ns) * 1e-9;
}

// Heading difference folded into (-180, 180].
double HeadingError(double a, double b) {
    // fmod keeps the sign of the difference and a size below 360, so one fold is enough: 170
    // against -170 gives 340, then -20. The second test is inclusive so that exactly -180 becomes
    // 180.
    double d = std::fmod(a - b, 360.0);
    if (d > 180) d -= 360;
    if (d <= -180) d += 360;
    return d;
}

double UptimeS(const NodeView& v) {
    // A node that is not running stopped aging at its last heartbeat.
    const int64_t until = v.running ? v.now_ns : v.st.heartbeat_ns;
    // The start time and the end time must come from one clock. That is why the monotonic start is
    // used here, while the realtime start serves only as a date in the JSON status.
    return Seconds(until - v.st.start_monotonic_ns);
}

// The share of `part` in `whole` in percent; NaN for 0 of 0.
double Percent(uint32_t part, uint64_t whole) {
    // The product is formed in double, so a large 32-bit counter times 100 does not wrap.
    return whole == 0 ? NAN : 100.0 * part / static_cast<double>(whole);
}

}  // namespace

// With 2.474 ticks per millimetre, 100 mm gives 247.4 and is stored as 247. Converting a value
// that does not fit 16 bits is undefined in C++, so the limit has to be applied before the call.
uint16_t DistanceField(double mm) {
    return static_cast<uint16_t>(mm * TICKS_PER_MM);
}

// The field counts hundredths of a degree: 15 degrees becomes 1500. As with distances, the range
// has to be checked before the call.
uint16_t AngleField(double deg) {
    // Single precision, as the generator's angle scale.
    return static_cast<uint16_t>(static_cast<float>(deg) * 100.0f);
}

// Checks run from the general to the particular: options, motion, number of arguments, amount,
// then the option values. `out` may already be filled when a late check on --speed or --serial
// fails, so it is valid only with L0CTL_OK.
int ParseSendArgs(const std::vector<std::string>& args, uint16_t default_serial, MCB_t& out,
                  std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {"--speed", "--serial"}, {}, pos, val, set, err)) return L0CTL_USAGE;
    if (pos.empty()) {
        err = "send needs a motion: forward, backward, left, right or stop";
        return L0CTL_USAGE;
    }
    const std::string& kind = pos[0];
    uint8_t move = 0;
    if (kind == "forward")
        move = CMD_MOVE_Forward;
    else if (kind == "backward")
        move = CMD_MOVE_Backward;
    else if (kind == "left")
        move = CMD_MOVE_TurnLeft;
    else if (kind == "right")
        move = CMD_MOVE_TurnRight;
    else if (kind == "stop")
        move = CMD_MOVE_Stop;
    else {
        err = "unknown motion " + kind + " (forward, backward, left, right, stop)";
        return L0CTL_USAGE;
    }
    const bool is_stop = move == CMD_MOVE_Stop;
    // Counts the motion word itself, so `want` is also the index of the first surplus argument
    // named in the error below.
    const size_t want = is_stop ? 1 : 2;
    if (pos.size() > want) {
        err = "extra argument " + pos[want] + (is_stop ? " (stop takes no amount)" : "");
        return L0CTL_USAGE;
    }
    if (pos.size() < want) {
        err = kind + " needs one AMOUNT";
        return L0CTL_USAGE;
    }
    double amount = 0;
    if (!is_stop) {
        const bool run = move == CMD_MOVE_Forward || move == CMD_MOVE_Backward;
        const double max = run ? L0CTL_MAX_DISTANCE_MM : L0CTL_MAX_ANGLE_DEG;
        NumberResult r = ToDouble(pos[1], 0, max, amount);
        if (r == NUM_Ok && amount <= 0) r = NUM_OutOfRange;
        if (r != NUM_Ok) {
            err = NumberError(r, "AMOUNT", pos[1],
                              std::string(run ? "millimetres" : "degrees") +
                                  " greater than 0 and at most " + Fixed(max, 2));
            return L0CTL_USAGE;
        }
    }
    // The record is built with its defaults first and the options then overwrite single fields. In
    // the other order MakeCommand would wipe them out.
    out = MakeCommand(move, amount, default_serial);
    // Only SetSpeed takes the option. SetAngSpeed keeps its default, for a turn as well.
    if (!val[0].empty() && !ParseSpeed(val[0], out.SetSpeed, err)) return L0CTL_USAGE;
    if (!val[1].empty()) {
        long l = 0;
        bool whole = true;
        // Zero is an accepted serial number, and the bounds are those of the 16-bit field it is
        // cast to.
        const NumberResult r = ToLong(val[1], 0, 65535, l, whole);
        if (r != NUM_Ok) {
            err = NumberError(r, "--serial", val[1], "a whole number from 0 to 65535");
            return L0CTL_USAGE;
        }
        out.serialnum = static_cast<uint16_t>(l);
    }
    return L0CTL_OK;
}

// Starts from a zeroed record and fills at most one amount, so a run carries no angle, a turn no
// distance and a stop neither. Both speeds are set whatever the motion. The amount is not checked
// here: it must already be positive and within the limits, as the parsers ensure.
MCB_t MakeCommand(uint8_t cmd_move, double amount, uint16_t serial) {
    MCB_t out{};
    out.serialnum = serial;
    out.cmd_move = cmd_move;
    out.SetSpeed = L0CTL_DEFAULT_SPEED;
    out.SetAngSpeed = L0CTL_DEFAULT_ANG_SPEED;
    if (cmd_move == CMD_MOVE_Forward || cmd_move == CMD_MOVE_Backward)
        out.SetDis = DistanceField(amount);
    else if (cmd_move == CMD_MOVE_TurnLeft || cmd_move == CMD_MOVE_TurnRight)
        out.SetAngle = AngleField(amount);
    return out;
}

// Picks the signal number and the limit of its value together, then checks the value. The sign of
// VALUE is kept, and `out` is complete only when L0CTL_OK is returned.
int ParseSignalArgs(const std::vector<std::string>& args, SignalRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {"--pid"}, {}, pos, val, set, err)) return L0CTL_USAGE;
    if (pos.empty()) {
        err = "signal needs a kind: forward, turn or stop";
        return L0CTL_USAGE;
    }
    // Clearing the request gives a stop its value of 0 and leaves the pid at 0, which stands for a
    // pid not given.
    out = SignalRequest{};
    long limit = 0;
    if (pos[0] == "forward") {
        out.signum = SIG_CMD_MOTION_FORWARD;
        limit = 26214;  // |value| x 2.5 must fit 16 bits
    } else if (pos[0] == "turn") {
        out.signum = SIG_CMD_MOTION_TURNLEFT;
        limit = 655;  // |value| x 100 must fit 16 bits
    } else if (pos[0] == "stop") {
        out.signum = SIG_CMD_MOTION_STOP;
    } else {
        err = "unknown signal kind " + pos[0] + " (forward, turn, stop)";
        return L0CTL_USAGE;
    }
    const bool is_stop = out.signum == SIG_CMD_MOTION_STOP;
    const size_t want = is_stop ? 1 : 2;
    if (pos.size() > want) {
        err = "extra argument " + pos[want] + (is_stop ? " (stop takes no VALUE)" : "");
        return L0CTL_USAGE;
    }
    if (pos.size() < want) {
        err = pos[0] + " needs one VALUE";
        return L0CTL_USAGE;
    }
    if (!is_stop) {
        long v = 0;
        bool whole = true;
        NumberResult r = ToLong(pos[1], -limit, limit, v, whole);
        // The range is symmetric and so contains zero, which the command does not take. It is
        // reported as out of range.
        if (r == NUM_Ok && v == 0) r = NUM_OutOfRange;
        if (r != NUM_Ok) {
            // The hint about whole numbers is added only when the text was not an integer. For 700
            // with turn, the message gives just the bounds of +-655.
            err = NumberError(r, "VALUE", pos[1],
                              std::string(whole ? "" : "a whole number; ") + "non-zero, within +-" +
                                  std::to_string(limit));
            return L0CTL_USAGE;
        }
        out.value = static_cast<int>(v);
    }
    if (!val[0].empty()) {
        long pid = 0;
        bool whole = true;
        // A pid of 0 is refused on the command line because in the request it already means that
        // none was given.
        const NumberResult r = ToLong(val[0], 1, 0x7FFFFFFF, pid, whole);
        if (r != NUM_Ok) {
            err = NumberError(r, "--pid", val[0], "a process id, 1 or more");
            return L0CTL_USAGE;
        }
        out.pid = static_cast<pid_t>(pid);
    }
    return L0CTL_OK;
}

// Reads the aims as triples in the order given, then the options. The `val` indexes follow the
// list in the SplitOptions call: 0 plot, 1 timeout, 2 pose file, 3 true track. A change to that
// list must be carried through to the reads below.
int ParseGotoArgs(const std::vector<std::string>& args, GotoRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {"--plot", "--timeout", "--pose-file", "--true-track"}, {}, pos, val,
                      set, err))
        return L0CTL_USAGE;
    // Zero is a multiple of three as well, so an empty list needs its own test.
    if (pos.empty() || pos.size() % 3 != 0) {
        err =
            "goto needs X Y THETA (millimetres, millimetres, degrees), or several such "
            "triples; " +
            std::to_string(pos.size()) + " values given";
        return L0CTL_USAGE;
    }
    out = GotoRequest{};
    // Since the count is a multiple of three, at + 2 is within the list on each round.
    for (size_t at = 0; at < pos.size(); at += 3) {
        double v[3];
        for (size_t i = 0; i < 3; ++i) {
            // Positions stay where the generator's 16-bit distances can reach.
            const double lim = i < 2 ? L0CTL_MAX_DISTANCE_MM / 2 : 180.0;
            // X and Y may each go up to 13244.5 either way, so two positions differ by at most
            // 26489 mm along one axis. THETA takes both -180 and 180.
            const NumberResult r = ToDouble(pos[at + i], -lim, lim, v[i]);
            if (r != NUM_Ok) {
                err = NumberError(r,
                                  i == 0   ? "X"
                                  : i == 1 ? "Y"
                                           : "THETA",
                                  pos[at + i], "within +-" + Fixed(lim, 0));
                return L0CTL_USAGE;
            }
        }
        out.aims.push_back(
            pose_t{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
    }
    out.timeout_s = 60.0;
    if (!val[1].empty()) {
        NumberResult r = ToDouble(val[1], 0, 1e6, out.timeout_s);
        // A timeout of 0 is refused; it does not mean waiting without end.
        if (r == NUM_Ok && out.timeout_s <= 0) r = NUM_OutOfRange;
        if (r != NUM_Ok) {
            err = NumberError(r, "--timeout", val[1], "seconds, more than 0");
            return L0CTL_USAGE;
        }
    }
    out.plot = val[0];
    out.pose_file = val[2];
    out.true_track = val[3];
    // The true path has no output of its own, so without a plot the option would be silently
    // ignored. It is treated as a usage error instead.
    if (!out.true_track.empty() && out.plot.empty()) {
        err = "--true-track is drawn on the plot: give --plot FILE.svg too";
        return L0CTL_USAGE;
    }
    return L0CTL_OK;
}

// Both options are flags, so the list of valued options is empty and `val` stays empty. `set`
// follows the order of the flag list: --once, then --json.
int ParseWatchArgs(const std::vector<std::string>& args, WatchRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {}, {"--once", "--json"}, pos, val, set, err)) return L0CTL_USAGE;
    if (!pos.empty()) {
        err = "extra argument " + pos[0] + " (watch takes only --once and --json)";
        return L0CTL_USAGE;
    }
    out.once = set[0];
    out.json = set[1];
    return L0CTL_OK;
}

int ParseStatusArgs(const std::vector<std::string>& args, bool& json, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {}, {"--json"}, pos, val, set, err)) return L0CTL_USAGE;
    if (!pos.empty()) {
        err = "extra argument " + pos[0] + " (status takes only --json)";
        return L0CTL_USAGE;
    }
    json = set[0];
    return L0CTL_OK;
}

// Fills in the defaults first, a step of 100 mm or 15 degrees, and then replaces those given on
// the command line. The steps are held to the same limits as send's amounts, because TeleopCommand
// passes them to MakeCommand without another check.
int ParseTeleopArgs(const std::vector<std::string>& args, TeleopRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {"--step-mm", "--step-deg", "--speed"}, {}, pos, val, set, err))
        return L0CTL_USAGE;
    if (!pos.empty()) {
        err = "extra argument " + pos[0] + " (teleop takes only options)";
        return L0CTL_USAGE;
    }
    out = TeleopRequest{100.0, 15.0, L0CTL_DEFAULT_SPEED};
    // The rows must stay in the order of the first two names in the SplitOptions call, because one
    // index reads both this table and `val`. Each row points into `out`, so an accepted number
    // lands directly in the request.
    const struct {
        const char* name;
        double max;
        const char* unit;
        double* to;
    } steps[] = {{"--step-mm", L0CTL_MAX_DISTANCE_MM, "millimetres", &out.step_mm},
                 {"--step-deg", L0CTL_MAX_ANGLE_DEG, "degrees", &out.step_deg}};
    for (size_t i = 0; i < 2; ++i) {
        if (val[i].empty()) continue;
        NumberResult r = ToDouble(val[i], 0, steps[i].max, *steps[i].to);
        // As with send, the inclusive lower bound lets 0 through, and a step of zero is refused
        // here.
        if (r == NUM_Ok && *steps[i].to <= 0) r = NUM_OutOfRange;
        if (r != NUM_Ok) {
            err = NumberError(r, steps[i].name, val[i],
                              std::string(steps[i].unit) + " greater than 0 and at most " +
                                  Fixed(steps[i].max, 2));
            return L0CTL_USAGE;
        }
    }
    if (!val[2].empty() && !ParseSpeed(val[2], out.speed, err)) return L0CTL_USAGE;
    return L0CTL_OK;
}

// Converts the stored fields back to units, so it shows what the record holds and not what was
// typed: 100 mm is stored as 247 ticks and reads "forward 99.8 mm".
std::string DescribeCommand(const MCB_t& cmd) {
    switch (cmd.cmd_move) {
        case CMD_MOVE_Forward:
            return "forward " + Fixed(cmd.SetDis / TICKS_PER_MM, 1) + " mm";
        case CMD_MOVE_Backward:
            return "backward " + Fixed(cmd.SetDis / TICKS_PER_MM, 1) + " mm";
        case CMD_MOVE_TurnLeft:
            return "turn left " + Fixed(cmd.SetAngle / 100.0, 2) + " deg";
        case CMD_MOVE_TurnRight:
            return "turn right " + Fixed(cmd.SetAngle / 100.0, 2) + " deg";
        case CMD_MOVE_Stop:
            return "stop";
        // An unknown motion code is shown as its number, so a record from elsewhere still gets a
        // readable line.
        default:
            return "motion " + std::to_string(cmd.cmd_move);
    }
}

std::string PoseText(const pose_t& p) {
    return "(" + Fixed(p.x, 1) + ", " + Fixed(p.y, 1) + ", " + Fixed(p.theta, 1) + ")";
}

// Handles three cases: no status at all, which gives one line with the reason; a status left by a
// node that has ended; and a running node. The last two share the lines below the first, with the
// link and the uptime adjusted for an ended node.
void WriteStatusText(std::ostream& os, const NodeView& v) {
    // Without a status `v.st` holds nothing to report, so the function must leave before reading
    // it.
    if (!v.have_status) {
        os << "node:          not running (" << v.reason << ")\n";
        return;
    }
    const NodeStatus_t& st = v.st;
    // What a node that is gone left in its status is history: its link is no longer up, and
    // the age of its last heartbeat says when it went.
    const char* ended = st.link_state == LINK_Stopped ? "stopped" : "dead";
    if (v.running) {
        os << "node:          running, pid " << st.pid << "\n";
    } else {
        os << "node:          " << ended << ", pid " << st.pid << ", last heartbeat "
           << Fixed(Seconds(v.now_ns - st.heartbeat_ns), 1) << " s ago (" << v.reason << ")\n";
    }
    os << "port:          " << st.port << "\n";
    os << "uptime:        " << Fixed(UptimeS(v), 1) << " s\n";
    os << "link:          "
       << (v.running ? NodeLinkStateName(st.link_state) : std::string("none, the node is ") + ended)
       << "\n";
    // The first counter is widened before the addition, so the sum is taken in 64 bits. Empty
    // polls are left out of it, and the two percentages are shares of frames that were received.
    const uint64_t frames = static_cast<uint64_t>(st.frames_good) + st.frames_broken;
    // A negative rate means that no rate is known, and a dash is printed. Zero is a real
    // measurement and is shown as 0.0.
    os << "frames:        "
       << (v.frames_per_s >= 0 ? Fixed(v.frames_per_s, 1) + " good/s" : std::string("- good/s"));
    if (frames == 0)
        os << ", none received yet";
    else
        os << ", good " << Fixed(Percent(st.frames_good, frames), 1) << " %, broken "
           << Fixed(Percent(st.frames_broken, frames), 1) << " % of " << frames;
    os << " (" << st.frames_empty << " empty polls)\n";
    os << "reconnections: " << st.reconnections << "\n";
    // A time of 0 marks that no frame has come. Without the test, the age would be counted from
    // the zero of the clock.
    os << "last frame:    "
       << (st.last_frame_ns == 0 ? std::string("none yet")
                                 : Fixed(Seconds(v.now_ns - st.last_frame_ns), 2) + " s ago")
       << "\n";
    os << "commands:      " << st.cmds_sent_queue + st.cmds_sent_signal << " sent ("
       << st.cmds_sent_queue << " from the queue, " << st.cmds_sent_signal << " from signals), "
       << st.cmds_not_sent << " not sent";
    // The last serial number means something only after a command was sent, so it is left out
    // while both counts are 0.
    if (st.cmds_sent_queue + st.cmds_sent_signal > 0) os << ", last #" << st.last_serial;
    os << "\n";
    os << "pose:          x " << Fixed(st.pose_x_mm, 1) << " mm, y " << Fixed(st.pose_y_mm, 1)
       << " mm, heading " << Fixed(st.pose_heading_deg, 2) << " deg\n";
}

// Writes one object on one line. A reader must look at "running" first: for an ended node the
// link, pose and counters are still printed as the node left them, unlike the text form, which
// replaces the link state.
void WriteStatusJson(std::ostream& os, const NodeView& v) {
    os << "{\"running\": " << (v.running ? "true" : "false");
    os << ", \"reason\": " << (v.running ? std::string("null") : JsonString(v.reason));
    // With no status the object closes after "running" and "reason", so the other keys are absent
    // and not null.
    if (!v.have_status) {
        os << "}\n";
        return;
    }
    const NodeStatus_t& st = v.st;
    const uint64_t frames = static_cast<uint64_t>(st.frames_good) + st.frames_broken;
    // Values that are not known become null: the age before the first frame, a negative rate, and
    // both percentages while no frame was counted, where Percent returns NaN.
    os << ", \"pid\": " << st.pid << ", \"port\": " << JsonString(st.port)
       << ", \"link\": " << JsonString(NodeLinkStateName(st.link_state))
       << ", \"layout_version\": " << st.version
       << ", \"started_unix_s\": " << JsonNumber(Seconds(st.start_realtime_ns), 3)
       << ", \"uptime_s\": " << JsonNumber(UptimeS(v), 3) << ", \"last_frame_age_s\": "
       << (st.last_frame_ns == 0 ? std::string("null")
                                 : JsonNumber(Seconds(v.now_ns - st.last_frame_ns), 3))
       << ", \"frames_per_s\": " << (v.frames_per_s >= 0 ? JsonNumber(v.frames_per_s, 1) : "null")
       << ", \"frames_good\": " << st.frames_good << ", \"frames_broken\": " << st.frames_broken
       << ", \"frames_empty\": " << st.frames_empty
       << ", \"good_pct\": " << JsonNumber(Percent(st.frames_good, frames), 2)
       << ", \"broken_pct\": " << JsonNumber(Percent(st.frames_broken, frames), 2)
       << ", \"reconnections\": " << st.reconnections
       << ", \"commands\": {\"sent_queue\": " << st.cmds_sent_queue
       << ", \"sent_signal\": " << st.cmds_sent_signal << ", \"not_sent\": " << st.cmds_not_sent
       << ", \"last_serial\": " << st.last_serial << "}"
       << ", \"pose\": {\"x_mm\": " << JsonNumber(st.pose_x_mm, 1)
       << ", \"y_mm\": " << JsonNumber(st.pose_y_mm, 1)
       << ", \"heading_deg\": " << JsonNumber(st.pose_heading_deg, 2) << "}}\n";
}

namespace {

const char* YesNo(bool b) {
    return b ? "yes" : "no";
}

// The warnings packed into SEN1, unpacked once so that the text and the JSON output agree on them.
struct SafetyFlags {
    bool drop, suspend, compact;
};

// Bits 0 to 3 give drop, bits 4 and 5 suspend, bits 6 and 7 compact, and one bit set in a group is
// enough. For example 0x21 sets drop and suspend but not compact.
SafetyFlags Flags(uint8_t sen1) {
    return SafetyFlags{(sen1 & 0x0F) != 0, (sen1 & 0x30) != 0, (sen1 & 0xC0) != 0};
}

// The mask keeps the output to two digits, so the text always fits the buffer.
std::string Hex2(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
    return b;
}

}  // namespace

// Reads the status without testing `have_status` or `running`, so the caller must have a node view
// with a status and a record before calling. Sensor values come from the record, while the pose
// and the age of the last frame come from the status.
void WriteWatchText(std::ostream& os, const NodeView& v, const Robot_msg_node01_t& rec) {
    const NodeStatus_t& st = v.st;
    const sensors_t& s = rec.RobotSensor;
    os << "level0_node pid " << st.pid << " | link " << NodeLinkStateName(st.link_state)
       << " | record age "
       << (st.last_frame_ns == 0 ? std::string("- (no frame yet)")
                                 : Fixed(Seconds(v.now_ns - st.last_frame_ns), 2) + " s")
       << "\n";
    const SafetyFlags f = Flags(s.SEN1);
    // The gyro counts the other way round from the heading used elsewhere in the tool, so its sign
    // is turned here. The raw value is printed beside it for comparison.
    os << "  heading         " << Fixed(-s.IMU7011_Angle, 2) << " deg  (gyro "
       << Fixed(s.IMU7011_Angle, 2) << " deg; heading = -gyro, counter-clockwise positive)\n"
       << "  gyro rate       " << Fixed(s.IMU7011_AngleRate, 2) << " deg/s\n"
       << "  distance L / R  " << s.GP2Y0A_Left << " / " << s.GP2Y0A_Right
       << " (raw sensor readings)\n"
       << "  drop            " << YesNo(f.drop) << "\n"
       << "  suspend         " << YesNo(f.suspend) << "\n"
       << "  compact         " << YesNo(f.compact) << "  (SEN1 " << Hex2(s.SEN1) << ", SEN2 "
       << Hex2(s.SEN2) << ")\n"
       << "  wheels L / R    " << s.Hall_Left_Total << " / " << s.Hall_Right_Total << " ticks ("
       << Fixed(s.Hall_Left_Total / TICKS_PER_MM, 1) << " / "
       << Fixed(s.Hall_Right_Total / TICKS_PER_MM, 1) << " mm)\n"
       << "  motion          " << MotionStateName(rec.RobotState.State) << "\n"
       << "  last command    #" << rec.RobotMotionRes.serialnum << " "
       << ExecStateText(rec.RobotMotionRes.state) << "\n"
       << "  pose (node)     x " << Fixed(st.pose_x_mm, 1) << " mm, y " << Fixed(st.pose_y_mm, 1)
       << " mm, heading " << Fixed(st.pose_heading_deg, 2) << " deg\n";
}

// Writes one object per line, so that repeated calls give a stream that can be read line by line.
// `rec` may be null when there is no record to show.
void WriteWatchJson(std::ostream& os, const NodeView& v, const Robot_msg_node01_t* rec) {
    const NodeStatus_t& st = v.st;
    os << "{\"t\": " << JsonNumber(Seconds(v.now_realtime_ns), 3)
       << ", \"running\": " << (v.running ? "true" : "false");
    if (!v.running) {
        os << ", \"reason\": " << JsonString(v.reason);
        // The pid of an ended node is known only if a status was read.
        if (v.have_status) os << ", \"pid\": " << st.pid;
    }
    // A running node without a record gives just the time and "running": true. Past this point
    // `rec` is not null and the node is running.
    if (!v.running || rec == nullptr) {
        os << "}\n";
        return;
    }
    const sensors_t& s = rec->RobotSensor;
    const SafetyFlags f = Flags(s.SEN1);
    // SEN1 and SEN2 are cast to unsigned in this output because a stream prints an 8-bit integer
    // as a character, which would break the JSON.
    os << ", \"pid\": " << st.pid << ", \"link\": " << JsonString(NodeLinkStateName(st.link_state))
       << ", \"record_age_s\": "
       << (st.last_frame_ns == 0 ? std::string("null")
                                 : JsonNumber(Seconds(v.now_ns - st.last_frame_ns), 3))
       << ", \"heading_deg\": " << JsonNumber(-s.IMU7011_Angle, 2)
       << ", \"gyro_deg\": " << JsonNumber(s.IMU7011_Angle, 2)
       << ", \"gyro_rate_deg_s\": " << JsonNumber(s.IMU7011_AngleRate, 2)
       << ", \"distance_left_raw\": " << s.GP2Y0A_Left
       << ", \"distance_right_raw\": " << s.GP2Y0A_Right
       << ", \"drop\": " << (f.drop ? "true" : "false")
       << ", \"suspend\": " << (f.suspend ? "true" : "false")
       << ", \"compact\": " << (f.compact ? "true" : "false")
       << ", \"sen1\": " << static_cast<unsigned>(s.SEN1)
       << ", \"sen2\": " << static_cast<unsigned>(s.SEN2)
       << ", \"hall_left_ticks\": " << s.Hall_Left_Total
       << ", \"hall_right_ticks\": " << s.Hall_Right_Total
       << ", \"motion_state\": " << JsonString(MotionStateName(rec->RobotState.State))
       << ", \"serial\": " << rec->RobotMotionRes.serialnum
       << ", \"exec_state\": " << JsonString(ExecStateName(rec->RobotMotionRes.state))
       << ", \"pose\": {\"x_mm\": " << JsonNumber(st.pose_x_mm, 1)
       << ", \"y_mm\": " << JsonNumber(st.pose_y_mm, 1)
       << ", \"heading_deg\": " << JsonNumber(st.pose_heading_deg, 2) << "}}\n";
}

// Decodes one key from the front of the buffer and sets `used` to the bytes to drop. KEY_None has
// two meanings: with `used` at 0 more bytes are needed, otherwise the bytes were read and mean
// nothing. The caller must keep the unused bytes and call again once more have arrived.
int DecodeTeleopKey(const char* buf, size_t len, size_t& used) {
    used = 0;
    if (len == 0) return KEY_None;
    const char c = buf[0];
    if (c == 0x1B) {
        if (len < 2) return KEY_None;  // maybe the start of an arrow
        if (buf[1] != '[' && buf[1] != 'O') {
            // Only the Escape is dropped, so the byte after it is decoded by the next call: Escape
            // followed by w gives nothing and then forward.
            used = 1;  // a lone Escape
            return KEY_None;
        }
        // CSI: parameter bytes, then one final byte.
        size_t i = 2;
        while (i < len && buf[i] >= 0x30 && buf[i] <= 0x3F) ++i;
        // The final byte has not arrived yet. Nothing is consumed, and the sequence is read again
        // from its start next time.
        if (i >= len) return KEY_None;
        // The whole sequence is consumed even when its final byte is not an arrow. Otherwise its
        // tail would be read as typed keys. Parameters are skipped, so ESC [ 1 ; 5 A counts as
        // forward, with six bytes used.
        used = i + 1;
        switch (buf[i]) {
            case 'A':
                return KEY_Forward;
            case 'B':
                return KEY_Backward;
            case 'C':
                return KEY_Right;
            case 'D':
                return KEY_Left;
            default:
                return KEY_None;
        }
    }
    used = 1;
    switch (c) {
        case 'w':
        case 'W':
            return KEY_Forward;
        case 's':
        case 'S':
            return KEY_Backward;
        case 'a':
        case 'A':
            return KEY_Left;
        case 'd':
        case 'D':
            return KEY_Right;
        case ' ':
            return KEY_Stop;
        case 'q':
        case 'Q':
        case 0x03:  // Ctrl-C, when the terminal hands it over as a byte
        case 0x04:  // Ctrl-D
            return KEY_Quit;
        default:
            return KEY_None;
    }
}

// Turns a decoded key into a record with the request's step and speed. It does not filter keys:
// KEY_None and KEY_Quit would come out as a stop, so the caller must decide first whether a key is
// to send anything.
MCB_t TeleopCommand(int key, const TeleopRequest& req, uint16_t serial) {
    MCB_t cmd{};
    switch (key) {
        case KEY_Forward:
            cmd = MakeCommand(CMD_MOVE_Forward, req.step_mm, serial);
            break;
        case KEY_Backward:
            cmd = MakeCommand(CMD_MOVE_Backward, req.step_mm, serial);
            break;
        case KEY_Left:
            cmd = MakeCommand(CMD_MOVE_TurnLeft, req.step_deg, serial);
            break;
        case KEY_Right:
            cmd = MakeCommand(CMD_MOVE_TurnRight, req.step_deg, serial);
            break;
        default:
            cmd = MakeCommand(CMD_MOVE_Stop, 0, serial);
            break;
    }
    // Must follow the switch, because MakeCommand sets the default speed in the record it returns.
    // As with send, the angular speed stays at its default.
    cmd.SetSpeed = req.speed;
    return cmd;
}

// Reads one pose per line, with blank lines and lines starting with # skipped. The time column
// must be present but is not kept. After a failure `out` may still hold the points read before the
// bad line.
bool ReadTrueTrack(std::istream& in, std::vector<pose_t>& out, std::string& err) {
    out.clear();
    std::string line;
    // `n` counts skipped lines too, so the number in the error matches the one an editor shows.
    for (int n = 1; std::getline(in, line); ++n) {
        // Including the carriage return makes an empty line with a Windows ending count as blank.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line);
        double t = 0, x = 0, y = 0, h = 0;
        std::string extra;
        // Exactly four fields are wanted, so reading a fifth one successfully is an error.
        // Coordinates that are not finite are refused as well, since they would spoil the bounds
        // and the scale of the plot.
        if (!(fields >> t >> x >> y >> h) || (fields >> extra) || !std::isfinite(x) ||
            !std::isfinite(y) || !std::isfinite(h)) {
            // A last line without its end: the file is still being written.
            if (in.eof()) break;
            err = "line " + std::to_string(n) + " is not \"t_s x_mm y_mm heading_deg\": " + line;
            return false;
        }
        out.push_back(pose_t{static_cast<float>(x), static_cast<float>(y), static_cast<float>(h)});
    }
    // A file with only comments is an error, so a successful read gives at least one point, and
    // WriteGotoSvg can use the last one as the true end.
    if (out.empty()) {
        err = "no points";
        return false;
    }
    return true;
}

namespace {

// Tick spacing of 1, 2 or 5 times a power of ten, so that `span` gets about `want` ticks.
double NiceStep(double span, int want) {
    // `span` must be above zero for the logarithm, which the padding in WriteGotoSvg ensures. A
    // span of 900 with 8 ticks wanted gives raw 112.5 and p 100; 1 x 100 is too small, so the step
    // is 200.
    const double raw = span / want;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    // By arithmetic 10 * p is never below `raw`, so this line is reached only when rounding in the
    // logarithm or the power makes it fall just short.
    return 10 * p;
}

// The colours do double duty: the path colour also marks the arrowheads and stops, the true-path
// colour the start ring, and the goal colour the abort cross. The legend uses the same constants
// and so follows a change.
const char* const PATH_COLOUR = "#1f77b4";
const char* const TRUE_COLOUR = "#2ca02c";
const char* const GOAL_COLOUR = "#d62728";

}  // namespace

// Works in stages that depend on each other: bounds in millimetres, one scale, captions, page
// size, and then the drawing. SVG paints later elements over earlier ones, so the order of output
// is the order of layers: grid, true path, path, stops, goals, start, end, abort, legend.
// `true_track` may be empty, and `res.reached` must not have more entries than `goals`.
void WriteGotoSvg(std::ostream& os, const std::vector<pose_t>& goals, const GotoResult& res,
                  const std::vector<pose_t>& true_track) {
    // Bounds over everything drawn, at least 200 mm across, with a margin.
    double minx = 1e300, maxx = -1e300, miny = 1e300, maxy = -1e300;
    auto grow = [&](const pose_t& p) {
        minx = std::min(minx, static_cast<double>(p.x));
        maxx = std::max(maxx, static_cast<double>(p.x));
        miny = std::min(miny, static_cast<double>(p.y));
        maxy = std::max(maxy, static_cast<double>(p.y));
    };
    grow(res.start);
    grow(res.end);
    for (const pose_t& p : res.path) grow(p);
    for (const pose_t& p : goals) grow(p);
    for (const pose_t& p : true_track) grow(p);
    // The abort pose counts only when there was an abort. Otherwise it could stretch the plot
    // towards a point that is not drawn.
    if (res.aborted) grow(res.abort_pose);
    auto pad = [](double& lo, double& hi) {
        // Takes the largest of 12 % of the span, half of what is missing to 200 mm, and 40 mm. A
        // span of 0 gets 100 on each side, and 1000 gets 120. The result is never zero, so the
        // scale below can divide by it.
        const double p = std::max({(hi - lo) * 0.12, (200.0 - (hi - lo)) / 2, 40.0});
        lo -= p;
        hi += p;
    };
    pad(minx, maxx);
    pad(miny, maxy);
    // One scale for both axes: the larger span fills its side of the plot area, and the other
    // side is widened to a readable size around its content.
    const double max_w = 640, max_h = 560, min_side = 260;
    // Pixels per millimetre. With spans of 1240 by 200 mm the width decides: 640 / 1240 is about
    // 0.516, far less than 560 / 200.
    const double scale = std::min(max_w / (maxx - minx), max_h / (maxy - miny));
    auto widen = [&](double& lo, double& hi) {
        // Converts the minimum side to millimetres and adds half of the shortfall at each end. In
        // the 1240 by 200 example the side needs about 504 mm, so y grows by about 152 each way.
        // The axis that set the scale is already longer than the minimum and stays unchanged.
        const double missing = min_side / scale - (hi - lo);
        if (missing > 0) {
            lo -= missing / 2;
            hi += missing / 2;
        }
    };
    widen(minx, maxx);
    widen(miny, maxy);
    const double pw = (maxx - minx) * scale, ph = (maxy - miny) * scale;
    const double left = 80, top = 56, legend_w = 250;

    // The final errors, written under the plot.
    std::vector<std::string> lines;
    lines.push_back("end (dead reckoning): x " + Fixed(res.end.x, 1) + " mm, y " +
                    Fixed(res.end.y, 1) + " mm, heading " + Fixed(res.end.theta, 2) + " deg");
    if (!goals.empty()) {
        // The goal aimed at last: the first one missed, or the last one.
        size_t g = goals.size() - 1;
        // With no miss recorded, the last goal stays selected. The index found here is used on
        // `goals`, which is why the two lists have to correspond.
        for (size_t i = 0; i < res.reached.size(); ++i)
            if (!res.reached[i]) {
                g = i;
                break;
            }
        const pose_t& aim = goals[g];
        lines.push_back("error to goal " + std::to_string(g + 1) + ": " +
                        Fixed(std::hypot(res.end.x - aim.x, res.end.y - aim.y), 1) + " mm, " +
                        Fixed(std::fabs(HeadingError(res.end.theta, aim.theta)), 2) + " deg");
    }
    if (!true_track.empty()) {
        // The last point of the track is taken as the true final position, so the difference shown
        // is the dead reckoning error at the end of the run.
        const pose_t& t = true_track.back();
        lines.push_back("true end: x " + Fixed(t.x, 1) + " mm, y " + Fixed(t.y, 1) +
                        " mm, heading " + Fixed(t.theta, 2) + " deg; dead reckoning off by " +
                        Fixed(std::hypot(res.end.x - t.x, res.end.y - t.y), 1) + " mm, " +
                        Fixed(std::fabs(HeadingError(res.end.theta, t.theta)), 2) + " deg");
    }
    if (res.outcome != GOTO_Reached && !res.message.empty())
        lines.push_back(std::string(GotoOutcomeName(res.outcome)) + ": " + res.message);
    // The page is at least 900 pixels wide, which leaves room for the title and the captions
    // beside a narrow plot.
    const double width = std::max(left + pw + 30 + legend_w, 900.0);
    // Leaves 18 pixels for each caption below the plot. The lower bound is for the legend: its
    // heading and at most nine entries 24 pixels apart end 226 pixels below `top`, within the 300.
    const double height = std::max(top + ph + 66 + 18.0 * lines.size(), top + 300);
    // X and Y turn millimetres into the text of a coordinate. Where a pixel offset has to be
    // added, the code below repeats the formula, because text cannot be added to.
    auto X = [&](double x) { return Fixed(left + (x - minx) * scale, 1); };
    // SVG's y axis points down, so the distance is measured from `maxy`. This puts larger y values
    // higher on the page.
    auto Y = [&](double y) { return Fixed(top + (maxy - y) * scale, 1); };
    const double arrow = 26;  // heading marks, in pixels
    // Labels of marks on the right of the plot go to their left, clear of the legend.
    auto LabelLeft = [&](double px) { return px > left + pw * 0.6; };
    // Draws a mark of fixed length in pixels from the pose, whatever the scale of the plot. The
    // sine is subtracted because the screen's y axis points down, so a heading of 90 degrees
    // points up.
    auto heading = [&](const pose_t& p, const char* colour, const char* cls) {
        const double a = p.theta * K;
        os << "<line class=\"" << cls << "\" x1=\"" << X(p.x) << "\" y1=\"" << Y(p.y) << "\" x2=\""
           << Fixed(left + (p.x - minx) * scale + arrow * std::cos(a), 1) << "\" y2=\""
           << Fixed(top + (maxy - p.y) * scale - arrow * std::sin(a), 1) << "\" stroke=\"" << colour
           << "\" stroke-width=\"2\"/>\n";
    };

    size_t reached = 0;
    for (const bool r : res.reached) reached += r ? 1 : 0;
    std::string title = "l0ctl goto: ";
    if (res.outcome == GOTO_Reached) {
        title += goals.size() == 1 ? "the goal reached"
                                   : "all " + std::to_string(goals.size()) + " goals reached";
    } else {
        title += std::to_string(reached) + " of " + std::to_string(goals.size()) +
                 " goals reached, " + GotoOutcomeName(res.outcome);
        // The title passes through XmlText as a whole when it is written, so the state text is
        // added unescaped here.
        if (res.aborted) title += " (" + ExecStateText(res.abort_state) + ")";
    }

    // The viewBox has the same rounded size as the page, so one unit is one pixel and the offsets
    // used below are in pixels.
    os << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Fixed(width, 0) << "\" height=\""
       << Fixed(height, 0) << "\" viewBox=\"0 0 " << Fixed(width, 0) << " " << Fixed(height, 0)
       << "\" font-family=\"sans-serif\" font-size=\"13\">\n";
    os << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    os << "<text class=\"title\" x=\"" << Fixed(left, 0)
       << "\" y=\"30\" font-size=\"17\" font-weight=\"bold\">" << XmlText(title) << "</text>\n";

    // Grid and axes, ticks every `step` millimetres.
    const double step = NiceStep(std::max(maxx - minx, maxy - miny), 8);
    os << "<g class=\"grid\" stroke=\"#e3e3e3\" stroke-width=\"1\">\n";
    // Starts at the first multiple of `step` inside the bounds, so that lines fall on round
    // values: with minx -320 and a step of 200, ceil(-1.6) gives -1 and the first line is at -200.
    // The tick loops below start the same way and so meet the grid lines.
    for (double x = std::ceil(minx / step) * step; x <= maxx; x += step)
        os << "<line x1=\"" << X(x) << "\" y1=\"" << Y(miny) << "\" x2=\"" << X(x) << "\" y2=\""
           << Y(maxy) << "\"/>\n";
    for (double y = std::ceil(miny / step) * step; y <= maxy; y += step)
        os << "<line x1=\"" << X(minx) << "\" y1=\"" << Y(y) << "\" x2=\"" << X(maxx) << "\" y2=\""
           << Y(y) << "\"/>\n";
    os << "</g>\n";
    // An SVG rectangle is placed by its top left corner, which is `minx` and `maxy` here.
    os << "<rect class=\"frame\" x=\"" << X(minx) << "\" y=\"" << Y(maxy) << "\" width=\""
       << Fixed(pw, 1) << "\" height=\"" << Fixed(ph, 1) << "\" fill=\"none\" stroke=\"#888\"/>\n";
    os << "<g class=\"axis\" id=\"x-axis\" stroke=\"#444\">\n";
    os << "<line x1=\"" << X(minx) << "\" y1=\"" << Y(miny) << "\" x2=\"" << X(maxx) << "\" y2=\""
       << Y(miny) << "\"/>\n";
    for (double x = std::ceil(minx / step) * step; x <= maxx; x += step) {
        os << "<line x1=\"" << X(x) << "\" y1=\"" << Y(miny) << "\" x2=\"" << X(x) << "\" y2=\""
           << Fixed(top + ph + 6, 1) << "\"/>\n";
        os << "<text class=\"tick\" x=\"" << X(x) << "\" y=\"" << Fixed(top + ph + 21, 1)
           << "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#222\">" << Fixed(x, 0)
           << "</text>\n";
    }
    os << "<text x=\"" << Fixed(left + pw / 2, 1) << "\" y=\"" << Fixed(top + ph + 40, 1)
       << "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#222\">x (mm)</text>\n";
    os << "</g>\n";
    os << "<g class=\"axis\" id=\"y-axis\" stroke=\"#444\">\n";
    os << "<line x1=\"" << X(minx) << "\" y1=\"" << Y(miny) << "\" x2=\"" << X(minx) << "\" y2=\""
       << Y(maxy) << "\"/>\n";
    for (double y = std::ceil(miny / step) * step; y <= maxy; y += step) {
        os << "<line x1=\"" << Fixed(left - 6, 1) << "\" y1=\"" << Y(y) << "\" x2=\"" << X(minx)
           << "\" y2=\"" << Y(y) << "\"/>\n";
        os << "<text class=\"tick\" x=\"" << Fixed(left - 9, 1) << "\" y=\"" << Y(y)
           << "\" dy=\"4\" text-anchor=\"end\" stroke=\"none\" fill=\"#222\">" << Fixed(y, 0)
           << "</text>\n";
    }
    os << "<text x=\"18\" y=\"" << Fixed(top + ph / 2, 1) << "\" text-anchor=\"middle\" "
       << "transform=\"rotate(-90 18 " << Fixed(top + ph / 2, 1)
       << ")\" stroke=\"none\" fill=\"#222\">y (mm)</text>\n";
    os << "</g>\n";

    // The true path is drawn first and dashed, so that the dead reckoning path on top does not
    // hide it where the two coincide.
    if (!true_track.empty()) {
        os << "<polyline class=\"true-track\" fill=\"none\" stroke=\"" << TRUE_COLOUR
           << "\" stroke-width=\"2\" stroke-dasharray=\"7 4\" points=\"";
        for (const pose_t& p : true_track) os << X(p.x) << "," << Y(p.y) << " ";
        os << "\"/>\n";
    }
    os << "<polyline class=\"path\" fill=\"none\" stroke=\"" << PATH_COLOUR
       << "\" stroke-width=\"2.5\" points=\"";
    for (const pose_t& p : res.path) os << X(p.x) << "," << Y(p.y) << " ";
    os << "\"/>\n";

    // Direction of travel: arrowheads at even distances along the path.
    std::vector<double> along(1, 0.0);
    // Builds the travelled length in millimetres up to each path point. The list starts with one
    // 0, so `back()` is valid even for an empty path, whose length is then 0.
    for (size_t i = 1; i < res.path.size(); ++i)
        along.push_back(along.back() + std::hypot(res.path[i].x - res.path[i - 1].x,
                                                  res.path[i].y - res.path[i - 1].y));
    const double length = along.back();
    // A path of 40 pixels or less gets no arrowheads. This also keeps out paths with fewer than
    // two points, for which the segment access below would go past the end.
    if (length * scale > 40) {
        // About one arrowhead for each 90 pixels, held between 1 and 12. A path of 640 pixels gets
        // 7, and one of 60 pixels would get 0 and is raised to 1.
        const int marks = std::max(1, std::min(12, static_cast<int>(length * scale / 90)));
        // `seg` is the index of the segment's end point. It is not reset between marks, because
        // the distances only grow and the search can go on from where it stopped.
        size_t seg = 1;
        for (int m = 1; m <= marks; ++m) {
            // Dividing by marks + 1 keeps the arrowheads off both ends: three marks on 800 mm are
            // placed at 200, 400 and 600.
            const double at = length * m / (marks + 1);
            while (seg + 1 < along.size() && along[seg] < at) ++seg;
            const pose_t& a = res.path[seg - 1];
            const pose_t& b = res.path[seg];
            const double d = along[seg] - along[seg - 1];
            // Two equal points in a row give a segment of length zero, by which the lines below
            // would divide.
            if (d <= 0) continue;
            // The fraction of the segment at which the mark lies, used to interpolate between its
            // two end points.
            const double t = (at - along[seg - 1]) / d;
            const double cx = left + (a.x + (b.x - a.x) * t - minx) * scale;
            const double cy = top + (maxy - (a.y + (b.y - a.y) * t)) * scale;
            const double ux = (b.x - a.x) / d, uy = -(b.y - a.y) / d;  // screen direction
            // A triangle with its tip 8 pixels ahead of the point and its base 6 behind, 5 to each
            // side. The sideways direction is the unit vector turned by a right angle, (-uy, ux).
            os << "<path class=\"direction\" d=\"M" << Fixed(cx + 8 * ux, 1) << ","
               << Fixed(cy + 8 * uy, 1) << " L" << Fixed(cx - 6 * ux - 5 * uy, 1) << ","
               << Fixed(cy - 6 * uy + 5 * ux, 1) << " L" << Fixed(cx - 6 * ux + 5 * uy, 1) << ","
               << Fixed(cy - 6 * uy - 5 * ux, 1) << " Z\" fill=\"" << PATH_COLOUR << "\"/>\n";
        }
    }
    // Begins at 1, so the first entry gets no dot. The start has its own ring.
    for (size_t i = 1; i < res.stops.size(); ++i)
        os << "<circle class=\"stop\" cx=\"" << X(res.stops[i].x) << "\" cy=\"" << Y(res.stops[i].y)
           << "\" r=\"3\" fill=\"white\" stroke=\"" << PATH_COLOUR << "\" stroke-width=\"1.5\"/>\n";

    for (size_t i = 0; i < goals.size(); ++i) {
        // The list of results may be shorter than the goals. A goal without an entry is drawn as
        // not reached.
        const bool ok = i < res.reached.size() && res.reached[i];
        const pose_t& g = goals[i];
        os << "<g class=\"goal\" data-goal=\"" << i + 1 << "\" data-reached=\""
           << (ok ? "yes" : "no") << "\">\n";
        heading(g, GOAL_COLOUR, "goal-heading");
        os << "<circle cx=\"" << X(g.x) << "\" cy=\"" << Y(g.y) << "\" r=\"9\" fill=\""
           << (ok ? GOAL_COLOUR : "white") << "\" fill-opacity=\"" << (ok ? "0.85" : "1")
           << "\" stroke=\"" << GOAL_COLOUR << "\" stroke-width=\"2\""
           << (ok ? "" : " stroke-dasharray=\"4 2\"") << "/>\n";
        // The position is needed as a number here, both to choose the side of the label and to
        // offset it from the circle.
        const double gx = left + (g.x - minx) * scale;
        os << "<text x=\"" << Fixed(gx + (LabelLeft(gx) ? -12 : 12), 1) << "\" y=\""
           << Fixed(top + (maxy - g.y) * scale - 10, 1) << "\" text-anchor=\""
           << (LabelLeft(gx) ? "end" : "start") << "\" fill=\"" << GOAL_COLOUR
           << "\" font-weight=\"bold\">" << i + 1 << (ok ? "" : " not reached") << "</text>\n";
        os << "</g>\n";
    }

    // Start and end, with their headings.
    heading(res.start, "#222", "start-heading");
    // A ring, so that a goal or the end on the start stays visible inside it.
    os << "<circle class=\"start\" cx=\"" << X(res.start.x) << "\" cy=\"" << Y(res.start.y)
       << "\" r=\"14\" fill=\"none\" stroke=\"" << TRUE_COLOUR << "\" stroke-width=\"3\"/>\n";
    heading(res.end, "#222", "end-heading");
    // The corner is moved by half the side of 12 pixels, so that the square is centred on the end
    // pose.
    os << "<rect class=\"end\" x=\"" << Fixed(left + (res.end.x - minx) * scale - 6, 1) << "\" y=\""
       << Fixed(top + (maxy - res.end.y) * scale - 6, 1)
       << "\" width=\"12\" height=\"12\" fill=\"#222\"/>\n";

    if (res.aborted) {
        const double ax = left + (res.abort_pose.x - minx) * scale;
        const double ay = top + (maxy - res.abort_pose.y) * scale;
        os << "<g class=\"abort\" stroke=\"" << GOAL_COLOUR << "\" stroke-width=\"3\">\n";
        os << "<line x1=\"" << Fixed(ax - 9, 1) << "\" y1=\"" << Fixed(ay - 9, 1) << "\" x2=\""
           << Fixed(ax + 9, 1) << "\" y2=\"" << Fixed(ay + 9, 1) << "\"/>\n";
        os << "<line x1=\"" << Fixed(ax - 9, 1) << "\" y1=\"" << Fixed(ay + 9, 1) << "\" x2=\""
           << Fixed(ax + 9, 1) << "\" y2=\"" << Fixed(ay - 9, 1) << "\"/>\n";
        // This label goes below its mark while goal labels go above theirs, so the two stay apart
        // when the abort happened at a goal.
        os << "<text x=\"" << Fixed(ax + (LabelLeft(ax) ? -13 : 13), 1) << "\" y=\""
           << Fixed(ay + 22, 1) << "\" text-anchor=\"" << (LabelLeft(ax) ? "end" : "start")
           << "\" stroke=\"none\" fill=\"" << GOAL_COLOUR
           << "\" font-weight=\"bold\">abort: " << XmlText(ExecStateText(res.abort_state))
           << "</text>\n";
        os << "</g>\n";
    }

    // Legend, beside the plot.
    const double lx = left + pw + 30;
    double ly = top + 10;
    os << "<g class=\"legend\" id=\"legend\">\n";
    os << "<text x=\"" << Fixed(lx, 1) << "\" y=\"" << Fixed(ly, 1)
       << "\" font-weight=\"bold\">legend</text>\n";
    // Adds one row and moves `ly` down first, so the calls alone set the order and the rows stay
    // evenly spaced. `symbol` is raw SVG drawn around y = 0 and about 26 pixels wide, left of the
    // label at 34. Only the label is escaped.
    auto entry = [&](const std::string& symbol, const std::string& label) {
        ly += 24;
        os << "<g transform=\"translate(" << Fixed(lx, 1) << " " << Fixed(ly, 1) << ")\">" << symbol
           << "<text x=\"34\" y=\"5\">" << XmlText(label) << "</text></g>\n";
    };
    entry(std::string("<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"") + PATH_COLOUR +
              "\" stroke-width=\"2.5\"/><path d=\"M19,0 L9,-5 L9,5 Z\" fill=\"" + PATH_COLOUR +
              "\"/>",
          "path (dead reckoning)");
    if (!true_track.empty())
        entry(std::string("<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"") + TRUE_COLOUR +
                  "\" stroke-width=\"2\" stroke-dasharray=\"7 4\"/>",
              "true path (simulator)");
    entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"3\" fill=\"white\" stroke=\"") + PATH_COLOUR +
              "\" stroke-width=\"1.5\"/>",
          "pose after each command");
    entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"8\" fill=\"none\" stroke=\"") + TRUE_COLOUR +
              "\" stroke-width=\"3\"/>",
          "start");
    entry("<rect x=\"7\" y=\"-6\" width=\"12\" height=\"12\" fill=\"#222\"/>", "end");
    entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"8\" fill=\"") + GOAL_COLOUR +
              "\" fill-opacity=\"0.85\" stroke=\"" + GOAL_COLOUR + "\" stroke-width=\"2\"/>",
          "goal N, reached");
    // Both goal entries appear whatever the outcome, while the true path and the abort are listed
    // only when they are drawn.
    entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"8\" fill=\"white\" stroke=\"") + GOAL_COLOUR +
              "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/>",
          "goal N, not reached");
    if (res.aborted)
        entry(std::string("<path d=\"M6,-7 L20,7 M6,7 L20,-7\" stroke=\"") + GOAL_COLOUR +
                  "\" stroke-width=\"3\"/>",
              "abort, with its state");
    entry("<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"#222\" stroke-width=\"2\"/>",
          "heading (from a pose)");
    os << "</g>\n";

    os << "<g class=\"final\">\n";
    // Starts 66 pixels below the plot to clear the tick labels at 21 and the axis title at 40.
    // This offset and the 18 pixel line height are also part of the page height, so they have to
    // change together.
    double fy = top + ph + 66;
    for (const std::string& l : lines) {
        os << "<text x=\"" << Fixed(left, 0) << "\" y=\"" << Fixed(fy, 1) << "\">" << XmlText(l)
           << "</text>\n";
        fy += 18;
    }
    os << "</g>\n";
    os << "</svg>\n";
}
