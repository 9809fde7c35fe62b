/*
 * Tests the JSON messages, log texts, motion rates and path thinning that feed the Foxglove
 * channels. Where a message is built, Checked parses its text and runs it through SchemaFault
 * against the schema published for that channel, and the test then compares single fields with
 * worked values. The tests hold no common mutable state, only the fixed time T_NS and the Sensors
 * builder, so their order does not matter. The last test goes the other way and holds the viewer
 * layout against the same channel table.
 */
#include "FoxgloveChannels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "COM_Protocol.h"
#include "DeadReckon.h"
#include "IrRanger.h"
#include "LinkFrames.h"
#include "RecordingFormat.h"

namespace {

using nlohmann::json;

// Both parts of the split are easy to see in the digits: 1797489508 whole seconds and 123456789 ns
// left over.
constexpr int64_t T_NS = 1797489508123456789LL;  // 2026-12-17T06:38:28.123456789Z

// The part of JSON Schema our schemas use: type, properties, required, items, minimum,
// maximum, additionalProperties false. An empty result is a message its schema takes.
std::string SchemaFault(const json& schema, const json& v, const std::string& at) {
    // A schema without a type takes a value of any kind. A single type name is wrapped in an
    // array, so that one loop serves both the plain form and a list such as number or null.
    if (schema.contains("type")) {
        const json types =
            schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
        bool ok = false;
        for (const json& tj : types) {
            const std::string t = tj;
            // An integer also passes as a number, but a value written as 1.0 does not pass as an
            // integer, because the parser stores it as floating point.
            ok = ok || (t == "object" && v.is_object()) || (t == "array" && v.is_array()) ||
                 (t == "string" && v.is_string()) || (t == "boolean" && v.is_boolean()) ||
                 (t == "integer" && v.is_number_integer()) || (t == "number" && v.is_number()) ||
                 (t == "null" && v.is_null());
        }
        if (!ok) return at + ": not " + types.dump() + " but " + v.dump();
    }
    // Both bounds are inclusive: a value equal to the minimum or maximum passes.
    if (v.is_number()) {
        if (schema.contains("minimum") && v.get<double>() < schema["minimum"].get<double>())
            return at + ": below its minimum";
        if (schema.contains("maximum") && v.get<double>() > schema["maximum"].get<double>())
            return at + ": above its maximum";
    }
    if (v.is_object()) {
        // Required names are looked up before the members are walked, so a missing field is
        // reported ahead of a bad value in another field.
        for (const auto& r : schema.value("required", json::array()))
            if (!v.contains(r.get<std::string>())) return at + ": no " + r.get<std::string>();
        const json props = schema.value("properties", json::object());
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (props.contains(it.key())) {
                // The path grows with each level, starting from the topic, so a fault deep inside
                // reads like /sensors.sen1.drop. The first fault found ends the whole walk.
                const std::string f = SchemaFault(props[it.key()], it.value(), at + "." + it.key());
                if (!f.empty()) return f;
            } else if (schema.value("additionalProperties", true) == false) {
                // Extra members are a fault only where the schema sets additionalProperties to
                // false; when it says nothing, the default of true lets them through.
                return at + ": " + it.key() + " is not in the schema";
            }
        }
    }
    if (v.is_array() && schema.contains("items"))
        for (size_t i = 0; i < v.size(); ++i) {
            // One items schema applies to all elements, and the index goes into the path, as in
            // /path.poses[3].
            const std::string f =
                SchemaFault(schema["items"], v[i], at + "[" + std::to_string(i) + "]");
            if (!f.empty()) return f;
        }
    return "";
}

