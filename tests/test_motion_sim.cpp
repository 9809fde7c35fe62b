/*
 * Drives the simulated robot through command sequences and compares its reports with motion worked
 * out by hand. A test resets a model, hands it commands, moves its clock on with SimAdvance and
 * takes reports with Next. Taking a report uses no time, but it closes an ended command and lets a
 * waiting one start, so the order of these calls matters. Later tests add wheel slip, gyro drift,
 * range jitter, a world with walls, edges and ramps, and the byte stream that carries commands.
 */
#include "SimModel.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "IrRanger.h"
#include "LinkFrames.h"

namespace {

// Seconds of model time per frame. At 800 ticks a second a full frame adds 16 ticks.
constexpr double FRAME_S = 0.02;  // 50 Hz

// The three parts are filled by one SimNextReport call, so totals, motion and result belong to the
// same instant.
struct Report {
    sensor_info s;
    // The frame that closes a command still shows that command's motion; the stop shows one frame
    // later.
    MotionStat_t st;
    // Names the command the report is about. While a newer command waits, this is still the older
    // one.
    MotionRes_t r;
};

// Leaves the clock alone but still changes the model: once a command has ended, its closing report
// must be taken before a waiting command starts. An extra call here can therefore shift what later
// calls see.
Report Next(SimModel& m) {
    Report f{};
    SimNextReport(m, f.s, f.st, f.r);
    return f;
}

// Frames at 50 Hz until the command `serial` has ended, plus one frame after that.
std::vector<Report> RunToEnd(SimModel& m, uint16_t serial, int max_frames = 5000) {
    // The closing frame is at size() - 2 and the frame after it at back(). That last one is taken
    // without advancing the clock, so it shows the robot at the same instant with the command
    // closed. Many tests index the result this way.
    std::vector<Report> out;
    for (int i = 0; i < max_frames; ++i) {
        SimAdvance(m, FRAME_S);
        out.push_back(Next(m));
        const Report& f = out.back();
        // The serial has to match as well, because the first frame may be the closing report of an
        // earlier command that this one cut short.
        if (f.r.serialnum == serial && f.r.state != ME_STATE_Running) {
            // The reference f may dangle after this push_back, so nothing may read it from here
            // on.
            out.push_back(Next(m));
            return out;
        }
    }
    // Reached after max_frames, by default 5000 frames or 100 s of model time. The failure is not
    // fatal and the frames so far are still returned, so callers that index from the end check the
    // size first or rely on the command ending.
    ADD_FAILURE() << "command " << serial << " did not end";
    return out;
}

SimModel Fresh() {
    SimModel m;
    SimReset(m);
    return m;
}

TEST(SimModelRun, StraightRunCountsItsTicksOnBothWheelsAndEndsDone) {
    struct Case {
        uint8_t move;
        uint16_t ticks;
        uint16_t speed;
        uint8_t motion;
        double dx_mm;
    };
    // Distances follow from 2.474 ticks per millimetre: 2474 ticks are 1000 mm and 1237 ticks are
    // 500 mm. The last row uses the largest 16-bit count, about 26.5 m, which at 30000 ticks a
    // second takes about 2.2 s.
    const Case cases[] = {
        {CMD_MOVE_Forward, 2474, 800, STAT_MOVE_FORWARD, 1000.0},
        {CMD_MOVE_Forward, 74, 0, STAT_MOVE_FORWARD, 74 / 2.474},  // default speed
        {CMD_MOVE_Backward, 1237, 1600, STAT_MOVE_BACKWARD, -500.0},
        {CMD_MOVE_Forward_Free, 65535, 30000, STAT_MOVE_FORWARD, 65535 / 2.474},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        SimModel m = Fresh();
        SimMotionCommand(m, MotionCommand(7, c.move, c.ticks, 0, c.speed));
        const std::vector<Report> frames = RunToEnd(m, 7);
        ASSERT_GE(frames.size(), 2u);
        uint32_t last = 0;
        // Covers the frames before the closing one. Writing i + 2 on the left keeps the unsigned
        // size from wrapping below zero.
        for (size_t i = 0; i + 2 < frames.size(); ++i) {
            EXPECT_EQ(frames[i].r.serialnum, 7);
            EXPECT_EQ(frames[i].r.state, ME_STATE_Running);
            EXPECT_EQ(frames[i].st.State, c.motion);
            EXPECT_GE(frames[i].s.Hall_Left_Total, last);  // totals only grow
            last = frames[i].s.Hall_Left_Total;
        }
        const Report& done = frames[frames.size() - 2];
        EXPECT_EQ(done.r.state, ME_STATE_Done);
        EXPECT_EQ(done.st.State, c.motion);  // the closing frame still shows the motion
        // The run must end on the commanded count exactly, although the last frame period usually
        // holds more time than the rest of the run needs.
        EXPECT_EQ(done.s.Hall_Left_Total, c.ticks);
        EXPECT_EQ(done.s.Hall_Right_Total, c.ticks);
        const Report& after = frames.back();
        EXPECT_EQ(after.st.State, STAT_MOVE_STOP);
        EXPECT_EQ(after.r.serialnum, 7);
        EXPECT_EQ(after.r.state, ME_STATE_Done);
        const pose_t p = SimTruePose(m);
        EXPECT_NEAR(p.x, c.dx_mm, 1e-3);
        EXPECT_NEAR(p.y, 0.0, 1e-3);
    }
}

TEST(SimModelRun, RunTakesTheTimeItsSpeedSays) {
    SimModel m = Fresh();
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_Forward, 800, 0, 400));  // two seconds
    const std::vector<Report> frames = RunToEnd(m, 1);
    // The last frame uses no time and is left out. 800 ticks at 400 a second need 100 frames of
    // 0.02 s, give or take two.
    EXPECT_NEAR((frames.size() - 1) * FRAME_S, 2.0, 2 * FRAME_S);
}

