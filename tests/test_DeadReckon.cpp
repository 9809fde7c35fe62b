/*
 * Fixes the arithmetic behind the robot's pose with worked numbers: distances, heading sums,
 * tolerances, the odometry step and the frame transform. Angles are in degrees. Results are
 * compared exactly where float arithmetic allows it and within a small tolerance where sine or
 * cosine rounds. ImuPoseUpdate takes the new heading as the negated gyro angle and moves by the
 * mean of the two wheel distances, so each pose feeds the next call.
 */
#include "DeadReckon.h"

#include "COM_Protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Comparisons with NaN are false, so the outcome depends on which way round a check is written.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Exact comparison on purpose: replacing the shortened constant by M_PI would shift the computed
// headings in their last digits.
TEST(PoseGeometry, KIsTheRoundedPiOverDegrees) {
    EXPECT_EQ(K, 3.1415926 / 180);
    EXPECT_NE(K, M_PI / 180);
}

// Uses 3-4-5 and 6-8-10 triangles, whose roots are exact in float; the third member differs
// between the points and must not matter.
TEST(PoseGeometry, DistanceIgnoresHeadings) {
    EXPECT_EQ(disEuclid({0, 0, 90}, {3, 4, 0}), 5.0f);
    EXPECT_EQ(disEuclid({3, 4, 0}, {0, 0, -45}), 5.0f);
    EXPECT_EQ(disEuclid({-6, 0, 0}, {0, 8, 0}), 10.0f);
    EXPECT_EQ(disEuclid({1, 1, 0}, {1, 1, 180}), 0.0f);
}

