/*
 * Pins how physical points, poses and cells are converted into one another, mainly at the edges
 * where rounding decides. Two families differ by half a cell: toGrid takes half a cell off before
 * dividing, Phy_to_Grid and pose2grid divide directly, and all of them cut toward zero. The frame
 * transforms build on this by turning points or cell numbers by the robot's heading. The expected
 * numbers include the uneven cells around zero that this cutting produces, so a change to ordinary
 * flooring would fail here.
 */
#include "CellFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using Cell = cv::Point_<int>;

// A map description in which only the cell size varies; size and offsets are the program's
// defaults.
Map_Attr_t Grid(uint32_t size) {
    Map_Attr_t a{};
    a.map_sizeX = Map_Default_SizeX;
    a.map_sizeY = Map_Default_SizeY;
    a.map_grid_size = size;
    a.index_offsetX = Map_Index_OffsetX;
    a.index_offsetY = Map_Index_OffsetY;
    return a;
}

std::string Text(Cell c) {
    return "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")";
}

// Adds or subtracts a half, then takes floor or ceil. The last case shows the price:
// 0.49999999999999994 + 0.5 is rounded to 1.0 by double arithmetic before floor sees it, so the
// result is 1 and not 0.
TEST(GridMapRound, HalvesAwayFromZeroByFloorAndCeil) {
    struct Case {
        double in, out;
    };
    const Case cases[] = {{2.5, 3.0},
                          {-2.5, -3.0},
                          {2.4, 2.0},
                          {-2.4, -2.0},
                          {2.6, 3.0},
                          {-2.6, -3.0},
                          {0.5, 1.0},
                          {-0.5, -1.0},
                          {1e15, 1e15},
                          {-7.0, -7.0},
                          {0.49999999999999994, 1.0}};
    for (const Case& c : cases) EXPECT_EQ(CellFrames::round(c.in), c.out) << c.in;
    // Zero goes through ceil(-0.5): a negative zero.
    EXPECT_EQ(CellFrames::round(0.0), 0.0);
    // Needed as a separate check because 0.0 and -0.0 compare equal.
    EXPECT_TRUE(std::signbit(CellFrames::round(0.0)));

    // Called unqualified where the caller names it with a using-declaration.
    using CellFrames::round;
    EXPECT_EQ(round(2.5), 3.0);
    EXPECT_EQ(round(0.49999999999999994), 1.0);
}

TEST(GridMapRound, TheCLibraryRoundIsNotReplaced) {
    // These two inputs tell the functions apart; the program's ::round must stay the C one.
    volatile double almost_half = 0.49999999999999994;
    // volatile keeps the compiler from working out the results itself, so the calls below reach
    // the function the program is linked with.
    volatile double zero = 0.0;
    EXPECT_EQ(::round(almost_half), 0.0);
    EXPECT_FALSE(std::signbit(::round(zero)));
    EXPECT_EQ(std::round(almost_half), 0.0);
}

// With 40 mm cells toGrid computes (v - 20) / 40 cut toward zero: 59 gives 0.975 and so 0, 60
// gives 1, and -20 gives -1. Cell 0 therefore spans -19 to 59 while its neighbours span 40 mm.
// Phy_to_Grid computes v / 40, so 59 is already in cell 1.
TEST(GridCells, PhysicalPointsToCells) {
    struct Case {
        int phy;
        int with_shift;  // toGrid, G = 40
        int without;     // Phy_to_Grid, G = 40
    };
    const Case cases[] = {
        {-19, 0, 0},  {0, 0, 0},     {59, 0, 1},    {60, 1, 1},    {99, 1, 2}, {100, 2, 2},
        {-20, -1, 0}, {-59, -1, -1}, {-60, -2, -1}, {-41, -1, -1}, {41, 0, 1}, {39, 0, 0},
    };
    // The value is tried on both axes, so a formula that is right for x and wrong for y is caught.
    for (const Case& c : cases) {
        EXPECT_EQ(toGrid(Cell(0, c.phy), 40).y, c.with_shift) << c.phy;
        EXPECT_EQ(toGrid(Cell(c.phy, 0), 40).x, c.with_shift) << c.phy;
        EXPECT_EQ(Phy_to_Grid(Cell(c.phy, 0), Grid(40)).x, c.without) << c.phy;
        EXPECT_EQ(Phy_to_Grid(Cell(0, c.phy), Grid(40)).y, c.without) << c.phy;
    }
    EXPECT_EQ(Phy_to_Grid(Cell(-41, 41), Grid(40)), Cell(-1, 1));
    EXPECT_EQ(Phy_to_Grid(Cell(39, -39), Grid(40)), Cell(0, 0));
}