TEST(SimModelTurn, GyroAngleIsTheHeadingWithItsSignReversed) {
    struct Case {
        uint8_t move;
        uint16_t angle;       // hundredths
        float start_gyro;     // after a first left turn of `start_left`
        uint16_t start_left;  // hundredths
        float gyro;           // expected gyro angle after the turn, degrees
        float heading;        // expected true heading, degrees
    };
    // The rows fix which end of the half circle each angle uses. A right turn of 180 degrees reads
    // -180 on the gyro and 180 as heading. A left turn of 270 gives heading -90 and gyro 90. From
    // heading 170, 20 more degrees to the left give 190, which wraps to -170. The last row turns
    // by 0 and must still end as done.
    const Case cases[] = {
        {CMD_MOVE_TurnLeft, 9000, 0.0f, 0, -90.0f, 90.0f},
        {CMD_MOVE_TurnRight, 4550, 0.0f, 0, 45.5f, -45.5f},
        {CMD_MOVE_TurnLeft, 27000, 0.0f, 0, 90.0f, -90.0f},  // wraps past 180
        {CMD_MOVE_TurnRight, 18000, 0.0f, 0, -180.0f, 180.0f},
        {CMD_MOVE_TurnLeft, 1, -170.0f, 17000, -170.01f, 170.01f},
        {CMD_MOVE_TurnLeft_Free, 2000, -170.0f, 17000, 170.0f, -170.0f},
        {CMD_MOVE_TurnRight, 0, -170.0f, 17000, -170.0f, 170.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.move) << " " << c.angle);
        SimModel m = Fresh();
        // Brings the robot to the row's starting angle first. The assertion stops the test if that
        // fails, since the expected end angles count from there.
        if (c.start_left != 0) {
            SimMotionCommand(m, MotionCommand(1, CMD_MOVE_TurnLeft, 0, c.start_left));
            const std::vector<Report> f = RunToEnd(m, 1);
            ASSERT_FLOAT_EQ(f.back().s.IMU7011_Angle, c.start_gyro);
        }
        SimMotionCommand(m, MotionCommand(2, c.move, 0, c.angle, 0, 800));
        const std::vector<Report> frames = RunToEnd(m, 2);
        const Report& done = frames[frames.size() - 2];
        EXPECT_EQ(done.r.state, ME_STATE_Done);
        // Testing the bit instead of the whole code lets the free variant of the left turn count
        // as a left turn too.
        EXPECT_EQ(done.st.State,
                  (c.move & CMD_MOVE_TurnLeft) ? STAT_MOVE_TURNLEFT : STAT_MOVE_TURNRIGHT);
        EXPECT_FLOAT_EQ(done.s.IMU7011_Angle, c.gyro);
        EXPECT_FLOAT_EQ(SimTruePose(m).theta, c.heading);
        EXPECT_EQ(done.s.Hall_Left_Total, 0u);  // turns on the spot leave the totals
        EXPECT_EQ(done.s.Hall_Right_Total, 0u);
        // The frame must carry exactly what it encodes: hundredths within +-180.
        unsigned char wire[STATUS_FRAME_LEN];
        // Sends the report through the wire format and back. An angle outside the range or finer
        // than a hundredth would come back changed.
        EncodeStatusFrame(done.s, done.st, done.r, wire);
        sensor_info back{};
        MotionStat_t st{};
        MotionRes_t r{};
        DecodeStatusFrame(wire, back, st, r);
        EXPECT_FLOAT_EQ(back.IMU7011_Angle, c.gyro);
    }
}

TEST(SimModelTurn, RateIsReportedClockwisePositiveWhileTurning) {
    SimModel m = Fresh();
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_TurnLeft, 0, 9000, 0, 800));
    // The turn needs 90 / 80 = 1.125 s, so after half a second it is still running. The angular
    // speed is given in tenths of a degree: 800 means 80 degrees a second.
    SimAdvance(m, 0.5);
    Report f = Next(m);
    EXPECT_EQ(f.r.state, ME_STATE_Running);
    EXPECT_FLOAT_EQ(f.s.IMU7011_AngleRate, -80.0f);
    EXPECT_NEAR(f.s.IMU7011_Angle, -40.0f, 0.011f);  // 80 deg/s for half a second

    // Turn 1 is still running here, so this command cuts it short and has to wait. Without the
    // Next that follows, the report after the 0.1 s would still be about turn 1.
    SimMotionCommand(m, MotionCommand(2, CMD_MOVE_TurnRight, 0, 9000, 0, 0));  // default rate
    Next(m);                                                                   // closes turn 1
    SimAdvance(m, 0.1);
    f = Next(m);
    EXPECT_EQ(f.r.serialnum, 2);
    EXPECT_FLOAT_EQ(f.s.IMU7011_AngleRate, SIM_DEFAULT_ANG_SPEED / 10.0f);
}

