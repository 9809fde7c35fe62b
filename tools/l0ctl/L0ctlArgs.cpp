/*
 * Turns the words typed after an l0ctl subcommand into a checked request or command record,
 * without sending or printing anything. Each parser first has SplitOptions separate positionals
 * from options, then checks counts and ranges, and returns L0CTL_OK, or L0CTL_USAGE with the
 * reason in err. Amounts are checked as typed, before they are scaled and narrowed, because the
 * 16-bit command fields could not show an overflow afterwards. Some parsers fill their output as
 * they go, so it may be half written after L0CTL_USAGE and is meaningful only after L0CTL_OK.
 */
#include "L0ctlArgs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "COM_Protocol.h"
#include "NumberText.h"
#include "Robot_Defines_IPC.h"
#include "StateJson.h"
#include "ToolUnits.h"

namespace {

// "NAME VALUE is not a number" or "NAME VALUE out of range: RANGE".
std::string NumberError(int r, const std::string& name, const std::string& value,
                        const std::string& range) {
    if (r == NUMBER_NOT_A_NUMBER) return name + " " + value + " is not a number";
    // Every other failure lands here, a fraction where a whole number is due included, which is
    // why the range texts for whole numbers say "a whole number" themselves.
    return name + " " + value + " out of range: " + range;
}

// Splits `args` into positionals, the values of the options in `valued` (each taking one
// value) and the flags in `flags`.
bool SplitOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flags, std::vector<std::string>& positional,
                  std::vector<std::string>& values, std::vector<bool>& set, std::string& err) {
    // Both results run parallel to the name lists the caller passes: values[i] belongs to
    // valued[i], set[i] to flags[i]. An option that is not given leaves an empty string, so
    // callers read empty as absent, and an option given twice keeps its last value.
    values.assign(valued.size(), std::string());
    set.assign(flags.size(), false);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only words longer than two characters that start with two dashes count as options. A
        // negative number such as -90 therefore stays a positional, which goto and signal depend
        // on.
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            const auto f = std::find(flags.begin(), flags.end(), a);
            if (f != flags.end()) {
                set[static_cast<size_t>(f - flags.begin())] = true;
                continue;
            }
            // The whole word must match, so "--speed=800" is an unknown option; the value has to
            // be the next word.
            const auto it = std::find(valued.begin(), valued.end(), a);
            if (it == valued.end()) {
                err = "unknown option " + a;
                return false;
            }
            if (i + 1 >= args.size()) {
                err = a + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, even with leading dashes, and the
            // increment keeps the loop from reading it again as a positional.
            values[static_cast<size_t>(it - valued.begin())] = args[++i];
        } else {
            positional.push_back(a);
        }
    }
    return true;
}

bool ParseSpeed(const std::string& text, uint16_t& out, std::string& err) {
    long l = 0;
    const int r = ParseWhole(text, 1, L0CTL_MAX_SPEED, l);
    if (r != NUMBER_OK) {
        err = NumberError(r, "--speed", text,
                          "a whole number of ticks/s from 1 to " +
                              std::to_string(L0CTL_MAX_SPEED) + " (1 m/s)");
        return false;
    }
    // The narrowing loses nothing, since the accepted range ends at L0CTL_MAX_SPEED. On failure
    // the caller's speed is left as it was.
    out = static_cast<uint16_t>(l);
    return true;
}

}  // namespace

uint16_t DistanceField(double mm) {
    // The fraction of a tick is dropped: at 2.474 ticks per mm, 100 mm gives 247.4 and so 247.
    // Converting a value beyond 65535 is undefined in C++, so the limit must be checked before the
    // call.
    return static_cast<uint16_t>(mm * TICKS_PER_MM);
}

