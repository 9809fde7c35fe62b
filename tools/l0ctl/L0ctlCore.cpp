#include "L0ctlCore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "DeadReckon.h"
#include "Robot_Defines_IPC.h"
#include "ToolUnits.h"

namespace {

bool ToDouble(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool ToLong(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Splits `args` into positionals and the values of the named options (each taking one value).
bool SplitOptions(const std::vector<std::string>& args, const std::vector<std::string>& names,
                  std::vector<std::string>& positional, std::vector<std::string>& values,
                  std::string& err) {
    values.assign(names.size(), std::string());
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            const auto it = std::find(names.begin(), names.end(), a);
            if (it == names.end()) {
                err = "unknown option " + a;
                return false;
            }
            if (i + 1 >= args.size()) {
                err = a + " needs a value";
                return false;
            }
            values[static_cast<size_t>(it - names.begin())] = args[++i];
        } else {
            positional.push_back(a);
        }
    }
    return true;
}

std::string Fixed(double v, int digits) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(digits) << v;
    return os.str();
}

}  // namespace

uint16_t DistanceField(double mm) {
    return static_cast<uint16_t>(mm * TICKS_PER_MM);
}

uint16_t AngleField(double deg) {
    // Single precision, as the generator's angle scale.
    return static_cast<uint16_t>(static_cast<float>(deg) * 100.0f);
}

int ParseSendArgs(const std::vector<std::string>& args, uint16_t default_serial, MCB_t& out,
                  std::string& err) {
    std::vector<std::string> pos, val;
    if (!SplitOptions(args, {"--speed", "--serial"}, pos, val, err)) return L0CTL_USAGE;
    if (pos.empty()) {
        err = "send needs a motion: forward, backward, left, right or stop";
        return L0CTL_USAGE;
    }
    const std::string& kind = pos[0];
    out = MCB_t{};
    out.SetSpeed = L0CTL_DEFAULT_SPEED;
    out.SetAngSpeed = L0CTL_DEFAULT_ANG_SPEED;
    out.serialnum = default_serial;
    if (kind == "forward")
        out.cmd_move = CMD_MOVE_Forward;
    else if (kind == "backward")
        out.cmd_move = CMD_MOVE_Backward;
    else if (kind == "left")
        out.cmd_move = CMD_MOVE_TurnLeft;
    else if (kind == "right")
        out.cmd_move = CMD_MOVE_TurnRight;
    else if (kind == "stop")
        out.cmd_move = CMD_MOVE_Stop;
    else {
        err = "unknown motion " + kind + " (forward, backward, left, right, stop)";
        return L0CTL_USAGE;
    }
    const bool is_stop = out.cmd_move == CMD_MOVE_Stop;
    if (pos.size() > 2 || (pos.size() < 2 && !is_stop)) {
        err = is_stop ? "stop takes at most one amount" : kind + " needs one AMOUNT";
        return L0CTL_USAGE;
    }
    if (!is_stop) {
        double amount = 0;
        const bool run = out.cmd_move == CMD_MOVE_Forward || out.cmd_move == CMD_MOVE_Backward;
        const double max = run ? L0CTL_MAX_DISTANCE_MM : L0CTL_MAX_ANGLE_DEG;
        if (!ToDouble(pos[1], amount) || amount <= 0 || amount > max) {
            err = "AMOUNT " + pos[1] + " out of range: " + (run ? "millimetres" : "degrees") +
                  " greater than 0 and at most " + Fixed(max, 2);
            return L0CTL_USAGE;
        }
        if (run)
            out.SetDis = DistanceField(amount);
        else
            out.SetAngle = AngleField(amount);
    }
    long l = 0;
    if (!val[0].empty()) {
        if (!ToLong(val[0], 1, 65535, l)) {
            err = "--speed " + val[0] + " out of range (1 to 65535 ticks/s)";
            return L0CTL_USAGE;
        }
        out.SetSpeed = static_cast<uint16_t>(l);
    }
    if (!val[1].empty()) {
        if (!ToLong(val[1], 0, 65535, l)) {
            err = "--serial " + val[1] + " out of range (0 to 65535)";
            return L0CTL_USAGE;
        }
        out.serialnum = static_cast<uint16_t>(l);
    }
    return L0CTL_OK;
}

int ParseSignalArgs(const std::vector<std::string>& args, SignalRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    if (!SplitOptions(args, {"--pid"}, pos, val, err)) return L0CTL_USAGE;
    if (pos.empty()) {
        err = "signal needs a kind: forward, turn or stop";
        return L0CTL_USAGE;
    }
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
        limit = 0x7FFFFFFF;
    } else {
        err = "unknown signal kind " + pos[0] + " (forward, turn, stop)";
        return L0CTL_USAGE;
    }
    const bool is_stop = out.signum == SIG_CMD_MOTION_STOP;
    if (pos.size() > 2 || (pos.size() < 2 && !is_stop)) {
        err = is_stop ? "stop takes at most one VALUE" : pos[0] + " needs one VALUE";
        return L0CTL_USAGE;
    }
    long v = 0;
    if (pos.size() == 2 && (!ToLong(pos[1], -limit, limit, v) || (!is_stop && v == 0))) {
        err = "VALUE " + pos[1] + " out of range: a non-zero integer within +-" +
              std::to_string(limit);
        return L0CTL_USAGE;
    }
    out.value = static_cast<int>(v);
    if (!val[0].empty()) {
        long pid = 0;
        if (!ToLong(val[0], 1, 0x7FFFFFFF, pid)) {
            err = "--pid " + val[0] + " is not a process id";
            return L0CTL_USAGE;
        }
        out.pid = static_cast<pid_t>(pid);
    }
    return L0CTL_OK;
}