TEST(SimModelCommands, NewCommandAbortsTheRunningOneWhichIsReportedFirst) {
    SimModel m = Fresh();
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_Forward, 10000, 0, 800));
    SimAdvance(m, 0.5);
    EXPECT_EQ(Next(m).r.state, ME_STATE_Running);
    SimMotionCommand(m, MotionCommand(2, CMD_MOVE_TurnLeft, 0, 9000));
    // The old run must not roll on during this wait either: the total stays at 400, which is 0.5 s
    // at 800 ticks a second.
    SimAdvance(m, 0.01);  // the new command waits for the report of the old one

    const Report aborted = Next(m);
    EXPECT_EQ(aborted.r.serialnum, 1);
    EXPECT_EQ(aborted.r.state, ME_STATE_ABORT1);
    EXPECT_EQ(aborted.st.State, STAT_MOVE_FORWARD);
    EXPECT_EQ(aborted.s.Hall_Left_Total, 400u);
    EXPECT_FLOAT_EQ(aborted.s.IMU7011_Angle, 0.0f);

    SimAdvance(m, FRAME_S);
    const Report next = Next(m);
    EXPECT_EQ(next.r.serialnum, 2);
    EXPECT_EQ(next.r.state, ME_STATE_Running);
    EXPECT_EQ(next.st.State, STAT_MOVE_TURNLEFT);
    // The turn leaves the totals alone, so they still hold the 400 ticks of the aborted run.
    EXPECT_EQ(next.s.Hall_Left_Total, 400u);
    const std::vector<Report> rest = RunToEnd(m, 2);
    EXPECT_EQ(rest[rest.size() - 2].r.state, ME_STATE_Done);
    EXPECT_FLOAT_EQ(SimTruePose(m).theta, 90.0f);
}

TEST(SimModelCommands, CommandAfterCompletionWaitsForTheDoneReport) {
    SimModel m = Fresh();
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_Forward, 10, 0, 800));
    // 10 ticks at 800 a second take 0.0125 s, so the run ends early in this step and its result
    // stays pending.
    SimAdvance(m, 0.5);  // finished long ago, but not reported yet
    SimMotionCommand(m, MotionCommand(2, CMD_MOVE_Backward, 10, 0, 800));
    // Half a second passes with command 2 waiting. The 10 ticks in the next report show that it
    // did not start on its own.
    SimAdvance(m, 0.5);
    const Report done = Next(m);
    EXPECT_EQ(done.r.serialnum, 1);
    EXPECT_EQ(done.r.state, ME_STATE_Done);
    EXPECT_EQ(done.s.Hall_Left_Total, 10u);
    SimAdvance(m, 0.5);
    const Report second = Next(m);
    EXPECT_EQ(second.r.serialnum, 2);
    EXPECT_EQ(second.r.state, ME_STATE_Done);
    EXPECT_EQ(second.st.State, STAT_MOVE_BACKWARD);
    // Backward ticks add to the totals as forward ones do, so 10 + 10 gives 20. Only the reported
    // motion tells the direction.
    EXPECT_EQ(second.s.Hall_Left_Total, 20u);
}

TEST(SimModelCommands, StopHaltsAtOnce) {
    SimModel m = Fresh();
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_Forward, 10000, 0, 800));
    SimAdvance(m, 0.25);
    SimMotionCommand(m, MotionCommand(9, CMD_MOVE_Stop, 0, 0));
    // A full second after the stop adds nothing: the total stays at the 200 ticks rolled in the
    // first 0.25 s.
    SimAdvance(m, 1.0);
    const Report cut = Next(m);
    // The interrupted run is reported before the stop, each under its own serial, so a reader sees
    // how both ended.
    EXPECT_EQ(cut.r.serialnum, 1);
    EXPECT_EQ(cut.r.state, ME_STATE_ABORT1);
    EXPECT_EQ(cut.s.Hall_Left_Total, 200u);
    SimAdvance(m, 1.0);
    const Report stopped = Next(m);
    EXPECT_EQ(stopped.r.serialnum, 9);
    EXPECT_EQ(stopped.r.state, ME_STATE_Done);
    EXPECT_EQ(stopped.st.State, STAT_MOVE_STOP);
    EXPECT_EQ(stopped.s.Hall_Left_Total, 200u);
    EXPECT_NEAR(SimTruePose(m).x, 200 / 2.474, 1e-3);

    // A stop with nothing running is simply done.
    SimMotionCommand(m, MotionCommand(10, CMD_MOVE_Stop, 0, 0));
    // No SimAdvance comes first: a stop needs no model time to be done.
    const Report idle = Next(m);
    EXPECT_EQ(idle.r.serialnum, 10);
    EXPECT_EQ(idle.r.state, ME_STATE_Done);
}

