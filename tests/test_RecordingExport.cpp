/*
 * Checks the exporter that turns recorded link events into timed JSON messages: recordings are
 * built in memory, run through it, and compared with what its sink receives. Small builders make
 * one RecordEntry each, with properly encoded frames where the exporter has to decode them, and
 * Session strings them into one drive with faults that several tests share. Exported makes the
 * calls in their order: begin, one call per record, an optional cut notice, finish. The exporter
 * object stays with the test, so its counters and pose can be read after the run.
 */
#include "RecordingExport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "COM_Protocol.h"
#include "LinkFrames.h"
#include "Robot_Defines_IPC.h"

namespace {

using nlohmann::json;

constexpr int64_t MS = 1000000;
constexpr int64_t WALL0 = 1797489508000LL * MS;  // 2026-12-17T06:38:28Z
// Far below WALL0 on purpose of the checks: a message stamped from the monotonic clock would fail
// the comparison with WALL0.
constexpr int64_t MONO0 = 5000 * MS;

RecordEntry At(int64_t t_ms, uint8_t kind, uint8_t cause = REC_CAUSE_None) {
    RecordEntry r;
    // Fields a builder does not set stay zero, and tests count on it: a start note without a pid
    // is expected to read "pid 0".
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.cause = cause;
    // Both clocks move by the same t_ms, so a gap or a rate comes out the same from either one.
    r.monotonic_ns = MONO0 + t_ms * MS;
    r.realtime_ns = WALL0 + t_ms * MS;
    return r;
}

// Builds a frame record through the real encoder, so its bytes decode and its CRC holds. A test
// that wants a bad frame has to spoil the record afterwards.
RecordEntry Good(int64_t t_ms, uint8_t state, uint32_t hall, float angle, uint8_t sen1 = 0,
                 MotionRes_t res = {0, ME_STATE_Init}) {
    sensor_info s;
    std::memset(&s, 0, sizeof s);
    // Both sides get the same total, so the distance is simply the difference in hall between two
    // frames, and any turn comes from angle alone.
    s.Hall_Left_Total = hall;
    s.Hall_Right_Total = hall;
    s.IMU7011_Angle = angle;
    s.SEN1 = sen1;
    MotionStat_t m;
    std::memset(&m, 0, sizeof m);
    m.State = state;
    RecordEntry r = At(t_ms, REC_FrameGood);
    unsigned char frame[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, m, res, frame);
    std::memcpy(r.bytes, frame, sizeof frame);
    r.len = STATUS_FRAME_LEN;
    return r;
}

// With a motion the frame carries that command and its serial; with a null pointer it is a system
// frame made from sys, and the serial stays 0.
RecordEntry Sent(int64_t t_ms, const MCB_t* motion, unsigned char sys = 0) {
    unsigned char frame[CMD_FRAME_LEN];
    if (motion != nullptr)
        BuildMotionFrame(*motion, frame);
    else
        BuildSystemFrame(sys, frame);
    RecordEntry r = At(t_ms, REC_FrameSent);
    std::memcpy(r.bytes, frame, sizeof frame);
    r.len = CMD_FRAME_LEN;
    // The whole frame length as the count written; the commands test expects "written" to be true
    // for these records.
    r.value = CMD_FRAME_LEN;
    if (motion != nullptr) r.serial = motion->serialnum;
    return r;
}

RecordEntry Queue(int64_t t_ms, const MCB_t& cmd) {
    RecordEntry r = At(t_ms, REC_QueueCommand);
    // The message is kept as the raw bytes of MCB_t, so r.bytes must have room for the whole
    // struct.
    std::memcpy(r.bytes, &cmd, sizeof cmd);
    r.len = sizeof cmd;
    r.value = sizeof cmd;
    r.serial = cmd.serialnum;
    return r;
}

// Gives a record len filler bytes for noise and broken frames, where only the count is checked.
// len must not exceed the size of r.bytes, as nothing here limits it.
RecordEntry WithLen(RecordEntry r, uint8_t len) {
    r.len = len;
    std::memset(r.bytes, 0x5A, len);
    return r;
}

struct Message {
    int topic;
    int64_t t_ns;
    json value;
};

// Runs a whole recording through e and returns the messages in the order the sink got them. With
// cut set, the notice of a truncated file goes in after the last record and before the finish, so
// the closing counters still follow it.
std::vector<Message> Exported(const std::vector<RecordEntry>& records, RecordingExport& e,
                              bool cut = false) {
    std::vector<Message> out;
    const ExportSink sink = [&](int topic, int64_t t, const std::string& text) {
        // Parsing without exceptions gives a discarded value for bad JSON, so the expectation
        // below can print the offending text instead of ending the test.
        const json v = json::parse(text, nullptr, false);
        EXPECT_FALSE(v.is_discarded()) << text;
        out.push_back({topic, t, v});
    };
    // No scene segments are passed, yet one scene message is still expected from a recording that
    // has records.
    ExportBegin(e, {});
    for (const RecordEntry& r : records) ExportRecord(e, r, sink);
    if (cut) ExportCutShort(e, "flight_x.pcapng", sink);
    ExportFinish(e, sink);
    return out;
}

std::vector<Message> Of(const std::vector<Message>& all, int topic) {
    std::vector<Message> v;
    for (const Message& m : all)
        if (m.topic == topic) v.push_back(m);
    return v;
}

std::vector<std::string> LogTexts(const std::vector<Message>& all) {
    std::vector<std::string> v;
    for (const Message& m : Of(all, TOPIC_Log)) v.push_back(m.value["message"]);
    return v;
}

// The distance of 2474 ticks is one metre, which the commands test reads back as 1000 mm. Serial 7
// ties this command to its queue record and to the results in later status frames.
const MCB_t kForward = {7, 0, CMD_MOVE_Forward, 800, 2474, 800, 0};
const MCB_t kSignalForward = {1001, 0, CMD_MOVE_Forward, 800, 989, 800, 0};
// Serial 0 matches no queued or signalled command, so this stop is expected to be put down to the
// node itself.
const MCB_t kFinalStop = {0, 0, CMD_MOVE_Stop, 0, 0, 0, 0};

// A run as the node records it: start, init, a drive of a metre straight on, commands from the
// queue and a signal, a broken frame and a run of noise, a pause, a lost and returned port
// (the node starts its pose afresh then), dropped records and the final stop.
std::vector<RecordEntry> Session() {
    std::vector<RecordEntry> v;
    RecordEntry start = At(0, REC_Note, REC_CAUSE_Start);
    start.pid = 812;
    v.push_back(start);
    v.push_back(At(0, REC_PortOpened));
    v.push_back(Sent(1, nullptr, CMD_SYS_Init));
    v.push_back(Good(20, STAT_MOVE_STOP, 1000, 0));
    v.push_back(Queue(30, kForward));
    v.push_back(Sent(31, &kForward));
    // 1237 ticks after the first frame, half of the 2474 in a metre: the pose moves 0.5 m along x.
    v.push_back(Good(40, STAT_MOVE_FORWARD, 1000 + 1237, 0));
    // Another 0.5 m, now with the gyro at -90, so the step goes along y. The frame comes 500 ms
    // after the last one, long enough for a "no good frame" line.
    v.push_back(Good(540, STAT_MOVE_FORWARD, 1000 + 2474, -90, 0, {7, ME_STATE_Done}));
    v.push_back(WithLen(At(560, REC_FrameBroken, REC_CAUSE_Crc), 30));
    v.push_back(WithLen(At(570, REC_Noise, REC_CAUSE_Head), 32));
    v.push_back(WithLen(At(570, REC_Noise, REC_CAUSE_Head), 3));
    // The totals do not change, so pose and speed stand still. The set SEN1 bit and the ABORT2
    // result for serial 7 each give a log line of their own.
    v.push_back(Good(580, STAT_MOVE_STOP, 1000 + 2474, -90, 0x01, {7, ME_STATE_ABORT2}));
    // The signal record holds a pid but no serial, so the frame with serial 1001 cannot be matched
    // to it by equal serials.
    RecordEntry sig = At(1200, REC_SignalCommand);
    sig.pid = 21;
    sig.signum = SIG_CMD_MOTION_FORWARD;
    sig.value = 40;
    v.push_back(sig);
    v.push_back(Sent(1201, &kSignalForward));
    // SEN1 is back to 0 here, which is what gives the "cleared" line.
    v.push_back(Good(1210, STAT_MOVE_FORWARD, 1000 + 2474 + 2474, -90));
    v.push_back(WithLen(At(1499, REC_FrameBroken, REC_CAUSE_Length), 12));
    RecordEntry closed = At(1500, REC_PortClosed);
    closed.value = EIO;
    v.push_back(closed);
    v.push_back(At(2000, REC_PortOpened));
    v.push_back(Sent(2001, nullptr, CMD_SYS_Init));
    // The total falls from 5948 to 50, as after a restart of the counter. Carried on from the old
    // total, this would be a huge step; the pose has to start again at the origin.
    v.push_back(Good(2020, STAT_MOVE_STOP, 50, 0));
    // The total grows even when driving backward, so the sign of the step has to come from the
    // state: 247 ticks are -0.0998 m.
    v.push_back(Good(2040, STAT_MOVE_BACKWARD, 50 + 247, 0));
    RecordEntry dropped = At(2100, REC_Note, REC_CAUSE_Dropped);
    dropped.value = 12;
    v.push_back(dropped);
    v.push_back(Sent(2500, &kFinalStop));
    return v;
}

TEST(RecordingExport, EveryGoodFrameGivesPoseTransformStatusAndSensors) {
    RecordingExport e;
    const std::vector<Message> all = Exported(Session(), e);
    for (int topic : {TOPIC_Pose, TOPIC_Tf, TOPIC_Status, TOPIC_Sensors}) {
        EXPECT_EQ(Of(all, topic).size(), 7u) << FOXGLOVE_CHANNELS[topic].topic;
        EXPECT_EQ(e.counts.messages[topic], 7u);
    }
    EXPECT_EQ(e.counts.good, 7u);
    // Counts every record of the session, whether or not it led to a message.
    EXPECT_EQ(e.counts.records, 23u);
    EXPECT_EQ(Of(all, TOPIC_Scene).size(), 1u);
    EXPECT_EQ(Of(all, TOPIC_Commands).size(), 5u);
    // Each message carries its record's wall clock, as log time and as its own timestamp.
    for (const Message& m : all) {
        EXPECT_GE(m.t_ns, WALL0);
        if (m.value.contains("timestamp")) {
            const int64_t stamp = m.value["timestamp"]["sec"].get<int64_t>() * 1000000000LL +
                                  m.value["timestamp"]["nsec"].get<int64_t>();
            EXPECT_EQ(stamp, m.t_ns) << FOXGLOVE_CHANNELS[m.topic].topic;
        }
    }
    // Messages that the exporter holds back or adds itself, such as link reports, must still come
    // out in time order.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].t_ns, all[i].t_ns) << i;
}

TEST(RecordingExport, ThePoseIsTheNodesReckoningResetWhenThePortComesBack) {
    RecordingExport e;
    const std::vector<Message> poses = Of(Exported(Session(), e), TOPIC_Pose);
    struct Want {
        double x_m, y_m, qz;
    };
    // 2474 ticks are a metre; the heading is the gyro's angle with its sign turned; the step
    // goes along the new heading.
    const double h = std::sqrt(0.5);
    const Want want[] = {
        {0, 0, 0},     {0.5, 0, 0}, {0.5, 0.5, h},   {0.5, 0.5, h},
        {0.5, 1.5, h}, {0, 0, 0},   {-0.0998, 0, 0},  // after the port came back: from the origin
                                                      // again
    };
    ASSERT_EQ(poses.size(), std::size(want));
    for (size_t i = 0; i < poses.size(); ++i) {
        const json& p = poses[i].value["pose"];
        EXPECT_NEAR(p["position"]["x"].get<double>(), want[i].x_m, 2e-4) << i;
        EXPECT_NEAR(p["position"]["y"].get<double>(), want[i].y_m, 2e-4) << i;
        EXPECT_NEAR(p["orientation"]["z"].get<double>(), want[i].qz, 1e-6) << i;
    }
    // The exporter's own pose is in millimetres, while the messages are in metres: -100 here
    // against -0.0998 above.
    const pose_t& last = e.pose.odometry.pose;
    EXPECT_NEAR(last.x, -100.0, 0.2);
}

TEST(RecordingExport, StatusRatesComeFromTheFramesBeforeThem) {
    RecordingExport e;
    const std::vector<Message> status = Of(Exported(Session(), e), TOPIC_Status);
    ASSERT_EQ(status.size(), 7u);
    // 1237 ticks in 20 ms and in 500 ms, a stop, 2474 ticks in 630 ms, the first frame after
    // the port's return (no rate), 247 ticks backward in 20 ms.
    const double want_speed[] = {0, 25000, 1000, 0, 1587.3, 0, -4991.9};
    for (size_t i = 0; i < status.size(); ++i)
        EXPECT_NEAR(status[i].value["speed_mm_s"].get<double>(), want_speed[i], 0.1) << i;
    EXPECT_EQ(status[2].value["result"], "ME_STATE_Done");
    EXPECT_EQ(status[2].value["serial"], 7);
}

// The sender is worked out from the records before each sent frame: a queue message, a signal with
// its pid, or neither, which leaves the node with pid 0.
TEST(RecordingExport, CommandsSayWhichPathSentThem) {
    RecordingExport e;
    const std::vector<Message> cmds = Of(Exported(Session(), e), TOPIC_Commands);
    struct Want {
        const char* kind;
        const char* by;
        int pid;
        int serial;
    };
    const Want want[] = {{"init", "node", 0, 0},
                         {"forward", "queue", 0, 7},
                         {"forward", "signal", 21, 1001},
                         {"init", "node", 0, 0},
                         {"stop", "node", 0, 0}};
    ASSERT_EQ(cmds.size(), std::size(want));
    for (size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_EQ(cmds[i].value["kind"], want[i].kind) << i;
        EXPECT_EQ(cmds[i].value["sent_by"], want[i].by) << i;
        EXPECT_EQ(cmds[i].value["sender_pid"], want[i].pid) << i;
        EXPECT_EQ(cmds[i].value["serial"], want[i].serial) << i;
        EXPECT_EQ(cmds[i].value["written"], true);
    }
    EXPECT_NEAR(cmds[1].value["distance_mm"].get<double>(), 1000, 0.05);
}

// The log lines are compared as one full list, so an extra line fails as much as a missing one.
// The 810 ms without frames around the port loss get no "no good frame" line, since the port lines
// already tell of them.
TEST(RecordingExport, WhatCouldNotBeDecodedIsToldNotDropped) {
    RecordingExport e;
    const std::vector<Message> all = Exported(Session(), e);
    const std::vector<std::string> want = {
        "node started, pid 812",
        "no good frame for 0.500 s",
        "broken frame (crc), 30 bytes",
        "noise, 35 bytes",  // two records of one run: one line
        "safety flag drop",
        "command serial 7 aborted for a drop (ME_STATE_ABORT2)",
        "no good frame for 0.630 s",
        "safety flag drop cleared",
        "broken frame (length), 12 bytes",  // in hand when the port went: no broken frame
        std::string("port lost: ") + std::strerror(EIO),
        "port back after 0.500 s",
        "the recorder lost 12 records here",
    };
    EXPECT_EQ(LogTexts(all), want);
    const std::vector<Message> links = Of(all, TOPIC_Link);
    // Once a second of the recording (at 1 s and 2 s), and the counters at the end.
    ASSERT_EQ(links.size(), 3u);
    // No record lies at 1000 ms; the next comes at 1200. The report is stamped with the full
    // second and counts only the four good frames before it.
    EXPECT_EQ(links[0].t_ns, WALL0 + 1000 * MS);
    EXPECT_EQ(links[0].value["frames_good"], 4);
    EXPECT_EQ(links[0].value["frames_broken"], 1);
    EXPECT_EQ(links[0].value["noise_bytes"], 35);
    // The port opens again at exactly 2000 ms, but the report due at that time goes out before
    // that record takes effect.
    EXPECT_EQ(links[1].value["state"], "port_lost");
    const json& end = links[2].value;
    EXPECT_EQ(links[2].t_ns, WALL0 + 2500 * MS);
    EXPECT_EQ(end["frames_good"], 7);
    // Two broken records were fed in; the one cut off by the port loss is logged but not counted.
    EXPECT_EQ(end["frames_broken"], 1);
    EXPECT_EQ(end["noise_bytes"], 35);
    // Of the two PortOpened records only the one after a loss counts as a reconnection.
    EXPECT_EQ(end["reconnections"], 1);
    EXPECT_EQ(end["records_dropped"], 12);
    EXPECT_EQ(end["state"], "up");
}

TEST(RecordingExport, ARecordThatIsNoGoodFrameAndACutFileAreTold) {
    std::vector<RecordEntry> v = {At(0, REC_Note, REC_CAUSE_Start), Good(10, STAT_MOVE_STOP, 5, 0)};
    RecordEntry bad = Good(20, STAT_MOVE_STOP, 5, 0);
    bad.bytes[3] ^= 0x10;  // its CRC no longer holds
    v.push_back(bad);
    RecordEntry short_one = Good(30, STAT_MOVE_STOP, 5, 0);
    // One byte less than a status frame, with the bytes themselves intact, so the length alone
    // must make the exporter refuse it.
    short_one.len = 29;
    v.push_back(short_one);
    // Noise is joined across records, so this run is still open when the file ends; its line must
    // come out before the cut notice.
    v.push_back(WithLen(At(40, REC_Noise, REC_CAUSE_Head), 1));
    RecordingExport e;
    const std::vector<Message> all = Exported(v, e, true);
    EXPECT_EQ(Of(all, TOPIC_Pose).size(), 1u);
    const std::vector<std::string> want = {
        "node started, pid 0",
        "a record taken as good whose bytes are no good frame, 30 bytes",
        "a record taken as good whose bytes are no good frame, 29 bytes",
        "noise, 1 byte",
        "recording flight_x.pcapng ends inside a block: exported up to its last whole record",
    };
    EXPECT_EQ(LogTexts(all), want);
    // The two refused records count as broken although their kind says good.
    EXPECT_EQ(Of(all, TOPIC_Link).back().value["frames_broken"], 2);
}

TEST(RecordingExport, ThePathGrowsByStepsAndIsSentAtMostOnceASecond) {
    std::vector<RecordEntry> v = {At(0, REC_Note, REC_CAUSE_Start), At(0, REC_PortOpened)};
    uint32_t hall = 0;
    // 100 frames 20 ms apart, each 4.85 mm on: a pose kept every third frame.
    for (int i = 0; i < 100; ++i) {
        v.push_back(Good(10 + 20 * i, i == 0 ? STAT_MOVE_STOP : STAT_MOVE_FORWARD, hall, 0));
        hall += 12;  // 4.85 mm
    }
    RecordingExport e;
    const std::vector<Message> paths = Of(Exported(v, e), TOPIC_Path);
    // Frames run from 10 to 1990 ms: paths go out at 10 and 1010, the next would be due at 2010,
    // and the finish sends the rest.
    ASSERT_EQ(paths.size(), 3u);  // the first pose, a second later, and the end
    EXPECT_EQ(paths[0].value["poses"].size(), 1u);
    EXPECT_EQ(paths[1].t_ns - paths[0].t_ns, 1000 * MS);
    const json& last = paths.back().value["poses"];
    // Frames 0, 3, 6 up to 99 are kept, 14.55 mm apart, which makes 34 poses. The last frame is
    // one of them, so the path ends at about 0.480 m.
    EXPECT_EQ(last.size(), 34u);
    EXPECT_NEAR(last.back()["position"]["x"].get<double>(), 99 * 12 / TICKS_PER_MM / 1000, 1e-5);
    EXPECT_EQ(paths.back().value["frame_id"], "odom");
}

TEST(RecordingExport, TheWorldIsDrawnAsSeenFromItsStart) {
    // The start is at (1000, 500) facing world +y, so a world point (X, Y) becomes x = Y - 500 and
    // y = 1000 - X. The wall's end (2000, 1500) thus becomes (1000, -1000).
    std::istringstream text(
        "start 1000 500 90\n"
        "wall 1000 1500 2000 1500\n"
        "box 1000 -500 200 100 0\n"
        "robot 120\n");
    SimWorld w;
    std::string err;
    ASSERT_EQ(ParseWorld(text, "t.world", w, err), 0) << err;
    const std::vector<SceneSegment> segs = WorldSceneSegments(w);
    ASSERT_EQ(segs.size(), 5u);  // the wall and the box's four sides
    // A metre ahead of the start (its heading is odom's x), then a metre to its right.
    EXPECT_NEAR(segs[0].x0_mm, 1000, 1e-9);
    EXPECT_NEAR(segs[0].y0_mm, 0, 1e-9);
    EXPECT_NEAR(segs[0].x1_mm, 1000, 1e-9);
    EXPECT_NEAR(segs[0].y1_mm, -1000, 1e-9);
    for (size_t i = 1; i < 5; ++i) {
        // The box a metre behind the start: x from -1050 to -950, y from -100 to 100.
        EXPECT_NEAR(std::fabs(segs[i].x0_mm + 1000), 50, 1e-6) << i;
        EXPECT_NEAR(std::fabs(segs[i].y0_mm), 100, 1e-6) << i;
    }
    RecordingExport e;
    std::vector<Message> scene;
    const ExportSink sink = [&](int topic, int64_t t, const std::string& j) {
        if (topic == TOPIC_Scene) scene.push_back({topic, t, json::parse(j)});
    };
    ExportBegin(e, segs, w.radius_mm);
    ExportRecord(e, At(0, REC_Note, REC_CAUSE_Start), sink);
    ASSERT_EQ(scene.size(), 1u);
    ASSERT_EQ(scene[0].value["entities"].size(), 2u);
    // Five segments with two end points each, as pairs rather than one joined line.
    EXPECT_EQ(scene[0].value["entities"][1]["lines"][0]["points"].size(), 10u);
    const json& rim = scene[0].value["entities"][0]["lines"][0]["points"][0];
    // The robot's radius of 120 mm, in metres; the first point of the rim lies on the x axis.
    EXPECT_NEAR(rim["x"].get<double>(), 0.12, 1e-9);
}

// Without a record there is no time to stamp a message with, so even the finish must send neither
// counters nor path.
TEST(RecordingExport, AnEmptyRecordingGivesNoMessage) {
    RecordingExport e;
    EXPECT_TRUE(Exported({}, e).empty());
}

}  // namespace