// Parses `text` as the message of `topic` and checks it against the channel's schema.
json Checked(int topic, const std::string& text) {
    // The topic number indexes FOXGLOVE_CHANNELS directly, so the TOPIC_ constants must stay in
    // step with the order of that table.
    const json schema = json::parse(FOXGLOVE_CHANNELS[topic].schema);
    // With exceptions turned off, bad JSON comes back as a discarded value, and the offending text
    // can be printed with the failure.
    const json v = json::parse(text, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << text;
    // ASSERT macros need a function returning void, so the failure is recorded by the EXPECT above
    // and a null value is handed back.
    if (v.is_discarded()) return json();
    EXPECT_EQ(SchemaFault(schema, v, FOXGLOVE_CHANNELS[topic].topic), "") << text;
    return v;
}

sensor_info Sensors(uint8_t sen1 = 0) {
    sensor_info s;
    // Zeroing the whole struct gives the fields not set below a known value, so the messages made
    // from it are repeatable.
    std::memset(&s, 0, sizeof s);
    s.IMU7011_Angle = -90.5f;
    s.IMU7011_AngleRate = 12.25f;
    s.GP2Y0A_Left = 1400;  // 25 cm on the ranger's curve
    s.GP2Y0A_Right = 65535;
    s.SEN1 = sen1;
    s.SEN2 = 7;
    // The largest 32-bit count: it would turn into -1 if it passed through a signed 32-bit integer
    // on its way to the JSON.
    s.Hall_Left_Total = 4294967295u;
    s.Hall_Right_Total = 12;
    return s;
}

TEST(FoxgloveChannels, EverySchemaIsJsonNamedAsItsChannel) {
    std::vector<std::string> topics;
    for (const FoxgloveChannelDef& c : FOXGLOVE_CHANNELS) {
        const json s = json::parse(c.schema, nullptr, false);
        ASSERT_FALSE(s.is_discarded()) << c.topic;
        EXPECT_EQ(s["title"], c.schema_name) << c.topic;
        EXPECT_EQ(s["type"], "object") << c.topic;
        EXPECT_EQ(c.topic[0], '/');
        topics.push_back(c.topic);
    }
    // The order is compared as well as the names, since topics are addressed by their index in the
    // table.
    EXPECT_EQ(topics, (std::vector<std::string>{"/pose", "/tf", "/path", "/log", "/scene",
                                                "/status", "/sensors", "/commands", "/link"}));
}

// Poses go in as millimetres and degrees. The quaternion has z = sin(heading / 2) and w =
// cos(heading / 2): 90 gives the sine and cosine of 45, both 0.7071, while 450 halves to 225 and
// makes both negative. That is the same rotation as 90 with the opposite sign, so the heading is
// not wrapped first.
TEST(FoxgloveChannels, PoseIsInMetresAndAQuaternionOfTheHeading) {
    struct Case {
        PlanarPose p;
        double x_m, y_m, qz, qw;
    };
    const Case cases[] = {
        {{0, 0, 0}, 0, 0, 0, 1},
        {{1234.5, -20, 90}, 1.2345, -0.02, std::sqrt(0.5), std::sqrt(0.5)},
        {{-0.0004, 0, 180}, 0, 0, 1, 0},  // -0.0000004 m prints as 0, not -0
        {{5, 6, -90}, 0.005, 0.006, -std::sqrt(0.5), std::sqrt(0.5)},
        {{0, 0, 450}, 0, 0, -std::sqrt(0.5), -std::sqrt(0.5)},  // unwrapped gyro headings
    };
    for (const Case& c : cases) {
        const json pose = Checked(TOPIC_Pose, FoxglovePoseJson(T_NS, c.p));
        EXPECT_EQ(pose["frame_id"], "odom");
        EXPECT_EQ(pose["timestamp"]["sec"], 1797489508);
        EXPECT_EQ(pose["timestamp"]["nsec"], 123456789);
        const json& pos = pose["pose"]["position"];
        const json& q = pose["pose"]["orientation"];
        EXPECT_NEAR(pos["x"].get<double>(), c.x_m, 1e-9) << c.p.x_mm;
        EXPECT_NEAR(pos["y"].get<double>(), c.y_m, 1e-9);
        EXPECT_EQ(pos["z"], 0);
        // The tolerance of 1e-8 needs about eight decimals in the text: 0.707107 would already be
        // off by 2e-7.
        EXPECT_NEAR(q["z"].get<double>(), c.qz, 1e-8) << c.p.heading_deg;
        EXPECT_NEAR(q["w"].get<double>(), c.qw, 1e-8) << c.p.heading_deg;
        EXPECT_EQ(q["x"], 0);
        // Looks at the raw text because a parsed -0.0 compares equal to 0 and would pass the
        // checks above. The comma in the pattern keeps it from matching a longer number that
        // merely starts with these digits.
        EXPECT_EQ(FoxglovePoseJson(T_NS, c.p).find("-0.000000,"), std::string::npos);

        const json tf = Checked(TOPIC_Tf, FoxgloveTfJson(T_NS, c.p));
        ASSERT_EQ(tf["transforms"].size(), 1u);
        EXPECT_EQ(tf["transforms"][0]["parent_frame_id"], "odom");
        EXPECT_EQ(tf["transforms"][0]["child_frame_id"], "base_link");
        // The transform must carry the very same numbers as the pose, compared exactly, so that a
        // robot drawn from one sits on the other.
        EXPECT_EQ(tf["transforms"][0]["translation"], pos);
        EXPECT_EQ(tf["transforms"][0]["rotation"], q);
    }
}

// Plain division would not do here: -5 ns divided by a thousand million gives 0 seconds, but the
// remainder is -5, a negative nsec.
TEST(FoxgloveChannels, TimestampsBeforeTheEpochAreZero) {
    const json pose = Checked(TOPIC_Pose, FoxglovePoseJson(-5, PlanarPose{0, 0, 0}));
    EXPECT_EQ(pose["timestamp"]["sec"], 0);
    EXPECT_EQ(pose["timestamp"]["nsec"], 0);
}

TEST(FoxgloveChannels, PathKeepsAPosePerStepOfDistanceOrHeading) {
    struct Case {
        PlanarPose p;
        bool kept;
    };
    // Each compared with the last pose kept, not with the one before it.
    const Case cases[] = {
        {{0, 0, 0}, true},          {{9.9, 0, 0}, false}, {{6, 7.9, 4.9}, false},
        {{6, 8, 0}, true},          {{6, 8, 4.9}, false}, {{6, 8, -5}, true},
        {{6, 8, -5 + 4.99}, false}, {{-1, 8, -5}, false}, {{-4, 8, -5}, true},
    };
    FoxglovePath path;
    size_t kept = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(FoxglovePathAdd(path, c.p), c.kept) << c.p.x_mm << " " << c.p.heading_deg;
        if (c.kept) ++kept;
        ASSERT_EQ(path.poses.size(), kept);
        EXPECT_EQ(path.poses.back().x_mm, c.kept ? c.p.x_mm : path.poses.back().x_mm);
    }
    const json msg = Checked(TOPIC_Path, FoxglovePathJson(T_NS, path));
    // Four poses are kept, so index 3 below is the last of them, x = -4 mm, sent as -0.004 m.
    ASSERT_EQ(msg["poses"].size(), kept);
    EXPECT_NEAR(msg["poses"][3]["position"]["x"].get<double>(), -0.004, 1e-9);
}