TEST(SimModelCommands, UnknownMotionCodeIsIgnored) {
    SimModel m = Fresh();
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_Forward, 10000, 0, 800));
    SimAdvance(m, 0.1);
    // This code must neither abort the run nor queue a command. Run 1 goes on through both steps,
    // 0.2 s at 800 ticks a second, which gives the 160 ticks below.
    SimMotionCommand(m, MotionCommand(2, 0x33, 100, 0));
    SimAdvance(m, 0.1);
    const Report f = Next(m);
    EXPECT_EQ(f.r.serialnum, 1);
    EXPECT_EQ(f.r.state, ME_STATE_Running);
    EXPECT_EQ(f.s.Hall_Left_Total, 160u);
}

TEST(SimModelSafety, InjectedConditionAbortsWithItsStateAndFlags) {
    struct Case {
        uint8_t abort_state;
        uint8_t sen1;
    };
    // Each abort state comes with its own SEN1 flag, so the row checks the reason in the result
    // and the sensor bit behind it together.
    const Case cases[] = {
        {ME_STATE_ABORT2, SEN1_DROP},
        {ME_STATE_ABORT3, SEN1_SUSPEND},
        {ME_STATE_ABORT4, SEN1_COMPACT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.abort_state));
        SimModel m = Fresh();
        SimMotionCommand(m, MotionCommand(1, CMD_MOVE_Forward, 10000, 0, 800));
        SimAdvance(m, 0.5);
        SimInjectCondition(m, c.abort_state);
        // The run ends where the condition struck. A frame of further rolling would have added 16
        // ticks to the 400.
        SimAdvance(m, FRAME_S);
        const Report hit = Next(m);
        EXPECT_EQ(hit.r.serialnum, 1);
        EXPECT_EQ(hit.r.state, c.abort_state);
        EXPECT_EQ(hit.st.State, STAT_MOVE_FORWARD);
        EXPECT_EQ(hit.s.SEN1, c.sen1);
        EXPECT_EQ(hit.s.Hall_Left_Total, 400u);

        // While the condition holds, a new command is refused without moving.
        SimMotionCommand(m, MotionCommand(2, CMD_MOVE_Forward, 100, 0, 800));
        SimAdvance(m, 0.2);
        const Report refused = Next(m);
        EXPECT_EQ(refused.r.serialnum, 2);
        EXPECT_EQ(refused.r.state, c.abort_state);
        // A refused command shows no motion, unlike an aborted one, whose closing frame still
        // shows the run it cut.
        EXPECT_EQ(refused.st.State, STAT_MOVE_STOP);
        EXPECT_EQ(refused.s.Hall_Left_Total, 400u);

        // Once it has passed, the flags clear and commands run again.
        SimAdvance(m, SIM_CONDITION_HOLD_S);
        SimMotionCommand(m, MotionCommand(3, CMD_MOVE_Forward, 100, 0, 800));
        const std::vector<Report> frames = RunToEnd(m, 3);
        EXPECT_EQ(frames.back().s.SEN1, 0);
        EXPECT_EQ(frames.back().r.state, ME_STATE_Done);
        EXPECT_EQ(frames.back().s.Hall_Left_Total, 500u);
    }
}

TEST(SimModelSystem, InitResetsStateAndPose) {
    SimModel m = Fresh();
    // Turns by 30 degrees and then runs, so that x, y and heading are all away from zero and the
    // reset has something to undo in each.
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_TurnLeft, 0, 3000));
    RunToEnd(m, 1);
    SimMotionCommand(m, MotionCommand(2, CMD_MOVE_Forward, 5000, 0, 800));
    SimAdvance(m, 1.0);
    SimSystemCommand(m, CMD_SYS_Init);
    const Report f = Next(m);
    EXPECT_EQ(f.r.serialnum, 0);
    EXPECT_EQ(f.r.state, ME_STATE_Init);
    EXPECT_EQ(f.st.State, STAT_MOVE_STOP);
    EXPECT_EQ(f.s.Hall_Left_Total, 0u);
    EXPECT_FLOAT_EQ(f.s.IMU7011_Angle, 0.0f);
    const pose_t p = SimTruePose(m);
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 0.0f);
    EXPECT_EQ(p.theta, 0.0f);
    SimAdvance(m, 1.0);
    EXPECT_EQ(Next(m).s.Hall_Left_Total, 0u);  // the cut run does not resume
}

