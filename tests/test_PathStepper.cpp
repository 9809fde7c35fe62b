/*
 * Checks the motion command generators: from a current pose and an aim pose each returns one
 * record, a turn or a run, and the newer ones also report a flag and the pose expected afterwards.
 * Tables of poses pin the exact command of the current version and the earlier ones, including the
 * printed text and zeroed record of a failed call. Other tests cover the serial number that the
 * versions share, which is why one sample is taken during static initialisation, and the absence
 * of allocations, counted by a replaced operator new. The closed loop at the end feeds commands
 * through Execute until the aim is reached.
 */
#include "PathStepper.h"

#include "COM_Protocol.h"
#include "DeadReckon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

// Counts every allocation of the test process, to show the generator's success path makes
// none.
namespace {
// Constant-initialised, so allocations made by other static initialisers before main are already
// counted correctly. Atomic because operator new may be called from more than one thread.
std::atomic<long> g_allocations{0};
}
// Kept out of line: inlined into gtest's own code, GCC would flag free() on new'd memory.
__attribute__((noinline)) void* operator new(std::size_t size) {
    ++g_allocations;
    // malloc(0) may return null, which would be taken here for lack of memory, so a request for
    // zero bytes asks for one.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Has to be replaced together with operator new: the memory comes from malloc and must go back
// through free.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form, which the compiler may call from C++14 on; free needs no size.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Put into midpose before a call, so that a pose the generator did not write can be told from one
// it did.
const pose_t kUntouched{-7, -7, -7};

struct Command {
    uint8_t cmd_move;
    uint16_t SetDis;
    uint16_t SetAngle;
};

// The distance and angle are compared exactly, which pins the truncation to whole counts. Priority
// and both speeds are expected to be the same for a failed call as for a good one. The serial
// number is left out because it differs from call to call.
void ExpectCommand(const MCB_t& r, const Command& c, const std::string& where) {
    EXPECT_EQ(r.cmd_move, c.cmd_move) << where;
    EXPECT_EQ(r.SetDis, c.SetDis) << where;
    EXPECT_EQ(r.SetAngle, c.SetAngle) << where;
    EXPECT_EQ(r.priority, 1) << where;
    EXPECT_EQ(r.SetSpeed, 800) << where;
    EXPECT_EQ(r.SetAngSpeed, 800) << where;
}

std::string Where(pose_t cur, pose_t aim) {
    return "cur " + std::to_string(cur.x) + "," + std::to_string(cur.y) + "," +
           std::to_string(cur.theta) + " aim " + std::to_string(aim.x) + "," +
           std::to_string(aim.y) + "," + std::to_string(aim.theta);
}

// What a failed call returns in these three fields; ExpectCommand still wants priority 1 and
// speeds of 800 beside it.
const Command kNone{0, 0, 0};

// Expected pose after a run of the given signed length from the origin at a heading: the
// projection uses 3.14 for pi.
pose_t AfterRun(double length, float heading) {
    // A backward run is a negative length along the same heading. For example -30 at heading 176
    // gives about (29.9, -2.1): the pose moves towards positive x while the heading stays 176.
    const double r = heading * 3.14 / 180;
    return pose_t{static_cast<float>(length * std::cos(r)),
                  static_cast<float>(length * std::sin(r)), heading};
}

// ---------------------------------------------------------------------------------------
// The current generator

struct CurrentCase {
    pose_t cur, aim;
    Command cmd;
    // Rotate-only rows list the aim itself and runs list the projected end point. A turn in the
    // other bands keeps the position and lists the bearing of the aim as theta, also when it is
    // the rear that is turned: heading 120 turns left by 60 and lists 0.
    pose_t midpose;
};

TEST(CurrentGenerator, ChoosesTheRowOfItsBand) {
    // Distances go out as length * 2.474 and angles as hundredths of a degree, both truncated: 30
    // gives 74.22 and so 74, and 50 gives 123.7 and so 123. The tolerance for running without a
    // turn first is wider in the short band, where 4 degrees off still runs and 6 turns; in the
    // middle band 2 runs and 4 turns. At length 500 with the aim behind the answer is a backward
    // run of 1237, while at length 501 with the same heading it is a turn of 17999.
    const CurrentCase cases[] = {
        // rotate-only: the aim pose is the expected pose
        {{0, 0, 0}, {5, 0, 90}, {CMD_MOVE_TurnLeft, 0, 9000}, {5, 0, 90}},
        {{0, 0, 0}, {0, 0, -45}, {CMD_MOVE_TurnRight, 0, 4500}, {0, 0, -45}},
        {{0, 0, 0}, {0, 0, 0}, {CMD_MOVE_TurnLeft, 0, 0}, {0, 0, 0}},
        {{0, 0, 170}, {3, 0, -170}, {CMD_MOVE_TurnLeft, 0, 2000}, {3, 0, -170}},
        {{0, 0, -170}, {3, 0, 170}, {CMD_MOVE_TurnRight, 0, 2000}, {3, 0, 170}},
        {{0, 0, 0}, {0, 0, 180}, {CMD_MOVE_TurnLeft, 0, 18000}, {0, 0, 180}},
        {{0, 0, 0}, {0, 0, -180}, {CMD_MOVE_TurnRight, 0, 18000}, {0, 0, -180}},
        {{0, 0, 0}, {9.9f, 0, 10}, {CMD_MOVE_TurnLeft, 0, 1000}, {9.9f, 0, 10}},
        // short band, 10..50
        {{0, 0, 0}, {30, 0, 0}, {CMD_MOVE_Forward, 74, 0}, {30, 0, 0}},
        {{0, 0, 0}, {-30, 0, 0}, {CMD_MOVE_Backward, 74, 0}, {-30, 0, 0}},
        {{0, 0, 90}, {30, 0, 0}, {CMD_MOVE_TurnRight, 0, 9000}, {0, 0, 0}},
        {{0, 0, -90}, {30, 0, 0}, {CMD_MOVE_TurnLeft, 0, 9000}, {0, 0, 0}},
        {{0, 0, 0}, {10, 0, 0}, {CMD_MOVE_Forward, 24, 0}, {10, 0, 0}},
        {{0, 0, 4}, {30, 0, 0}, {CMD_MOVE_Forward, 74, 0}, AfterRun(30, 4)},
        {{0, 0, 6}, {30, 0, 0}, {CMD_MOVE_TurnRight, 0, 600}, {0, 0, 0}},
        {{0, 0, 120}, {30, 0, 0}, {CMD_MOVE_TurnLeft, 0, 6000}, {0, 0, 0}},  // rear to the aim
        {{0, 0, -120}, {30, 0, 0}, {CMD_MOVE_TurnRight, 0, 6000}, {0, 0, 0}},
        {{0, 0, 176}, {30, 0, 0}, {CMD_MOVE_Backward, 74, 0}, AfterRun(-30, 176)},
        {{0, 0, 50}, {30, 40, 0}, {CMD_MOVE_Forward, 123, 0}, AfterRun(50, 50)},  // 50 is short
        // middle band, above 50 up to 500
        {{0, 0, 90}, {100, 0, 0}, {CMD_MOVE_TurnLeft, 0, 9000}, {0, 0, 0}},
        {{0, 0, -90}, {100, 0, 0}, {CMD_MOVE_TurnRight, 0, 9000}, {0, 0, 0}},
        {{0, 0, 120}, {100, 0, 0}, {CMD_MOVE_TurnLeft, 0, 6000}, {0, 0, 0}},
        {{0, 0, -120}, {100, 0, 0}, {CMD_MOVE_TurnRight, 0, 6000}, {0, 0, 0}},
        {{0, 0, 30}, {100, 0, 0}, {CMD_MOVE_TurnRight, 0, 3000}, {0, 0, 0}},
        {{0, 0, -30}, {100, 0, 0}, {CMD_MOVE_TurnLeft, 0, 3000}, {0, 0, 0}},
        {{0, 0, 4}, {100, 0, 0}, {CMD_MOVE_TurnRight, 0, 400}, {0, 0, 0}},
        {{0, 0, 2}, {100, 0, 0}, {CMD_MOVE_Forward, 247, 0}, AfterRun(100, 2)},
        {{0, 0, 176}, {100, 0, 0}, {CMD_MOVE_TurnLeft, 0, 400}, {0, 0, 0}},
        {{0, 0, 50}, {300, 400, 0}, {CMD_MOVE_TurnLeft, 0, 313}, {0, 0, 53.130104f}},
        {{0, 0, -126.87f}, {300, 400, 0}, {CMD_MOVE_Backward, 1237, 0}, AfterRun(-500, -126.87f)},
        // long band, above 500: never backward
        {{0, 0, 0}, {1000, 0, 0}, {CMD_MOVE_Forward, 2474, 0}, {1000, 0, 0}},
        {{0, 0, 170}, {1000, 0, 0}, {CMD_MOVE_TurnRight, 0, 17000}, {0, 0, 0}},
        {{0, 0, -170}, {1000, 0, 0}, {CMD_MOVE_TurnLeft, 0, 17000}, {0, 0, 0}},
        {{0, 0, 180}, {1000, 0, 0}, {CMD_MOVE_TurnRight, 0, 18000}, {0, 0, 0}},
        {{0, 0, -126.87f}, {300.6f, 400.8f, 0}, {CMD_MOVE_TurnRight, 0, 17999}, {0, 0, 53.13f}},
        // the rounded K puts exact borders a little off
        {{0, 0, 0}, {0, 30, 0}, {CMD_MOVE_TurnRight, 0, 8999}, {0, 0, 90.000008f}},
        {{0, 0, 0}, {6, 8, 0}, {CMD_MOVE_TurnLeft, 0, 5313}, {0, 0, 53.130104f}},
    };
    for (const CurrentCase& c : cases) {
        const std::string where = Where(c.cur, c.aim);
        // Both outputs start from values that no successful call leaves behind, so an output that
        // was not written fails the checks below.
        pose_t midpose = kUntouched;
        int flag = -1;
        const MCB_t r = GetMotionCommand(c.cur, c.aim, midpose, &flag);
        EXPECT_EQ(flag, 1) << where;
        ExpectCommand(r, c.cmd, where);
        // The expected pose comes out of float/double trigonometry: compared to a few
        // millionths of its size.
        EXPECT_NEAR(midpose.x, c.midpose.x, 1e-3) << where;
        EXPECT_NEAR(midpose.y, c.midpose.y, 1e-3) << where;
        EXPECT_NEAR(midpose.theta, c.midpose.theta, 1e-3) << where;

        // The two earlier versions with a flag decide exactly as the current one.
        int flag0308 = -1, flag0307 = -1;
        ExpectCommand(GetMotionCommand_V20170308(c.cur, c.aim, &flag0308), c.cmd, where);
        testing::internal::CaptureStdout();
        // V20170307 prints a notice for rotate-only moves; the output is captured and dropped
        // here, and its text is checked in a test of its own.
        ExpectCommand(GetMotionCommand_V20170307(c.cur, c.aim, &flag0307), c.cmd, where);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(flag0308, 1) << where;
        EXPECT_EQ(flag0307, 1) << where;
    }
}

TEST(CurrentGenerator, BearingOfAnAimStraightLeftOrBehindIsOffByTheRoundedK) {
    pose_t midpose = kUntouched;
    int flag = 0;
    GetMotionCommand({0, 0, 0}, {0, 30, 0}, midpose, &flag);
    // This is the next float above 90. The small excess decides the command: from heading 0 the
    // front would have to turn by more than 90 degrees, so the rear is nearer and the table above
    // expects a right turn of 180 - 90.000008, truncated to 8999.
    EXPECT_EQ(midpose.theta, 90.000008f);
    EXPECT_GT(midpose.theta, 90.0f);
    GetMotionCommand({0, 0, 0}, {100, 0, 45}, midpose, &flag);  // a turn: bearing 0 exactly
    EXPECT_EQ(midpose.theta, 0.0f);
}

TEST(CurrentGenerator, ExpectedPoseOfARunUsesThreePointOneFourAndTheFullLength) {
    // From heading 180 the aim is straight behind: a backward run of 100 projected with
    // r = 180 * 3.14 / 180 = 3.14, so y picks up -100 * sin(3.14).
    pose_t midpose = kUntouched;
    int flag = 0;
    const MCB_t r = GetMotionCommand({0, 0, 180}, {100, 0, 0}, midpose, &flag);
    ASSERT_EQ(flag, 1);
    ExpectCommand(r, {CMD_MOVE_Backward, 247, 0}, "from heading 180");
    // The projection takes the unrounded length. Working back from the command would give 247 /
    // 2.474, about 99.84, instead of 100.
    EXPECT_FLOAT_EQ(midpose.x, static_cast<float>(-100 * std::cos(3.14)));
    EXPECT_FLOAT_EQ(midpose.y, static_cast<float>(-100 * std::sin(3.14)));
    EXPECT_NEAR(midpose.y, -0.1592653f, 1e-6f);
    EXPECT_EQ(midpose.theta, 180.0f);

    // Within the forward cone the projection is along the heading, not along the bearing.
    GetMotionCommand({10, 20, 4}, {40, 20, 0}, midpose, &flag);
    EXPECT_NEAR(midpose.x, 10 + 30 * std::cos(4 * 3.14 / 180), 1e-4);
    EXPECT_NEAR(midpose.y, 20 + 30 * std::sin(4 * 3.14 / 180), 1e-4);
    EXPECT_EQ(midpose.theta, 4.0f);
}

TEST(CurrentGenerator, EntryBringsHeadingsBeyondOneTurnCloser) {
    struct Case {
        pose_t cur, aim;
        int flag;
        Command cmd;
        // Theta of midpose after the call; the -7 in the failing row is the sentinel left in
        // place.
        float mid_theta;
    };
    // A heading beyond 360 either way is brought back by one turn, and only one: 400 becomes 40
    // and 720 becomes 360. The difference is then wrapped once as well, so 40 to -300 is -340,
    // which becomes 20 to the left.
    const Case cases[] = {
        {{0, 0, 400}, {0, 0, -300}, 1, {CMD_MOVE_TurnLeft, 0, 2000}, -300},  // 40 vs -300
        {{0, 0, 0}, {0, 0, 400}, 1, {CMD_MOVE_TurnLeft, 0, 4000}, 40},
        {{0, 0, 0}, {0, 0, -400}, 1, {CMD_MOVE_TurnRight, 0, 4000}, -40},
        {{0, 0, -400}, {0, 0, 300}, 1, {CMD_MOVE_TurnRight, 0, 2000}, 300},
        // 360 and -360 stay: d = -720 wraps to -360 only
        {{0, 0, 360}, {0, 0, -360}, 0, kNone, -7},
        {{0, 0, 0}, {0, 0, 720}, 1, {CMD_MOVE_TurnLeft, 0, 0}, 360},
    };
    for (const Case& c : cases) {
        const std::string where = Where(c.cur, c.aim);
        pose_t midpose = kUntouched;
        int flag = -1;
        testing::internal::CaptureStdout();
        const MCB_t r = GetMotionCommand(c.cur, c.aim, midpose, &flag);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(flag, c.flag) << where;
        ExpectCommand(r, c.cmd, where);
        EXPECT_EQ(midpose.theta, c.mid_theta) << where;
    }
    // Called directly, the current version takes the headings as they come.
    pose_t midpose = kUntouched;
    int flag = -1;
    testing::internal::CaptureStdout();
    // Without the entry's correction the difference is -300 - 400 = -700, and one wrap leaves
    // -340, which is still no turn within half a circle.
    GetMotionCommand_V20170420({0, 0, 400}, {0, 0, -300}, midpose, &flag);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "This line should never reach!\n");
    EXPECT_EQ(flag, 0);
}

