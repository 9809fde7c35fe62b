/*
 * Checks the bridge's core functions by calling them directly, with times, payloads and node data
 * handed in as plain values, so no broker and no running node takes part. A payload becomes a
 * BridgeCommand through ParseCommand, CommandIsFresh then judges its age, and BuildResultJson
 * writes the answer. Other tests cover the published state, the options, the loop's timers, the
 * TLS failures and the fleet view, which is fed with the bridge's own output and whose goto
 * command is parsed back. Tables of cases carry much of the work, and refusals are matched by a
 * fragment of their text. The tests keep no state between them, so they can run in any order;
 * LiveState gives its callers a fresh copy of one common input.
 */
#include "BridgeCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/x509_vfy.h>

#include "COM_Protocol.h"
#include "L0ctlCore.h"

namespace {

using nlohmann::json;

// Hands the parser a pointer and a length, as for a message that has no terminating zero. The cast
// only changes the character type; the bytes stay owned by `payload`, which outlives the call.
bool Parse(const std::string& payload, BridgeCommand& cmd, std::string& error) {
    return ParseCommand(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), cmd,
                        error);
}

// Distances are scaled by 2.474 ticks per millimetre and cut to a whole number; turns are scaled
// by 100, to hundredths of a degree. A speed left out becomes 800. A given speed replaces only the
// one that matters for the move: SetSpeed for forward and backward, SetAngSpeed for left and
// right.
TEST(BridgeCommands, BuildTheCommandWithTheGeneratorsScales) {
    struct Case {
        const char* payload;
        int kind;
        uint8_t move;
        uint16_t dis, angle, speed, ang_speed;
    };
    // 26489 is the largest whole distance that fits the 16-bit field: 26489 x 2.474 = 65533.79,
    // cut to 65533, while 26490 would give 65536.26 and is refused in the next test. The turn of
    // 0.5 degree becomes 50. The stop, estop and release rows carry no distance or angle and share
    // CMD_MOVE_Stop, so only `kind` tells them apart. One row puts the id last, since the order of
    // the keys must not matter.
    const Case cases[] = {
        {R"({"id":"a","move":"forward","amount":30})", BRIDGE_CMD_Move, CMD_MOVE_Forward, 74, 0,
         800, 800},  // 30 x 2.474 = 74.22
        {R"({"id":"a","move":"backward","amount":1000,"speed":400})", BRIDGE_CMD_Move,
         CMD_MOVE_Backward, 2474, 0, 400, 800},
        {R"({"id":"a","move":"left","amount":90})", BRIDGE_CMD_Move, CMD_MOVE_TurnLeft, 0, 9000,
         800, 800},
        {R"({"id":"a","move":"right","amount":0.5,"speed":300})", BRIDGE_CMD_Move,
         CMD_MOVE_TurnRight, 0, 50, 800, 300},
        {R"({"id":"a","move":"forward","amount":26489})", BRIDGE_CMD_Move, CMD_MOVE_Forward, 65533,
         0, 800, 800},
        {R"({"id":"a","move":"stop"})", BRIDGE_CMD_Stop, CMD_MOVE_Stop, 0, 0, 800, 800},
        {R"({"stop":true,"id":"a"})", BRIDGE_CMD_Stop, CMD_MOVE_Stop, 0, 0, 800, 800},
        {R"({"id":"a","estop":true})", BRIDGE_CMD_Estop, CMD_MOVE_Stop, 0, 0, 800, 800},
        {R"({"id":"a","release":true})", BRIDGE_CMD_Release, CMD_MOVE_Stop, 0, 0, 800, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A new command for each case, so that a field the parser failed to set cannot pass with
        // the value of the case before.
        BridgeCommand cmd;
        std::string error;
        ASSERT_TRUE(Parse(c.payload, cmd, error)) << error;
        EXPECT_EQ(cmd.id, "a");
        EXPECT_EQ(cmd.kind, c.kind);
        EXPECT_EQ(cmd.move.cmd_move, c.move);
        EXPECT_EQ(cmd.move.SetDis, c.dis);
        EXPECT_EQ(cmd.move.SetAngle, c.angle);
        EXPECT_EQ(cmd.move.SetSpeed, c.speed);
        EXPECT_EQ(cmd.move.SetAngSpeed, c.ang_speed);
    }

    // A goto fills `aim` in millimetres and degrees without scaling. -180 is the lower end of the
    // heading range and is still accepted; the refusal cases show 181 as too large.
    BridgeCommand cmd;
    std::string error;
    ASSERT_TRUE(
        Parse(R"({"id":"g1","goto":{"x_mm":300,"y_mm":-200.5,"heading_deg":-180}})", cmd, error))
        << error;
    EXPECT_EQ(cmd.kind, BRIDGE_CMD_Goto);
    EXPECT_FLOAT_EQ(cmd.aim.x, 300.0f);
    EXPECT_FLOAT_EQ(cmd.aim.y, -200.5f);
    EXPECT_FLOAT_EQ(cmd.aim.theta, -180.0f);
}

// Each refusal must say what is wrong and, where an id string could be read, still carry it, so
// that the sender can match the answer to its command.
TEST(BridgeCommands, RefuseBadPayloadsWithAReasonAndTheirId) {
    struct Case {
        // A std::string and not a literal, because the cases with an overlong id and an overlong
        // payload are put together at run time.
        std::string payload;
        const char* says;
        // True when the result must carry a string id, false when its id must be null.
        bool id_kept;
    };
    // The limits are tested just past their edge: 655.36 degrees x 100 = 65536, one more than 16
    // bits hold, and a speed of 65536 likewise. Amounts that scale to less than one unit are
    // refused instead of becoming a motion of zero: 0.1 mm gives 0.2474 tick, 0.001 degree gives
    // 0.1 hundredth. 1e400 does not fit a double, so the JSON parser itself rejects it. The last
    // payload is well-formed JSON with an id, yet its size is refused before the id is read.
    const std::vector<Case> cases = {
        {"forward 10", "not JSON", false},
        {"", "not JSON", false},
        {R"([{"id":"a"}])", "not a JSON object", false},
        {R"({"move":"forward","amount":10})", "no id", false},
        {R"({"id":5,"move":"forward","amount":10})", "id must be a string", false},
        {R"({"id":"","move":"stop"})", "id must be a string", true},
        {R"({"id":")" + std::string(129, 'x') + R"(","move":"stop"})", "id must be a string", true},
        {R"({"id":"a"})", "no command", true},
        {R"({"id":"a","move":"fly","amount":1})", "unknown move \"fly\"", true},
        {R"({"id":"a","move":7,"amount":1})", "move must be a string", true},
        {R"({"id":"a","move":"forward","amount":10,"colour":"red"})", "unknown field \"colour\"",
         true},
        {R"({"id":"a","move":"forward"})", "needs an amount (millimetres)", true},
        {R"({"id":"a","move":"forward","amount":"10"})", "amount must be a number", true},
        {R"({"id":"a","move":"forward","amount":0})", "out of range", true},
        {R"({"id":"a","move":"forward","amount":-5})", "out of range", true},
        {R"({"id":"a","move":"forward","amount":26490})", "out of range", true},
        {R"({"id":"a","move":"left","amount":655.36})", "out of range", true},
        {R"({"id":"a","move":"forward","amount":1e400})", "not JSON", false},
        {R"({"id":"a","move":"forward","amount":0.1})", "less than one encoder tick", true},
        {R"({"id":"a","move":"right","amount":0.001})", "less than 0.01 degree", true},
        {R"({"id":"a","move":"forward","amount":10,"speed":0})", "speed must be a whole", true},
        {R"({"id":"a","move":"forward","amount":10,"speed":1.5})", "speed must be a whole", true},
        {R"({"id":"a","move":"forward","amount":10,"speed":65536})", "speed must be a whole", true},
        {R"({"id":"a","move":"stop","amount":3})", "stop takes no amount", true},
        {R"({"id":"a","stop":false})", "stop must be true", true},
        {R"({"id":"a","stop":"yes"})", "stop must be true", true},
        {R"({"id":"a","stop":true,"move":"stop"})", "more than one command", true},
        {R"({"id":"a","stop":true,"amount":3})", "amount and speed belong to move", true},
        {R"({"id":"a","estop":false})", "estop must be true", true},
        {R"({"id":"a","release":1})", "release must be true", true},
        {R"({"id":"a","estop":true,"stop":true})", "more than one command", true},
        {R"({"id":"a","estop":true,"release":true})", "more than one command", true},
        {R"({"id":"a","goto":[1,2,3]})", "goto must be an object", true},
        {R"({"id":"a","goto":{"x_mm":1,"y_mm":2}})", "goto.heading_deg must be a number", true},
        {R"({"id":"a","goto":{"x_mm":1,"y_mm":"2","heading_deg":0}})", "goto.y_mm must be", true},
        {R"({"id":"a","goto":{"x_mm":1,"y_mm":2,"heading_deg":0,"z":1}})",
         "unknown field goto.\"z\"", true},
        {R"({"id":"a","goto":{"x_mm":20000,"y_mm":0,"heading_deg":0}})", "out of range", true},
        {R"({"id":"a","goto":{"x_mm":0,"y_mm":0,"heading_deg":181}})", "out of range", true},
        {R"({"id":"a","move":"stop","pad":")" + std::string(4100, ' ') + R"("})", "over the limit",
         false},
    };
    for (const Case& c : cases) {
        // The trace shows only the first 80 characters, as one payload is over 4000 long.
        SCOPED_TRACE(c.payload.substr(0, 80));
        BridgeCommand cmd;
        std::string error;
        EXPECT_FALSE(Parse(c.payload, cmd, error));
        // Looks for a fragment, so the wording around it may change without breaking the test.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // The result goes back as JSON, with the id when there was a string one.
        const json r = json::parse(BuildResultJson(cmd, false, error));
        EXPECT_EQ(r["accepted"], false);
        EXPECT_EQ(r["error"], error);
        // An empty or overlong id is refused but still echoed as a string; a missing id, one of
        // another type, or a payload that was not read gives null. The command must therefore keep
        // "no id" apart from an empty id, because the row with an empty id expects a string here.
        if (c.id_kept)
            EXPECT_TRUE(r["id"].is_string());
        else
            EXPECT_TRUE(r["id"].is_null());
    }
}

// Compared as text and not as parsed JSON, which also fixes the order of the keys. The quote
// inside the id must come out escaped again, and the empty error of an accepted command is written
// as null.
TEST(BridgeCommands, ResultEchoesTheIdAndSaysAccepted) {
    BridgeCommand cmd;
    std::string error;
    ASSERT_TRUE(Parse(R"({"id":"k\"7","stop":true})", cmd, error));
    EXPECT_EQ(BuildResultJson(cmd, true, ""), R"({"id":"k\"7","accepted":true,"error":null})");
}

