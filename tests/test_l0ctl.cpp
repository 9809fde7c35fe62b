/*
 * Checks the control tool's core without a live node: argument lists, status snapshots, records,
 * key bytes and goto results are built in memory, handed to the parsers and writers, and the
 * results compared. The parsers return a status code and fill a command or request struct, with a
 * reason in a string on failure. The writers print to a stream; the status and watch tests mostly
 * compare whole strings, so spacing and field order count, while the plot test searches the SVG
 * for fragments. RunningNode and SampleRecord supply the shared starting data, which tests copy
 * and then alter.
 */
#include "L0ctlCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Robot_Defines_IPC.h"

namespace {

using Args = std::vector<std::string>;

// Counts matches in the text, moving on by one character after a hit, so overlapping matches count
// too: "aa" occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Distances are scaled by 2.474 and angles by 100, then cut to whole numbers for 16-bit fields.
// The largest whole distance that fits is 26489: 26489 x 2.474 = 65533.8 gives 65533, while 26490
// would give 65536.3, past 65535.
TEST(L0ctlSend, BuildsTheCommandWithTheGeneratorsScales) {
    struct Case {
        Args args;
        uint8_t move;
        uint16_t dis, angle, speed, serial;
    };
    // Without options the speed is 800 and the serial is the 77 passed in by the loop. The last
    // row puts the option before the motion and uses serial 0, so order must not matter and 0 must
    // count as a given value, not as a missing one.
    const Case cases[] = {
        {{"forward", "30"}, CMD_MOVE_Forward, 74, 0, 800, 77},  // 30 x 2.474 = 74.22
        {{"backward", "1000", "--speed", "400"}, CMD_MOVE_Backward, 2474, 0, 400, 77},
        {{"left", "90", "--serial", "5"}, CMD_MOVE_TurnLeft, 0, 9000, 800, 5},
        {{"right", "0.5"}, CMD_MOVE_TurnRight, 0, 50, 800, 77},
        {{"right", "655"}, CMD_MOVE_TurnRight, 0, 65500, 800, 77},
        {{"forward", "26489"}, CMD_MOVE_Forward, 65533, 0, 800, 77},
        {{"stop"}, CMD_MOVE_Stop, 0, 0, 800, 77},
        {{"--serial", "0", "stop"}, CMD_MOVE_Stop, 0, 0, 800, 0},
    };
    for (const Case& c : cases) {
        // A bare stop has no second argument, hence the size check before args[1] is read.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        MCB_t m{};
        std::string err;
        // A failed ASSERT leaves the whole test, not just this round of the loop, so later cases
        // do not run. The command starts zeroed, which keeps stray values out of the checks of the
        // distance a turn does not use and the angle a forward move does not use.
        ASSERT_EQ(ParseSendArgs(c.args, 77, m, err), L0CTL_OK) << err;
        EXPECT_EQ(m.cmd_move, c.move);
        EXPECT_EQ(m.SetDis, c.dis);
        EXPECT_EQ(m.SetAngle, c.angle);
        EXPECT_EQ(m.SetSpeed, c.speed);
        EXPECT_EQ(m.SetAngSpeed, L0CTL_DEFAULT_ANG_SPEED);
        EXPECT_EQ(m.serialnum, c.serial);
    }
}

// Every argument error of every command: status 2 and a reason that names the argument.
TEST(L0ctlArguments, BadInputIsRefusedWithAReason) {
    // Selects the parser in the switch below. The failure trace prints it as a number, counted
    // from 0 for SEND to 5 for TELEOP.
    enum Cmd { SEND, SIGNAL, GOTO, WATCH, STATUS, TELEOP };
    struct Case {
        Cmd cmd;
        Args args;
        // A fragment to be found somewhere in the reason, so wording around it may change without
        // breaking the case.
        const char* says;
    };
    // Several rows sit one step past a limit whose accepted side is tested elsewhere: 26490
    // against 26489 for a sent distance, 26215 against 26214 for a signalled one. Speed 2475 is
    // one above the stated maximum of 2474. When a limit moves, both sides need changing.
    const Case cases[] = {
        {SEND, {}, "needs a motion"},
        {SEND, {"jump", "3"}, "unknown motion jump"},
        {SEND, {"forward"}, "needs one AMOUNT"},
        {SEND, {"forward", "0"}, "AMOUNT 0 out of range"},
        {SEND, {"forward", "-5"}, "out of range"},
        {SEND, {"forward", "26490"}, "out of range"},
        {SEND, {"left", "655.36"}, "out of range"},
        {SEND, {"left", "ninety"}, "AMOUNT ninety is not a number"},
        {SEND, {"left", "nan"}, "AMOUNT nan is not a number"},
        {SEND, {"forward", "10", "20"}, "extra argument 20"},
        {SEND, {"stop", "5"}, "extra argument 5 (stop takes no amount)"},
        {SEND, {"forward", "10", "--speed", "0"}, "--speed 0 out of range"},
        {SEND, {"forward", "10", "--speed", "fast"}, "--speed fast is not a number"},
        {SEND, {"forward", "10", "--speed", "65536"}, "--speed 65536"},
        {SEND, {"forward", "10", "--speed", "5000"}, "from 1 to 2474 (1 m/s)"},
        {TELEOP, {"--speed", "2475"}, "--speed 2475 out of range"},
        {SEND, {"forward", "10", "--serial", "-1"}, "--serial -1"},
        {SEND, {"forward", "10", "--serial"}, "needs a value"},
        {SEND, {"forward", "10", "--fast", "1"}, "unknown option --fast"},
        {SIGNAL, {}, "needs a kind"},
        {SIGNAL, {"spin", "3"}, "unknown signal kind spin"},
        {SIGNAL, {"turn"}, "needs one VALUE"},
        {SIGNAL, {"turn", "0"}, "out of range"},
        {SIGNAL, {"turn", "656"}, "out of range"},
        {SIGNAL, {"forward", "26215"}, "out of range"},
        {SIGNAL, {"turn", "1.5"}, "a whole number"},
        {SIGNAL, {"turn", "left"}, "VALUE left is not a number"},
        {SIGNAL, {"stop", "1"}, "extra argument 1 (stop takes no VALUE)"},
        {SIGNAL, {"turn", "10", "20"}, "extra argument 20"},
        {SIGNAL, {"stop", "--pid", "0"}, "--pid 0 out of range"},
        {SIGNAL, {"stop", "--pid", "node"}, "--pid node is not a number"},
        {GOTO, {}, "0 values given"},
        {GOTO, {"1", "2"}, "2 values given"},
        {GOTO, {"1", "2", "3", "4"}, "4 values given"},
        {GOTO, {"1", "2", "181"}, "THETA 181 out of range"},
        {GOTO, {"x", "0", "0"}, "X x is not a number"},
        {GOTO, {"20000", "0", "0"}, "X 20000 out of range"},
        {GOTO, {"1", "2", "3", "--timeout", "0"}, "--timeout 0 out of range"},
        {GOTO, {"1", "2", "3", "--timeout", "soon"}, "--timeout soon is not a number"},
        {GOTO, {"1", "2", "3", "--plot"}, "needs a value"},
        {GOTO, {"1", "2", "3", "--true-track", "t.txt"}, "give --plot"},
        {WATCH, {"--twice"}, "unknown option --twice"},
        {WATCH, {"now"}, "extra argument now"},
        {STATUS, {"--yaml"}, "unknown option --yaml"},
        {STATUS, {"node"}, "extra argument node"},
        {TELEOP, {"fast"}, "extra argument fast"},
        {TELEOP, {"--step-mm", "0"}, "--step-mm 0 out of range"},
        {TELEOP, {"--step-deg", "many"}, "--step-deg many is not a number"},
        {TELEOP, {"--speed", "-3"}, "--speed -3 out of range"},
    };
    for (const Case& c : cases) {
        // The trace joins the command number and its arguments, so a failing goto row reads like
        // "2 1 2 181".
        std::string trace = std::to_string(c.cmd);
        for (const std::string& a : c.args) trace += " " + a;
        SCOPED_TRACE(trace);
        std::string err;
        // Starts as success, so a command added to the enum without a branch in the switch fails
        // the check below instead of passing unnoticed.
        int rc = L0CTL_OK;
        MCB_t m{};
        SignalRequest s{};
        GotoRequest g{};
        WatchRequest w{};
        TeleopRequest t{};
        bool json = false;
        // The parsers fill different result types, so one of the fresh objects above is used per
        // case and the others stay untouched. ParseSendArgs also needs a default serial; its
        // value, 1, plays no part in these errors.
        switch (c.cmd) {
            case SEND:
                rc = ParseSendArgs(c.args, 1, m, err);
                break;
            case SIGNAL:
                rc = ParseSignalArgs(c.args, s, err);
                break;
            case GOTO:
                rc = ParseGotoArgs(c.args, g, err);
                break;
            case WATCH:
                rc = ParseWatchArgs(c.args, w, err);
                break;
            case STATUS:
                rc = ParseStatusArgs(c.args, json, err);
                break;
            case TELEOP:
                rc = ParseTeleopArgs(c.args, t, err);
                break;
        }
        EXPECT_EQ(rc, L0CTL_USAGE);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

// The value travels with its sign: a turn of -90 still selects the TURNLEFT signal and leaves the
// direction to the number. A pid of 0 stands for no --pid given, which is why the error table
// refuses an explicit --pid 0.
TEST(L0ctlSignal, ChoosesTheSignalAndTheNodesPid) {
    struct Case {
        Args args;
        int signum, value;
        pid_t pid;
    };
    // The row with -26214 also shows that a leading minus does not make an argument an option.
    const Case cases[] = {
        {{"forward", "100"}, SIG_CMD_MOTION_FORWARD, 100, 0},
        {{"forward", "-26214", "--pid", "42"}, SIG_CMD_MOTION_FORWARD, -26214, 42},
        {{"turn", "-90"}, SIG_CMD_MOTION_TURNLEFT, -90, 0},
        {{"stop"}, SIG_CMD_MOTION_STOP, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        SignalRequest r{};
        std::string err;
        ASSERT_EQ(ParseSignalArgs(c.args, r, err), L0CTL_OK) << err;
        EXPECT_EQ(r.signum, c.signum);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.pid, c.pid);
    }
}

// The same request objects are passed to several parses in a row, so these checks also cover what
// an earlier call left behind.
TEST(L0ctlOptions, GotoWatchStatusAndTeleopTakeTheirOptions) {
    GotoRequest g{};
    std::string err;
    // Positional numbers are taken in threes as x, y and theta, so six of them make two goals.
    // Options may follow them, and -200.5 must be read as a number although it starts with a dash.
    ASSERT_EQ(ParseGotoArgs({"400", "-200.5", "90", "0", "0", "180", "--plot", "p.svg",
                             "--true-track", "t.txt", "--timeout", "12.5"},
                            g, err),
              L0CTL_OK)
        << err;
    // An ASSERT, because the lines below index both elements.
    ASSERT_EQ(g.aims.size(), 2u);
    EXPECT_FLOAT_EQ(g.aims[0].x, 400.0f);
    EXPECT_FLOAT_EQ(g.aims[0].y, -200.5f);
    EXPECT_FLOAT_EQ(g.aims[0].theta, 90.0f);
    EXPECT_FLOAT_EQ(g.aims[1].theta, 180.0f);
    EXPECT_EQ(g.plot, "p.svg");
    EXPECT_EQ(g.true_track, "t.txt");
    EXPECT_DOUBLE_EQ(g.timeout_s, 12.5);
    EXPECT_TRUE(g.pose_file.empty());
    EXPECT_TRUE(g.world.empty());
    ASSERT_EQ(ParseGotoArgs({"1", "2", "3", "--plot", "p.svg", "--world", "room.world"}, g, err),
              L0CTL_OK);
    EXPECT_EQ(g.world, "room.world");
    // The request still comes from a parse that was given a plot file. The refusal must therefore
    // rest on the current arguments; a plot name left over in the struct must not satisfy the
    // rule.
    EXPECT_EQ(ParseGotoArgs({"1", "2", "3", "--world", "room.world"}, g, err), L0CTL_USAGE);
    EXPECT_EQ(err, "--world is drawn on the plot: give --plot FILE.svg too");

    WatchRequest w{};
    ASSERT_EQ(ParseWatchArgs({"--json", "--once"}, w, err), L0CTL_OK);
    EXPECT_TRUE(w.once && w.json);
    // The previous call set both flags, so an empty list has to clear them, not merely leave them
    // alone.
    ASSERT_EQ(ParseWatchArgs({}, w, err), L0CTL_OK);
    EXPECT_FALSE(w.once || w.json);
    bool json = false;
    ASSERT_EQ(ParseStatusArgs({"--json"}, json, err), L0CTL_OK);
    EXPECT_TRUE(json);

    TeleopRequest t{};
    // With no options the steps are 100 mm and 15 degrees at the default speed; the second parse
    // replaces all three.
    ASSERT_EQ(ParseTeleopArgs({}, t, err), L0CTL_OK);
    EXPECT_DOUBLE_EQ(t.step_mm, 100.0);
    EXPECT_DOUBLE_EQ(t.step_deg, 15.0);
    EXPECT_EQ(t.speed, L0CTL_DEFAULT_SPEED);
    ASSERT_EQ(ParseTeleopArgs({"--step-mm", "50", "--step-deg", "90", "--speed", "300"}, t, err),
              L0CTL_OK);
    EXPECT_DOUBLE_EQ(t.step_mm, 50.0);
    EXPECT_DOUBLE_EQ(t.step_deg, 90.0);
    EXPECT_EQ(t.speed, 300);
}

// Undoes the scaling of the send test: 2474 / 2.474 = 1000.0 mm and 4550 / 100 = 45.50 degrees.
// The command object is reused, so SetDis still holds 2474 when the turn and the stop are
// described; the text must follow cmd_move and ignore fields that the motion does not use.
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
    // Negative zero has to print as 0.0, without its sign, and coordinates are rounded to one
    // decimal, 12.34 to 12.3.
    EXPECT_EQ(PoseText(pose_t{-0.0f, 12.34f, -90.0f}), "(0.0, 12.3, -90.0)");
}

// A node 90 s into its run, seen 20 ms after its last frame.
NodeView RunningNode() {
    NodeView v{};
    v.have_status = true;
    v.running = true;
    // A reference into the view, so the assignments below fill the status that is returned.
    NodeStatus_t& st = v.st;
    std::memset(&st, 0, sizeof st);
    st.magic = NODE_STATUS_MAGIC;
    st.version = NODE_STATUS_VERSION;
    st.size = sizeof st;
    st.pid = 4321;
    st.link_state = LINK_Up;
    // The start is held on two clocks. The realtime one gives the reported start, 1700000000.000,
    // and the monotonic one gives the uptime: 100 s - 10 s = 90 s.
    st.start_realtime_ns = 1700000000LL * 1000000000LL;
    st.start_monotonic_ns = 10LL * 1000000000LL;
    st.heartbeat_ns = 100LL * 1000000000LL;
    st.last_frame_ns = 100LL * 1000000000LL - 20000000LL;
    // One broken frame in 4500 separates the precisions: JSON shows 99.98 and 0.02, while the text
    // rounds to 100.0 % and 0.0 %. Silent heartbeats are counted apart and do not enter the total.
    st.frames_good = 4499;
    st.frames_broken = 1;
    st.frames_empty = 12000;
    st.noise_bytes = 7;
    st.reconnections = 2;
    st.cmds_sent_queue = 3;
    st.cmds_sent_signal = 1;
    st.last_serial = 1001;
    st.pose_x_mm = 120.04;
    st.pose_y_mm = -35.5;
    st.pose_heading_deg = 45.25;
    std::strcpy(st.port, "/dev/ttySAC1");
    v.now_ns = 100LL * 1000000000LL;
    // Set 90.25 s after the realtime start although the monotonic clock says 90.0 s. The extra
    // quarter second reveals a mix-up of clocks: the watch time must end in .250 and the uptime
    // must stay 90.000.
    v.now_realtime_ns = 1700000090LL * 1000000000LL + 250000000LL;
    // Printed with one decimal, this becomes 50.0 in both outputs.
    v.frames_per_s = 49.95;
    return v;
}

// Compares the two full outputs for the same view. The sent total is a sum, 3 from the queue plus
// 1 from signals, and the reason is null in JSON because the node runs.
TEST(L0ctlStatus, WordsAndJsonOfARunningNode) {
    const NodeView v = RunningNode();
    std::ostringstream text, json;
    WriteStatusText(text, v);
    WriteStatusJson(json, v);
    EXPECT_EQ(text.str(),
              "node:          running, pid 4321\n"
              "port:          /dev/ttySAC1\n"
              "uptime:        90.0 s\n"
              "link:          up\n"
              "frames:        50.0 good/s, good 100.0 %, broken 0.0 % of 4500 (12000 silent "
              "heartbeats, 7 noise bytes)\n"
              "reconnections: 2\n"
              "last frame:    0.02 s ago\n"
              "commands:      4 sent (3 from the queue, 1 from signals), 0 not sent, last #1001\n"
              "pose:          x 120.0 mm, y -35.5 mm, heading 45.25 deg\n");
    EXPECT_EQ(
        json.str(),
        "{\"running\": true, \"reason\": null, \"pid\": 4321, \"port\": \"/dev/ttySAC1\", "
        "\"link\": \"up\", \"layout_version\": 2, \"started_unix_s\": 1700000000.000, "
        "\"uptime_s\": 90.000, \"last_frame_age_s\": 0.020, \"frames_per_s\": 50.0, "
        "\"frames_good\": 4499, \"frames_broken\": 1, \"frames_empty\": 12000, \"noise_bytes\": 7, "
        "\"good_pct\": 99.98, \"broken_pct\": 0.02, \"reconnections\": 2, \"commands\": "
        "{\"sent_queue\": 3, \"sent_signal\": 1, \"not_sent\": 0, \"last_serial\": 1001}, "
        "\"pose\": {\"x_mm\": 120.0, \"y_mm\": -35.5, \"heading_deg\": 45.25}}\n");
}

// With the record beside the status: the distances in centimetres, or why there are none, and
// each set SEN1 bit by name.
TEST(L0ctlStatus, TheRecordsDistancesAndSafetyFlagsInWordsAndJson) {
    // The sensor readings and SEN1 value put into the record, the exact lines the text must gain,
    // and the end of the JSON output.
    struct Case {
        uint16_t left, right;
        uint8_t sen1;
        const char* text;
        const char* json;
    };
    // The raw value falls as the distance grows, and the rows pin both ends of the usable range:
    // 2800 is 10.0 cm, 494 is 80.0 cm, and 493 is already too far. Outside it the text says which
    // side was left while JSON gives null, so a JSON reader needs the raw value to tell too close
    // from too far. The three bits set in 0x8C yield three names.
    const Case cases[] = {
        {1102, 0, 0x00,
         "distance:      left 33.1 cm (raw 1102), right nothing within 80 cm (raw 0)\n"
         "safety:        none (SEN1 0x00)\n",
         "\"sensors\": {\"ir_left_raw\": 1102, \"ir_left_cm\": 33.1, \"ir_right_raw\": 0, "
         "\"ir_right_cm\": null, \"conditions\": [], \"sen1\": 0}}\n"},
        {2800, 4095, 0x03,
         "distance:      left 10.0 cm (raw 2800), right closer than 10 cm (raw 4095)\n"
         "safety:        drop front-left, drop front-right (SEN1 0x03)\n",
         "\"sensors\": {\"ir_left_raw\": 2800, \"ir_left_cm\": 10.0, \"ir_right_raw\": 4095, "
         "\"ir_right_cm\": null, \"conditions\": [\"drop front-left\", \"drop front-right\"], "
         "\"sen1\": 3}}\n"},
        {494, 493, 0x8C,
         "distance:      left 80.0 cm (raw 494), right nothing within 80 cm (raw 493)\n"
         "safety:        drop rear-left, drop rear-right, compact right (SEN1 0x8C)\n",
         "\"conditions\": [\"drop rear-left\", \"drop rear-right\", \"compact right\"], "
         "\"sen1\": 140}}\n"},
    };
    const NodeView v = RunningNode();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Robot_msg_node01_t r{};
        r.RobotSensor.GP2Y0A_Left = c.left;
        r.RobotSensor.GP2Y0A_Right = c.right;
        r.RobotSensor.SEN1 = c.sen1;
        // The bare output is written without a record; comparing against it proves that the
        // record's lines are added at the end and change nothing before them.
        std::ostringstream text, json, bare;
        WriteStatusText(text, v, &r);
        WriteStatusJson(json, v, &r);
        WriteStatusText(bare, v);
        // The status's own lines, then the record's.
        EXPECT_EQ(text.str(), bare.str() + c.text);
        const std::string j = json.str();
        // Keeps the subtraction below from wrapping around: with an output shorter than the
        // expected tail, the unsigned difference would become huge and substr would throw.
        ASSERT_GT(j.size(), std::strlen(c.json));
        EXPECT_EQ(j.substr(j.size() - std::strlen(c.json)), c.json) << j;
    }
}

// No frame yet (0 of 0 frames), a dead node (its uptime stops at its last heartbeat) and no
// status object at all.
TEST(L0ctlStatus, NodesWithoutFramesAndDeadOnes) {
    // With no good and no broken frames the percentages would divide by zero, so the text says
    // none received yet and JSON gives null.
    NodeView v = RunningNode();
    v.st.frames_good = v.st.frames_broken = 0;
    // Zero marks that no frame has arrived. Taken as a time it would give an age of 100 s instead
    // of "none yet".
    v.st.last_frame_ns = 0;
    v.st.link_state = LINK_Starting;
    // last_serial keeps its 1001, yet the expected commands line ends after "not sent": with
    // nothing sent, the last serial must be left out.
    v.st.cmds_sent_queue = v.st.cmds_sent_signal = 0;
    std::ostringstream text, json;
    WriteStatusText(text, v);
    WriteStatusJson(json, v);
    EXPECT_NE(text.str().find("frames:        50.0 good/s, none received yet (12000 silent"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("last frame:    none yet\n"), std::string::npos);
    EXPECT_NE(text.str().find("commands:      0 sent (0 from the queue, 0 from signals), 0 not "
                              "sent\n"),
              std::string::npos);
    EXPECT_NE(json.str().find("\"last_frame_age_s\": null"), std::string::npos) << json.str();
    EXPECT_NE(json.str().find("\"good_pct\": null, \"broken_pct\": null"), std::string::npos);
    EXPECT_NE(json.str().find("\"link\": \"starting\""), std::string::npos);

    v = RunningNode();
    v.running = false;
    v.reason = "the node's pid 4321 is gone";
    // Moves the present 5 s past the last heartbeat, which stays at 100 s. The uptime has to be
    // 100 - 10 = 90 s, not 95 s, and the gap appears as the heartbeat's age.
    v.now_ns += 5LL * 1000000000LL;
    v.frames_per_s = 0;
    // Empties the streams, since further output would otherwise be appended to that of the
    // previous view.
    text.str("");
    json.str("");
    WriteStatusText(text, v);
    WriteStatusJson(json, v);
    // Its heartbeat stopped with it; its link is not "up" any more.
    EXPECT_EQ(text.str().substr(0, text.str().find('\n')),
              "node:          dead, pid 4321, last heartbeat 5.0 s ago (the node's pid 4321 is "
              "gone)");
    EXPECT_NE(text.str().find("uptime:        90.0 s\n"), std::string::npos) << text.str();
    // The stored link state is still LINK_Up from RunningNode, so the writer has to let the dead
    // node override it.
    EXPECT_NE(text.str().find("link:          none, the node is dead\n"), std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find(" up\n"), std::string::npos) << text.str();
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix.
    EXPECT_EQ(json.str().rfind("{\"running\": false, \"reason\": \"the node's pid 4321 is gone\", "
                               "\"pid\": 4321,",
                               0),
              0u)
        << json.str();

    NodeView none{};
    none.reason = "no status object /shm_node01_status; \"quoted\"\n";
    text.str("");
    json.str("");
    WriteStatusText(text, none);
    WriteStatusJson(json, none);
    EXPECT_EQ(text.str(), "node:          not running (" + none.reason + ")\n");
    EXPECT_EQ(json.str(),
              "{\"running\": false, \"reason\": \"no status object /shm_node01_status; "
              "\\\"quoted\\\"\\u000a\"}\n");
}

// A record with values that are easy to tell apart in the output: the gyro angle is negative so
// that the heading's changed sign shows, the right wheel has twice the ticks of the left, and one
// distance is in range while the other is too close.
Robot_msg_node01_t SampleRecord() {
    Robot_msg_node01_t r{};
    r.RobotSensor.IMU7011_Angle = -30.5f;
    r.RobotSensor.IMU7011_AngleRate = 2.25f;
    r.RobotSensor.GP2Y0A_Left = 1102;
    r.RobotSensor.GP2Y0A_Right = 3000;
    r.RobotSensor.SEN1 = 0x30;  // suspend only
    r.RobotSensor.SEN2 = 0x05;
    r.RobotSensor.Hall_Left_Total = 2474;
    r.RobotSensor.Hall_Right_Total = 4948;
    r.RobotState.State = STAT_MOVE_TURNLEFT;
    r.RobotMotionRes.serialnum = 1002;
    r.RobotMotionRes.state = ME_STATE_ABORT3;
    return r;
}

// Units on every value, the heading beside the raw gyro angle with its sign as goto uses it,
// flags as yes/no, and the state names goto prints.
TEST(L0ctlWatch, ShowsTheRecordWithUnitsAndGotosNames) {
    // The two sources are joined in one display: pid, link, record age and pose come from the
    // status view, the sensor and motion values from the record. 2474 ticks are shown as 1000.0
    // mm, the same scale as for sent distances.
    const NodeView v = RunningNode();
    const Robot_msg_node01_t r = SampleRecord();
    std::ostringstream text;
    WriteWatchText(text, v, r);
    EXPECT_EQ(text.str(),
              "level0_node pid 4321 | link up | record age 0.02 s\n"
              "  heading         30.50 deg  (gyro -30.50 deg; heading = -gyro, counter-clockwise "
              "positive)\n"
              "  gyro rate       2.25 deg/s\n"
              "  distance L / R  1102 / 3000 raw (33.1 cm / closer than 10 cm)\n"
              "  drop            no\n"
              "  suspend         yes\n"
              "  compact         no  (SEN1 0x30, SEN2 0x05)\n"
              "  safety          suspend left, suspend right\n"
              "  wheels L / R    2474 / 4948 ticks (1000.0 / 2000.0 mm)\n"
              "  motion          STAT_MOVE_TURNLEFT\n"
              "  last command    #1002 ME_STATE_ABORT3 (suspend)\n"
              "  pose (node)     x 120.0 mm, y -35.5 mm, heading 45.25 deg\n");

    std::ostringstream json;
    // The record goes in by pointer here, because the JSON form must also work without one, as the
    // dead node below shows. SEN1 appears in decimal, 48 for 0x30.
    WriteWatchJson(json, v, &r);
    EXPECT_EQ(json.str(),
              "{\"t\": 1700000090.250, \"running\": true, \"pid\": 4321, \"link\": \"up\", "
              "\"record_age_s\": 0.020, \"pose\": {\"x_mm\": 120.0, \"y_mm\": -35.5, "
              "\"heading_deg\": 45.25}, \"motion\": {\"state\": \"STAT_MOVE_TURNLEFT\", "
              "\"serial\": 1002, \"exec\": \"ME_STATE_ABORT3\"}, \"sensors\": "
              "{\"gyro_angle_deg\": -30.50, \"gyro_rate_deg_s\": 2.25, \"ir_left_raw\": 1102, "
              "\"ir_left_cm\": 33.1, \"ir_right_raw\": 3000, \"ir_right_cm\": null, "
              "\"conditions\": [\"suspend left\", \"suspend right\"], "
              "\"hall_left_ticks\": 2474, \"hall_right_ticks\": 4948, "
              "\"drop\": false, \"suspend\": true, \"compact\": false, \"sen1\": 48, "
              "\"sen2\": 5}}\n");

    // The status is kept from the running node, so the pid can still be reported. With no record
    // the object ends there, leaving out the pose, motion and sensors instead of printing old
    // values.
    NodeView dead = v;
    dead.running = false;
    dead.reason = "the node's heartbeat is 3.2 s old (pid 4321, stuck?)";
    json.str("");
    WriteWatchJson(json, dead, nullptr);
    EXPECT_EQ(json.str(),
              "{\"t\": 1700000090.250, \"running\": false, \"reason\": \"the node's heartbeat is "
              "3.2 s old (pid 4321, stuck?)\", \"pid\": 4321}\n");
}

TEST(L0ctlTeleop, KeysBecomeCommandsOfTheSetStep) {
    struct Case {
        std::string bytes;
        int key;
        // The number of bytes the decoder took from the front of the input. Zero means that it
        // needs more bytes before it can decide.
        size_t used;
    };
    // Three outcomes without a key must be told apart by the count: an unfinished arrow takes 0
    // bytes and waits, a known but meaningless sequence is taken whole, and an Escape followed by
    // an unrelated character takes 1, which leaves that character to be decoded next. Byte 003 is
    // what Ctrl-C sends when the terminal does not turn it into a signal.
    const Case cases[] = {
        {"w", KEY_Forward, 1},
        {"W", KEY_Forward, 1},
        {"\033[A", KEY_Forward, 3},
        {"s", KEY_Backward, 1},
        {"\033[B", KEY_Backward, 3},
        {"a", KEY_Left, 1},
        {"\033[D", KEY_Left, 3},
        {"d", KEY_Right, 1},
        {"\033OC", KEY_Right, 3},
        {" ", KEY_Stop, 1},
        {"q", KEY_Quit, 1},
        {"\003", KEY_Quit, 1},
        {"\033[1;5A", KEY_Forward, 6},  // Ctrl-arrow
        {"\033[", KEY_None, 0},         // the rest of the arrow is still to come
        {"\033", KEY_None, 0},          //
        {"\033x", KEY_None, 1},         // a lone Escape, then x
        {"\033[H", KEY_None, 3},        // Home: known, but no meaning here
        {"x", KEY_None, 1},
        {"", KEY_None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Starts at a count that no case expects, so a decoder that forgets to set it fails, even
        // where 0 is right.
        size_t used = 99;
        EXPECT_EQ(DecodeTeleopKey(c.bytes.data(), c.bytes.size(), used), c.key);
        EXPECT_EQ(used, c.used);
    }

    // The fields are the step in mm, the step in degrees and the speed, in that order.
    const TeleopRequest req{100.0, 15.0, 500};
    MCB_t m = TeleopCommand(KEY_Forward, req, 7);
    EXPECT_EQ(m.cmd_move, CMD_MOVE_Forward);
    EXPECT_EQ(m.SetDis, 247);  // 100 x 2.474 truncated
    EXPECT_EQ(m.SetSpeed, 500);
    EXPECT_EQ(m.serialnum, 7);
    m = TeleopCommand(KEY_Right, req, 8);
    EXPECT_EQ(m.cmd_move, CMD_MOVE_TurnRight);
    // 15 degrees x 100. The distance must stay 0, since a turn has none.
    EXPECT_EQ(m.SetAngle, 1500);
    EXPECT_EQ(m.SetDis, 0);
    m = TeleopCommand(KEY_Backward, req, 9);
    EXPECT_EQ(m.cmd_move, CMD_MOVE_Backward);
    EXPECT_EQ(TeleopCommand(KEY_Stop, req, 10).cmd_move, CMD_MOVE_Stop);
}

// The time column must be present but does not reach the pose, and the two raw columns may follow
// the heading. Comment and blank lines are skipped, so five lines of input give three poses.
TEST(L0ctlTrueTrack, ReadsTheSimulatorsTraceAndNamesABadLine) {
    std::istringstream good(
        "# t x y heading\n0.00 0 0 0\n\n0.02 1.5 -2 90.5\n0.04 2 -2 90.5 0 1200\n");
    std::vector<pose_t> track;
    std::string err;
    ASSERT_TRUE(ReadTrueTrack(good, track, err)) << err;
    ASSERT_EQ(track.size(), 3u);
    EXPECT_FLOAT_EQ(track[1].x, 1.5f);
    EXPECT_FLOAT_EQ(track[1].y, -2.0f);
    EXPECT_FLOAT_EQ(track[1].theta, 90.5f);

    // The rows cover 3, 5 and 7 columns, a word, a nan on the second line and a word in an
    // optional column. They all end in a newline, without which the last line would count as
    // unfinished and not as bad.
    for (const char* bad : {"0 1 2\n", "0 1 2 3 4\n", "0 1 two 3\n", "0 0 0 0\n0 1 nan 0\n",
                            "0 1 2 3 4 x\n", "0 1 2 3 4 5 6\n"}) {
        SCOPED_TRACE(bad);
        std::istringstream in(bad);
        EXPECT_FALSE(ReadTrueTrack(in, track, err));
        EXPECT_NE(err.find("is not \"t_s x_mm y_mm heading_deg [left_raw right_raw]\""),
                  std::string::npos)
            << err;
    }
    // A trace still being written may end inside its last line.
    std::istringstream growing("0.00 0 0 0\n0.02 1.5 -2");
    // The last line lacks both its heading and its newline and is dropped without an error. The
    // vector was used before, so a size of 1 also shows that no old poses remain in it.
    ASSERT_TRUE(ReadTrueTrack(growing, track, err)) << err;
    EXPECT_EQ(track.size(), 1u);

    // Input without a single pose is a failure, not an empty track.
    std::istringstream empty("# nothing\n");
    EXPECT_FALSE(ReadTrueTrack(empty, track, err));
}

// The number of elements whose opening tag holds `attr`.
size_t Marked(const std::string& svg, const std::string& attr) {
    // This counts text, not parsed elements, so callers pass the attribute with its quotes to keep
    // a short value from matching the start of a longer one.
    return CountOf(svg, attr);
}

// The plot as a reader checks it: axes with millimetre ticks, a legend, one marker per goal
// saying whether it was reached, the abort with its state, and the final errors.
TEST(L0ctlPlot, ShowsWhatARunReachedAndWhereItStopped) {
    const std::vector<pose_t> goals = {{600, 0, 0}, {600, 600, 90}, {0, 600, 180}};
    // A run that stops on the way to goal 2. The writer takes this result as it stands, so the
    // fields have to agree with each other: three commands, four stops counting the start, and the
    // same pose for the end and the abort.
    GotoResult res;
    res.outcome = GOTO_Aborted;
    res.message = "#3 ended with ME_STATE_ABORT2 (drop) at (600.0, 250.0, 90.0)";
    res.start = pose_t{0, 0, 0};
    res.end = pose_t{600, 250, 90};
    res.path = {{0, 0, 0}, {300, 0, 0}, {600, 0, 0}, {600, 0, 90}, {600, 250, 90}};
    res.stops = {{0, 0, 0}, {600, 0, 0}, {600, 0, 90}, {600, 250, 90}};
    res.reached = {true, false, false};
    res.commands = 3;
    res.aborted = true;
    res.abort_state = ME_STATE_ABORT2;
    res.abort_pose = pose_t{600, 250, 90};
    // Ends at (603, 252) where the run believed (600, 250): the square root of 9 + 4 is 3.6 mm,
    // the dead reckoning error expected below, with equal headings.
    const std::vector<pose_t> truth = {{0, 0, 0}, {601, 3, 0}, {603, 252, 90}};
    std::ostringstream os;
    WriteGotoSvg(os, goals, res, truth);
    const std::string svg = os.str();

    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    // Checks that groups are closed. The search also hits other element names starting with g, so
    // the equality holds as long as the writer uses none.
    EXPECT_EQ(CountOf(svg, "<g"), CountOf(svg, "</g>"));
    EXPECT_EQ(Marked(svg, "id=\"x-axis\""), 1u);
    EXPECT_EQ(Marked(svg, "id=\"y-axis\""), 1u);
    EXPECT_NE(svg.find(">x (mm)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">y (mm)</text>"), std::string::npos);
    // Ticks every 100 mm over a 600 mm square, at the same scale on both axes.
    for (const char* tick : {">0</text>", ">100</text>", ">300</text>", ">600</text>"})
        EXPECT_EQ(CountOf(svg, tick), 2u) << tick;
    EXPECT_EQ(Marked(svg, "id=\"legend\""), 1u);
    EXPECT_NE(svg.find("true path (simulator)"), std::string::npos);
    EXPECT_EQ(Marked(svg, "class=\"goal\""), goals.size());
    EXPECT_EQ(Marked(svg, "data-reached=\"yes\""), 1u);
    EXPECT_EQ(Marked(svg, "data-reached=\"no\""), 2u);
    EXPECT_NE(svg.find("data-goal=\"3\" data-reached=\"no\""), std::string::npos);
    EXPECT_EQ(Marked(svg, "class=\"start\""), 1u);
    EXPECT_EQ(Marked(svg, "class=\"end\""), 1u);
    EXPECT_GE(Marked(svg, "class=\"direction\""), 1u);
    EXPECT_EQ(Marked(svg, "class=\"true-track\""), 1u);
    EXPECT_EQ(Marked(svg, "class=\"abort\""), 1u);
    EXPECT_NE(svg.find("abort: ME_STATE_ABORT2 (drop)"), std::string::npos);
    EXPECT_NE(svg.find("1 of 3 goals reached, aborted"), std::string::npos);
    // Goal 2 is the one missed: 350 mm short of it.
    EXPECT_NE(svg.find("error to goal 2: 350.0 mm, 0.00 deg"), std::string::npos);
    EXPECT_NE(svg.find("dead reckoning off by 3.6 mm, 0.00 deg"), std::string::npos);

    // A clean run: every goal reached, nothing aborted.
    res.outcome = GOTO_Reached;
    res.message.clear();
    res.reached = {true, true, true};
    // The abort state and pose stay filled from the first run, so the missing abort marker further
    // down shows that this flag alone decides.
    res.aborted = false;
    // Exactly the third goal, which makes both final errors zero.
    res.end = pose_t{0, 600, 180};
    os.str("");
    WriteGotoSvg(os, goals, res, {});
    const std::string clean = os.str();
    EXPECT_EQ(Marked(clean, "data-reached=\"yes\""), 3u);
    EXPECT_EQ(Marked(clean, "class=\"abort\""), 0u);
    EXPECT_EQ(Marked(clean, "class=\"true-track\""), 0u);
    EXPECT_NE(clean.find("all 3 goals reached"), std::string::npos);
    EXPECT_NE(clean.find("error to goal 3: 0.0 mm, 0.00 deg"), std::string::npos);
    EXPECT_EQ(Marked(clean, "class=\"world\""), 0u);

    // With the simulator's world: its floor, ramp, box and walls under the paths, each in the
    // legend, and the body at the true end drawn at the plot's scale.
    SimWorld world{};
    std::istringstream text(
        "edge -200 -200 800 -200 800 800 -200 800\n"
        "ramp 100 300 200 300 200 400\n"
        "box 400 400 100 100 0\n"
        "wall -300 -300 900 -300\nwall 900 -300 900 900\n");
    std::string err;
    // ParseWorld returns 0 on success; on failure the test stops here, before the plot is drawn
    // from a half-filled world.
    ASSERT_EQ(ParseWorld(text, "w", world, err), 0) << err;
    os.str("");
    WriteGotoSvg(os, goals, res, truth, &world);
    const std::string in_world = os.str();
    EXPECT_EQ(CountOf(in_world, "<g"), CountOf(in_world, "</g>"));
    EXPECT_EQ(Marked(in_world, "class=\"world\""), 1u);
    EXPECT_EQ(Marked(in_world, "class=\"floor\""), 1u);
    EXPECT_EQ(Marked(in_world, "class=\"ramp\""), 1u);
    EXPECT_EQ(Marked(in_world, "class=\"box\""), 1u);
    EXPECT_EQ(Marked(in_world, "class=\"wall\""), 2u);
    EXPECT_EQ(Marked(in_world, "class=\"body\""), 1u);
    // The angle brackets around the two short labels make them match legend text and not the class
    // attributes of the same name.
    for (const char* label : {"floor; beyond its edge a drop", "ramp (lifts a wheel)", ">box<",
                              ">wall<", "the robot's body at the true end"})
        EXPECT_NE(in_world.find(label), std::string::npos) << label;
    // The walls reach past the paths (0..603): the ticks now run from -400 to 1000, every 200.
    EXPECT_EQ(CountOf(in_world, ">-400</text>"), 2u);
    EXPECT_EQ(CountOf(in_world, ">1000</text>"), 2u);
    // The body's radius at the scale of the axes: 100 mm is a tenth of 1000 mm of ticks.
    const size_t body = in_world.find("class=\"body\"");
    // If the body is missing, this search starts past the end and fails as well, so the one ASSERT
    // below covers both lookups.
    const size_t r_at = in_world.find(" r=\"", body);
    ASSERT_NE(r_at, std::string::npos);
    // Skips the four characters of the search string to reach the number; strtod stops at the
    // closing quote.
    const double r_px = std::strtod(in_world.c_str() + r_at + 4, nullptr);
    // Finds a tick by its label and steps back to the nearest x attribute before it. Labels occur
    // on both axes and the first match is used, so this relies on the x axis being written before
    // the y axis.
    auto tick_x = [&](const char* label) {
        const size_t t = in_world.find(std::string(">") + label + "</text>");
        const size_t x = in_world.rfind(" x=\"", t);
        return std::strtod(in_world.c_str() + x + 4, nullptr);
    };
    EXPECT_NEAR(r_px, (tick_x("1000") - tick_x("0")) / 10, 0.2);
}

}  // namespace