struct FailureCase {
    pose_t cur, aim;
    // The whole of what the call prints, not a part of it.
    const char* output;
};

TEST(CurrentGenerator, NoCommandLeavesFlagZeroMidposeAloneAndRecordZeroed) {
    // A NaN fails every ordered comparison, so those rows fall through to the last branch. The
    // wording tells which branch that was: the short band says "will never", the others "should
    // never". The long rows pass the 16-bit limit after scaling: 26490 * 2.474 is about 65536.3,
    // and 30000 gives 74220.
    const FailureCase cases[] = {
        {{0, 0, -300}, {0, 0, 360}, "This line should never reach!\n"},
        {{0, 0, 0}, {kNaN, 0, 0}, "This line should never reach!\n"},
        {{0, 0, kNaN}, {100, 0, 0}, "This line should never reach!\n"},
        {{0, 0, kNaN}, {30, 0, 0}, "This line will never reach!\n"},
        // a scaled distance past 16 bits would go out as its low bits
        {{0, 0, 0}, {26490, 0, 0}, "Motion Vector is too long!\n"},
        {{0, 0, 180}, {-30000, 0, 0}, "Motion Vector is too long!\n"},
        {{0, 0, 45}, {3e38f, 3e38f, 0}, "Motion Vector is too long!\n"},  // infinite length
    };
    for (const FailureCase& c : cases) {
        const std::string where = Where(c.cur, c.aim);
        pose_t midpose = kUntouched;
        int flag = -1;
        testing::internal::CaptureStdout();
        const MCB_t r = GetMotionCommand(c.cur, c.aim, midpose, &flag);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << where;
        EXPECT_EQ(flag, 0) << where;
        ExpectCommand(r, kNone, where);
        EXPECT_EQ(midpose.x, kUntouched.x) << where;
        EXPECT_EQ(midpose.y, kUntouched.y) << where;
        EXPECT_EQ(midpose.theta, kUntouched.theta) << where;

        int flag0308 = -1;
        testing::internal::CaptureStdout();
        // V20170308 has to print the same text. V20170307 is not run here, because its rotate-only
        // notice would come on top of the listed output.
        ExpectCommand(GetMotionCommand_V20170308(c.cur, c.aim, &flag0308), kNone, where);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << where;
        EXPECT_EQ(flag0308, 0) << where;
    }
    // The longest run that still fits.
    pose_t midpose = kUntouched;
    int flag = -1;
    const MCB_t r = GetMotionCommand({0, 0, 0}, {26489, 0, 0}, midpose, &flag);
    EXPECT_EQ(flag, 1);
    // 26489 * 2.474 is about 65533.8, truncated to 65533; one unit more passes 65535.
    ExpectCommand(r, {CMD_MOVE_Forward, 65533, 0}, "26489 ahead");
}