// A reader that sees every frame and dead-reckons from the hall deltas and the gyro angle
// ends on the simulator's true pose, aborted commands included.
TEST(SimModelRun, EveryFrameDeadReckonsTheTruePose) {
    // The straight runs are the ones cut short and the turns run to their end, so the headings are
    // known while the lengths depend on every last tick being reported.
    SimModel m = Fresh();
    double x = 0, y = 0;
    uint32_t last_left = 0, last_right = 0;
    auto observe = [&](const Report& f) {
        // The gyro counts clockwise as positive and the pose counter-clockwise, hence the minus
        // sign.
        const double heading = -f.s.IMU7011_Angle * 3.14159265358979 / 180.0;
        // Averages both wheels' new ticks and turns them into millimetres. One heading per step is
        // enough because the heading holds still during a straight run and a turn adds no ticks.
        const double step =
            ((f.s.Hall_Left_Total - last_left) + (f.s.Hall_Right_Total - last_right)) * 0.5 /
            TICKS_PER_MM;
        // Updated for every frame, whatever its motion, so that ticks are counted once and under
        // the motion they were reported with.
        last_left = f.s.Hall_Left_Total;
        last_right = f.s.Hall_Right_Total;
        if (f.st.State == STAT_MOVE_FORWARD) {
            x += std::cos(heading) * step;
            y += std::sin(heading) * step;
        } else if (f.st.State == STAT_MOVE_BACKWARD) {
            x -= std::cos(heading) * step;
            y -= std::sin(heading) * step;
        }
    };
    const MCB_t script[] = {
        MotionCommand(1, CMD_MOVE_Forward, 2474, 0, 800),
        MotionCommand(2, CMD_MOVE_TurnLeft, 0, 9000),
        MotionCommand(3, CMD_MOVE_Forward, 1000, 0, 900),
        MotionCommand(4, CMD_MOVE_TurnRight, 0, 13500),
        MotionCommand(5, CMD_MOVE_Backward, 3000, 0, 1200),
        MotionCommand(6, CMD_MOVE_TurnLeft, 0, 4511, 0, 450),
    };
    for (const MCB_t& c : script) {
        SimMotionCommand(m, c);
        // Every other command is cut short by the next one after 0.37 s.
        if (c.serialnum % 2 == 1) {
            for (int i = 0; i < 18; ++i) {
                SimAdvance(m, FRAME_S);
                observe(Next(m));
            }
            // This last piece of the run gets no report of its own. For command 1 it is 8 ticks,
            // which show up only in the closing frame taken under the next command. That frame
            // must still say forward, or the reader would lose them.
            SimAdvance(m, 0.01);
        } else {
            // The first frame here closes the command that was cut short, so the frames have to be
            // observed from the very first one.
            for (const Report& f : RunToEnd(m, c.serialnum)) observe(f);
        }
    }
    // Repeated reports at a standstill bring no new ticks and must not move the reckoned position.
    for (int i = 0; i < 5; ++i) observe(Next(m));
    const pose_t p = SimTruePose(m);
    // Keeps the comparison from passing on a robot that stood still. The script ends about 260 mm
    // from the start.
    EXPECT_GT(std::hypot(p.x, p.y), 100.0);  // the script did go somewhere
    EXPECT_NEAR(x, p.x, 0.01);
    EXPECT_NEAR(y, p.y, 0.01);
}

SimModel WithErrors(double slip_percent, double drift_deg_per_min, uint32_t seed) {
    SimModel m = Fresh();
    SimSetErrors(m, SimErrors{slip_percent, drift_deg_per_min, seed, 0});
    return m;
}

// Distances the robot truly covers on `runs` forward runs of 1 m each, as counted.
std::vector<double> TrueRunLengths(SimModel& m, int runs) {
    // Measures along x only, so the model must still face heading 0, and its totals must start at
    // zero for the tick checks to hold. Each run takes half a second: 2474 ticks at 4948 a second.
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        const double before = SimTruePose(m).x;
        const uint16_t serial = static_cast<uint16_t>(100 + i);
        SimMotionCommand(m, MotionCommand(serial, CMD_MOVE_Forward, 2474, 0, 4948));
        const std::vector<Report> frames = RunToEnd(m, serial);
        // Slip must not show in the totals. The third run, for example, ends at 7422 ticks however
        // far the robot truly got.
        EXPECT_EQ(frames.back().s.Hall_Left_Total, 2474u * (i + 1));  // the wheels count all
        EXPECT_EQ(frames.back().s.Hall_Right_Total, 2474u * (i + 1));
        out.push_back(SimTruePose(m).x - before);
    }
    return out;
}

TEST(SimModelErrors, SlipShortensEachTrueRunByItsOwnDrawWithinTheBound) {
    for (double percent : {0.0, 3.0, 20.0}) {
        SCOPED_TRACE(percent);
        SimModel m = WithErrors(percent, 0, 7);
        const std::vector<double> runs = TrueRunLengths(m, 6);
        for (double d : runs) {
            EXPECT_LE(d, 1000.0 + 1e-3);
            // The lower bound for 20 percent is 800 mm. Slip may shorten a run but not lengthen
            // it, so the upper bound stays at 1000 mm.
            EXPECT_GE(d, 1000.0 * (1 - percent / 100) - 1e-3);
        }
        const auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
        if (percent == 0) {
            EXPECT_NEAR(*lo, 1000.0, 1e-3);
            EXPECT_NEAR(*hi, 1000.0, 1e-3);
        } else {
            EXPECT_LT(*lo, 1000.0 - 1e-3);
            EXPECT_GT(*hi - *lo, 1e-3);  // a new draw per run, not one factor for all
        }
    }
}

TEST(SimModelErrors, SlipDrawsFollowTheSeedAndStartOverOnInit) {
    SimModel a = WithErrors(10, 0, 42);
    SimModel b = WithErrors(10, 0, 42);
    SimModel c = WithErrors(10, 0, 43);
    const std::vector<double> ra = TrueRunLengths(a, 3);
    // Compared without a tolerance: the same seed has to repeat the same draws to the last bit.
    EXPECT_EQ(ra, TrueRunLengths(b, 3));
    EXPECT_NE(ra, TrueRunLengths(c, 3));
    // Init also zeroes the totals and the pose, which TrueRunLengths needs to start again on the
    // same model. The error settings stay, and the draws begin anew from the seed.
    SimSystemCommand(a, CMD_SYS_Init);
    EXPECT_EQ(TrueRunLengths(a, 3), ra);
}

