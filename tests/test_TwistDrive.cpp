// The twist rules of l0ros and l0view: runs, turns and stops from twists, their renewal, and the
// stop when the twists fall silent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "COM_Protocol.h"
#include "TwistDrive.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

TEST(TwistRules, TurnedIntoRunsTurnsAndStops) {
    struct Case {
        TwistIn t;
        int verdict;
        uint8_t move;
        uint16_t speed, dis, ang_speed, angle;
    } cases[] = {
        // 0.2 m/s: 494.8 ticks/s, half a second of it.
        {{{0.2, 0, 0}, {0, 0, 0}}, TWIST_Move, CMD_MOVE_Forward, 495, 247, 0, 0},
        {{{-0.1, 0, 0}, {0, 0, 0}}, TWIST_Move, CMD_MOVE_Backward, 247, 124, 0, 0},
        // 0.5 rad/s left: 28.6 deg/s in tenths, half a second in hundredths.
        {{{0, 0, 0}, {0, 0, 0.5}}, TWIST_Move, CMD_MOVE_TurnLeft, 0, 0, 286, 1432},
        {{{0, 0, 0}, {0, 0, -0.5}}, TWIST_Move, CMD_MOVE_TurnRight, 0, 0, 286, 1432},
        // Both parts: a wide curve runs, a tight one turns.
        {{{0.3, 0, 0}, {0, 0, 0.5}}, TWIST_Move, CMD_MOVE_Forward, 742, 371, 0, 0},
        {{{0.05, 0, 0}, {0, 0, 0.5}}, TWIST_Move, CMD_MOVE_TurnLeft, 0, 0, 286, 1432},
        // Zero, and below what the controller can express: stop.
        {{{0, 0, 0}, {0, 0, 0}}, TWIST_Stop, CMD_MOVE_Stop, 800, 0, 800, 0},
        {{{0.0001, 0, 0}, {0, 0, 0.0001}}, TWIST_Stop, CMD_MOVE_Stop, 800, 0, 800, 0},
        // Refused, and the command is a stop.
        {{{NaN, 0, 0}, {0, 0, 0}}, TWIST_Refused, CMD_MOVE_Stop, 800, 0, 800, 0},
        {{{0, 0, 0}, {Inf, 0, 0}}, TWIST_Refused, CMD_MOVE_Stop, 800, 0, 800, 0},
        {{{0.1, NaN, 0}, {0, 0, 0}}, TWIST_Refused, CMD_MOVE_Stop, 800, 0, 800, 0},
        {{{0.51, 0, 0}, {0, 0, 0}}, TWIST_Refused, CMD_MOVE_Stop, 800, 0, 800, 0},
        {{{-0.51, 0, 0}, {0, 0, 0}}, TWIST_Refused, CMD_MOVE_Stop, 800, 0, 800, 0},
        {{{0, 0, 0}, {0, 0, -1.6}}, TWIST_Refused, CMD_MOVE_Stop, 800, 0, 800, 0},
        // At the limits exactly: allowed.
        {{{0.5, 0, 0}, {0, 0, 0}}, TWIST_Move, CMD_MOVE_Forward, 1237, 619, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.linear[0] << " " << c.t.angular[2]);
        const TwistDecision d = TwistToCommand(c.t, 0.5, 1.5);
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.cmd.cmd_move, c.move);
        EXPECT_EQ(d.cmd.SetSpeed, c.speed);
        EXPECT_EQ(d.cmd.SetDis, c.dis);
        EXPECT_EQ(d.cmd.SetAngSpeed, c.ang_speed);
        EXPECT_EQ(d.cmd.SetAngle, c.angle);
        EXPECT_EQ(d.why.empty(), c.verdict != TWIST_Refused);
    }
}

TEST(TwistRules, RenewedWhileTheSameAndPostedAtOnceWhenChanged) {
    const MCB_t run = TwistToCommand(TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 0.5, 1.5).cmd;
    const MCB_t faster = TwistToCommand(TwistIn{{0.3, 0, 0}, {0, 0, 0}}, 0.5, 1.5).cmd;
    const MCB_t stop = StopCommand();
    EXPECT_TRUE(TwistNeedsPost(false, MCB_t{}, 0, run, 10));
    EXPECT_FALSE(TwistNeedsPost(true, run, 10, run, 10 + TWIST_RENEW_S / 2));
    EXPECT_TRUE(TwistNeedsPost(true, run, 10, run, 10 + TWIST_RENEW_S + 0.001));
    EXPECT_TRUE(TwistNeedsPost(true, run, 10, faster, 10.01));
    EXPECT_TRUE(TwistNeedsPost(true, run, 10, stop, 10.01));
    EXPECT_FALSE(TwistNeedsPost(true, stop, 10, stop, 20));
    // A renewal comes before the last command's run ends.
    EXPECT_LT(TWIST_RENEW_S, TWIST_HORIZON_S);
}