TEST(CurrentGenerator, NullFlagIsTolerated) {
    pose_t midpose = kUntouched;
    ExpectCommand(GetMotionCommand({0, 0, 0}, {30, 0, 0}, midpose, nullptr),
                  {CMD_MOVE_Forward, 74, 0}, "null flag");
    // Leaving out the flag does not cost the caller the expected pose.
    EXPECT_EQ(midpose.x, 30.0f);
}

TEST(CurrentGenerator, SuccessPrintsNothingAndAllocatesNothing) {
    // One or more aims for rotate-only and for each distance band, with both runs and turns among
    // them.
    const pose_t aims[] = {{5, 0, 90},   {30, 0, 0},     {-30, 0, 0},  {0, 30, 0},
                           {100, 40, 0}, {-300, 100, 0}, {1000, 0, 0}, {-800, -900, 10}};
    pose_t midpose = kUntouched;
    int flag = 0;
    GetMotionCommand({0, 0, 0}, aims[0], midpose, &flag);  // any one-time set-up first
    const long probe = g_allocations.load();
    // Shows that the replaced operator new is really in use, as a count stuck at zero would pass
    // the test for nothing. The volatile pointer keeps the compiler from dropping the new and
    // delete as a pair without effect.
    std::string* volatile counted = new std::string(100, 'x');  // the counter does count
    delete counted;
    ASSERT_GT(g_allocations.load(), probe);

    testing::internal::CaptureStdout();
    // Read after the capture has started and again before it is collected, since gtest allocates
    // for both.
    const long before = g_allocations.load();
    int made = 0;
    for (const pose_t& aim : aims) {
        GetMotionCommand({0, 0, 0}, aim, midpose, &flag);
        // Flags are summed instead of checked in the loop, so that no gtest assertion runs while
        // allocations are being counted.
        made += flag;
    }
    const long allocations = g_allocations.load() - before;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(made, 8);
}