TEST(FoxgloveChannels, ALongPathIsThinnedNotCut) {
    FoxglovePath path;
    const size_t n = FOXGLOVE_PATH_MAX_POSES * 3;
    // The poses are 10 mm apart, just enough to be kept, so each add must return true even after
    // the path has been thinned: thinning may not widen the step asked of new poses.
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(FoxglovePathAdd(path, PlanarPose{10.0 * i, 0, 0}));
    EXPECT_LE(path.poses.size(), FOXGLOVE_PATH_MAX_POSES);
    // The lower bound catches a thinning that throws away far more than it needs to, such as one
    // that starts the path afresh.
    EXPECT_GE(path.poses.size(), FOXGLOVE_PATH_MAX_POSES / 2);
    EXPECT_EQ(path.poses.front().x_mm, 0);  // the start of the track stays
    EXPECT_EQ(path.poses.back().x_mm, 10.0 * (n - 1));
    // Strictly rising x shows that thinning neither reorders the poses nor repeats one.
    for (size_t i = 1; i < path.poses.size(); ++i)
        ASSERT_LT(path.poses[i - 1].x_mm, path.poses[i].x_mm);
}

// Speed is the mean of the two wheels' ticks, turned into mm and divided by the time; the state
// gives the sign, as the tick counts have none. 2474 ticks make 1000 mm, so 2474 and 0 in half a
// second average 1237 ticks, 500 mm, and give 1000 mm/s. The turn rate is the gyro rate with its
// sign flipped. A zero or negative time gives speed 0 rather than a division by zero or a reversed
// speed.
TEST(FoxgloveChannels, RatesFromWheelTicksAndGyro) {
    struct Case {
        uint8_t state;
        uint32_t dl, dr;
        int64_t dt_ns;
        float gyro_rate;
        double speed, turn;
    };
    // The distance of one tick in mm, which is also the speed when both wheels count one tick in
    // one second.
    const double tick = 1 / TICKS_PER_MM;
    const Case cases[] = {
        {STAT_MOVE_FORWARD, 2474, 2474, 1000000000, 0, 1000, 0},
        {STAT_MOVE_FORWARD, 2474, 0, 500000000, 0, 1000, 0},
        {STAT_MOVE_BACKWARD, 1237, 1237, 1000000000, 0, -500, 0},
        {STAT_MOVE_TURNLEFT, 300, 300, 20000000, -45.5f, 0, 45.5},  // turns in place: no speed
        {STAT_MOVE_TURNRIGHT, 0, 0, 20000000, 30, 0, -30},
        {STAT_MOVE_STOP, 5, 5, 20000000, 0, 0, 0},
        {STAT_MOVE_FORWARD, 10, 10, 0, 0, 0, 0},  // two frames at the same instant
        {STAT_MOVE_FORWARD, 1, 1, -20000000, 0, 0, 0},
        {STAT_MOVE_FORWARD, 1, 1, 1000000000, 0, tick, 0},
    };
    for (const Case& c : cases) {
        const MotionRates r = FoxgloveMotionRates(c.state, c.dl, c.dr, c.dt_ns, c.gyro_rate);
        EXPECT_NEAR(r.speed_mm_s, c.speed, 1e-6) << int(c.state) << " " << c.dl;
        EXPECT_NEAR(r.turn_rate_deg_s, c.turn, 1e-6) << int(c.state);
    }
}