// sent_at from the network: both forms, exactly, and nothing that merely looks like them.
TEST(BridgeAge, SentAtIsReadStrictlyInBothForms) {
    // The one instant that most accepted forms below must come to, in milliseconds since 1970.
    const int64_t t0 = 1714566896789LL;  // 2024-05-01T12:34:56.789Z
    struct Case {
        std::string value;  // the JSON of the field
        // -1 can serve as the mark for a refusal because no time before 1970 is accepted; 0 is a
        // valid time.
        int64_t ms;         // -1: refused
        const char* says;
    };
    // Offsets are taken off to reach UTC: 14:34 at +02:00 and 07:04 at -05:30 are both 12:34. A
    // short fraction counts from the left, so .7 is 700 ms, which is t0 - 89. The upper limit is
    // the last millisecond of the year 9999: one more is refused, and so is 23:59:59-01:00 on that
    // day, which falls in the year 10000 in UTC. -0.5 must not be cut to 0 and pass, nor may
    // 18446744073709551615 wrap round to a signed value.
    const std::vector<Case> cases = {
        {"1714566896789", t0, ""},
        {"1714566896789.9", t0, ""},  // fractions of a millisecond are cut
        {"0", 0, ""},
        {"253402300799999", 253402300799999LL, ""},
        {R"("2024-05-01T12:34:56.789Z")", t0, ""},
        {R"("2024-05-01t12:34:56.789z")", t0, ""},
        {R"("2024-05-01T14:34:56.789+02:00")", t0, ""},
        {R"("2024-05-01T07:04:56.789-05:30")", t0, ""},
        {R"("2024-05-01T12:34:56.7891234Z")", t0, ""},
        {R"("2024-05-01T12:34:56Z")", t0 - 789, ""},
        {R"("2024-05-01T12:34:56.7Z")", t0 - 89, ""},
        {R"("2000-02-29T00:00:00Z")", 951782400000LL, ""},
        {R"("1970-01-01T00:00:00Z")", 0, ""},
        {"-1", -1, "out of range"},
        {"253402300800000", -1, "out of range"},
        {"18446744073709551615", -1, "out of range"},
        {"1e300", -1, "out of range"},
        {"-0.5", -1, "out of range"},
        {R"("1969-12-31T23:59:59.999Z")", -1, "out of range"},
        {R"("9999-12-31T23:59:59-01:00")", -1, "out of range"},
        {R"("1714566896789")", -1, "RFC 3339"},
        {R"("")", -1, "RFC 3339"},
        {R"("2024-05-01 12:34:56Z")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:56")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34Z")", -1, "RFC 3339"},
        {R"("2024-5-01T12:34:56Z")", -1, "RFC 3339"},
        {R"("2024-02-30T00:00:00Z")", -1, "RFC 3339"},
        {R"("2023-02-29T00:00:00Z")", -1, "RFC 3339"},
        {R"("2024-13-01T00:00:00Z")", -1, "RFC 3339"},
        {R"("2024-05-01T24:00:00Z")", -1, "RFC 3339"},
        {R"("2024-05-01T12:60:00Z")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:60Z")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:56.Z")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:56.1234567890Z")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:56+2:00")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:56+24:00")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:56+0200")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:56Zjunk")", -1, "RFC 3339"},
        {R"(" 2024-05-01T12:34:56Z")", -1, "RFC 3339"},
        {R"("2024-05-01T12:34:56\u0000Z")", -1, "RFC 3339"},
        {"true", -1, "RFC 3339"},
        {"null", -1, "RFC 3339"},
        {"[1714566896789]", -1, "RFC 3339"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        BridgeCommand cmd;
        std::string error;
        // The value is pasted in without quotes; string cases bring their own. This lets the same
        // table try numbers, true, null and an array.
        const bool ok = Parse(R"({"id":"a","stop":true,"sent_at":)" + c.value + "}", cmd, error);
        // The test is for 0 or more, since two cases are exactly the start of 1970.
        if (c.ms >= 0) {
            ASSERT_TRUE(ok) << error;
            EXPECT_TRUE(cmd.has_sent_at);
            EXPECT_EQ(cmd.sent_at_ms, c.ms);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            EXPECT_EQ(cmd.id, "a");  // the refusal still names the command
        }
    }
    // A command without sent_at is not an error. The flag stays false, which sends the age check
    // on to the message expiry or the time unread.
    BridgeCommand cmd;
    std::string error;
    ASSERT_TRUE(Parse(R"({"id":"a","stop":true})", cmd, error));
    EXPECT_FALSE(cmd.has_sent_at);
}

