// Who may move the robot, as a table: the driver's class, the asker's class and whether it
// drives, the action and the latch, against what the node does. And the line's pace.
#include "CommandAuthority.h"
#include "LinePacer.h"
#include "NodeControlProtocol.h"

#include "COM_Protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t N = DRIVER_None, A = DRIVER_Autonomy, O = DRIVER_Operator;

TEST(CommandAuthority, RuleTable) {
    struct Case {
        uint32_t driver, asker;
        bool asker_drives;
        int action;
        bool latched;
        int verdict;
        int32_t result;
        bool drives_after;
    };
    const int GO = VERDICT_Go, NO = VERDICT_Refuse, TAKE = VERDICT_TakeOver;
    const Case cases[] = {
        // Nobody drives: the first connection to move takes the robot; the anonymous paths
        // (queue, signals) go through without taking it.
        {N, A, false, ACT_Motion, false, GO, CONTROL_Ok, true},
        {N, O, false, ACT_Motion, false, GO, CONTROL_Ok, true},
        {N, N, false, ACT_Motion, false, GO, CONTROL_Ok, false},
        {N, A, false, ACT_Take, false, GO, CONTROL_Ok, true},
        // The driver drives on.
        {A, A, true, ACT_Motion, false, GO, CONTROL_Ok, true},
        {O, O, true, ACT_Motion, false, GO, CONTROL_Ok, true},
        // Within a class the first holds, unless the second asks to take over.
        {A, A, false, ACT_Motion, false, NO, CONTROL_RefusedDriven, false},
        {A, A, false, ACT_Take, false, NO, CONTROL_RefusedDriven, false},
        {A, A, false, ACT_TakeOver, false, TAKE, CONTROL_Ok, true},
        {O, O, false, ACT_Motion, false, NO, CONTROL_RefusedDriven, false},
        {O, O, false, ACT_TakeOver, false, TAKE, CONTROL_Ok, true},
        // A higher class takes over from a lower one, never the other way.
        {A, O, false, ACT_Motion, false, TAKE, CONTROL_Ok, true},
        {A, O, false, ACT_Take, false, TAKE, CONTROL_Ok, true},
        {O, A, false, ACT_Motion, false, NO, CONTROL_RefusedDriven, false},
        {O, A, false, ACT_TakeOver, false, NO, CONTROL_RefusedDriven, false},
        // The anonymous paths while a connection drives: refused; they cannot take.
        {A, N, false, ACT_Motion, false, NO, CONTROL_RefusedDriven, false},
        {O, N, false, ACT_Motion, false, NO, CONTROL_RefusedDriven, false},
        {N, N, false, ACT_Take, false, NO, CONTROL_BadRequest, false},
        // Anyone may stop, whoever drives and whatever the latch; a stop takes nothing.
        {O, N, false, ACT_Stop, false, GO, CONTROL_Ok, false},
        {O, A, false, ACT_Stop, true, GO, CONTROL_Ok, false},
        {A, A, true, ACT_Stop, true, GO, CONTROL_Ok, true},
        {N, N, false, ACT_Stop, true, GO, CONTROL_Ok, false},
        // The latch refuses every motion, the driver's too, and every path's.
        {N, O, false, ACT_Motion, true, NO, CONTROL_RefusedLatched, false},
        {O, O, true, ACT_Motion, true, NO, CONTROL_RefusedLatched, true},
        {N, N, false, ACT_Motion, true, NO, CONTROL_RefusedLatched, false},
        {A, O, false, ACT_Motion, true, NO, CONTROL_RefusedLatched, false},
        // Taking while latched moves nothing: allowed.
        {A, O, false, ACT_Take, true, TAKE, CONTROL_Ok, true},
        // Anyone connected latches; only an operator releases.
        {O, A, false, ACT_Estop, false, GO, CONTROL_Ok, false},
        {A, A, true, ACT_Estop, true, GO, CONTROL_Ok, true},
        {N, A, false, ACT_EstopRelease, true, NO, CONTROL_RefusedClass, false},
        {A, A, true, ACT_EstopRelease, true, NO, CONTROL_RefusedClass, true},
        {A, O, false, ACT_EstopRelease, true, GO, CONTROL_Ok, false},
        {N, A, false, ACT_EstopRelease, false, GO, CONTROL_Ok, false},
        // A release ends the asker's drive only.
        {A, A, true, ACT_Release, false, GO, CONTROL_Ok, false},
        {A, O, false, ACT_Release, false, GO, CONTROL_Ok, false},
    };
    for (const Case& c : cases) {
        const AuthorityDecision d =
            Authority_Decide(AuthorityAsk{c.driver, c.asker, c.asker_drives, c.action, c.latched});
        SCOPED_TRACE(std::string(DriverClassName(c.driver)) + " drives, " +
                     DriverClassName(c.asker) + (c.asker_drives ? " (the driver)" : "") + " asks " +
                     AuthorityActionName(c.action) + (c.latched ? ", latched" : ""));
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.asker_drives, c.drives_after);
        EXPECT_EQ(d.driver_ends, c.verdict == VERDICT_TakeOver);
    }
}