TEST(FoxgloveChannels, StatusAndSensorsCarryTheFrame) {
    MotionStat_t st{};
    st.State = STAT_MOVE_TURNLEFT;
    MotionRes_t res{513, ME_STATE_ABORT2};
    const json status = Checked(TOPIC_Status, FoxgloveStatusJson(T_NS, st, res, {-12.34, 45.5}));
    EXPECT_EQ(status["motion_state"], "STAT_MOVE_TURNLEFT");
    EXPECT_EQ(status["motion_state_code"], 8);
    EXPECT_EQ(status["serial"], 513);
    EXPECT_EQ(status["result"], "ME_STATE_ABORT2");
    EXPECT_EQ(status["result_code"], 0xE2);
    // The speed is sent with one decimal: -12.34 arrives as -12.3, and the tight tolerance would
    // refuse the unrounded value.
    EXPECT_NEAR(status["speed_mm_s"].get<double>(), -12.3, 1e-9);
    EXPECT_NEAR(status["turn_rate_deg_s"].get<double>(), 45.5, 1e-9);

    struct Case {
        uint8_t sen1;
        bool drop, suspend, compact;
        std::vector<std::string> conditions;
    };
    // The low four bits of sen1 are the drop sensors, the next two suspend and the top two
    // compact. Each group's boolean is true when at least one of its bits is set, while conditions
    // names the single sensors.
    const Case cases[] = {
        {0x00, false, false, false, {}},
        {0x01, true, false, false, {"drop front-left"}},
        {0x08, true, false, false, {"drop rear-right"}},
        {0x10, false, true, false, {"suspend left"}},
        {0x80, false, false, true, {"compact right"}},
        {0xFF,
         true,
         true,
         true,
         {"drop front-left", "drop front-right", "drop rear-left", "drop rear-right",
          "suspend left", "suspend right", "compact left", "compact right"}}};
    for (const Case& c : cases) {
        const json s = Checked(TOPIC_Sensors, FoxgloveSensorsJson(T_NS, Sensors(c.sen1)));
        EXPECT_EQ(s["sen1"]["drop"], c.drop) << int(c.sen1);
        EXPECT_EQ(s["sen1"]["suspend"], c.suspend) << int(c.sen1);
        EXPECT_EQ(s["sen1"]["compact"], c.compact) << int(c.sen1);
        EXPECT_EQ(s["sen1"]["raw"], c.sen1);
        EXPECT_EQ(s["sen2"], 7);
        EXPECT_EQ(s["distance_left_raw"], 1400);
        EXPECT_EQ(s["distance_right_raw"], 65535);
        EXPECT_NEAR(s["distance_left_cm"].get<double>(), 25.0, 1e-9);
        EXPECT_TRUE(s["distance_right_cm"].is_null());  // closer than the ranger's range
        EXPECT_EQ(s["conditions"], json(c.conditions)) << int(c.sen1);
        EXPECT_NEAR(s["gyro_angle_deg"].get<double>(), -90.5, 1e-9);
        EXPECT_NEAR(s["gyro_rate_deg_s"].get<double>(), 12.25, 1e-9);
        EXPECT_EQ(s["hall_left_ticks"], 4294967295u);
        EXPECT_EQ(s["hall_right_ticks"], 12);
    }
}