// ---------------------------------------------------------------------------------------
// The serial counter shared by every version

// Taken while the test program starts, before any test has used the counter: this holds
// whether the tests run one per process or all in one (and needs no re-exec, which the ARM
// emulator cannot do).
const uint16_t kFirstSerialOfTheProcess = [] {
    // An aim equal to the current pose gives a left turn of zero, which succeeds and prints
    // nothing. Another initialiser that called a generator before this one would take 1001 itself.
    pose_t midpose{};
    int flag = 0;
    return GetMotionCommand({0, 0, 0}, {0, 0, 0}, midpose, &flag).serialnum;
}();

TEST(SerialCounter, FirstCommandOfAProcessIs1001) {
    EXPECT_EQ(kFirstSerialOfTheProcess, 1001);
}

TEST(SerialCounter, EveryVersionAndEveryFailureTakesTheNextNumber) {
    pose_t midpose{};
    int flag = 0;
    testing::internal::CaptureStdout();
    const uint16_t first = GetMotionCommand({0, 0, 0}, {0, 0, 0}, midpose, &flag).serialnum;
    // The elements of a braced list are evaluated from left to right, so the serials stand in call
    // order. Function arguments would give no such guarantee.
    const uint16_t serials[] = {
        GetMotionCommand_V20170420({0, 0, 0}, {100, 0, 0}, midpose, &flag).serialnum,
        GetMotionCommand_Basic({0, 0, 0}, {100, 0, 0}).serialnum,
        GetMotionCommand_V20170302({0, 0, 0}, {100, 0, 0}).serialnum,
        GetMotionCommand_V20170307({0, 0, 0}, {1, 0, 0}, &flag).serialnum,
        GetMotionCommand_V20170308({0, 0, 0}, {100, 0, 0}, &flag).serialnum,
        GetMotionCommand({0, 0, 0}, {kNaN, 0, 0}, midpose, &flag).serialnum,   // fails
        GetMotionCommand_Basic({0, 0, -100}, {0, 0, 270}).serialnum,           // fails
        GetMotionCommand({0, 0, 0}, {40000, 0, 0}, midpose, &flag).serialnum,  // fails
    };
    testing::internal::GetCapturedStdout();
    uint16_t expected = first;
    // The expected value is 16 bits wide too and wraps with the counter, so the check holds
    // wherever the counter stands when the test begins.
    for (uint16_t s : serials) EXPECT_EQ(s, ++expected);
}