// The same two rules for floating-point poses. -39.9 gives -59.9 / 40, cut to -1, with the shift,
// but 0 without it. Nothing may be cut to whole millimetres first in a way that moves such an
// edge.
TEST(GridCells, PosesToCells) {
    struct Case {
        float v;
        int with_shift;  // toGrid, G = 40
        int without;     // pose2grid, G = 40
    };
    const Case cases[] = {
        {-19.9f, 0, 0},  {59.9f, 0, 1}, {-20.0f, -1, 0},  {60.0f, 1, 1},  {39.9f, 0, 0},
        {-39.9f, -1, 0}, {40.0f, 0, 1}, {-40.0f, -1, -1}, {100.0f, 2, 2}, {-100.0f, -3, -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toGrid(pose_t{c.v, 0, 0}, 40).x, c.with_shift) << c.v;
        EXPECT_EQ(toGrid(pose_t{0, c.v, 0}, 40).y, c.with_shift) << c.v;
        EXPECT_EQ(pose2grid(pose_t{c.v, 0, 0}, Grid(40)).x, c.without) << c.v;
        EXPECT_EQ(pose2grid(pose_t{0, c.v, 0}, Grid(40)).y, c.without) << c.v;
    }
    EXPECT_EQ(toGrid(pose_t{100, -100, 45}, 40), Cell(2, -3));
}

// The centre is k * G + G / 2 in whole numbers, so for G = 5 the half is 2 and cell -3 lies at
// -13. Since toGrid takes off the same half, the way back is exact for odd sizes and negative
// cells too.
TEST(GridCells, CellCentresMapBackToTheirCells) {
    EXPECT_EQ(toPhy(Cell(0, 0), 40), Cell(20, 20));
    EXPECT_EQ(toPhy(Cell(-1, 2), 40), Cell(-20, 100));
    EXPECT_EQ(toPhy(Cell(0, 0), 5), Cell(2, 2));
    EXPECT_EQ(toPhy(Cell(-3, 7), 5), Cell(-13, 37));
    for (int G : {1, 2, 5, 40, 41}) {
        for (int k = -60; k <= 60; ++k) {
            EXPECT_EQ(toGrid(toPhy(Cell(k, -k), G), G), Cell(k, -k)) << "G " << G << " k " << k;
        }
    }
}

TEST(FrameTransforms, LocalToGlobalAndBackTruncate) {
    struct Case {
        Cell local;
        location_t pose;
        Cell global;
    };
    // The conversion divides by 57.296, slightly more than a radian has degrees, so a quarter turn
    // falls just short of 90. Cutting toward zero then turns 99.99 into 99, and 10 - 49.99 into
    // -39.
    const Case cases[] = {
        {{100, 0}, {0, 0, 90}, {0, 99}},  // 100 sin(90 / 57.296) is just below 100
        {{100, 0}, {0, 0, 0}, {100, 0}},      {{10, 20}, {5.5f, -3.5f, 0}, {15, 16}},
        {{0, 100}, {0, 0, 90}, {-99, 0}},     {{100, 0}, {0, 0, 180}, {-99, 0}},
        {{50, 50}, {10, 10, -90}, {60, -39}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Map_Local_to_Global(c.local, c.pose), c.global)
            << Text(c.local) << " theta " << c.pose.theta;
    }
    // The inverse takes the position off before turning and cuts as well: 10 - 2.5 is 7.5 and
    // becomes 7. Going there and back can thus lose a unit.
    EXPECT_EQ(Map_Global_to_Local(Cell(10, 20), location_t{2.5f, 2.5f, 0}), Cell(7, 17));
    EXPECT_EQ(Map_Global_to_Local(Cell(0, 100), location_t{0, 0, 90}), Cell(99, 0));
    EXPECT_EQ(Map_Global_to_Local(Cell(-5, -5), location_t{0, 0, 0}), Cell(-5, -5));
}