// Tests both sides of the far limit: IR_RAW_AT_MAX still counts as a reading and gives about 80
// cm, whereas IR_RAW_NONE gives null, not a made-up distance.
TEST(FoxgloveChannels, AReadingOutOfRangeHasNoDistance) {
    sensor_info far = Sensors();
    far.GP2Y0A_Left = IR_RAW_NONE;
    far.GP2Y0A_Right = IR_RAW_AT_MAX;  // the far end of the range
    const json s = Checked(TOPIC_Sensors, FoxgloveSensorsJson(T_NS, far));
    EXPECT_TRUE(s["distance_left_cm"].is_null());
    EXPECT_NEAR(s["distance_right_cm"].get<double>(), 80.0, 0.05);
}

TEST(FoxgloveChannels, CommandsAreDecodedFromTheirFrames) {
    unsigned char forward[CMD_FRAME_LEN];
    // The values come back in other units: 2474 ticks are reported as 1000 mm, and the 9000 in the
    // turn below as 90 degrees, so angles travel in hundredths of a degree. Serial 258 is 0x0102,
    // seen high byte first as the 0102 ending the expected start of the bytes.
    BuildMotionFrame(MCB_t{258, 0, CMD_MOVE_Forward, 800, 2474, 800, 0}, forward);
    unsigned char left[CMD_FRAME_LEN];
    BuildMotionFrame(MCB_t{9, 0, CMD_MOVE_TurnLeft, 0, 0, 600, 9000}, left);
    unsigned char init[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, init);
    struct Case {
        FoxgloveCommand c;
        const char* kind;
        int serial;
        double distance_mm, angle_deg;
        const char* bytes_start;
    };
    const Case cases[] = {
        {{forward, CMD_FRAME_LEN, "queue", 0, true}, "forward", 258, 1000, 0, "420080000102"},
        {{left, CMD_FRAME_LEN, "signal", 4321, true}, "turnleft", 9, 0, 90, "420020000009"},
        {{init, CMD_FRAME_LEN, "node", 0, true}, "init", 0, 0, 0, "4201000000"},
        // A write that failed half-way: the bytes that went, no decoding of a frame
        {{forward, 7, "", 0, false}, "unknown", 0, 0, 0, "42008000010203"},
    };
    // The cut-off case holds seven bytes, which already include the serial 0102, yet serial 0 and
    // kind unknown are expected: a partial frame is not decoded even where its fields have
    // arrived.
    for (const Case& k : cases) {
        const json m = Checked(TOPIC_Commands, FoxgloveCommandJson(T_NS, k.c));
        EXPECT_EQ(m["kind"], k.kind);
        EXPECT_EQ(m["serial"], k.serial) << k.kind;
        EXPECT_NEAR(m["distance_mm"].get<double>(), k.distance_mm, 0.05) << k.kind;
        EXPECT_NEAR(m["angle_deg"].get<double>(), k.angle_deg, 1e-9) << k.kind;
        EXPECT_EQ(m["sent_by"], k.c.sent_by);
        EXPECT_EQ(m["sender_pid"], k.c.sender_pid);
        EXPECT_EQ(m["written"], k.c.written_whole);
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        EXPECT_EQ(m["bytes"].get<std::string>().rfind(k.bytes_start, 0), 0u) << m["bytes"];
        // Two hex digits per byte and no separators; for the failed write only the bytes that went
        // are listed.
        EXPECT_EQ(m["bytes"].get<std::string>().size(), k.c.len * 2);
    }
}