TEST(PoseGeometry, HeadingSumsAndDifferencesWrapOnceIntoHalfOpenRange) {
    struct Case {
        float a, b, sum, difference;
    };
    // One turn at most is added or taken off, into the range above -180 up to 180: 170 + 20 = 190
    // becomes -170, and -90 - 90 = -180 becomes 180. Inputs outside the range can stay outside:
    // 300 + 300 = 600 becomes 240.
    const Case cases[] = {
        {170, 20, -170, 150},  {-170, -20, 170, -150}, {90, 90, 180, 0},
        {-90, -90, 180, 0},    {300, 300, 240, 0},     {0, 0, 0, 0},
        {-170, 20, -150, 170}, {0, 180, 180, 180},     {180, 0, 180, 180},
        {10, 10, 20, 0},       {-180, -180, 0, 0},     {179.5f, 0.5f, 180, 179},
        {-270, -270, -180, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(angleAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(angleMinus(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
}

TEST(PoseGeometry, LengthAndAngleToleranceAreInclusive) {
    struct Case {
        float a, b;
        bool length_equal, angle_equal;
    };
    // Lengths may differ by 40 and angles by 1, limits included. Angles are compared after one
    // wrap: 179.5 and -179.5 differ by 359, which becomes -1 and passes, while -300 and 300 give
    // -600, then -240, and fail.
    const Case cases[] = {
        {0, 40, true, false},    {0, 40.5f, false, false},  {-20, 20, true, false},
        {0, 1, true, true},      {0, 1.5f, true, false},    {179.5f, -179.5f, false, true},
        {0, 360, false, true},   {-300, 300, false, false}, {kNaN, 0, false, false},
        {0, kNaN, false, false}, {-180, 180, false, true},  {100, 100, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Is_Length_Equal(c.a, c.b), c.length_equal) << c.a << ", " << c.b;
        EXPECT_EQ(Is_Angle_Equal(c.a, c.b), c.angle_equal) << c.a << ", " << c.b;
    }
}

TEST(PoseGeometry, PoseEqualityUsesTenAndPositionEqualityForty) {
    struct Case {
        pose_t p1, p2;
        bool pose_equal, position_equal;
    };
    // Each axis is tested alone: (40, -40) is about 57 away in a straight line and still counts as
    // the same position. Both checks also need the headings to agree within 1 degree.
    const Case cases[] = {
        {{0, 0, 0}, {10, -10, 1}, true, true},
        {{0, 0, 0}, {10.5f, 0, 0}, false, true},
        {{0, 0, 0}, {0, -10.5f, 0}, false, true},
        {{0, 0, 0}, {0, 0, 1.5f}, false, false},
        {{0, 0, 0}, {40, -40, 1}, false, true},
        {{0, 0, 0}, {0, 0, 2}, false, false},
        {{0, 0, 0}, {41, 0, 0}, false, false},
        {{0, 0, 0}, {0, 41, 0}, false, false},
        {{5, 5, 179.5f}, {5, 5, -179.5f}, true, true},
        // A NaN slips through the "greater than" tests but not the inclusive ones.
        {{kNaN, 0, 0}, {0, 0, 0}, true, false},
        {{0, 0, 0}, {0, 0, kNaN}, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Is_PoseEqual(c.p1, c.p2), c.pose_equal) << c.p1 << " vs " << c.p2;
        EXPECT_EQ(Is_Postion_Equal(c.p1, c.p2), c.position_equal) << c.p1 << " vs " << c.p2;
    }
}

TEST(DeadReckoning, ExactUpdates) {
    struct Case {
        pose_t old_pose;
        unsigned char state;
        float curr_angle, disL, disR;
        pose_t expected;
    };
    // At heading 0 the cosine is exactly 1, so forward with 4 and 6 gives x = 5. Turns and the
    // stop state take the new heading but keep the position; the error state and the other codes
    // leave the whole pose alone.
    const Case cases[] = {
        {{0, 0, 0}, STAT_MOVE_FORWARD, 0, 4, 6, {5, 0, 0}},
        {{0, 0, 0}, STAT_MOVE_BACKWARD, 0, 4, 6, {-5, 0, 0}},
        {{1, 2, 3}, STAT_MOVE_TURNLEFT, -45, 7, 9, {1, 2, 45}},
        {{1, 2, 3}, STAT_MOVE_TURNRIGHT, 400, 7, 9, {1, 2, -400}},  // heading not wrapped
        {{1, 2, 3}, STAT_MOVE_STOP, 10, 7, 9, {1, 2, -10}},
        {{1, 2, 3}, STAT_MOVE_ERROR, 10, 7, 9, {1, 2, 3}},
        {{1, 2, 3}, 0x00, 10, 7, 9, {1, 2, 3}},
        {{1, 2, 3}, 0x03, 10, 7, 9, {1, 2, 3}},
        {{1, 2, 3}, 0x80, 10, 7, 9, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        const pose_t p = ImuPoseUpdate(c.old_pose, c.state, c.curr_angle, c.disL, c.disR);
        EXPECT_EQ(p.x, c.expected.x) << "state " << int(c.state);
        EXPECT_EQ(p.y, c.expected.y) << "state " << int(c.state);
        EXPECT_EQ(p.theta, c.expected.theta) << "state " << int(c.state);
    }
}

TEST(DeadReckoning, StepRunsAlongTheNewHeading) {
    // The old heading 0 plays no part: the gyro says 90 left, so the robot went up.
    const pose_t p = ImuPoseUpdate({0, 0, 0}, STAT_MOVE_FORWARD, -90, 10, 10);
    EXPECT_EQ(p.theta, 90.0f);
    EXPECT_EQ(p.y, 10.0f);
    EXPECT_NEAR(p.x, 0.0f, 1e-5f);
    EXPECT_NE(p.x, 0.0f);  // cosf of the float angle is not exactly 0

    // Two signs cancel: gyro 90 gives heading -90, and backing away from that direction moves y up
    // by 10.
    const pose_t back = ImuPoseUpdate({0, 0, 0}, STAT_MOVE_BACKWARD, 90, 10, 10);
    EXPECT_EQ(back.theta, -90.0f);
    EXPECT_EQ(back.y, 10.0f);

    // Heading 180 (gyro -180): forward goes toward -x, from the old position.
    const pose_t turned = ImuPoseUpdate({1, 2, 3}, STAT_MOVE_FORWARD, 180, 2, 4);
    EXPECT_EQ(turned.theta, -180.0f);
    // The mean of 2 and 4 is 3, so x goes from 1 to -2 while y stays at 2.
    EXPECT_NEAR(turned.x, -2.0f, 1e-5f);
    EXPECT_NEAR(turned.y, 2.0f, 1e-5f);
}

TEST(DeadReckoning, StraightRunsAccumulate) {
    // Ten samples of 10 along 90 degrees move y by 100.
    pose_t p{0, 0, 0};
    // 9 and 11 average to 10, so the uneven wheels do not bend the path; the heading comes from
    // the gyro alone.
    for (int i = 0; i < 10; ++i) p = ImuPoseUpdate(p, STAT_MOVE_FORWARD, -90, 9, 11);
    EXPECT_NEAR(p.y, 100.0f, 1e-4f);
    EXPECT_NEAR(p.x, 0.0f, 1e-4f);
    // Four steps back of 5 take 20 off the 100.
    for (int i = 0; i < 4; ++i) p = ImuPoseUpdate(p, STAT_MOVE_BACKWARD, -90, 5, 5);
    EXPECT_NEAR(p.y, 80.0f, 1e-4f);
}

TEST(FrameTransform, TurnsScalesThenShiftsUpToRounding) {
    struct Case {
        point_t in;
        float dx, dy, dtheta, lamda;
        point_t expected;
    };
    // First row: (1, 0) turned by 90 is (0, 1), scaled by 2 is (0, 2), shifted by (10, 20) is (10,
    // 22). Shifting before the turn or the scale would give another point.
    const Case cases[] = {
        {{1, 0}, 10, 20, 90, 2, {10, 22}}, {{0, 1}, 0, 0, 90, 1, {-1, 0}},
        {{3, -4}, 5, 6, 0, 1, {8, 2}},     {{1, 1}, 0, 0, 180, 3, {-3, -3}},
        {{2, 0}, 1, 1, -90, 0.5f, {1, 0}},
    };
    for (const Case& c : cases) {
        const point_t p = TF_Coordinator(c.in, c.dx, c.dy, c.dtheta, c.lamda);
        EXPECT_NEAR(p.x, c.expected.x, 1e-5f) << c.dtheta;
        EXPECT_NEAR(p.y, c.expected.y, 1e-5f) << c.dtheta;
    }
    // With no turn and unit scale it is an exact shift.
    const point_t shifted = TF_Coordinator({3.25f, -4.5f}, 5, 6, 0, 1);
    EXPECT_EQ(shifted.x, 8.25f);
    EXPECT_EQ(shifted.y, 1.5f);
}

}  // namespace
