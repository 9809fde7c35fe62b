#include "SimModel.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "IrRanger.h"
#include "LinkFrames.h"

namespace {

constexpr double SIM_PI = 3.14159265358979323846;

// Wraps into (-18000, 18000]: 27000 becomes -9000, and -18000 becomes 18000, so half a turn has
// one form. The remainder keeps the sign of its input, hence a correction on both sides.
int32_t WrapCentiDegrees(int64_t cdeg) {
    int64_t v = cdeg % 36000;
    if (v > 18000) v -= 36000;
    if (v <= -18000) v += 36000;
    return static_cast<int32_t>(v);
}

bool IsTurn(uint8_t motion) {
    return motion == STAT_MOVE_TURNLEFT || motion == STAT_MOVE_TURNRIGHT;
}

// STAT_MOVE_ code of a command, or 0 for a code the controller does not know.
uint8_t MotionOf(uint8_t cmd_move) {
    // The _Free variants are simulated like the plain ones. Since 0 stands for "unknown", no
    // STAT_MOVE_ code used here may itself be 0.
    switch (cmd_move) {
        case CMD_MOVE_Stop:
            return STAT_MOVE_STOP;
        case CMD_MOVE_Forward:
        case CMD_MOVE_Forward_Free:
            return STAT_MOVE_FORWARD;
        case CMD_MOVE_Backward:
        case CMD_MOVE_Backward_Free:
            return STAT_MOVE_BACKWARD;
        case CMD_MOVE_TurnLeft:
        case CMD_MOVE_TurnLeft_Free:
            return STAT_MOVE_TURNLEFT;
        case CMD_MOVE_TurnRight:
        case CMD_MOVE_TurnRight_Free:
            return STAT_MOVE_TURNRIGHT;
        default:
            return 0;
    }
}

// Also serves as the check in SimInjectCondition: a state that yields 0 cannot be injected.
uint8_t Sen1BitsOf(uint8_t abort_state) {
    switch (abort_state) {
        case ME_STATE_ABORT2:
            return SEN1_DROP;
        case ME_STATE_ABORT3:
            return SEN1_SUSPEND;
        case ME_STATE_ABORT4:
            return SEN1_COMPACT;
        default:
            return 0;
    }
}

// Uniform in [0, 1), from a splitmix64 step: the model stays a plain record with no library
// generator in it, and a seed gives the same draws everywhere.
double NextUnit(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53; the
    // largest result is just below 1.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Leaves m.motion alone, so the report that carries the result still shows the motion that was
// under way.
void EndActive(SimModel& m, uint8_t exec_state) {
    m.res.state = exec_state;
    m.phase = SIM_CLOSING;
}

// Moves the robot by `units` whole ticks or hundredths of a degree of the active command.
void Apply(SimModel& m, uint32_t units) {
    SimCommand& a = m.active;
    if (units == 0) return;
    switch (a.motion) {
        case STAT_MOVE_FORWARD:
        case STAT_MOVE_BACKWARD: {
            // Both wheels roll the same distance on a straight run.
            m.hall_left += units;
            m.hall_right += units;
            // The hall counters took the full units above, while the true run is scaled by the
            // slip factor: at 0.95 the robot covers 95% of what its wheels count.
            const double dist = units / TICKS_PER_MM * a.true_per_counted;
            const double h = m.heading_cdeg / 100.0 * SIM_PI / 180.0;
            const double sign = a.motion == STAT_MOVE_FORWARD ? 1.0 : -1.0;
            m.x_mm += sign * std::cos(h) * dist;
            m.y_mm += sign * std::sin(h) * dist;
            break;
        }
        case STAT_MOVE_TURNLEFT:
        case STAT_MOVE_TURNRIGHT: {
            // Heading is rebuilt from the turn's start so that it lands exactly on the
            // commanded angle. The wheels are not counted on the spot: a reader that misses
            // a frame then still dead-reckons exactly from the next run's counts.
            const int64_t turned = a.applied + units;
            // applied still holds the total before this step, because SimAdvance updates it after
            // Apply. A left turn from 17000 that has reached 2000 gives 19000, wrapped to -17000.
            const int64_t signed_turn = a.motion == STAT_MOVE_TURNLEFT ? turned : -turned;
            m.heading_cdeg = WrapCentiDegrees(a.start_cdeg + signed_turn);
            break;
        }
        default:
            break;
    }
}

WorldPose PoseOf(const SimModel& m) {
    return WorldPose{m.x_mm, m.y_mm, m.heading_cdeg / 100.0};
}

// One more unit of the active command, as the world takes it: the model after it (or
// unchanged where the world refuses it) and what the world says.
WorldStep WorldUnit(const SimModel& m, SimModel& next) {
    next = m;
    Apply(next, 1);
    ++next.active.applied;
    const WorldStep s = WorldStepCheck(*m.world, PoseOf(m), PoseOf(next));
    if (!s.allowed) next = m;
    return s;
}

// Moves the active command on by `units`, one at a time, through the world. False when the
// world ended the motion.
bool StepThroughWorld(SimModel& m, uint32_t units) {
    SimModel next;
    for (uint32_t i = 0; i < units; ++i) {
        const WorldStep s = WorldUnit(m, next);
        m = next;
        if (s.abort_state != 0) {
            EndActive(m, s.abort_state);
            return false;
        }
    }
    return true;
}

// The reading of distance sensor `side`, with its jitter.
uint16_t RangeReading(SimModel& m, int side) {
    const uint16_t raw = IrRawFromCm(SensorRangeMm(*m.world, PoseOf(m), side) / 10.0);
    if (raw == IR_RAW_NONE || m.errors.range_noise <= 0) return raw;
    const double v = raw + std::round((2 * NextUnit(m.range_draws) - 1) * m.errors.range_noise);
    return static_cast<uint16_t>(v < 0 ? 0 : v > IR_RAW_MAX ? IR_RAW_MAX : v);
}

void StartCommand(SimModel& m, const MCB_t& cmd) {
    SimCommand a{};
    a.cmd = cmd;
    a.motion = MotionOf(cmd.cmd_move);
    a.start_cdeg = m.heading_cdeg;
    a.true_per_counted = 1.0;
    if (a.motion == STAT_MOVE_FORWARD || a.motion == STAT_MOVE_BACKWARD) {
        a.goal = cmd.SetDis;
        a.rate = cmd.SetSpeed != 0 ? cmd.SetSpeed : SIM_DEFAULT_SPEED;
        // The controller stops on its encoder count, so slip shortens the true run only.
        if (m.errors.slip_percent > 0)
            a.true_per_counted = 1.0 - NextUnit(m.slip_draws) * m.errors.slip_percent / 100.0;
    } else if (IsTurn(a.motion)) {
        a.goal = cmd.SetAngle;
        uint16_t tenths = cmd.SetAngSpeed != 0 ? cmd.SetAngSpeed : SIM_DEFAULT_ANG_SPEED;
        if (tenths > SIM_MAX_ANG_SPEED) tenths = SIM_MAX_ANG_SPEED;
        a.rate = tenths * 10.0;  // hundredths of a degree per second
    }
    m.active = a;
    m.res.serialnum = cmd.serialnum;
    if (m.condition_left_s > 0 && a.motion != STAT_MOVE_STOP) {
        // The safety condition still holds: refuse without moving.
        m.motion = STAT_MOVE_STOP;
        EndActive(m, m.condition_abort);
        return;
    }
    if (m.world != nullptr && a.motion != STAT_MOVE_STOP && a.goal > 0) {
        // A motion whose very first step the world refuses (into a wall, further over an
        // edge) is refused like a condition that holds.
        SimModel next;
        const WorldStep s = WorldUnit(m, next);
        if (!s.allowed) {
            m.motion = STAT_MOVE_STOP;
            EndActive(m, s.abort_state);
            return;
        }
    }
    m.res.state = ME_STATE_Running;
    m.motion = a.motion;
    m.phase = SIM_RUNNING;
    if (a.goal == 0) EndActive(m, ME_STATE_Done);
}

}  // namespace

void SimReset(SimModel& m) {
    // Clears the pose, counters, errors, waiting command and awaiting_init alike. SimModel must
    // stay a plain record: a member with a constructor, such as a string, would be corrupted.
    std::memset(&m, 0, sizeof m);
    m.phase = SIM_IDLE;
    m.motion = STAT_MOVE_STOP;
    m.res.serialnum = 0;
    m.res.state = ME_STATE_Init;
    m.active.true_per_counted = 1.0;
}

void SimSetErrors(SimModel& m, const SimErrors& e) {
    m.errors = e;
    m.slip_draws = e.seed;
    // Its own stream, so that a world's jitter leaves the slip draws as they were.
    m.range_draws = e.seed ^ 0x5DEECE66Dull;
    m.elapsed_s = 0;
}

void SimSetWorld(SimModel& m, const SimWorld* world) {
    m.world = world;
    if (world == nullptr) return;
    m.x_mm = world->start.x;
    m.y_mm = world->start.y;
    m.heading_cdeg = WrapCentiDegrees(std::llround(world->start.heading_deg * 100.0));
}

void SimAwaitInit(SimModel& m) {
    SimSystemCommand(m, CMD_SYS_Init);
    // Has to follow the Init, whose reset clears this flag.
    m.awaiting_init = true;
}

void SimMotionCommand(SimModel& m, const MCB_t& cmd) {
    if (MotionOf(cmd.cmd_move) == 0) return;  // unknown motion: ignored
    switch (m.phase) {
        case SIM_IDLE:
            StartCommand(m, cmd);
            return;
        case SIM_RUNNING:
            // The new command, even a stop, does not take over at once: the running one ends as
            // aborted and the new one waits until that has been reported.
            EndActive(m, ME_STATE_ABORT1);
            break;
        case SIM_CLOSING:
            break;
    }
    // Only the newest waiting command is kept: a frame reports one serial number.
    m.pending = cmd;
    m.has_pending = true;
}

void SimSystemCommand(SimModel& m, unsigned char cmd_sys) {
    if (cmd_sys == CMD_SYS_Init) {
        // The robot is still the same robot in the same world: its errors stay and start over,
        // and it stands at the world's start.
        const SimErrors errors = m.errors;
        const SimWorld* world = m.world;
        SimReset(m);
        SimSetErrors(m, errors);
        SimSetWorld(m, world);
        return;
    }
    if (cmd_sys != CMD_SYS_Sleep && cmd_sys != CMD_SYS_Shut) return;
    if (m.phase == SIM_RUNNING) EndActive(m, ME_STATE_ABORT1);
    m.has_pending = false;
}

void SimAdvance(SimModel& m, double seconds) {
    if (seconds <= 0) return;
    m.elapsed_s += seconds;
    if (m.condition_left_s > 0) {
        m.condition_left_s -= seconds;
        if (m.condition_left_s <= 0) {
            m.condition_left_s = 0;
            m.condition_abort = 0;
            m.sen1 = 0;
        }
    }
    if (m.phase != SIM_RUNNING) return;
    SimCommand& a = m.active;
    a.progress += a.rate * seconds;
    const uint32_t reached =
        a.progress >= a.goal ? a.goal : static_cast<uint32_t>(std::floor(a.progress));
    if (m.world != nullptr) {
        if (!StepThroughWorld(m, reached - a.applied)) return;
    } else {
        Apply(m, reached - a.applied);
        a.applied = reached;
    }
    if (reached == a.goal) EndActive(m, ME_STATE_Done);
}

// A further injection restarts the hold time and replaces the abort state, but adds its SEN1 bit
// to those already set. A command that is already closing keeps its earlier result.
void SimInjectCondition(SimModel& m, uint8_t abort_state) {
    const uint8_t bits = Sen1BitsOf(abort_state);
    if (bits == 0) return;
    m.sen1 |= bits;
    m.condition_left_s = SIM_CONDITION_HOLD_S;
    m.condition_abort = abort_state;
    if (m.phase == SIM_RUNNING) EndActive(m, abort_state);
}

void SimNextReport(SimModel& m, sensor_info& sensor_data, MotionStat_t& motion_stat,
                   MotionRes_t& motion_res) {
    sensor_data = sensor_info{};
    const double drift_cdeg = m.errors.drift_deg_per_min * m.elapsed_s / 60.0 * 100.0;
    const int32_t gyro_cdeg = WrapCentiDegrees(m.heading_cdeg + std::llround(drift_cdeg));
    // The gyro counts clockwise positive.
    sensor_data.IMU7011_Angle = -gyro_cdeg / 100.0f;
    if (m.phase == SIM_RUNNING && IsTurn(m.active.motion)) {
        const float rate = static_cast<float>(m.active.rate / 100.0);
        sensor_data.IMU7011_AngleRate = m.active.motion == STAT_MOVE_TURNLEFT ? -rate : rate;
    }
    sensor_data.SEN1 = m.sen1;
    if (m.world != nullptr) {
        sensor_data.SEN1 |= WorldSen1(*m.world, PoseOf(m));
        m.range_left = RangeReading(m, WORLD_LEFT);
        m.range_right = RangeReading(m, WORLD_RIGHT);
    }
    sensor_data.GP2Y0A_Left = m.range_left;
    sensor_data.GP2Y0A_Right = m.range_right;
    sensor_data.Hall_Left_Total = m.hall_left;
    sensor_data.Hall_Right_Total = m.hall_right;
    motion_stat = MotionStat_t{};
    motion_stat.State = m.motion;
    motion_res = m.res;

    if (m.phase != SIM_CLOSING) return;
    m.phase = SIM_IDLE;
    m.motion = STAT_MOVE_STOP;
    if (m.has_pending) {
        m.has_pending = false;
        StartCommand(m, m.pending);
    }
}

// The pose without gyro drift and with slip taken into account, in millimetres and degrees, for
// comparison with what a reader works out from the reports.
pose_t SimTruePose(const SimModel& m) {
    return pose_t{static_cast<float>(m.x_mm), static_cast<float>(m.y_mm), m.heading_cdeg / 100.0f};
}

void WriteTrueTrackLine(std::ostream& os, double t_s, const SimModel& m) {
    char line[96];
    std::snprintf(line, sizeof line, "%.3f %.2f %.2f %.2f %u %u\n", t_s, m.x_mm, m.y_mm,
                  m.heading_cdeg / 100.0, static_cast<unsigned>(m.range_left),
                  static_cast<unsigned>(m.range_right));
    os << line;
}

size_t SimFeedBytes(SimModel& m, SimCounters& c, CommandReader& r, const unsigned char* bytes,
                    size_t len) {
    size_t good = 0;
    while (len > 0) {
        // A partial frame stays in r between calls, so input may be split anywhere. The loop
        // relies on AssembleFrame leaving count below CMD_FRAME_LEN: with no room n would be 0 and
        // len would never shrink.
        const size_t room = CMD_FRAME_LEN - r.count;
        const size_t n = len < room ? len : room;
        std::memcpy(r.buf + r.count, bytes, n);
        bytes += n;
        len -= n;
        // 0 means that buf holds a complete frame and a negative value is counted as bad; a
        // positive one counts as neither, and the loop goes on with the remaining bytes.
        const int rc = AssembleFrame(r.buf, CMD_FRAME_LEN, Frame_Head_ARM2STM, r.count, n);
        if (rc == 0) {
            SimHandleCommandFrame(m, c, r.buf);
            ++good;
        } else if (rc < 0) {
            ++c.cmd_bad;
        }
    }
    return good;
}

void SimHandleCommandFrame(SimModel& m, SimCounters& c,
                           const unsigned char (&frame)[CMD_FRAME_LEN]) {
    CommandFrame f{};
    DecodeCommandFrame(frame, f);
    ++c.cmd_good;
    // Until the first Init other frames are counted as good and ignored but change nothing; the
    // reset done by Init lifts this.
    if (m.awaiting_init && f.cmd_sys != CMD_SYS_Init) {
        ++c.cmd_ignored;
        return;
    }
    // A nonzero system code takes precedence: the motion part of the same frame is not looked at.
    if (f.cmd_sys != 0) {
        switch (f.cmd_sys) {
            case CMD_SYS_Init:
                ++c.sys_init;
                break;
            case CMD_SYS_Sleep:
                ++c.sys_sleep;
                break;
            case CMD_SYS_Shut:
                ++c.sys_shut;
                break;
            default:
                ++c.sys_other;
                break;
        }
        SimSystemCommand(m, f.cmd_sys);
        return;
    }
    // This switch only counts. An unknown motion goes to move_other here and is then dropped by
    // SimMotionCommand.
    switch (MotionOf(f.cmd_motion.cmd_move)) {
        case STAT_MOVE_STOP:
            ++c.move_stop;
            break;
        case STAT_MOVE_FORWARD:
            ++c.move_forward;
            break;
        case STAT_MOVE_BACKWARD:
            ++c.move_backward;
            break;
        case STAT_MOVE_TURNLEFT:
            ++c.move_left;
            break;
        case STAT_MOVE_TURNRIGHT:
            ++c.move_right;
            break;
        default:
            ++c.move_other;
            break;
    }
    SimMotionCommand(m, f.cmd_motion);
}

// Writes no newline, so the caller can add to the line. "good" includes the frames ignored before
// Init, which appear in none of the counts by kind.
void WriteSimSummary(std::ostream& os, const SimCounters& c) {
    os << "motion_sim: frames sent " << c.frames_sent << " (corrupted " << c.frames_corrupted
       << ", noise bursts " << c.noise_bursts << "); commands good " << c.cmd_good << " bad "
       << c.cmd_bad << ": init " << c.sys_init << " sleep " << c.sys_sleep << " shut " << c.sys_shut
       << " forward " << c.move_forward << " backward " << c.move_backward << " left "
       << c.move_left << " right " << c.move_right << " stop " << c.move_stop << " other "
       << (c.sys_other + c.move_other);
    if (c.cmd_ignored != 0) os << " ignored before init " << c.cmd_ignored;
}