TEST(FoxgloveChannels, FrameEventsTellAbortsOnceAndFlagsWhenTheyChange) {
    struct Step {
        uint8_t sen1;
        MotionRes_t res;
        std::vector<std::string> lines;
    };
    // Each step is compared with the one before. Flags are reported per group, not per bit: 0x30
    // sets two suspend bits and yields one line. An abort is told when the result changes to it,
    // so the repeated ME_STATE_ABORT2 for serial 4 stays silent. Flag lines come before the abort
    // line, and the Running and Done results give no line.
    const std::vector<Step> steps = {
        {0x01, {4, ME_STATE_Running}, {"safety flag drop"}},  // set in the first frame
        {0x01, {4, ME_STATE_ABORT2}, {"command serial 4 aborted for a drop (ME_STATE_ABORT2)"}},
        {0x00, {4, ME_STATE_ABORT2}, {"safety flag drop cleared"}},
        {0x30,
         {5, ME_STATE_ABORT3},
         {"safety flag suspend", "command serial 5 aborted for a suspend (ME_STATE_ABORT3)"}},
        {0x30,
         {6, ME_STATE_ABORT1},
         {"command serial 6 cut short by a new command (ME_STATE_ABORT1)"}},
        {0xC0, {6, ME_STATE_Done}, {"safety flag suspend cleared", "safety flag compact"}},
        {0xC0, {6, ME_STATE_Done}, {}},
    };
    sensor_info prev_s{};
    MotionRes_t prev_r{};
    for (size_t i = 0; i < steps.size(); ++i) {
        const sensor_info s = Sensors(steps[i].sen1);
        std::vector<FoxgloveLogLine> out;
        // Null pointers stand for having no earlier frame; a flag already set then counts as newly
        // set.
        FoxgloveFrameEvents(i == 0 ? nullptr : &prev_s, i == 0 ? nullptr : &prev_r, s, steps[i].res,
                            out);
        std::vector<std::string> texts;
        for (const FoxgloveLogLine& l : out) {
            texts.push_back(l.message);
            // A cleared flag is only information; the other lines here, flags set and aborts, are
            // warnings.
            EXPECT_EQ(l.level, l.message.find("cleared") != std::string::npos
                                   ? FOXGLOVE_LOG_Info
                                   : FOXGLOVE_LOG_Warning);
            Checked(TOPIC_Log, FoxgloveLogJson(T_NS, l));
        }
        EXPECT_EQ(texts, steps[i].lines) << "step " << i;
        // Copies are kept because s lives only for one turn of the loop, while the next turn needs
        // pointers to the earlier frame.
        prev_s = s;
        prev_r = steps[i].res;
    }
}

// Covers the edge inputs of the texts: error 0 gives no reason, a negative outage time leaves the
// duration out, seconds are rounded to three decimals, and one byte is singular.
TEST(FoxgloveChannels, LinkTextsAndLogLines) {
    EXPECT_EQ(FoxglovePortLostText(0), "port lost");
    EXPECT_EQ(FoxglovePortLostText(EIO), std::string("port lost: ") + std::strerror(EIO));
    EXPECT_EQ(FoxglovePortBackText(0.5), "port back after 0.500 s");
    EXPECT_EQ(FoxglovePortBackText(-1), "port back");
    EXPECT_EQ(FoxgloveBrokenText(REC_CAUSE_Crc, 30), "broken frame (crc), 30 bytes");
    EXPECT_EQ(FoxgloveNoiseText(1), "noise, 1 byte");
    EXPECT_EQ(FoxgloveNoiseText(32), "noise, 32 bytes");
    EXPECT_EQ(FoxgloveGapText(0.2504), "no good frame for 0.250 s");
    // The quotes and the newline must be escaped in the JSON text, or it would not parse; after
    // parsing, the message equals the input again.
    const json log = Checked(TOPIC_Log, FoxgloveLogJson(T_NS, {FOXGLOVE_LOG_Error, "a \"b\"\n"}));
    EXPECT_EQ(log["message"], "a \"b\"\n");
    EXPECT_EQ(log["level"], 4);
    EXPECT_EQ(log["name"], "level0_node");

    const json link =
        Checked(TOPIC_Link, FoxgloveLinkJson(T_NS, {7, 2, 5000000000ULL, 1, 3, "up"}));
    EXPECT_EQ(link["frames_good"], 7);
    EXPECT_EQ(link["frames_broken"], 2);
    // Five thousand million does not fit in 32 bits, so the count must stay 64 bits wide all the
    // way.
    EXPECT_EQ(link["noise_bytes"], 5000000000ULL);
    EXPECT_EQ(link["reconnections"], 1);
    EXPECT_EQ(link["records_dropped"], 3);
    EXPECT_EQ(link["state"], "up");
}

