// The simulated motion controller, without any descriptor or clock: motion_sim feeds it the
// command bytes it reads and the time that passed, and asks it for the next status frame.
//
// Units: positions in millimetres, headings in degrees (counter-clockwise positive);
// SetDis in encoder ticks of 1/2.474 mm; SetSpeed in ticks per second; SetAngle in
// hundredths of a degree; SetAngSpeed in tenths of a degree per second.
#ifndef SIMMODEL_H
#define SIMMODEL_H

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "COM_Protocol.h"
#include "LinkRecords.h"
#include "SimWorld.h"
#include "ToolUnits.h"

// Rates used when a command asks for 0.
constexpr uint16_t SIM_DEFAULT_SPEED = 800;      // ticks/s, about 323 mm/s
constexpr uint16_t SIM_DEFAULT_ANG_SPEED = 900;  // tenths of a degree/s, 90 deg/s
// Turn rate cap: the gyro rate field holds signed hundredths in 16 bits.
constexpr uint16_t SIM_MAX_ANG_SPEED = 3000;  // tenths of a degree/s, 300 deg/s
// How long an injected drop/suspend/compact condition holds; commands that arrive while it
// holds are refused with its abort state.
constexpr double SIM_CONDITION_HOLD_S = 1.0;

enum SimPhase : uint8_t {
    SIM_IDLE,     // standing; the last command's result is reported
    SIM_RUNNING,  // `active` is being carried out
    SIM_CLOSING,  // `active` ended; the next frame reports its end with its final counts
};

// Errors of a real robot, none after SimReset until SimSetErrors. The frames keep
// reporting what the wheels and the gyro measure; only the true pose departs from it.
struct SimErrors {
    double slip_percent;       // each straight run covers up to this much less than counted
    double drift_deg_per_min;  // the gyro's reading runs ahead of the true heading
                               // (counter-clockwise positive) by this much per minute
    uint32_t seed;             // of the per-run slip draws and the distance jitter
    double range_noise;        // distance readings jitter by up to this many counts
};

struct SimCommand {
    MCB_t cmd;
    uint8_t motion;           // STAT_MOVE_ code while it runs
    uint32_t goal;            // ticks for runs, hundredths of a degree for turns, 0 for a stop
    double rate;              // goal units per second
    double progress;          // goal units covered, fractional
    uint32_t applied;         // whole goal units already applied to the pose and the counts
    int32_t start_cdeg;       // heading when the turn began
    double true_per_counted;  // distance the robot covers per millimetre its wheels count
};

struct SimModel {
    // True pose.
    double x_mm;
    double y_mm;
    int32_t heading_cdeg;  // hundredths of a degree, within (-18000, 18000]

    uint32_t hall_left;
    uint32_t hall_right;
    uint8_t sen1;
    double condition_left_s;  // time the injected condition still holds
    uint8_t condition_abort;  // ME_STATE_ABORT2..4 while it holds

    SimPhase phase;
    uint8_t motion;   // STAT_MOVE_ code of the next frame
    MotionRes_t res;  // execution result of the next frame
    SimCommand active;
    bool has_pending;  // a command that waits for the frame that closes `active`
    MCB_t pending;
    bool awaiting_init;  // back after a drop-out: no frames and no action before CMD_SYS_Init

    SimErrors errors;      // kept across CMD_SYS_Init
    uint64_t slip_draws;   // generator state of the slip draws
    uint64_t range_draws;  // and of the distance jitter
    double elapsed_s;      // since the last reset; the gyro's drift grows with it

    const SimWorld* world;  // null: empty space; kept across CMD_SYS_Init
    uint16_t range_left;    // the distance readings of the last frame
    uint16_t range_right;
};

struct SimCounters {
    uint32_t frames_sent;
    uint32_t frames_corrupted;
    uint32_t noise_bursts;
    uint32_t cmd_good;
    uint32_t cmd_bad;
    uint32_t sys_init, sys_sleep, sys_shut, sys_other;
    uint32_t move_stop, move_forward, move_backward, move_left, move_right, move_other;
    uint32_t cmd_ignored;  // good commands that came before the awaited CMD_SYS_Init
};

// State after power-up and after CMD_SYS_Init: at the origin, heading 0, counts 0, standing,
// execution state ME_STATE_Init for serial number 0, no errors.
void SimReset(SimModel& m);

// Sets the errors and restarts their draws (from `seed`) and the drift. CMD_SYS_Init keeps
// them and restarts them the same way.
void SimSetErrors(SimModel& m, const SimErrors& e);

// Puts the robot into `world` (null: empty space) at its start; CMD_SYS_Init brings it back
// there. The world must outlive the model. Its walls and boxes stop the body, its edges and
// ramps end a motion, and the distance sensors read it.
void SimSetWorld(SimModel& m, const SimWorld* world);

// The controller restarts after dropping off the line: as after CMD_SYS_Init (the robot keeps
// its errors), but it sends no status frame and acts on no command until CMD_SYS_Init.
void SimAwaitInit(SimModel& m);

// A motion command arrives. A running motion is cut short (ME_STATE_ABORT1) and the new
// command starts right after the frame that reports that, so that every frame's counts
// belong to the one motion state it carries.
void SimMotionCommand(SimModel& m, const MCB_t& cmd);

// A system command arrives: Init resets (keeping the errors), Sleep and Shut stop like
// CMD_MOVE_Stop.
void SimSystemCommand(SimModel& m, unsigned char cmd_sys);

// Time passes.
void SimAdvance(SimModel& m, double seconds);

// A drop, suspend or compact condition appears (abort_state ME_STATE_ABORT2..4): its SEN1
// bits are set for SIM_CONDITION_HOLD_S and a running motion is aborted with that state.
void SimInjectCondition(SimModel& m, uint8_t abort_state);

// The records of the next status frame. A frame that closes a motion carries its state and
// final counts; the model then stands and starts a waiting command.
void SimNextReport(SimModel& m, sensor_info& sensor_data, MotionStat_t& motion_stat,
                   MotionRes_t& motion_res);

// True pose: millimetres and degrees (counter-clockwise, within (-180, 180]).
pose_t SimTruePose(const SimModel& m);

// One line of the true track: "t_s x_mm y_mm heading_deg left_raw right_raw" (the distance
// readings of the frame just made) and a line end.
void WriteTrueTrackLine(std::ostream& os, double t_s, const SimModel& m);

// Resynchronising reader of command frames over a byte stream.
struct CommandReader {
    unsigned char buf[CMD_FRAME_LEN];
    size_t count;
};

// Feeds `len` received bytes; each good frame is handed to SimHandleCommandFrame, each bad
// one counted. Returns the number of good frames.
size_t SimFeedBytes(SimModel& m, SimCounters& c, CommandReader& r, const unsigned char* bytes,
                    size_t len);

// Acts on one command frame that passed its check, counting it by kind.
void SimHandleCommandFrame(SimModel& m, SimCounters& c,
                           const unsigned char (&frame)[CMD_FRAME_LEN]);

// One line, no line end: frames sent, commands good/bad, by kind.
void WriteSimSummary(std::ostream& os, const SimCounters& c);

#endif