uint16_t AngleField(double deg) {
    // Single precision, as the generator's angle scale.
    return static_cast<uint16_t>(static_cast<float>(deg) * 100.0f);
}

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
    // The count includes the motion word itself, so pos[want] below is the first surplus word:
    // "forward 100 200" complains about 200.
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
        int r = ParseReal(pos[1], 0, max, amount);
        // ParseReal's lower bound lets 0 through, so a zero amount is turned into a range error
        // here.
        if (r == NUMBER_OK && amount <= 0) r = NUMBER_OUT_OF_RANGE;
        if (r != NUMBER_OK) {
            err = NumberError(r, "AMOUNT", pos[1],
                              std::string(run ? "millimetres" : "degrees") +
                                  " greater than 0 and at most " + FixedDecimals(max, 2));
            return L0CTL_USAGE;
        }
    }
    // The defaults go in first and the options then overwrite single fields. --speed replaces
    // SetSpeed only; SetAngSpeed keeps its default for turns too.
    out = MakeCommand(move, amount, default_serial);
    if (!val[0].empty() && !ParseSpeed(val[0], out.SetSpeed, err)) return L0CTL_USAGE;
    if (!val[1].empty()) {
        long l = 0;
        const int r = ParseWhole(val[1], 0, 65535, l);
        if (r != NUMBER_OK) {
            err = NumberError(r, "--serial", val[1], "a whole number from 0 to 65535");
            return L0CTL_USAGE;
        }
        out.serialnum = static_cast<uint16_t>(l);
    }
    return L0CTL_OK;
}

MCB_t MakeCommand(uint8_t cmd_move, double amount, uint16_t serial) {
    // Starts zeroed, so a run leaves SetAngle at 0, a turn leaves SetDis at 0, and a stop leaves
    // both. The amount is not checked here; callers other than ParseSendArgs must keep it within
    // the limits.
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

int ParseSignalArgs(const std::vector<std::string>& args, SignalRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {"--pid"}, {}, pos, val, set, err)) return L0CTL_USAGE;
    if (pos.empty()) {
        err = "signal needs a kind: forward, turn or stop";
        return L0CTL_USAGE;
    }
    // Clearing the request gives the unset fields their meaning: pid 0 asks for the node's own
    // pid, and a stop carries value 0.
    out = SignalRequest{};
    // Largest magnitude for the chosen kind, set by its scale: 26214 x 2.5 is exactly 65535, while
    // 655 x 100 is 65500 and 656 would already give 65600.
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
        // The range is symmetric because the sign is kept in the request; zero lies inside it and
        // is refused separately on the next line.
        int r = ParseWhole(pos[1], -limit, limit, v);
        if (r == NUMBER_OK && v == 0) r = NUMBER_OUT_OF_RANGE;
        if (r != NUMBER_OK) {
            err = NumberError(r, "VALUE", pos[1],
                              std::string(r == NUMBER_NOT_WHOLE ? "a whole number; " : "") +
                                  "non-zero, within +-" + std::to_string(limit));
            return L0CTL_USAGE;
        }
        out.value = static_cast<int>(v);
    }
    if (!val[0].empty()) {
        long pid = 0;
        // Starting at 1 keeps a typed 0 from being taken for "no pid given"; the upper end is the
        // largest signed 32-bit integer.
        const int r = ParseWhole(val[0], 1, 0x7FFFFFFF, pid);
        if (r != NUMBER_OK) {
            err = NumberError(r, "--pid", val[0], "a process id, 1 or more");
            return L0CTL_USAGE;
        }
        out.pid = static_cast<pid_t>(pid);
    }
    return L0CTL_OK;
}