TEST(FoxgloveChannels, SceneHasTheRobotAndTheWorldWhenGiven) {
    // With no world segments the world entity is left out altogether, not sent empty.
    const json robot_only = Checked(TOPIC_Scene, FoxgloveSceneJson(T_NS, {}));
    ASSERT_EQ(robot_only["entities"].size(), 1u);
    const json& robot = robot_only["entities"][0];
    EXPECT_EQ(robot["id"], "robot");
    EXPECT_EQ(robot["frame_id"], "base_link");
    // The robot is drawn in its own frame and locked to it, so it moves with the transform on /tf
    // without the scene being sent again.
    EXPECT_EQ(robot["frame_locked"], true);
    ASSERT_EQ(robot["lines"].size(), 2u);
    for (const json& p : robot["lines"][0]["points"])
        EXPECT_NEAR(std::hypot(p["x"].get<double>(), p["y"].get<double>()),
                    ROBOT_OUTLINE_RADIUS_MM / 1000, 1e-5);

    // Two wall segments in mm and a robot radius of 120 mm, which replaces the default outline
    // radius used above and must appear as 0.12 m.
    const json with_world = Checked(
        TOPIC_Scene, FoxgloveSceneJson(T_NS, {{0, 0, 2000, 0}, {2000, 0, 2000, -1500}}, 120.0));
    ASSERT_EQ(with_world["entities"].size(), 2u);
    for (const json& p : with_world["entities"][0]["lines"][0]["points"])
        EXPECT_NEAR(std::hypot(p["x"].get<double>(), p["y"].get<double>()), 0.12, 1e-5);
    const json& world = with_world["entities"][1];
    EXPECT_EQ(world["id"], "world");
    EXPECT_EQ(world["frame_id"], "odom");
    EXPECT_EQ(world["lines"][0]["type"], 2);  // a list of separate segments
    // Two points per segment make four; index 3 is the end of the second segment, whose y of -1500
    // mm becomes -1.5 m.
    ASSERT_EQ(world["lines"][0]["points"].size(), 4u);
    EXPECT_NEAR(world["lines"][0]["points"][3]["y"].get<double>(), -1.5, 1e-9);
}

// The viewers' layout names only channels that exist, and fields their schemas have: a field
// renamed here would leave a plot empty without a word.
TEST(FoxgloveChannels, TheLayoutNamesRealChannelsAndFields) {
    std::ifstream in(LEVEL0_LAYOUT);
    ASSERT_TRUE(in.good()) << LEVEL0_LAYOUT;
    std::stringstream text;
    text << in.rdbuf();
    const json layout = json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(layout.is_discarded());
    auto channel = [](const std::string& topic) -> const FoxgloveChannelDef* {
        for (const FoxgloveChannelDef& c : FOXGLOVE_CHANNELS)
            if (topic == c.topic) return &c;
        return nullptr;
    };
    size_t fields = 0, topics = 0;
    for (const auto& panel : layout["configById"].items()) {
        const json& cfg = panel.value();
        for (const json& path : cfg.value("paths", json::array())) {
            const std::string v = path["value"];
            // A plot path such as /status.speed_mm_s splits at its first dot into topic and field.
            // The field is looked up only among the top-level properties, so a nested one would
            // not be found.
            const size_t dot = v.find('.');
            const FoxgloveChannelDef* c = channel(v.substr(0, dot));
            // Must stop the test here, since c is dereferenced on the next line.
            ASSERT_NE(c, nullptr) << panel.key() << ": " << v;
            const json schema = json::parse(c->schema);
            EXPECT_TRUE(schema["properties"].contains(v.substr(dot + 1)))
                << panel.key() << ": " << v;
            ++fields;
        }
        for (const char* key : {"topicPath", "topicToRender"})
            if (cfg.contains(key)) {
                EXPECT_NE(channel(cfg[key]), nullptr) << panel.key() << ": " << cfg[key];
                ++topics;
            }
        // Held in a named variable because items() keeps only a reference; called on the temporary
        // from value(), it could leave the loop reading a destroyed object.
        const json shown = cfg.value("topics", json::object());
        for (const auto& t : shown.items()) {
            EXPECT_NE(channel(t.key()), nullptr) << panel.key() << ": " << t.key();
            ++topics;
        }
        // The view has to follow the frame the poses are expressed in, or the robot and its track
        // would be shown against another origin.
        if (cfg.contains("followTf")) {
            EXPECT_EQ(cfg["followTf"], FOXGLOVE_ODOM_FRAME);
        }
    }
    // The loops above pass without checking anything if the layout has no panels or its keys are
    // renamed. These exact counts prevent that, and must be updated when a plotted field or a
    // shown topic is added or removed.
    EXPECT_EQ(fields, 4u);  // speed, turn rate, the two distances
    EXPECT_EQ(topics, 5u);  // /pose, /path, /scene, /log, /status
}

}  // namespace