TEST(SimModelErrors, GyroDriftsAwayFromTheTrueHeadingOverTime) {
    struct Case {
        double drift;    // degrees per minute
        uint16_t left;   // a turn first, hundredths
        double total_s;  // time since the reset when the frame is taken
        float gyro;      // reported gyro angle, clockwise positive
        float heading;   // true heading
    };
    // Positive drift lowers the clockwise reading: 6 degrees a minute for 30 s take off 3. In the
    // third row the left turn gives -90 and the drift adds 3, making -87. In the last row -179 - 4
    // = -183 wraps to 177.
    const Case cases[] = {
        {0.0, 0, 60.0, 0.0f, 0.0f},
        {6.0, 0, 30.0, -3.0f, 0.0f},
        {-6.0, 9000, 30.0, -87.0f, 90.0f},
        {6.0, 17900, 40.0, 177.0f, 179.0f},  // the reading wraps past 180
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drift);
        SimModel m = WithErrors(0, c.drift, 1);
        if (c.left != 0) {
            SimMotionCommand(m, MotionCommand(1, CMD_MOVE_TurnLeft, 0, c.left, 0, 3000));
            RunToEnd(m, 1);
        }
        // The turn has used up part of the time, so only the rest is added. The drift then covers
        // exactly total_s since the reset.
        SimAdvance(m, c.total_s - m.elapsed_s);
        EXPECT_NEAR(Next(m).s.IMU7011_Angle, c.gyro, 0.011f);
        EXPECT_FLOAT_EQ(SimTruePose(m).theta, c.heading);
    }
    // Init zeroes the gyro; its drift then starts again.
    SimModel m = WithErrors(0, 6.0, 1);
    // 30 s of drift put the gyro at -3. If Init did not clear it, the reading 10 s later would be
    // -4 instead of -1.
    SimAdvance(m, 30.0);
    SimSystemCommand(m, CMD_SYS_Init);
    EXPECT_FLOAT_EQ(Next(m).s.IMU7011_Angle, 0.0f);
    SimAdvance(m, 10.0);
    EXPECT_NEAR(Next(m).s.IMU7011_Angle, -1.0f, 0.011f);
}

TEST(SimTrueTrack, OneLineOfTimeAndTruePose) {
    SimModel m = WithErrors(0, 30.0, 1);
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_TurnLeft, 0, 9000, 0, 3000));
    RunToEnd(m, 1);
    SimMotionCommand(m, MotionCommand(2, CMD_MOVE_Forward, 1237, 0, 4948));
    RunToEnd(m, 2);
    std::ostringstream os;
    // The time printed is the one passed in, not the model's own clock, which stands at well under
    // 1.5 s here. After the left turn the 1237 ticks lead along y, hence 500 mm there.
    WriteTrueTrackLine(os, 1.5, m);
    // The true heading, not the drifted gyro's; no world, so both distance readings are 0.
    EXPECT_EQ(os.str(), "1.500 0.00 500.00 90.00 0 0\n");
}

TEST(SimCommandReader, ResynchronisesAcrossNoiseSplitsAndBadFrames) {
    unsigned char init[CMD_FRAME_LEN], bad[CMD_FRAME_LEN], fwd[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, init);
    BuildMotionFrame(MotionCommand(5, CMD_MOVE_Forward, 300, 0, 800), bad);
    // Flips a single bit, so the frame keeps its head and length and has to be rejected by its
    // contents.
    bad[9] ^= 0x04;
    BuildMotionFrame(MotionCommand(6, CMD_MOVE_TurnRight, 0, 1000), fwd);
    // A second head byte inside the damaged frame could make the reader try another frame from
    // there, and the count of two bad ones below would no longer be certain.
    for (int i = 1; i < CMD_FRAME_LEN; ++i) ASSERT_NE(bad[i], Frame_Head_ARM2STM);

    std::vector<unsigned char> stream = {0x00, 0x13, 0x99};  // stray bytes
    stream.insert(stream.end(), init, init + CMD_FRAME_LEN);
    stream.insert(stream.end(), bad, bad + CMD_FRAME_LEN);
    stream.insert(stream.end(), fwd, fwd + CMD_FRAME_LEN);

    // The same bytes arrive one at a time, in uneven pieces and all at once. The reader r keeps an
    // unfinished frame between calls, so the counts must not depend on where the stream is cut.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{16}, stream.size()}) {
        SCOPED_TRACE(chunk);
        SimModel m = Fresh();
        SimCounters c{};
        CommandReader r{};
        size_t good = 0;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            good += SimFeedBytes(m, c, r, stream.data() + at, n);
        }
        EXPECT_EQ(good, 2u);
        EXPECT_EQ(c.cmd_good, 2u);
        EXPECT_EQ(c.cmd_bad, 2u);  // the noise-led window and the flipped frame
        EXPECT_EQ(c.sys_init, 1u);
        // The damaged frame was a forward run, so a zero here shows that it was not carried out.
        EXPECT_EQ(c.move_forward, 0u);
        EXPECT_EQ(c.move_right, 1u);
        EXPECT_EQ(Next(m).r.serialnum, 6);
    }
}

