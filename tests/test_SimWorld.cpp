#include "SimWorld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "COM_Protocol.h"
#include "IrRanger.h"

namespace {

const double INF = std::numeric_limits<double>::infinity();

SimWorld Parse(const std::string& text) {
    SimWorld w{};
    std::istringstream in(text);
    std::string err;
    EXPECT_EQ(ParseWorld(in, "t.world", w, err), 0) << err;
    return w;
}

TEST(SimWorldParse, ReadsEveryItemAndKeepsTheDefaultsOfWhatIsNotGiven) {
    const SimWorld w = Parse(
        "# a room\n"
        "start 100 -50 90   # facing left\n"
        "\n"
        "wall 0 500 1000 500\n"
        "wall 0 -500 1000 -500\n"
        "box 600 0 200 100 90\n"
        "edge -1000 -1000 2000 -1000 2000 1000 -1000 1000\n"
        "ramp 300 200 400 200 400 300\n"
        "sensor left 70 30 20\n"
        "cliff rear-right -60 -50\n");
    EXPECT_DOUBLE_EQ(w.start.x, 100);
    EXPECT_DOUBLE_EQ(w.start.y, -50);
    EXPECT_DOUBLE_EQ(w.start.heading_deg, 90);
    ASSERT_EQ(w.walls.size(), 2u);
    EXPECT_DOUBLE_EQ(w.walls[1].a.y, -500);
    ASSERT_EQ(w.boxes.size(), 1u);
    // 200 along its heading (90: along y), 100 across: corners at x 550..650, y -100..100.
    double min_x = INF, max_y = -INF;
    for (const WorldPoint& c : w.boxes[0].corners) {
        min_x = std::min(min_x, c.x);
        max_y = std::max(max_y, c.y);
    }
    EXPECT_NEAR(min_x, 550, 1e-9);
    EXPECT_NEAR(max_y, 100, 1e-9);
    EXPECT_EQ(w.solid.size(), 2u + 4u);  // the walls and the box's sides
    ASSERT_EQ(w.edges.size(), 1u);
    EXPECT_EQ(w.edges[0].size(), 4u);
    ASSERT_EQ(w.ramps.size(), 1u);
    EXPECT_DOUBLE_EQ(w.sensors[WORLD_LEFT].heading_deg, 20);
    EXPECT_DOUBLE_EQ(w.sensors[WORLD_RIGHT].y, WORLD_DEFAULT_SENSOR_RIGHT.y);
    EXPECT_DOUBLE_EQ(w.cliffs[WORLD_REAR_RIGHT].x, -60);
    EXPECT_DOUBLE_EQ(w.cliffs[WORLD_FRONT_LEFT].y, WORLD_DEFAULT_CLIFF[0].y);
    EXPECT_DOUBLE_EQ(w.radius_mm, WORLD_DEFAULT_RADIUS_MM);
    EXPECT_DOUBLE_EQ(w.track_mm, WORLD_DEFAULT_TRACK_MM);

    const SimWorld empty = Parse("");
    EXPECT_TRUE(empty.solid.empty());
    EXPECT_DOUBLE_EQ(empty.start.heading_deg, 0);
}

TEST(SimWorldParse, RefusesABadLineWithItsNumberAndWhy) {
    struct Case {
        const char* text;
        const char* err;  // the whole message starts with it
    };
    const Case cases[] = {
        {"wall 0 0 1\n", "t.world:1: wall takes X1 Y1 X2 Y2, not 3 values"},
        {"\n# ok\nwall 0 0 1 x\n", "t.world:3: \"x\" is not a number"},
        {"wall 5 5 5 5\n", "t.world:1: a wall needs two different ends"},
        {"box 0 500 0 10 0\n", "t.world:1: a box needs a width and a depth above 0"},
        {"edge 0 0 10 0 10\n", "t.world:1: edge takes the corners X1 Y1 X2 Y2 X3 Y3"},
        {"ramp 0 0 10 10 20 20\n", "t.world:1: the ramp's corners enclose no area"},
        {"wall 0 0 1e7 0\n", "t.world:1: \"1e7\" is not a number within +-1000000"},
        {"table 1 2\n", "t.world:1: unknown item \"table\""},
        {"sensor middle 1 2 3\n", "t.world:1: sensor takes left or right"},
        {"sensor left 1 2\n", "t.world:1: sensor takes left|right X Y HEADING, not 3 values"},
        {"cliff front 1 2\n", "t.world:1: cliff takes front-left, front-right"},
        {"robot 5\n", "t.world:1: the robot's radius must lie within 10..1000 mm"},
        {"start 0 0 0\nstart 1 1 1\n", "t.world:2: start given twice (first on line 1)"},
        {"sensor left 1 2 3\nsensor right 1 2 3\nsensor left 1 2 3\n",
         "t.world:3: sensor left given twice (first on line 1)"},
        {"robot 50\ntrack 120\n", "t.world:2: the wheel track must be narrower than the body"},
        {"robot 60\n", "t.world:1: the wheel track must be narrower"},  // the default track
        {"robot 200\ncliff front-left 150 150\n",
         "t.world:2: front-left point lies outside the body"},
        {"wall 50 -100 50 100\n", "t.world:0: the robot's body at the start overlaps"},
        {"start 0 0 0\nbox 0 0 10 10 0\n", "t.world:1: the robot's body at the start overlaps"},
        {"start 1000 0 0\nedge 0 -500 900 -500 900 500 0 500\n",
         "t.world:1: the start is over a drop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SimWorld w{};
        w.radius_mm = -1;  // untouched on failure
        std::istringstream in(c.text);
        std::string err;
        EXPECT_EQ(ParseWorld(in, "t.world", w, err), 1);
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
        EXPECT_EQ(w.radius_mm, -1);
    }
    SimWorld w{};
    std::string err;
    EXPECT_EQ(LoadWorld("/nonexistent/x.world", w, err), 1);
    EXPECT_EQ(err, "/nonexistent/x.world: cannot be read");
}

TEST(SimWorldParse, TheShippedWorldsLoad) {
    for (const char* name : {"room.world", "corridor.world"}) {
        SCOPED_TRACE(name);
        SimWorld w{};
        std::string err;
        EXPECT_EQ(LoadWorld(std::string(ROBOT_SOURCE_DIR "/tools/sim/worlds/") + name, w, err), 0)
            << err;
        EXPECT_FALSE(w.solid.empty());
    }
}

TEST(SimWorldGeometry, RaysMeetTheNearestSegmentAhead) {
    const std::vector<WorldSegment> segs = {
        {{1000, -500}, {1000, 500}},  // across x = 1000
        {{2000, -500}, {2000, 500}},  // behind it
        {{0, 300}, {500, 300}},       // along the ray's left, parallel to it
    };
    struct Case {
        WorldPoint from;
        double heading;
        double want;
    };
    const double s2 = std::sqrt(2.0);
    const Case cases[] = {
        {{0, 0}, 0, 1000},       // straight on
        {{0, 0}, 45, 300 * s2},  // at 45 degrees the wall along y = 300 comes first
        {{0, 0}, 180, INF},      // away from all
        {{0, 300}, 0, 1000},     // along the parallel wall: it hides nothing
        {{1500, 0}, 0, 500},     // between the two
        {{1500, 0}, 180, 500},   // and back
        {{0, 0}, 90, 300},       // up to the parallel one
        {{0, 0}, -26.565051177, 1000 * std::sqrt(1.25)},    // through (1000, -500), its end
        {{0, -900}, 20, 2000 / std::cos(20 * M_PI / 180)},  // past x=1000's end, onto x=2000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading);
        const double d = CastRay(segs, c.from, c.heading);
        if (std::isinf(c.want))
            EXPECT_TRUE(std::isinf(d)) << d;
        else
            EXPECT_NEAR(d, c.want, 1e-6);
    }
}

TEST(SimWorldGeometry, PointsSegmentsAndPolygons) {
    // An L: the square 0..200 without its upper right quarter.
    const WorldPolygon l = {{0, 0}, {200, 0}, {200, 100}, {100, 100}, {100, 200}, {0, 200}};
    struct Inside {
        WorldPoint p;
        bool in;
        double border;
    };
    const Inside cases[] = {
        {{50, 50}, true, 50},    {{150, 50}, true, 50},   {{50, 150}, true, 50},
        {{150, 150}, false, 50}, {{-30, 100}, false, 30}, {{250, 0}, false, 50},
        {{190, 95}, true, 5},
    };
    for (const Inside& c : cases) {
        SCOPED_TRACE(c.p.x * 1000 + c.p.y);
        EXPECT_EQ(InsidePolygon(l, c.p), c.in);
        EXPECT_NEAR(BorderDistance(l, c.p), c.border, 1e-9);
    }
    WorldPoint q{};
    EXPECT_NEAR(SegmentDistance({5, 5}, {{0, 0}, {10, 0}}, &q), 5, 1e-12);
    EXPECT_NEAR(q.x, 5, 1e-12);
    EXPECT_NEAR(SegmentDistance({13, 4}, {{0, 0}, {10, 0}}, &q), 5, 1e-12);  // past its end
    EXPECT_NEAR(q.x, 10, 1e-12);

    const WorldPoint p = BodyToWorld({100, 200, 90}, {10, 5});  // 10 ahead (+y), 5 left (-x)
    EXPECT_NEAR(p.x, 95, 1e-9);
    EXPECT_NEAR(p.y, 210, 1e-9);
}

TEST(SimWorldGeometry, SensorsSeeFromTheirMountsAlongTheirHeadings) {
    SimWorld w = Parse("wall 1000 -2000 1000 2000\nbox 0 1000 800 200 0\n");
    // Left sensor at (80, 40) turned 15 degrees left; right at (80, -40), 15 right.
    const double slant = 920 / std::cos(15 * M_PI / 180);
    EXPECT_NEAR(SensorRangeMm(w, {0, 0, 0}, WORLD_LEFT), slant, 1e-6);
    EXPECT_NEAR(SensorRangeMm(w, {0, 0, 0}, WORLD_RIGHT), slant, 1e-6);
    // Turned to face +y: the left sensor (80, 40) sits at (-40, 80), 15 more to the left; the
    // box's near side is y = 900, x -400..400.
    EXPECT_NEAR(SensorRangeMm(w, {0, 0, 90}, WORLD_LEFT), 820 / std::cos(15 * M_PI / 180), 1e-6);
    EXPECT_TRUE(std::isinf(SensorRangeMm(w, {0, 0, 180}, WORLD_LEFT)));
}

TEST(SimWorldConditions, EachCliffPointWheelAndSideHasItsBit) {
    // Floor over x -1000..1000 and on to 3000 below y = -200; a ramp beyond the first floor's
    // end, and walls along y = -1100 and x = 3000.
    const SimWorld w = Parse(
        "edge -1000 -1000 1000 -1000 1000 1000 -1000 1000\n"
        "edge 1000 -1000 3000 -1000 3000 -200 1000 -200\n"
        "ramp 1500 50 1600 50 1600 150 1500 150\n"
        "wall -1000 -1100 3000 -1100\n"
        "wall 3000 -1100 3000 1000\n");
    struct Case {
        WorldPose pose;
        uint8_t sen1;
        uint8_t mask;
    };
    const Case cases[] = {
        {{0, 0, 0}, 0x00, 0xFF},
        {{940, 0, 0}, 0x03, 0xFF},      // both front points (x 1010) past the edge
        {{940, -250, 0}, 0x01, 0xFF},   // the front-right one is on the second floor
        {{-940, 0, 180}, 0x03, 0xFF},   // facing -x: its front points past x = -1000
        {{-940, 0, 0}, 0x0C, 0xFF},     // backed up to it: the rear points
        {{-940, 940, 45}, 0x05, 0xFF},  // at a corner, turned: front-left and rear-left
        {{1550, -300, 0}, 0x00, 0xFF},  // on the second floor, below the ramp
        {{1550, 20, 0}, 0x1F, 0xFF},    // the left wheel (y 100) on the ramp, all points off
        // The wall at y = -1100, 100 below the centre.
        {{0, -1000, 0}, SEN1_COMPACT_RIGHT, SEN1_COMPACT},
        {{0, -1000, 180}, SEN1_COMPACT_LEFT, SEN1_COMPACT},
        {{0, -1000, -90}, SEN1_COMPACT, SEN1_COMPACT},  // head-on: both
        {{0, -1000, -81}, SEN1_COMPACT, SEN1_COMPACT},  // 9 degrees off: still both
        {{0, -1000, -70}, SEN1_COMPACT_RIGHT, SEN1_COMPACT},
        {{0, -999.5, 0}, SEN1_COMPACT_RIGHT, SEN1_COMPACT},  // within 1 mm: touching
        {{0, -998.5, 0}, 0, SEN1_COMPACT},                   // 1.5 mm: not
        {{2900, -1000, -45}, SEN1_COMPACT, SEN1_COMPACT},    // into a corner: a wall each side
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pose.x) + " " + std::to_string(c.pose.y) + " " +
                     std::to_string(c.pose.heading_deg));
        EXPECT_EQ(WorldSen1(w, c.pose) & c.mask, c.sen1);
    }
}