TEST(FrameTransforms, TurnedCellsGoToTheNearestCellWithHalvesTowardZero) {
    // From the robot's own cell (0, 0) a local cell lands on its turned cell numbers, which
    // pass through the nearest-cell rule.
    struct Case {
        Cell local;
        float theta;
        Cell expected;
    };
    // The pose (20, 20) is the centre of cell (0, 0), so the result is the turned cell itself with
    // nothing added. Halves go toward zero here, unlike in CellFrames::round, where 2.5 becomes 3.
    const Case cases[] = {
        {{3, 4}, 0, {3, 4}},
        {{5, 0}, 60, {3, 4}},         // (2.5009, 4.3295): just past a half goes up
        {{-5, 0}, 60, {-3, -4}},      // (-2.5009, -4.3295)
        {{10, 0}, 45, {7, 7}},        // (7.0726, 7.0695)
        {{9, 0}, 43.77f, {6, 6}},     // (6.5 exactly, 6.2249): the half goes toward zero
        {{-9, 0}, 43.77f, {-6, -6}},  // (-6.5 exactly, -6.2249)
    };
    // The exact halves come from this float turn; a libm whose cosf lands elsewhere cannot
    // exercise the rule with these inputs.
    const float th = static_cast<float>(static_cast<double>(43.77f) * degree2radian);
    // An exact comparison on purpose, since one float step beside 6.5 is no longer a half. The
    // skip ends the whole test, including the rows without a half.
    if (9.0f * std::cos(th) != 6.5f) GTEST_SKIP() << "cosf does not give 6.5 for this turn";
    for (const Case& c : cases) {
        EXPECT_EQ(GridLocaltoMapIndex(c.local, location_t{20, 20, c.theta}, 40), c.expected)
            << Text(c.local) << " theta " << c.theta;
    }
}

// The turned local cell is added to the robot's own cell from toGrid. For the pose (100, -100)
// that is (2, -3), so local (3, 4) without a turn gives (5, 1).
TEST(FrameTransforms, LocalCellsToMapIndices) {
    struct Case {
        Cell local;
        location_t pose;
        int G;
        Cell expected;
    };
    const Case cases[] = {
        {{1, 0}, {20, 20, 90}, 40, {0, 1}},     {{3, 4}, {100, -100, 0}, 40, {5, 1}},
        {{0, 0}, {100, -100, 30}, 40, {2, -3}}, {{2, 0}, {20, 20, 180}, 40, {-2, 0}},
        {{1, 1}, {20, 20, -90}, 40, {1, -1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GridLocaltoMapIndex(c.local, c.pose, c.G), c.expected)
            << Text(c.local) << " theta " << c.pose.theta;
    }
}

// The point is reduced to a cell before it is turned, so one millimetre can move the result by a
// cell: 60 becomes local cell 1 and ends at (0, 1), 59 becomes 0 and stays at (0, 0).
TEST(FrameTransforms, PhysicalLocalPointsGoThroughTheirLocalCell) {
    struct Case {
        Cell local;
        location_t pose;
        Cell expected;
    };
    const Case cases[] = {
        {{60, 0}, {20, 20, 90}, {0, 1}},       // local cell (1, 0)
        {{59, 0}, {20, 20, 90}, {0, 0}},       // local cell (0, -0)
        {{140, 180}, {100, -100, 0}, {5, 1}},  // local cell (3, 4)
        {{-60, 0}, {20, 20, 0}, {-2, 0}},
    };
    for (const Case& c : cases) {
        // The first check uses worked numbers, the second states the rule: the result equals
        // toGrid followed by GridLocaltoMapIndex.
        EXPECT_EQ(PhyLocaltoMapIndex(c.local, c.pose, 40), c.expected) << Text(c.local);
        EXPECT_EQ(PhyLocaltoMapIndex(c.local, c.pose, 40),
                  GridLocaltoMapIndex(toGrid(c.local, 40), c.pose, 40))
            << Text(c.local);
    }
}

}  // namespace