// Three sources of age, tried in this order: sent_at when there is one, else the message's expiry,
// else how long the message lay unread. The first that is present decides alone.
TEST(BridgeAge, FreshBySentAtElseByExpiryElseByTimeUnread) {
    const int64_t now = 1714566896789LL;
    struct Case {
        bool has_sent_at;
        int64_t sent_at_ms;
        double max_age_s;
        bool has_expiry;
        uint32_t expiry_s;
        double unread_s;
        const char* says;  // empty: fresh
    };
    // The edges differ between the rules. By sent_at an age equal to the limit is still fresh,
    // 2000 ms against 2 s, and 2001 ms is stale; by expiry a time unread equal to the expiry is
    // already too long, 1.0 s against 1 s. A message with an expiry of 3 s is fresh after 2.9 s
    // although max_age_s is 2, so the limit plays no part there. A sender's clock may run ahead by
    // up to 500 ms; 501 ms is refused.
    const Case cases[] = {
        {true, now, 2, false, 0, 0.002, ""},
        {true, now - 2000, 2, false, 0, 0.002, ""},  // at the limit
        {true, now - 2001, 2, false, 0, 0.002, "stale: sent 2.001 s ago, over the limit of 2 s"},
        {true, now - 4000, 5, false, 0, 0.002, ""},
        {true, now - 100000, 2, true, 600, 0.002, "stale: sent 100.000 s ago"},  // sent_at rules
        {true, now + 500, 2, false, 0, 0.002, ""},  // within the clock skew
        {true, now + 501, 2, false, 0, 0.002, "0.501 s ahead of the bridge's clock"},
        {true, now + 3600000, 2, false, 0, 0.002, "ahead of the bridge's clock"},
        {false, 0, 2, true, 10, 0.002, ""},
        {false, 0, 2, true, 3, 2.9, ""},
        {false, 0, 2, true, 3, 5.0, "message expiry of 3 s ran out"},
        {false, 0, 2, true, 1, 1.0, "message expiry of 1 s ran out"},
        {false, 0, 2, false, 0, 0.002, ""},
        {false, 0, 2, false, 0, 1.9, ""},
        {false, 0, 2, false, 0, 2.5, "neither sent_at nor a message expiry"},
        {false, 0, 0.5, false, 0, 0.6, "over the limit of 0.5 s"},
    };
    for (const Case& c : cases) {
        // Shows the send time as its distance from `now`, which is easier to read in a failure
        // than the full millisecond count.
        SCOPED_TRACE(std::to_string(c.has_sent_at) + " " + std::to_string(c.sent_at_ms - now) +
                     " " + std::to_string(c.has_expiry) + " " + std::to_string(c.unread_s));
        BridgeCommand cmd;
        cmd.kind = BRIDGE_CMD_Move;
        cmd.has_sent_at = c.has_sent_at;
        cmd.sent_at_ms = c.sent_at_ms;
        // Filled by position: the present time in milliseconds, the age limit, whether there is an
        // expiry, the expiry, the time unread. A change to the order of the fields in
        // CommandTiming must be followed here.
        const CommandTiming t{now, c.max_age_s, c.has_expiry, c.expiry_s, c.unread_s};
        std::string error;
        const bool fresh = CommandIsFresh(cmd, t, error);
        if (*c.says == '\0') {
            EXPECT_TRUE(fresh) << error;
        } else {
            EXPECT_FALSE(fresh);
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
}

// The limiter is given its time by the caller, so the test moves the clock by hand and needs no
// waiting.
TEST(BridgeRateLimit, AllowsABurstThenTheSetRate) {
    // One second in nanoseconds, the unit of the limiter's clock.
    const int64_t s = 1000000000LL;
    // Five per second with a burst of five, starting full at 10 s: five calls at that same instant
    // pass and the sixth does not.
    RateLimiter r = MakeRateLimiter(5, 5, 10 * s);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(RateAllow(r, 10 * s)) << i;
    EXPECT_FALSE(RateAllow(r, 10 * s));
    // A refused call must not throw away the part that has grown back: 0.1 s gives half a token
    // here, and the other half by 0.2 s makes the whole one that the next call takes.
    EXPECT_FALSE(RateAllow(r, 10 * s + s / 10));  // half a token back
    EXPECT_TRUE(RateAllow(r, 10 * s + s / 5));    // one whole token
    EXPECT_FALSE(RateAllow(r, 10 * s + s / 5));
    // A long pause refills no more than the burst.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(RateAllow(r, 100 * s)) << i;
    // The 89.8 s since the last token was taken would be worth 449 tokens at this rate; the cap
    // leaves five, so a sixth call fails.
    EXPECT_FALSE(RateAllow(r, 100 * s));
}

// Takes nanoseconds and cuts down to the millisecond, never up: .789999999 stays .789. Before 1970
// the cut goes to the earlier millisecond and not towards zero, so -1 ns is 23:59:59.999 of the
// day before.
TEST(BridgeTime, Rfc3339InUtcWithMilliseconds) {
    EXPECT_EQ(Rfc3339Ms(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(Rfc3339Ms(1714566896789999999LL), "2024-05-01T12:34:56.789Z");  // truncated
    EXPECT_EQ(Rfc3339Ms(951782400000000000LL), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(Rfc3339Ms(-1), "1969-12-31T23:59:59.999Z");
}

// A node that is alive, linked, moving forward and running a goto. It is returned by value, so a
// test can change its copy freely. The pose is slightly off round numbers on purpose: 300.04,
// -199.96 and 45.004 must come out as 300.0, -200.0 and 45.0, which shows that the output is
// rounded.
StateInput LiveState() {
    StateInput in{};
    in.robot = "r1";
    in.seq = 42;
    in.realtime_ns = 1714566896789000000LL;
    in.node_alive = true;
    in.have_status = true;
    in.status.pid = 321;
    in.status.link_state = LINK_Up;
    in.status.pose_x_mm = 300.04;
    in.status.pose_y_mm = -199.96;
    in.status.pose_heading_deg = 45.004;
    in.have_record = true;
    in.record.RobotSensor.IMU7011_Angle = -45.0f;
    in.record.RobotSensor.IMU7011_AngleRate = 1.5f;
    in.record.RobotSensor.GP2Y0A_Left = 812;
    in.record.RobotSensor.GP2Y0A_Right = 90;
    in.record.RobotSensor.SEN1 = 0x30;  // suspend
    // More than a signed 32-bit number can hold, so a counter that passed through int on its way
    // to the JSON would show as a wrong value.
    in.record.RobotSensor.Hall_Left_Total = 4000000000u;
    in.record.RobotSensor.Hall_Right_Total = 7;
    in.record.RobotState.State = STAT_MOVE_FORWARD;
    in.record.RobotMotionRes.serialnum = 1001;
    in.record.RobotMotionRes.state = ME_STATE_Running;
    in.goto_id = "g1";
    return in;
}

// Pins the names of the keys and the units that subscribers read. Renaming a key or changing its
// rounding breaks them, and this test with them.
TEST(BridgeState, CarriesTheDocumentedKeysWithUnits) {
    const json j = json::parse(BuildStateJson(LiveState()));
    EXPECT_EQ(j["robot"], "r1");
    EXPECT_EQ(j["seq"], 42);
    EXPECT_EQ(j["time"], "2024-05-01T12:34:56.789Z");
    EXPECT_EQ(j["node_alive"], true);
    EXPECT_EQ(j["node_pid"], 321);
    // The reason is left out altogether, not set to null, while the node is alive.
    EXPECT_FALSE(j.contains("node_reason"));
    EXPECT_EQ(j["link"], "up");
    EXPECT_DOUBLE_EQ(j["pose"]["x_mm"].get<double>(), 300.0);
    EXPECT_DOUBLE_EQ(j["pose"]["y_mm"].get<double>(), -200.0);
    EXPECT_DOUBLE_EQ(j["pose"]["heading_deg"].get<double>(), 45.0);
    EXPECT_EQ(j["motion"]["state"], "STAT_MOVE_FORWARD");
    EXPECT_EQ(j["motion"]["serial"], 1001);
    EXPECT_EQ(j["motion"]["exec"], "ME_STATE_Running");
    const json& s = j["sensors"];
    EXPECT_DOUBLE_EQ(s["gyro_angle_deg"].get<double>(), -45.0);
    EXPECT_DOUBLE_EQ(s["gyro_rate_deg_s"].get<double>(), 1.5);
    EXPECT_EQ(s["ir_left_raw"], 812);
    EXPECT_EQ(s["ir_right_raw"], 90);
    EXPECT_EQ(s["hall_left_ticks"], 4000000000u);
    EXPECT_EQ(s["hall_right_ticks"], 7);
    // The 0x30 in SEN1 must set `suspend` alone; `drop` and `compact` stay false.
    EXPECT_EQ(s["drop"], false);
    EXPECT_EQ(s["suspend"], true);
    EXPECT_EQ(s["compact"], false);
    EXPECT_EQ(j["goto"], "g1");
}

// A Level-1 developer reads the same key for the same value from the bridge and from
// `l0ctl watch --json`; the watch carries the raw SEN1 and SEN2 that the bridge also sends.
TEST(BridgeState, PoseMotionAndSensorsAreThoseOfWatch) {
    const StateInput in = LiveState();
    const json bridge = json::parse(BuildStateJson(in));
    // The watch gets the same status and record as the bridge, so a difference in the output can
    // only come from the two writers.
    NodeView v{};
    v.have_status = true;
    v.running = true;
    v.st = in.status;
    std::ostringstream watch_text;
    WriteWatchJson(watch_text, v, &in.record);
    const json watch = json::parse(watch_text.str());
    // Whole objects are compared, so a key added to one writer and not to the other fails too. The
    // check for an object comes first because two nulls would also be equal.
    for (const char* k : {"pose", "motion", "sensors"}) {
        ASSERT_TRUE(bridge[k].is_object()) << k;
        EXPECT_EQ(bridge[k], watch[k]) << k;
    }
    EXPECT_EQ(bridge["sensors"]["sen1"], 0x30);
    EXPECT_EQ(bridge["sensors"]["sen2"], 0);
}

// What is known and what is not are kept apart: without a record `motion` and `sensors` are null,
// without a status `pose` and `node_pid` are null, and an empty goto id gives a null `goto`. The
// keys themselves stay, so a reader finds them in each case.
TEST(BridgeState, SaysWhenTheNodeIsDownOrNeverRan) {
    StateInput in = LiveState();
    in.node_alive = false;
    in.node_reason = "the node's pid 321 is gone";
    in.have_record = false;
    in.goto_id.clear();
    json j = json::parse(BuildStateJson(in));
    EXPECT_EQ(j["node_alive"], false);
    EXPECT_EQ(j["node_reason"], "the node's pid 321 is gone");
    EXPECT_EQ(j["link"], "up");  // the last the status object said
    EXPECT_TRUE(j["motion"].is_null());
    EXPECT_TRUE(j["sensors"].is_null());
    EXPECT_TRUE(j["goto"].is_null());

    // Now the status object is gone as well, so there is no last link state to repeat and the link
    // reads "none".
    in.have_status = false;
    j = json::parse(BuildStateJson(in));
    EXPECT_EQ(j["link"], "none");
    EXPECT_TRUE(j["pose"].is_null());
    EXPECT_TRUE(j["node_pid"].is_null());
}

// The accepted command lines come first, then a table of refusals, each with the fragment its
// message must hold.
TEST(BridgeArgs, TakesTheOptionsAndRefusesAPasswordOnTheCommandLine) {
    BridgeOptions o;
    std::string err;
    ASSERT_EQ(
        ParseBridgeArgs({"--broker", "mq.local:8883", "--prefix", "lab", "--robot", "r7", "--rate",
                         "2.5", "--tls-ca", "ca.pem", "--username", "bot", "--password-file", "pw"},
                        o, err),
        BRIDGE_OK)
        << err;
    EXPECT_EQ(o.host, "mq.local");
    EXPECT_EQ(o.port, 8883);
    EXPECT_EQ(o.prefix, "lab");
    EXPECT_EQ(o.robot, "r7");
    EXPECT_DOUBLE_EQ(o.rate_hz, 2.5);
    EXPECT_FALSE(o.allow_insecure_password);
    // The same `o` is parsed into again without arguments, so the broker and rate set above must
    // fall back to the defaults. This shows that a parse starts from fresh options and does not
    // add to the old ones.
    ASSERT_EQ(ParseBridgeArgs({}, o, err), BRIDGE_OK);
    EXPECT_EQ(o.host, "localhost");
    EXPECT_EQ(o.port, 1883);
    EXPECT_DOUBLE_EQ(o.rate_hz, 10.0);
    EXPECT_DOUBLE_EQ(o.max_age_s, 2.0);
    ASSERT_EQ(ParseBridgeArgs({"--allow-insecure-password", "--max-age", "0.5"}, o, err), BRIDGE_OK)
        << err;
    EXPECT_TRUE(o.allow_insecure_password);
    EXPECT_DOUBLE_EQ(o.max_age_s, 0.5);

    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Besides bad values the table covers options that need each other: a client certificate given
    // without its key, and a password file without a user name. "2s" shows that a number must take
    // up the whole argument, and 0 and 61 lie on either side of the allowed ages.
    const Case cases[] = {
        {{"--password", "secret"}, "never taken from the command line"},
        {{"--broker", "host:0"}, "port of 1 to 65535"},
        {{"--broker", "host:"}, "port of 1 to 65535"},
        {{"--robot", "a/b"}, "one topic level"},
        {{"--prefix", "#"}, "one topic level"},
        {{"--rate", "0"}, "0.1 to 1000"},
        {{"--rate"}, "needs a value"},
        {{"--tls-cert", "c.pem", "--tls-ca", "ca.pem"}, "go together"},
        {{"--password-file", "pw"}, "needs --username"},
        {{"--fly"}, "unknown argument"},
        {{"--max-age", "0"}, "from 0.1 to 60"},
        {{"--max-age", "61"}, "from 0.1 to 60"},
        {{"--max-age", "2s"}, "from 0.1 to 60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(ParseBridgeArgs(c.args, o, err), BRIDGE_USAGE);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

// Only a password without TLS is in question. It is refused unless the option allows it, and then
// it passes with a warning; with TLS the option changes nothing and brings no warning.
TEST(BridgeArgs, APasswordGoesInClearOnlyWhenAskedAndThenWithAWarning) {
    struct Case {
        bool password, tls, allow;
        int rc;
        const char* says;  // empty: nothing to say
    };
    const Case cases[] = {
        {false, false, false, BRIDGE_OK, ""},
        {true, true, false, BRIDGE_OK, ""},
        {true, true, true, BRIDGE_OK, ""},
        {true, false, false, BRIDGE_USAGE, "--allow-insecure-password"},
        {true, false, true, BRIDGE_OK, "warning: the password goes to the broker in clear"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.password) + std::to_string(c.tls) + std::to_string(c.allow));
        // Starts with old text, so the cases with nothing to say prove that the function clears
        // the message itself.
        std::string message = "stale";
        EXPECT_EQ(CheckPasswordTransport(c.password, c.tls, c.allow, message), c.rc);
        if (*c.says == '\0')
            EXPECT_EQ(message, "");
        else
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    // The refusal must name the better way out too, TLS, and not just the option that allows the
    // password in clear.
    std::string message;
    CheckPasswordTransport(true, false, false, message);
    EXPECT_NE(message.find("--tls-ca"), std::string::npos) << message;
}

// The port is 1883 unless one is given. An IPv6 address needs brackets, since a bare ::1 leaves
// open which colon starts the port; the brackets are removed from the host. An empty host, a port
// over 65535 and digits followed by letters are refused.
TEST(BridgeArgs, BrokerAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"localhost", true, "localhost", 1883},
        {"10.0.0.2:1884", true, "10.0.0.2", 1884},
        {"[::1]:8883", true, "::1", 8883},
        {"[::1]", true, "::1", 1883},
        {"::1", false, "", 0},
        {":1883", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:12ab", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Values that no accepted case expects, so an output left unset is noticed. After a
        // refusal the two are not looked at.
        std::string host = "unset";
        int port = -1;
        EXPECT_EQ(ParseBrokerAddress(c.text, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// What wakes the loop: its timers (state, look, the next connect try while not connected),
// whichever comes first, rounded up to whole milliseconds; the status stores only while a
// motion is under way, a command of ours awaits its report, or a goto runs.
TEST(BridgeWake, TheLoopSleepsUntilItsNextTimerAndFollowsStoresOnlyForAMotion) {
    // One millisecond in nanoseconds, the unit of the timers; the timeout of the plan is in whole
    // milliseconds.
    const int64_t ms = 1000000;
    struct Case {
        int64_t next_state, next_look;
        bool connected;
        int64_t next_try;
        bool running, awaiting, go;
        int timeout_ms;
        bool follow;
    };
    // While connected, next_try is ignored: it is 0 in those rows and would otherwise win as
    // overdue. While not connected, the state timer is ignored instead: with the state at 5 ms,
    // the look at 100 ms and the try at 30 ms the sleep is 30 ms. A timer at 100 ms and 1 ns gives
    // 101, because a sleep of 100 would end before it is due. Any one of the three flags in the
    // last rows is enough to follow the stores.
    const Case cases[] = {
        {100 * ms, 100 * ms, true, 0, false, false, false, 100, false},      // idle: one timer
        {40 * ms, 100 * ms, true, 0, false, false, false, 40, false},        // the state's first
        {300 * ms, 100 * ms, true, 0, false, false, false, 100, false},      // a slow state rate
        {100 * ms + 1, 200 * ms, true, 0, false, false, false, 101, false},  // rounded up
        {-5 * ms, 100 * ms, true, 0, false, false, false, 0, false},         // overdue: no sleep
        {5 * ms, 100 * ms, false, 30 * ms, false, false, false, 30, false},  // not connected
        {5 * ms, 10 * ms, false, 30 * ms, false, false, false, 10, false},
        {100 * ms, 100 * ms, true, 0, true, false, false, 100, true},
        {100 * ms, 100 * ms, true, 0, false, true, false, 100, true},
        {100 * ms, 100 * ms, true, 0, false, false, true, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.next_state) + " " + std::to_string(c.next_look));
        WakeInput in{};
        // With the present at 0, the timers in the table read directly as the time left.
        in.now_ns = 0;
        in.next_state_ns = c.next_state;
        in.connected = c.connected;
        in.next_try_ns = c.next_try;
        in.next_look_ns = c.next_look;
        in.motion_running = c.running;
        in.awaiting = c.awaiting;
        in.goto_running = c.go;
        const WakePlan p = PlanWake(in);
        EXPECT_EQ(p.timeout_ms, c.timeout_ms);
        EXPECT_EQ(p.follow_stores, c.follow);
    }
}

// The state period keeps its grid through a late wake-up, and starts afresh after news or a
// wake-up later than a whole period.
TEST(BridgeWake, TheStatePeriodKeepsItsGridUnlessNewsOrAWholePeriodLate) {
    struct Case {
        int64_t due, now;
        bool news;
        int64_t next;
    };
    // The period is 100. At 1030 the next state is due + 100 = 1100, so a small delay does not add
    // up over many states. From 1100 on it is now + 100, which gives 1350 at 1250: the missed
    // states are skipped and not sent in a burst. News also counts from now, whether it comes
    // late, 1030 to 1130, or early, 900 to 1000.
    const Case cases[] = {
        {1000, 1000, false, 1100},                            // on time
        {1000, 1030, false, 1100},                            // late: the grid holds
        {1000, 1100, false, 1200},                            // a whole period late: from now
        {1000, 1250, false, 1350}, {1000, 1030, true, 1130},  // news: a new period
        {1000, 900, true, 1000},                              // news before the period's end
        {0, 5000, false, 5100},                               // the first state
    };
    for (const Case& c : cases)
        EXPECT_EQ(NextStateNs(c.due, c.now, 100, c.news), c.next) << c.due << " " << c.now;
}

// What a look finds that goes out at once, and how long a posted command is waited for.
TEST(BridgeWake, NewsIsAReportLivenessOrLinkAndACommandIsAwaitedUntilReported) {
    // A node that is up and has finished command 7; the changes and the waits below each start
    // from a copy of this view.
    BridgeNodeView base;
    base.alive = true;
    base.link = LINK_Up;
    base.have_record = true;
    base.serial = 7;
    base.exec = ME_STATE_Done;
    struct Change {
        const char* what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*apply)(BridgeNodeView&);
        bool news;
    };
    // Losing the record alone is not news, although a first record is, as the check after the loop
    // shows.
    const Change changes[] = {
        {"nothing", [](BridgeNodeView&) {}, false},
        {"serial", [](BridgeNodeView& v) { v.serial = 8; }, true},
        {"exec", [](BridgeNodeView& v) { v.exec = ME_STATE_Running; }, true},
        {"alive", [](BridgeNodeView& v) { v.alive = false; }, true},
        {"link", [](BridgeNodeView& v) { v.link = LINK_Silent; }, true},
        {"record lost", [](BridgeNodeView& v) { v.have_record = false; }, false},
    };
    for (const Change& c : changes) {
        BridgeNodeView now = base;
        c.apply(now);
        EXPECT_EQ(IsNews(base, now), c.news) << c.what;
    }
    BridgeNodeView none;
    EXPECT_TRUE(IsNews(none, base)) << "the first record";

    // Command 8 is awaited until time 1000.
    const Awaited a{true, 8, 1000};
    struct Wait {
        uint16_t serial;
        uint8_t exec;
        bool alive;
        int64_t now;
        bool awaited;
    };
    // A report counts only when the serial is ours and the state has moved past ME_STATE_Init;
    // Done for serial 7 belongs to the command before. The time limit is exclusive: at exactly
    // 1000 the wait is over. A node that is gone ends it at once, even with time left.
    const Wait waits[] = {
        {7, ME_STATE_Done, true, 500, true},      // not reported on yet
        {8, ME_STATE_Init, true, 500, true},      // taken, not started
        {8, ME_STATE_Running, true, 500, false},  // reported: the motion is followed now
        {8, ME_STATE_Done, true, 500, false},
        {7, ME_STATE_Done, true, 1000, false},  // never reported: given up
        {7, ME_STATE_Done, false, 500, false},  // the node is gone
    };
    for (const Wait& w : waits) {
        BridgeNodeView v = base;
        v.serial = w.serial;
        v.exec = w.exec;
        v.alive = w.alive;
        EXPECT_EQ(StillAwaited(a, v, w.now), w.awaited) << w.serial << " " << int(w.exec);
    }
    // A default Awaited stands for no command under way, so it must not hold the loop in its
    // following mode.
    EXPECT_FALSE(StillAwaited(Awaited{}, base, 0));
}

// Each failed handshake is named with its remedy; only a certificate that cannot pass the check
// by any later try stops the tries. The library lines are those the Mosquitto library logs.
TEST(BridgeTls, FailuresAreNamedAndOnlyHopelessOnesStopTheTries) {
    struct Case {
        long verify;
        std::string log;
        const char* says;
        bool retry;
    };
    // Shared by the certificate cases. There the verify code must pick the cause, since this log
    // line is the same for all of them.
    const char* const verify_failed =
        "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed";
    // With a verify code other than X509_V_OK the code decides; with X509_V_OK the log line does.
    // An expired or not yet valid certificate is tried again, since a renewed certificate or a
    // corrected clock can cure it, while an unknown CA or a wrong name stops the tries. A code
    // without an entry of its own, here a revoked certificate, falls back to the library's words.
    // An unknown log line is quoted in the cause, and an empty one must still give a usable
    // message.
    const Case cases[] = {
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, verify_failed,
         "not signed by the CA in ca.pem (unknown CA): give --tls-ca", false},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, verify_failed, "(unknown CA)", false},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, verify_failed, "(unknown CA)", false},
        {X509_V_ERR_HOSTNAME_MISMATCH, verify_failed,
         "does not name mq.example (name mismatch): give --broker a name", false},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, verify_failed, "(name mismatch)", false},
        {X509_V_ERR_CERT_HAS_EXPIRED, verify_failed, "has expired", true},
        {X509_V_ERR_CERT_NOT_YET_VALID, verify_failed, "not valid yet by this machine's clock",
         true},
        {X509_V_ERR_CERT_REVOKED, verify_failed, "cannot be verified: the words", false},
        {X509_V_OK, "OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number",
         "does not speak TLS on this port", true},
        {X509_V_OK, "OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading",
         "does not speak TLS on this port", true},
        {X509_V_OK, "OpenSSL Error[0]: error:0A000410:SSL routines::sslv3 alert handshake failure",
         "the handshake with the broker failed: OpenSSL Error[0]", true},
        {X509_V_OK, "", "the handshake with the broker failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.verify) + " " + c.log);
        // The host and the CA file are passed in only to be named in the message, so the table can
        // look for mq.example and ca.pem there.
        const TlsFailure f =
            ExplainTlsFailure(c.verify, "the words", c.log, "mq.example", "ca.pem");
        EXPECT_NE(f.cause.find(c.says), std::string::npos) << f.cause;
        // rfind with position 0 can match only at the very start, so this tests for the prefix.
        EXPECT_EQ(f.cause.rfind("TLS: ", 0), 0u) << f.cause;
        EXPECT_EQ(f.retry, c.retry) << f.cause;
    }
}

// Follows the fleet view from the topic to the printed row, then through the results of a goto.
// Its input comes from the bridge's own Build functions where it can, so a change of format on one
// side alone shows up here.
TEST(BridgeFleet, RowsFollowStateOnlineAndResults) {
    // The robot is exactly one level between the prefix and the suffix. Two levels, an empty one
    // or another prefix give an empty name, while the suffix may itself hold a slash, as
    // cmd/result does.
    EXPECT_EQ(RobotOfTopic("robots", "robots/r1/state", "state"), "r1");
    EXPECT_EQ(RobotOfTopic("robots", "robots/r1/cmd/result", "cmd/result"), "r1");
    EXPECT_EQ(RobotOfTopic("robots", "robots/a/b/state", "state"), "");
    EXPECT_EQ(RobotOfTopic("robots", "robots//state", "state"), "");
    EXPECT_EQ(RobotOfTopic("robots", "other/r1/state", "state"), "");

    FleetRow row;
    row.robot = "r1";
    row.online = true;
    ASSERT_TRUE(FleetApplyState(row, BuildStateJson(LiveState())));
    // A state that cannot be read is reported as false, and the row keeps what it had: the checks
    // below still find the values of the good state.
    EXPECT_FALSE(FleetApplyState(row, "not json"));
    EXPECT_EQ(row.link, "up");
    EXPECT_DOUBLE_EQ(row.x_mm, 300.0);
    EXPECT_EQ(row.motion, "STAT_MOVE_FORWARD/ME_STATE_Running");
    // A row that has had no state, to show that the table prints a note in place of zeros that
    // would look like a real pose.
    FleetRow waiting;
    waiting.robot = "r2";
    std::ostringstream os;
    // The time given is 2000 ms after the one in LiveState, which makes the age 2.0 s.
    WriteFleetTable(os, {row, waiting}, 1714566898789000000LL);
    // The exact text fixes the column widths, including the wide motion column and the two spaces
    // after it is cut off from the age.
    EXPECT_EQ(os.str(),
              "ROBOT         ONLINE  LINK      NODE       X_MM     Y_MM  HDG_DEG  MOTION"
              "                                AGE_S\n"
              "r1            yes     up        yes       300.0   -200.0     45.0  "
              "STAT_MOVE_FORWARD/ME_STATE_Running      2.0\n"
              "r2            no      (no state yet)\n");

    FleetGotoResult r;
    // An accepted goto has only begun, so this is not yet a final result and the function returns
    // false. A result under another id is passed over in the same way, even a refusal.
    EXPECT_FALSE(FleetParseResult(R"({"id":"g","accepted":true,"error":null})", "g", r));
    EXPECT_FALSE(FleetParseResult(R"({"id":"h","accepted":false,"error":"x"})", "g", r));
    ASSERT_TRUE(FleetParseResult(R"({"id":"g","accepted":false,"error":"busy"})", "g", r));
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.text, "refused: busy");
    // The end of a goto arrives as a message of its own, with the pose reached; 300.04 is shown to
    // one decimal as 300.0. When the goal is missed, the text gives the reason before the pose.
    ASSERT_TRUE(FleetParseResult(BuildGotoDoneJson("g", true, pose_t{300.04f, -200.0f, 45.0f}, ""),
                                 "g", r));
    EXPECT_TRUE(r.done && r.reached);
    EXPECT_EQ(r.text, "reached at (300.0, -200.0, 45.0)");
    ASSERT_TRUE(
        FleetParseResult(BuildGotoDoneJson("g", false, pose_t{1, 2, 3}, "cancelled"), "g", r));
    EXPECT_FALSE(r.reached);
    EXPECT_EQ(r.text, "not reached: cancelled at (1.0, 2.0, 3.0)");
    // What the fleet view sends is what the bridge takes.
    BridgeCommand cmd;
    std::string error;
    // The command must pass the bridge's strict parser, which refuses unknown fields, so a key
    // added to the builder alone would fail here. The send time has to survive unchanged to the
    // millisecond, as the age check relies on it.
    ASSERT_TRUE(Parse(BuildGotoCommandJson("g", 300, -200, 45, 1714566896789LL), cmd, error))
        << error;
    EXPECT_EQ(cmd.kind, BRIDGE_CMD_Goto);
    EXPECT_FLOAT_EQ(cmd.aim.y, -200.0f);
    EXPECT_TRUE(cmd.has_sent_at);
    EXPECT_EQ(cmd.sent_at_ms, 1714566896789LL);
}

}  // namespace