TEST(SerialCounter, WrapsFrom65535ToZero) {
    pose_t midpose{};
    int flag = 0;
    uint16_t prev = GetMotionCommand({0, 0, 0}, {0, 0, 0}, midpose, &flag).serialnum;
    bool wrapped = false;
    // 65536 steps take prev through each 16-bit value once, so the wrap is met whatever the
    // starting number.
    for (int i = 0; i < 65536; ++i) {
        const uint16_t s = GetMotionCommand({0, 0, 0}, {0, 0, 0}, midpose, &flag).serialnum;
        if (prev == 65535) {
            EXPECT_EQ(s, 0);
            wrapped = true;
        } else {
            // prev + 1 is computed as an int and would be 65536 after 65535, hence the separate
            // branch above. ASSERT stops at the first gap rather than reporting thousands of them.
            ASSERT_EQ(s, prev + 1);
        }
        prev = s;
    }
    EXPECT_TRUE(wrapped);
}

// ---------------------------------------------------------------------------------------
// The earlier versions

struct EarlyCase {
    pose_t cur, aim;
    // These two versions return only the record, so there is no flag or expected pose to list.
    Command basic, v0302;
};

TEST(EarlyGenerators, BasicAndBackwardConeVersion) {
    // A difference beyond half a turn goes the other way round: -170 to 170 is 340 and becomes 20
    // to the right. For a turn towards the bearing, a difference beyond 360 first loses one turn,
    // so heading -400 gives 400, then 40 to the left. The longest run is 26214 * 2.5 = 65535,
    // exactly the 16-bit maximum.
    const EarlyCase cases[] = {
        // within the length tolerance of 40: turn to the aim heading, difference unwrapped
        {{0, 0, 0}, {40, 0, 90}, {CMD_MOVE_TurnLeft, 0, 9000}, {CMD_MOVE_TurnLeft, 0, 9000}},
        {{0, 0, -170}, {0, 0, 170}, {CMD_MOVE_TurnRight, 0, 2000}, {CMD_MOVE_TurnRight, 0, 2000}},
        {{0, 0, 170}, {0, 0, -170}, {CMD_MOVE_TurnLeft, 0, 2000}, {CMD_MOVE_TurnLeft, 0, 2000}},
        {{0, 0, 0}, {0, 0, 180}, {CMD_MOVE_TurnRight, 0, 18000}, {CMD_MOVE_TurnRight, 0, 18000}},
        {{0, 0, 0}, {0, 0, -180}, {CMD_MOVE_TurnRight, 0, 18000}, {CMD_MOVE_TurnRight, 0, 18000}},
        {{0, 0, 0}, {0, 0, 360}, {CMD_MOVE_TurnRight, 0, 0}, {CMD_MOVE_TurnRight, 0, 0}},
        {{0, 0, 0}, {0, 0, -360}, {CMD_MOVE_TurnLeft, 0, 0}, {CMD_MOVE_TurnLeft, 0, 0}},
        // ahead within one degree: run at 2.5 per unit, truncated
        {{0, 0, 0}, {41, 0, 0}, {CMD_MOVE_Forward, 102, 0}, {CMD_MOVE_Forward, 102, 0}},
        {{0, 0, 0.5f}, {100, 0, 0}, {CMD_MOVE_Forward, 250, 0}, {CMD_MOVE_Forward, 250, 0}},
        {{0, 0, 0}, {26214, 0, 0}, {CMD_MOVE_Forward, 65535, 0}, {CMD_MOVE_Forward, 65535, 0}},
        // otherwise turn to the bearing; only V20170302 runs backward, up to 50 and 5 degrees
        {{0, 0, 0}, {-45, 0, 0}, {CMD_MOVE_TurnRight, 0, 17999}, {CMD_MOVE_Backward, 112, 0}},
        {{0, 0, 0}, {-50, 0, 0}, {CMD_MOVE_TurnRight, 0, 17999}, {CMD_MOVE_Backward, 125, 0}},
        {{0, 0, 0}, {-60, 0, 0}, {CMD_MOVE_TurnRight, 0, 17999}, {CMD_MOVE_TurnRight, 0, 17999}},
        {{0, 0, 0}, {-45, 10, 0}, {CMD_MOVE_TurnLeft, 0, 16747}, {CMD_MOVE_TurnLeft, 0, 16747}},
        {{0, 0, 4}, {-45, 0, 0}, {CMD_MOVE_TurnLeft, 0, 17600}, {CMD_MOVE_Backward, 112, 0}},
        {{0, 0, 6}, {-45, 0, 0}, {CMD_MOVE_TurnLeft, 0, 17400}, {CMD_MOVE_TurnLeft, 0, 17400}},
        {{0, 0, 0}, {0, 100, 0}, {CMD_MOVE_TurnLeft, 0, 9000}, {CMD_MOVE_TurnLeft, 0, 9000}},
        {{0, 0, 0}, {0, -100, 0}, {CMD_MOVE_TurnRight, 0, 9000}, {CMD_MOVE_TurnRight, 0, 9000}},
        // rule B: only brought back within a full turn
        {{0, 0, -300}, {100, 0, 0}, {CMD_MOVE_TurnRight, 0, 6000}, {CMD_MOVE_TurnRight, 0, 6000}},
        {{0, 0, 300}, {100, 0, 0}, {CMD_MOVE_TurnLeft, 0, 6000}, {CMD_MOVE_TurnLeft, 0, 6000}},
        {{0, 0, -400}, {100, 0, 0}, {CMD_MOVE_TurnLeft, 0, 4000}, {CMD_MOVE_TurnLeft, 0, 4000}},
    };
    for (const EarlyCase& c : cases) {
        const std::string where = Where(c.cur, c.aim);
        testing::internal::CaptureStdout();
        ExpectCommand(GetMotionCommand_Basic(c.cur, c.aim), c.basic, "Basic " + where);
        ExpectCommand(GetMotionCommand_V20170302(c.cur, c.aim), c.v0302, "V20170302 " + where);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << where;
    }
}