TEST(SimSummary, OneLineWithEveryCount) {
    SimCounters c{};
    c.frames_sent = 1500;
    c.frames_corrupted = 3;
    c.noise_bursts = 2;
    c.cmd_good = 9;
    c.cmd_bad = 1;
    c.sys_init = 1;
    c.move_forward = 4;
    c.move_left = 2;
    c.move_right = 1;
    c.move_stop = 1;
    c.move_other = 1;
    std::ostringstream os;
    // Each field is printed as it stands, without adding up the kinds, and a kind left at zero is
    // still listed. The line carries no newline.
    WriteSimSummary(os, c);
    EXPECT_EQ(os.str(),
              "motion_sim: frames sent 1500 (corrupted 3, noise bursts 2); commands good 9 bad "
              "1: init 1 sleep 0 shut 0 forward 4 backward 0 left 2 right 1 stop 1 other 1");
}

SimWorld WorldOf(const char* text) {
    SimWorld w{};
    std::istringstream in(text);
    std::string err;
    // Does not stop the test: a text that fails to parse is reported with its message, and the
    // caller still gets w.
    EXPECT_EQ(ParseWorld(in, "test.world", w, err), 0) << err;
    return w;
}

SimModel InWorld(const SimWorld& w) {
    SimModel m = Fresh();
    // The model is given the address of w, so the tests keep their world in a local declared
    // before the model.
    SimSetWorld(m, &w);
    return m;
}

