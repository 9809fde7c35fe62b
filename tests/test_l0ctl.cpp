#include "L0ctlCore.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Robot_Defines_IPC.h"

namespace {

using Args = std::vector<std::string>;

TEST(L0ctlSend, BuildsTheCommandWithTheGeneratorsScales) {
    struct Case {
        Args args;
        uint8_t move;
        uint16_t dis, angle, speed, serial;
    };
    const Case cases[] = {
        {{"forward", "30"}, CMD_MOVE_Forward, 74, 0, 800, 77},  // 30 x 2.474 = 74.22
        {{"backward", "1000", "--speed", "400"}, CMD_MOVE_Backward, 2474, 0, 400, 77},
        {{"left", "90", "--serial", "5"}, CMD_MOVE_TurnLeft, 0, 9000, 800, 5},
        {{"right", "0.5"}, CMD_MOVE_TurnRight, 0, 50, 800, 77},
        {{"right", "655"}, CMD_MOVE_TurnRight, 0, 65500, 800, 77},
        {{"forward", "26489"}, CMD_MOVE_Forward, 65533, 0, 800, 77},
        {{"stop"}, CMD_MOVE_Stop, 0, 0, 800, 77},
        {{"--serial", "0", "stop", "12"}, CMD_MOVE_Stop, 0, 0, 800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        MCB_t m{};
        std::string err;
        ASSERT_EQ(ParseSendArgs(c.args, 77, m, err), L0CTL_OK) << err;
        EXPECT_EQ(m.cmd_move, c.move);
        EXPECT_EQ(m.SetDis, c.dis);
        EXPECT_EQ(m.SetAngle, c.angle);
        EXPECT_EQ(m.SetSpeed, c.speed);
        EXPECT_EQ(m.SetAngSpeed, L0CTL_DEFAULT_ANG_SPEED);
        EXPECT_EQ(m.serialnum, c.serial);
    }
}

TEST(L0ctlSend, RejectsBadInputWithAReason) {
    struct Case {
        Args args;
        const char* says;
    };
    const Case cases[] = {
        {{}, "needs a motion"},
        {{"jump", "3"}, "unknown motion jump"},
        {{"forward"}, "needs one AMOUNT"},
        {{"forward", "0"}, "out of range"},
        {{"forward", "-5"}, "out of range"},
        {{"forward", "26490"}, "out of range"},
        {{"left", "655.36"}, "out of range"},
        {{"left", "ninety"}, "out of range"},
        {{"forward", "10", "20"}, "needs one AMOUNT"},
        {{"stop", "1", "2"}, "at most one"},
        {{"forward", "10", "--speed", "0"}, "--speed 0"},
        {{"forward", "10", "--speed", "65536"}, "--speed 65536"},
        {{"forward", "10", "--serial", "-1"}, "--serial -1"},
        {{"forward", "10", "--serial"}, "needs a value"},
        {{"forward", "10", "--fast", "1"}, "unknown option --fast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        MCB_t m{};
        std::string err;
        EXPECT_EQ(ParseSendArgs(c.args, 1, m, err), L0CTL_USAGE);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST(L0ctlSignal, ChoosesTheSignalAndChecksTheValue) {
    struct Case {
        Args args;
        int rc, signum, value;
        pid_t pid;
    };
    const Case cases[] = {
        {{"forward", "100"}, L0CTL_OK, SIG_CMD_MOTION_FORWARD, 100, 0},
        {{"forward", "-26214", "--pid", "42"}, L0CTL_OK, SIG_CMD_MOTION_FORWARD, -26214, 42},
        {{"turn", "-90"}, L0CTL_OK, SIG_CMD_MOTION_TURNLEFT, -90, 0},
        {{"stop"}, L0CTL_OK, SIG_CMD_MOTION_STOP, 0, 0},
        {{"forward", "26215"}, L0CTL_USAGE, 0, 0, 0},
        {{"turn", "656"}, L0CTL_USAGE, 0, 0, 0},
        {{"turn", "0"}, L0CTL_USAGE, 0, 0, 0},
        {{"turn", "1.5"}, L0CTL_USAGE, 0, 0, 0},
        {{"turn"}, L0CTL_USAGE, 0, 0, 0},
        {{"spin", "3"}, L0CTL_USAGE, 0, 0, 0},
        {{"stop", "--pid", "0"}, L0CTL_USAGE, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        SignalRequest r{};
        std::string err;
        ASSERT_EQ(ParseSignalArgs(c.args, r, err), c.rc) << err;
        if (c.rc != L0CTL_OK) {
            EXPECT_FALSE(err.empty());
            continue;
        }
        EXPECT_EQ(r.signum, c.signum);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.pid, c.pid);
    }
}

TEST(L0ctlGoto, TakesOneOrMorePosesAndItsOptions) {
    GotoRequest g{};
    std::string err;
    ASSERT_EQ(ParseGotoArgs(
                  {"400", "-200.5", "90", "0", "0", "180", "--plot", "p.svg", "--timeout", "12.5"},
                  g, err),
              L0CTL_OK)
        << err;
    ASSERT_EQ(g.aims.size(), 2u);
    EXPECT_FLOAT_EQ(g.aims[0].x, 400.0f);
    EXPECT_FLOAT_EQ(g.aims[0].y, -200.5f);
    EXPECT_FLOAT_EQ(g.aims[0].theta, 90.0f);
    EXPECT_FLOAT_EQ(g.aims[1].theta, 180.0f);
    EXPECT_EQ(g.plot, "p.svg");
    EXPECT_DOUBLE_EQ(g.timeout_s, 12.5);
    EXPECT_TRUE(g.pose_file.empty());

    const Args bad[] = {
        {},
        {"1", "2"},
        {"1", "2", "3", "4"},
        {"1", "2", "181"},
        {"x", "0", "0"},
        {"20000", "0", "0"},
        {"1", "2", "3", "--timeout", "0"},
        {"1", "2", "3", "--plot"},
    };
    for (const Args& a : bad) {
        SCOPED_TRACE(a.size());
        EXPECT_EQ(ParseGotoArgs(a, g, err), L0CTL_USAGE);
    }
    bool once = false;
    EXPECT_EQ(ParseWatchArgs({"--once"}, once, err), L0CTL_OK);
    EXPECT_TRUE(once);
    EXPECT_EQ(ParseWatchArgs({"--twice"}, once, err), L0CTL_USAGE);
}

TEST(L0ctlPlot, DrawsPathStopsAndAims) {
    std::ostringstream os;
    WriteGotoSvg(os, {{0, 0, 0}, {100, 0, 0}, {100, 50, 90}}, {{0, 0, 0}, {100, 50, 90}},
                 {{100, 50, 90}, {0, 0, 0}});
    const std::string svg = os.str();
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);
    // Path, two stops with heading marks, two aims with heading marks.
    size_t circles = 0, lines = 0;
    for (size_t at = 0; (at = svg.find("<circle", at)) != std::string::npos; ++at) ++circles;
    for (size_t at = 0; (at = svg.find("<line", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(circles, 4u);
    EXPECT_EQ(lines, 4u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

TEST(L0ctlDescribe, NamesTheMotionInUserUnits) {
    MCB_t c{};
    c.cmd_move = CMD_MOVE_Forward;
    c.SetDis = 2474;
    EXPECT_EQ(DescribeCommand(c), "forward 1000.0 mm");
    c.cmd_move = CMD_MOVE_TurnRight;
    c.SetAngle = 4550;
    EXPECT_EQ(DescribeCommand(c), "turn right 45.50 deg");
    c.cmd_move = CMD_MOVE_Stop;
    EXPECT_EQ(DescribeCommand(c), "stop");
}

}  // namespace