TEST(EarlyGenerators, FailuresPrintAndReturnTheZeroedRecord) {
    // A turn to the aim heading is refused when the difference passes 360, as with 270 - -100 =
    // 370, whereas the same excess on the way to a bearing is brought back. 26215 * 2.5 is 65537.5
    // and no longer fits in 16 bits.
    const FailureCase cases[] = {
        {{0, 0, -100}, {0, 0, 270}, "Input Parameter Error!\ndelta_theta=370\n"},
        {{0, 0, 200}, {0, 0, -300}, "Input Parameter Error!\ndelta_theta=-500\n"},
        {{0, 0, 0}, {kNaN, 0, 0}, "Input Parameter Error!\ndelta_theta=nan\n"},
        {{0, 0, 0}, {26215, 0, 0}, "Motion Vector is too long!\n"},
    };
    for (const FailureCase& c : cases) {
        const std::string where = Where(c.cur, c.aim);
        testing::internal::CaptureStdout();
        ExpectCommand(GetMotionCommand_Basic(c.cur, c.aim), kNone, "Basic " + where);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << where;
        // Captured anew, so each version is held to the full text by itself.
        testing::internal::CaptureStdout();
        ExpectCommand(GetMotionCommand_V20170302(c.cur, c.aim), kNone, "V20170302 " + where);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << where;
    }
}