int ParseGotoArgs(const std::vector<std::string>& args, GotoRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {"--plot", "--timeout", "--pose-file", "--true-track", "--world"}, {},
                      pos, val, set, err))
        return L0CTL_USAGE;
    // The empty case needs its own test because 0 is also a multiple of 3. Six values make two
    // aims, four are refused.
    if (pos.empty() || pos.size() % 3 != 0) {
        err =
            "goto needs X Y THETA (millimetres, millimetres, degrees), or several such "
            "triples; " +
            std::to_string(pos.size()) + " values given";
        return L0CTL_USAGE;
    }
    out = GotoRequest{};
    for (size_t at = 0; at < pos.size(); at += 3) {
        double v[3];
        for (size_t i = 0; i < 3; ++i) {
            // Positions stay where the generator's 16-bit distances can reach.
            const double lim = i < 2 ? L0CTL_MAX_DISTANCE_MM / 2 : 180.0;
            // X and Y may each reach 13244.5 mm either side of zero, so two aims at opposite ends
            // of one axis are 26489 mm apart, the longest run a command can hold. THETA accepts
            // both -180 and 180.
            const int r = ParseReal(pos[at + i], -lim, lim, v[i]);
            if (r != NUMBER_OK) {
                err = NumberError(r,
                                  i == 0   ? "X"
                                  : i == 1 ? "Y"
                                           : "THETA",
                                  pos[at + i], "within +-" + FixedDecimals(lim, 0));
                return L0CTL_USAGE;
            }
        }
        out.aims.push_back(
            pose_t{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
    }
    // The default must be set before the option is read, because ParseReal writes straight into
    // this field.
    out.timeout_s = 60.0;
    if (!val[1].empty()) {
        int r = ParseReal(val[1], 0, 1e6, out.timeout_s);
        if (r == NUMBER_OK && out.timeout_s <= 0) r = NUMBER_OUT_OF_RANGE;
        if (r != NUMBER_OK) {
            err = NumberError(r, "--timeout", val[1], "seconds, more than 0");
            return L0CTL_USAGE;
        }
    }
    // These indexes follow the order of the names passed to SplitOptions above: plot, timeout,
    // pose file, true track, world. A name inserted in the middle of that list shifts them.
    out.plot = val[0];
    out.pose_file = val[2];
    out.true_track = val[3];
    // The track has nowhere to be drawn without a plot, so the request is refused here instead of
    // the option being silently ignored.
    if (!out.true_track.empty() && out.plot.empty()) {
        err = "--true-track is drawn on the plot: give --plot FILE.svg too";
        return L0CTL_USAGE;
    }
    out.world = val[4];
    if (!out.world.empty() && out.plot.empty()) {
        err = "--world is drawn on the plot: give --plot FILE.svg too";
        return L0CTL_USAGE;
    }
    return L0CTL_OK;
}

int ParseWatchArgs(const std::vector<std::string>& args, WatchRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {}, {"--once", "--json"}, pos, val, set, err)) return L0CTL_USAGE;
    if (!pos.empty()) {
        err = "extra argument " + pos[0] + " (watch takes only --once and --json)";
        return L0CTL_USAGE;
    }
    // Same order as the flag names given to SplitOptions: --once, then --json.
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

int ParseTeleopArgs(const std::vector<std::string>& args, TeleopRequest& out, std::string& err) {
    std::vector<std::string> pos, val;
    std::vector<bool> set;
    if (!SplitOptions(args, {"--step-mm", "--step-deg", "--speed"}, {}, pos, val, set, err))
        return L0CTL_USAGE;
    if (!pos.empty()) {
        err = "extra argument " + pos[0] + " (teleop takes only options)";
        return L0CTL_USAGE;
    }
    // Defaults for options not given: 100 mm and 15 degrees per step. This must come before the
    // loop, which overwrites them in place.
    out = TeleopRequest{100.0, 15.0, L0CTL_DEFAULT_SPEED};
    // Row i describes the option whose text is val[i], so the rows must keep the order of the
    // first two names passed to SplitOptions. The pointers lead into out, letting one loop check
    // and store both steps.
    const struct {
        const char* name;
        double max;
        const char* unit;
        double* to;
    } steps[] = {{"--step-mm", L0CTL_MAX_DISTANCE_MM, "millimetres", &out.step_mm},
                 {"--step-deg", L0CTL_MAX_ANGLE_DEG, "degrees", &out.step_deg}};
    for (size_t i = 0; i < 2; ++i) {
        if (val[i].empty()) continue;
        int r = ParseReal(val[i], 0, steps[i].max, *steps[i].to);
        // The step has already been stored when zero is caught here, so a refused "--step-mm 0"
        // leaves 0 in the request, not the default.
        if (r == NUMBER_OK && *steps[i].to <= 0) r = NUMBER_OUT_OF_RANGE;
        if (r != NUMBER_OK) {
            err = NumberError(r, steps[i].name, val[i],
                              std::string(steps[i].unit) + " greater than 0 and at most " +
                                  FixedDecimals(steps[i].max, 2));
            return L0CTL_USAGE;
        }
    }
    if (!val[2].empty() && !ParseSpeed(val[2], out.speed, err)) return L0CTL_USAGE;
    return L0CTL_OK;
}