TEST(SimWorldConditions, StepsIntoAWallOrFurtherOverAnEdgeAreRefusedStepsAwayTaken) {
    struct Case {
        WorldPose from, to;
        bool allowed;
        uint8_t abort_state;
    };
    // A wall at x = 1000; a ramp under y 50..200 that the left wheel (80 left) meets from
    // y = -30 on.
    const SimWorld w = Parse("wall 1000 -500 1000 500\nramp -600 50 -400 50 -400 200 -600 200\n");
    const Case cases[] = {
        {{899.8, 0, 0}, {900.2, 0, 0}, false, ME_STATE_ABORT4},       // into the wall
        {{900.0, 0, 0}, {899.6, 0, 0}, true, 0},                      // away from it
        {{900.0, 0, 0}, {900.0, 0, 30}, true, 0},                     // turning in place
        {{900.0, 0, 90}, {900.0, 0.4, 90}, true, 0},                  // along it
        {{0, 0, 0}, {0.4, 0, 0}, true, 0},                            // free floor
        {{-500, -30.2, 0}, {-500, -29.8, 0}, true, ME_STATE_ABORT3},  // onto the ramp
        {{-500, -20, 0}, {-500, -19.6, 0}, false, ME_STATE_ABORT3},   // further onto it
        {{-500, -20, 0}, {-500, -20.4, 0}, true, 0},                  // back off it
    };
    // A table top over x and y -1000..1000; the front points are 70 ahead, the rear 70 behind.
    const SimWorld table = Parse("edge -1000 -1000 1000 -1000 1000 1000 -1000 1000\n");
    const Case edge_cases[] = {
        {{929.8, 0, 0}, {930.2, 0, 0}, true, ME_STATE_ABORT2},    // the front points go over
        {{930.2, 0, 0}, {930.6, 0, 0}, false, ME_STATE_ABORT2},   // and no further
        {{930.2, 0, 0}, {929.8, 0, 0}, true, 0},                  // back is fine
        {{930.2, 0, 0}, {930.2, 0, 5}, false, ME_STATE_ABORT2},   // a turn swings one further
        {{-929.8, 0, 0}, {-930.2, 0, 0}, true, ME_STATE_ABORT2},  // backing over: the rear
    };
    for (const SimWorld* world : {&w, &table}) {
        for (const Case& c :
             world == &w ? std::vector<Case>(std::begin(cases), std::end(cases))
                         : std::vector<Case>(std::begin(edge_cases), std::end(edge_cases))) {
            SCOPED_TRACE(std::to_string(c.from.x) + " " + std::to_string(c.from.y) + " -> " +
                         std::to_string(c.to.x) + " " + std::to_string(c.to.y) + " at " +
                         std::to_string(c.to.heading_deg));
            const WorldStep s = WorldStepCheck(*world, c.from, c.to);
            EXPECT_EQ(s.allowed, c.allowed);
            EXPECT_EQ(s.abort_state, c.abort_state);
        }
    }
    // A refused step says where it pressed; a drop step which points see the drop.
    EXPECT_EQ(WorldStepCheck(w, {899.8, 0, 0}, {900.2, 0, 0}).sen1 & SEN1_COMPACT, SEN1_COMPACT);
    EXPECT_EQ(WorldStepCheck(table, {929.8, 0, 0}, {930.2, 0, 0}).sen1, 0x03);
}