TEST(EarlyGenerators, V20170307AnnouncesRotateOnly) {
    int flag = -1;
    testing::internal::CaptureStdout();
    const MCB_t r = GetMotionCommand_V20170307({0, 0, 0}, {5, 0, 90}, &flag);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Motion Vector is too small, just rotate is Ok!\n");
    EXPECT_EQ(flag, 1);
    ExpectCommand(r, {CMD_MOVE_TurnLeft, 0, 9000}, "V20170307 rotate-only");

    testing::internal::CaptureStdout();
    // At 30 the move is no longer rotate-only, so the notice must not appear.
    GetMotionCommand_V20170307({0, 0, 0}, {30, 0, 0}, &flag);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(EarlyGenerators, FlaggedVersionsTakeHeadingsAsTheyCome) {
    // The entry would turn 400 into 40 and give a left turn of 20 degrees.
    int flag = -1;
    testing::internal::CaptureStdout();
    ExpectCommand(GetMotionCommand_V20170308({0, 0, 400}, {0, 0, -300}, &flag), kNone, "0308");
    EXPECT_EQ(flag, 0);
    // Reset so that the 0 left by V20170308 cannot pass for an answer from V20170307.
    flag = -1;
    ExpectCommand(GetMotionCommand_V20170307({0, 0, 400}, {0, 0, -300}, &flag), kNone, "0307");
    EXPECT_EQ(flag, 0);
    // One capture spans both calls. The first line is from V20170308; the other two are from
    // V20170307, which prints its notice before it finds that no turn fits.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "This line should never reach!\n"
              "Motion Vector is too small, just rotate is Ok!\n"
              "This line should never reach!\n");
}