int ParseGotoArgs(const std::vector<std::string>& args, GotoRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    if (!SplitOptions(args, {"--plot", "--timeout", "--pose-file"}, pos, val, err))
        return L0CTL_USAGE;
    if (pos.empty() || pos.size() % 3 != 0) {
        err = "goto needs X Y THETA (millimetres, millimetres, degrees), or several such triples";
        return L0CTL_USAGE;
    }
    out = GotoRequest{};
    for (size_t at = 0; at < pos.size(); at += 3) {
        double v[3];
        for (size_t i = 0; i < 3; ++i) {
            // Positions stay where the generator's 16-bit distances can reach.
            const double lim = i < 2 ? L0CTL_MAX_DISTANCE_MM / 2 : 180.0;
            if (!ToDouble(pos[at + i], v[i]) || std::fabs(v[i]) > lim) {
                err = std::string(i == 0   ? "X"
                                  : i == 1 ? "Y"
                                           : "THETA") +
                      " " + pos[at + i] + " out of range (within +-" + Fixed(lim, 0) + ")";
                return L0CTL_USAGE;
            }
        }
        out.aims.push_back(
            pose_t{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
    }
    out.timeout_s = 60.0;
    if (!val[1].empty() && (!ToDouble(val[1], out.timeout_s) || out.timeout_s <= 0)) {
        err = "--timeout " + val[1] + " must be a positive number of seconds";
        return L0CTL_USAGE;
    }
    out.plot = val[0];
    out.pose_file = val[2];
    return L0CTL_OK;
}

int ParseWatchArgs(const std::vector<std::string>& args, bool& once, std::string& err) {
    once = false;
    for (const std::string& a : args) {
        if (a == "--once") {
            once = true;
        } else {
            err = "watch takes only --once, not " + a;
            return L0CTL_USAGE;
        }
    }
    return L0CTL_OK;
}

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
        default:
            return "motion " + std::to_string(cmd.cmd_move);
    }
}

void WriteGotoSvg(std::ostream& os, const std::vector<pose_t>& path,
                  const std::vector<pose_t>& stops, const std::vector<pose_t>& aims) {
    // Bounds over everything drawn, with a margin; y grows upwards on the map, downwards in SVG.
    float minx = 0, maxx = 0, miny = 0, maxy = 0;
    auto grow = [&](const pose_t& p) {
        minx = std::min(minx, p.x);
        maxx = std::max(maxx, p.x);
        miny = std::min(miny, p.y);
        maxy = std::max(maxy, p.y);
    };
    for (const pose_t& p : path) grow(p);
    for (const pose_t& p : stops) grow(p);
    for (const pose_t& p : aims) grow(p);
    const float span = std::max(std::max(maxx - minx, maxy - miny), 100.0f);
    const float margin = span * 0.1f;
    const float w = maxx - minx + 2 * margin, h = maxy - miny + 2 * margin;
    const float arrow = span * 0.06f;
    auto X = [&](float x) { return Fixed(x - minx + margin, 1); };
    auto Y = [&](float y) { return Fixed(maxy - y + margin, 1); };
    auto heading = [&](const pose_t& p, const char* colour) {
        const double a = p.theta * K;
        os << "<line x1=\"" << X(p.x) << "\" y1=\"" << Y(p.y) << "\" x2=\""
           << X(static_cast<float>(p.x + arrow * std::cos(a))) << "\" y2=\""
           << Y(static_cast<float>(p.y + arrow * std::sin(a))) << "\" stroke=\"" << colour
           << "\" stroke-width=\"" << Fixed(span / 200, 2) << "\"/>\n";
    };
    os << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << Fixed(w, 1) << " "
       << Fixed(h, 1) << "\" width=\"600\" height=\"" << Fixed(600 * h / w, 0) << "\">\n";
    os << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    os << "<polyline fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"" << Fixed(span / 150, 2)
       << "\" points=\"";
    for (const pose_t& p : path) os << X(p.x) << "," << Y(p.y) << " ";
    os << "\"/>\n";
    for (const pose_t& p : stops) {
        os << "<circle cx=\"" << X(p.x) << "\" cy=\"" << Y(p.y) << "\" r=\"" << Fixed(span / 100, 2)
           << "\" fill=\"#1f77b4\"/>\n";
        heading(p, "#1f77b4");
    }
    for (const pose_t& aim : aims) {
        os << "<circle cx=\"" << X(aim.x) << "\" cy=\"" << Y(aim.y) << "\" r=\""
           << Fixed(span / 50, 2) << "\" fill=\"none\" stroke=\"#d62728\" stroke-width=\""
           << Fixed(span / 200, 2) << "\"/>\n";
        heading(aim, "#d62728");
    }
    os << "</svg>\n";
}