PacedCommand Cmd(uint16_t serial, uint8_t move, uint8_t origin = ORIGIN_Queue) {
    PacedCommand c{};
    c.cmd.serialnum = serial;
    c.cmd.cmd_move = move;
    c.origin = origin;
    return c;
}

// Commands submitted at given times on one line, and what the line carries: the order of
// serial numbers written, and how many were replaced.
struct PaceRun {
    std::vector<uint16_t> written;
    std::vector<int64_t> at;
    int dropped = 0;
};

PaceRun Play(const std::vector<std::pair<int64_t, PacedCommand>>& submits, int64_t until_ns) {
    PaceQueue q{};
    PaceRun run;
    size_t next = 0;
    // The pacer's view: every microsecond it writes what is due, a sender submits what is due.
    for (int64_t t = 0; t <= until_ns; t += 1000) {
        PacedCommand due;
        int64_t wait = 0;
        while (Pace_Due(q, t, due, wait)) {
            run.written.push_back(due.cmd.serialnum);
            run.at.push_back(t);
            Pace_Written(q, t);
        }
        while (next < submits.size() && submits[next].first <= t) {
            int dropped = 0;
            uint8_t origins[PACE_WAITING_MAX];
            const int outcome = Pace_Submit(q, submits[next].second, t, &dropped, origins);
            run.dropped += dropped;
            if (outcome == PACE_WriteNow) {
                run.written.push_back(submits[next].second.cmd.serialnum);
                run.at.push_back(t);
                Pace_Written(q, t);
            }
            if (outcome == PACE_Full) break;  // the sender waits, as cmd_MotionPaced does
            ++next;
        }
    }
    return run;
}

TEST(LinePacer, NoFasterThanTheLineAndTheNewestMotionWins) {
    const uint8_t F = CMD_MOVE_Forward, S = CMD_MOVE_Stop;
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, PacedCommand>> submits;
        std::vector<uint16_t> written;
        int dropped;
    };
    const Case cases[] = {
        {"an idle line takes a command at once", {{0, Cmd(1, F)}}, {1}, 0},
        {"spaced a frame apart, all go", {{0, Cmd(1, F)}, {1400000, Cmd(2, F)}}, {1, 2}, 0},
        {"a burst: the first now, the newest of the rest after",
         {{0, Cmd(1, F)}, {100000, Cmd(2, F)}, {200000, Cmd(3, F)}, {300000, Cmd(4, F)}},
         {1, 4},
         2},
        {"a stop is neither dropped nor merged",
         {{0, Cmd(1, F)}, {1000, Cmd(2, S)}, {2000, Cmd(3, S)}, {3000, Cmd(4, F)}},
         {1, 2, 3, 4},
         0},
        {"a motion waits before a stop and goes before it",
         {{0, Cmd(1, F)}, {1000, Cmd(2, F)}, {2000, Cmd(3, S)}},
         {1, 2, 3},
         0},
        {"after a stop, motions replace only motions",
         {{0, Cmd(1, F)}, {1000, Cmd(2, S)}, {2000, Cmd(3, F)}, {3000, Cmd(4, F)}},
         {1, 2, 4},
         1},
        {"stops beyond the queue make their sender wait, none is lost",
         {{0, Cmd(1, F)},
          {1000, Cmd(2, S)},
          {1000, Cmd(3, S)},
          {1000, Cmd(4, S)},
          {1000, Cmd(5, S)},
          {1000, Cmd(6, S)},
          {1000, Cmd(7, S)},
          {1000, Cmd(8, S)},
          {1000, Cmd(9, S)},
          {1000, Cmd(10, S)},
          {1000, Cmd(11, F)}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PaceRun run = Play(c.submits, 50000000);
        EXPECT_EQ(run.written, c.written);
        EXPECT_EQ(run.dropped, c.dropped);
        for (size_t i = 1; i < run.at.size(); ++i)
            EXPECT_GE(run.at[i] - run.at[i - 1], LINE_FRAME_NS) << "frame " << i;
    }
}

TEST(LinePacer, AStreamOfMotionsKeepsTheLineRateAndEndsWithTheLast) {
    // 5 kHz for one second: the line carries at most one frame per 1.39 ms.
    std::vector<std::pair<int64_t, PacedCommand>> submits;
    for (int i = 0; i < 5000; ++i)
        submits.push_back({static_cast<int64_t>(i) * 200000,
                           Cmd(static_cast<uint16_t>(i + 1), CMD_MOVE_Forward)});
    const PaceRun run = Play(submits, 1100000000);
    EXPECT_LE(run.written.size(), 721u);
    EXPECT_GE(run.written.size(), 700u);
    EXPECT_EQ(run.written.back(), 5000) << "the newest is the last frame";
    EXPECT_EQ(static_cast<int>(run.written.size()) + run.dropped, 5000);
    EXPECT_EQ(LINE_FRAME_NS, 1388889);
}

}  // namespace