TEST(TwistDriveState, RenewsStopsOnSilenceAndForgets) {
    TwistDrive d;
    const TwistIn run{{0.2, 0, 0}, {0, 0, 0}};
    const TwistIn zero{{0, 0, 0}, {0, 0, 0}};
    EXPECT_FALSE(TwistDriving(d));
    EXPECT_LT(TwistDriveDeadline(d, 0.5), 0);

    TwistStep s = TwistDriveOnTwist(d, run, 10, 0.5, 1.5);
    ASSERT_TRUE(s.post);
    EXPECT_EQ(s.decision.cmd.cmd_move, CMD_MOVE_Forward);
    TwistDrivePosted(d, s.decision.cmd, 10);
    EXPECT_TRUE(TwistDriving(d));
    // The same twist soon after: nothing to post; the timeout counts from the latest twist.
    s = TwistDriveOnTwist(d, run, 10.1, 0.5, 1.5);
    EXPECT_FALSE(s.post);
    EXPECT_DOUBLE_EQ(TwistDriveDeadline(d, 0.5), 10.6);
    EXPECT_FALSE(TwistDriveTimedOut(d, 10.6, 0.5));
    EXPECT_TRUE(TwistDriveTimedOut(d, 10.61, 0.5));
    EXPECT_FALSE(TwistDriveTimedOut(d, 99, 0));  // no timeout

    // Stopped by the timeout: nothing is due any more until a twist drives again.
    TwistDrivePosted(d, StopCommand(), 10.61);
    EXPECT_FALSE(TwistDriving(d));
    EXPECT_FALSE(TwistDriveTimedOut(d, 20, 0.5));
    s = TwistDriveOnTwist(d, zero, 20, 0.5, 1.5);
    EXPECT_EQ(s.decision.verdict, TWIST_Stop);
    EXPECT_FALSE(s.post);  // a repeated stop changes nothing

    // A refused twist while driving posts the stop that goes with it.
    s = TwistDriveOnTwist(d, run, 21, 0.5, 1.5);
    TwistDrivePosted(d, s.decision.cmd, 21);
    s = TwistDriveOnTwist(d, TwistIn{{NaN, 0, 0}, {0, 0, 0}}, 21.05, 0.5, 1.5);
    EXPECT_EQ(s.decision.verdict, TWIST_Refused);
    EXPECT_TRUE(s.post);
    EXPECT_EQ(s.decision.cmd.cmd_move, CMD_MOVE_Stop);

    // Another commander took the robot: the twists' last command is theirs no more.
    TwistDrivePosted(d, TwistDriveOnTwist(d, run, 22, 0.5, 1.5).decision.cmd, 22);
    TwistDriveForget(d);
    EXPECT_FALSE(TwistDriving(d));
    EXPECT_FALSE(TwistDriveTimedOut(d, 30, 0.5));
    EXPECT_TRUE(TwistDriveOnTwist(d, run, 30, 0.5, 1.5).post);
}

TEST(TwistDriveState, AChangeTooSoonWaitsAndTheNewestWins) {
    TwistDrive d;
    const auto cmd = [](double x) {
        return TwistToCommand(TwistIn{{x, 0, 0}, {0, 0, 0}}, 0.5, 1.5).cmd;
    };
    TwistStep s = TwistDriveOnTwist(d, TwistIn{{0.1, 0, 0}, {0, 0, 0}}, 10, 0.5, 1.5);
    ASSERT_TRUE(s.post);
    TwistDrivePosted(d, s.decision.cmd, 10);
    // Two changes within the gap: neither goes now, the second waits.
    EXPECT_FALSE(TwistDriveOnTwist(d, TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 10.01, 0.5, 1.5).post);
    EXPECT_FALSE(TwistDriveOnTwist(d, TwistIn{{0.3, 0, 0}, {0, 0, 0}}, 10.02, 0.5, 1.5).post);
    EXPECT_DOUBLE_EQ(TwistDriveDeadline(d, 0.5), 10 + TWIST_MIN_GAP_S);
    MCB_t waited{};
    EXPECT_FALSE(TwistDriveTakePending(d, 10.04, waited));
    ASSERT_TRUE(TwistDriveTakePending(d, 10 + TWIST_MIN_GAP_S, waited));
    EXPECT_EQ(waited.SetSpeed, cmd(0.3).SetSpeed);
    EXPECT_FALSE(TwistDriveTakePending(d, 10.1, waited));  // taken once

    // A stop never waits, and drops what does.
    TwistDrivePosted(d, waited, 10.05);
    EXPECT_FALSE(TwistDriveOnTwist(d, TwistIn{{0.4, 0, 0}, {0, 0, 0}}, 10.06, 0.5, 1.5).post);
    s = TwistDriveOnTwist(d, TwistIn{{0, 0, 0}, {0, 0, 0}}, 10.07, 0.5, 1.5);
    EXPECT_TRUE(s.post);
    EXPECT_EQ(s.decision.cmd.cmd_move, CMD_MOVE_Stop);
    EXPECT_FALSE(TwistDriveTakePending(d, 11, waited));

    // The same twist again within the gap drops a change that waits: it needs no post.
    TwistDrivePosted(d, s.decision.cmd, 10.07);
    s = TwistDriveOnTwist(d, TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 20, 0.5, 1.5);
    TwistDrivePosted(d, s.decision.cmd, 20);
    EXPECT_FALSE(TwistDriveOnTwist(d, TwistIn{{0.3, 0, 0}, {0, 0, 0}}, 20.01, 0.5, 1.5).post);
    EXPECT_FALSE(TwistDriveOnTwist(d, TwistIn{{0.2, 0, 0}, {0, 0, 0}}, 20.02, 0.5, 1.5).post);
    EXPECT_FALSE(TwistDriveTakePending(d, 21, waited));

    // Another commander takes over: nothing of the twists waits.
    EXPECT_FALSE(TwistDriveOnTwist(d, TwistIn{{0.3, 0, 0}, {0, 0, 0}}, 20.03, 0.5, 1.5).post);
    TwistDriveForget(d);
    EXPECT_FALSE(TwistDriveTakePending(d, 21, waited));
}

}  // namespace