// ---------------------------------------------------------------------------------------
// Closed loop: the way the higher levels use the generator

// Carries out a command the way the controller does: a turn by SetAngle hundredths of a
// degree, a run of SetDis / 2.474 along the heading.
pose_t Execute(pose_t p, const MCB_t& c) {
    switch (c.cmd_move) {
        case CMD_MOVE_TurnLeft:
            p.theta = angleAdd(p.theta, c.SetAngle / 100.0f);
            break;
        case CMD_MOVE_TurnRight:
            p.theta = angleMinus(p.theta, c.SetAngle / 100.0f);
            break;
        case CMD_MOVE_Forward:
        case CMD_MOVE_Backward: {
            // Undoes the scale of the current generator only; the 2.5 of the early versions would
            // come out wrong. Truncation to whole counts costs a run up to about 0.4 units: 100
            // goes out as 247 and comes back as 99.84.
            const double dis = c.SetDis / 2.474 * (c.cmd_move == CMD_MOVE_Forward ? 1 : -1);
            const double r = p.theta * M_PI / 180;
            p.x = static_cast<float>(p.x + dis * std::cos(r));
            p.y = static_cast<float>(p.y + dis * std::sin(r));
            break;
        }
        default:
            // The zeroed record of a failed call would end up here; the pose is then returned
            // unchanged.
            ADD_FAILURE() << "unexpected command " << int(c.cmd_move);
    }
    return p;
}

TEST(ClosedLoop, ReachesTheAimFromManyStartsInFewCommands) {
    const pose_t aims[] = {{200, -100, 45}, {-350, 80, -120}, {0, 0, 180}, {1e4f, 5e3f, -90}};
    // Start positions relative to the aim: on it, in every band, ahead, behind and abeam.
    const pose_t offsets[] = {{0, 0, 0},         {-10, 5, 0},     {30, 0, 0},     {-30, -20, 0},
                              {0, 45, 0},        {-200, -100, 0}, {600, -100, 0}, {0, 700, 0},
                              {-1700, -1900, 0}, {10, 40, 0},     {-3, 4, 0},     {120, 0, 0}};
    // Absolute headings, not relative to the aim. With 4 aims and 12 offsets they make 480 starts.
    const float headings[] = {0, 30, 89, 90, 135, 180, -45, -90, -150, -179};
    // A turn of the front or the rear, one run, a final turn to the aim heading.
    const int kMaxCommands = 3;
    for (const pose_t& aim : aims) {
        for (const pose_t& off : offsets) {
            for (float heading : headings) {
                pose_t p{aim.x + off.x, aim.y + off.y, heading};
                int commands = 0;
                // The pose is tested before each command, so a start that already matches the aim
                // needs none, and the limit keeps a generator that swings back and forth from
                // looping for ever.
                while (!Is_PoseEqual(p, aim) && commands < kMaxCommands) {
                    pose_t midpose{};
                    int flag = 0;
                    const MCB_t c = GetMotionCommand(p, aim, midpose, &flag);
                    // A failed call has no command to carry out, so the test ends here instead of
                    // passing the empty record to Execute.
                    ASSERT_EQ(flag, 1) << Where(p, aim);
                    // The next command is planned from where this one really ended; midpose is not
                    // used, so truncation errors carry over as they would on the robot.
                    p = Execute(p, c);
                    ++commands;
                }
                // The loop also ends when the limit is used up, so the pose has to be checked once
                // more.
                EXPECT_TRUE(Is_PoseEqual(p, aim))
                    << "aim " << aim << " offset " << off << " heading " << heading << ": after "
                    << commands << " commands at " << p;
            }
        }
    }
}

}  // namespace