// A run straight at a wall stops with the body against it, counts only the ticks it rolled,
// and the distance readings rise all the way; the same at a table's edge with the front
// points' drop bits. Every frame's SEN1 holds the world's bits at its pose.
TEST(SimModelWorld, ARunEndsAgainstAWallOrAtAnEdgeWithItsAbortAndBits) {
    struct Case {
        const char* world;
        uint8_t abort_state;
        double stop_x;  // where the centre ends, to a tick
        uint8_t sen1;
    };
    // The wall stops the centre 100 mm short of x = 1000, where the body touches. The box is
    // centred at 1150 and 300 long, so its near face is also at 1000. At the edge the front drop
    // points sit 70 mm ahead of the centre, which gives 930.
    const Case cases[] = {
        {"wall 1000 -500 1000 500\n", ME_STATE_ABORT4, 900.0, SEN1_COMPACT},
        {"box 1150 0 300 600 0\n", ME_STATE_ABORT4, 900.0, SEN1_COMPACT},
        {"edge -500 -500 1000 -500 1000 500 -500 500\n", ME_STATE_ABORT2, 930.0, 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        const SimWorld w = WorldOf(c.world);
        SimModel m = InWorld(w);
        SimMotionCommand(m, MotionCommand(3, CMD_MOVE_Forward, 4948, 0));  // 2 m
        const std::vector<Report> frames = RunToEnd(m, 3);
        ASSERT_GE(frames.size(), 3u);
        const Report& end = frames[frames.size() - 2];
        EXPECT_EQ(end.r.state, c.abort_state);
        EXPECT_EQ(end.st.State, STAT_MOVE_FORWARD);  // the closing frame, with its last counts
        EXPECT_EQ(end.s.SEN1, c.sen1);
        EXPECT_EQ(frames.back().s.SEN1, c.sen1);  // and still while it stands there
        EXPECT_EQ(frames.back().st.State, STAT_MOVE_STOP);
        const pose_t p = SimTruePose(m);
        EXPECT_NEAR(p.x, c.stop_x, 0.5);
        EXPECT_EQ(p.y, 0.0f);
        // The blocked part of the 2 m command must not be counted: the ticks have to match the
        // distance rolled, not the distance asked for.
        EXPECT_NEAR(end.s.Hall_Left_Total / TICKS_PER_MM, c.stop_x, 0.5);
        if (c.abort_state == ME_STATE_ABORT4) {
            uint16_t last = 0;
            // Includes the closing frame but not the one after it. Both readings agree because the
            // robot meets the obstacle squarely and in its middle.
            for (size_t i = 0; i + 1 < frames.size(); ++i) {
                EXPECT_GE(frames[i].s.GP2Y0A_Left, last) << i;
                EXPECT_EQ(frames[i].s.GP2Y0A_Left, frames[i].s.GP2Y0A_Right) << i;
                last = frames[i].s.GP2Y0A_Left;
            }
            EXPECT_EQ(frames.front().s.GP2Y0A_Left, IR_RAW_NONE);  // 92 cm away: out of range
            EXPECT_GT(last, IR_RAW_AT_MIN);                        // 2 cm from the lens
            for (size_t i = 0; i + 2 < frames.size(); ++i) EXPECT_EQ(frames[i].s.SEN1, 0) << i;
        }
    }
}

TEST(SimModelWorld, AtAnEdgeOnlyBackingAwayRunsAndInitBringsTheRobotBackToTheStart) {
    const SimWorld w = WorldOf(
        "start -200 0 0\n"
        "edge -500 -500 1000 -500 1000 500 -500 500\n");
    SimModel m = InWorld(w);
    EXPECT_EQ(SimTruePose(m).x, -200.0f);
    SimMotionCommand(m, MotionCommand(1, CMD_MOVE_Forward, 4948, 0));
    RunToEnd(m, 1);
    const pose_t at_edge = SimTruePose(m);
    ASSERT_NEAR(at_edge.x, 930.0, 0.5);
    struct Step {
        uint8_t move;
        uint16_t dis, angle;
        uint8_t state;
    };
    // Turns are refused as well as forward runs, because a point over the edge must not swing
    // further out.
    const Step refused[] = {
        {CMD_MOVE_Forward, 100, 0, ME_STATE_ABORT2},
        {CMD_MOVE_TurnLeft, 0, 1000, ME_STATE_ABORT2},  // swings the front-right point out
        {CMD_MOVE_TurnRight, 0, 1000, ME_STATE_ABORT2},
    };
    uint16_t serial = 10;
    for (const Step& s : refused) {
        SCOPED_TRACE(s.move);
        SimMotionCommand(m, MotionCommand(++serial, s.move, s.dis, s.angle));
        // No SimAdvance comes first, so the refusal has to be decided when the command is taken
        // up.
        const Report f = Next(m);  // refused at once, without moving
        EXPECT_EQ(f.r.serialnum, serial);
        EXPECT_EQ(f.r.state, s.state);
        EXPECT_EQ(f.st.State, STAT_MOVE_STOP);
        EXPECT_EQ(f.s.SEN1, 0x03);
        EXPECT_EQ(SimTruePose(m).x, at_edge.x);
        EXPECT_EQ(SimTruePose(m).theta, 0.0f);
    }
    SimMotionCommand(m, MotionCommand(20, CMD_MOVE_Backward, 742, 0));  // 300 mm
    std::vector<Report> back = RunToEnd(m, 20);
    EXPECT_EQ(back[back.size() - 2].r.state, ME_STATE_Done);
    EXPECT_NEAR(SimTruePose(m).x, at_edge.x - 300, 0.5);
    EXPECT_EQ(back.back().s.SEN1, 0);

    SimSystemCommand(m, CMD_SYS_Init);
    // The start line of the world sets the position Init returns to, not the origin.
    EXPECT_EQ(SimTruePose(m).x, -200.0f);
    EXPECT_EQ(Next(m).s.Hall_Left_Total, 0u);
}

TEST(SimModelWorld, ARampLiftsAWheelAndTheDistanceJitterFollowsTheSeed) {
    // The ramp covers y from 20 to 300, so the left wheel at 80 meets it and the right one at -80
    // passes beside it. The wheels are level with the centre, so the run stops at x = 300 before
    // its 500 mm are done.
    const SimWorld w = WorldOf(
        "wall 700 -500 700 500\n"
        "ramp 300 20 600 20 600 300 300 300\n");
    SimModel m = InWorld(w);
    SimMotionCommand(m, MotionCommand(5, CMD_MOVE_Forward, 1237, 0));  // 500 mm
    const std::vector<Report> frames = RunToEnd(m, 5);
    EXPECT_EQ(frames[frames.size() - 2].r.state, ME_STATE_ABORT3);
    EXPECT_EQ(frames.back().s.SEN1, 0x10);  // the left wheel, 80 to the left, is up
    EXPECT_NEAR(SimTruePose(m).x, 300.0, 0.5);
    // The trace line carries the last frame's readings: the wall 320 mm from the sensors'
    // mounts, along rays 15 degrees off.
    std::ostringstream line;
    WriteTrueTrackLine(line, 2.0, m);
    // The wall is 400 mm from the centre and 320 mm from the mounts. Along a ray 15 degrees off
    // that is 32 / cos 15, about 33.1 cm, the same on both sides.
    const unsigned raw = IrRawFromCm(32.0 / std::cos(15 * M_PI / 180));
    const std::string tail = " 0.00 0.00 " + std::to_string(raw) + " " + std::to_string(raw) + "\n";
    // The substr below subtracts the lengths, and a line shorter than the tail would wrap that
    // difference.
    ASSERT_GT(line.str().size(), tail.size());
    // Ends at the decimal point because the stop is only exact to about a tick.
    EXPECT_EQ(line.str().substr(0, 10), "2.000 300.");
    EXPECT_EQ(line.str().substr(line.str().size() - tail.size()), tail) << line.str();

    // Two robots with the same seed read the same jitter; another seed reads other values,
    // each within the jitter of the exact reading.
    auto readings = [&w](uint32_t seed, double noise) {
        SimModel r = InWorld(w);
        SimErrors e{};
        e.seed = seed;
        e.range_noise = noise;
        SimSetErrors(r, e);
        std::vector<uint16_t> out;
        // The robot stands still and no time passes, so a difference between readings can only
        // come from a new jitter draw for the report.
        for (int i = 0; i < 50; ++i) out.push_back(Next(r).s.GP2Y0A_Left);
        return out;
    };
    const std::vector<uint16_t> exact = readings(1, 0);
    const std::vector<uint16_t> a = readings(7, 20), b = readings(7, 20), c = readings(8, 20);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, exact);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(exact[i], exact[0]);
        // Both operands are promoted to int before the subtraction, so a reading below the exact
        // one gives a negative number and not a wrapped one.
        EXPECT_LE(std::abs(a[i] - exact[i]), 20) << i;
    }
}

}  // namespace