TEST(IrRangerCurve, ReadingsRiseAsTheObstacleComesCloserAndTurnBackIntoCentimetres) {
    struct Case {
        double cm;
        uint16_t raw;
        int kind;
    };
    const Case cases[] = {
        {10, IR_RAW_AT_MIN, IR_InRange},
        {80, IR_RAW_AT_MAX, IR_InRange},
        {30, 1200, IR_InRange},
        {55, 700, IR_InRange},
        {80.5, IR_RAW_NONE, IR_NothingInRange},
        {INF, IR_RAW_NONE, IR_NothingInRange},
        {5, 4200 > IR_RAW_MAX ? IR_RAW_MAX : 4200, IR_TooClose},
        {9, 3000, IR_TooClose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cm);
        EXPECT_EQ(IrRawFromCm(c.cm), c.raw);
        double cm = -1;
        EXPECT_EQ(IrCmFromRaw(c.raw, cm), c.kind);
        if (c.kind == IR_InRange) {
            EXPECT_NEAR(cm, c.cm, 0.1);
        }
    }
    EXPECT_EQ(IrRawFromCm(NAN), IR_RAW_NONE);
    uint16_t last = 0;
    for (double cm = 80; cm >= 1; cm -= 0.5) {
        const uint16_t raw = IrRawFromCm(cm);
        EXPECT_GE(raw, last) << cm;
        last = raw;
    }
}

}  // namespace
