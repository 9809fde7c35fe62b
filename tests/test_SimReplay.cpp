/*
 * Tests how a recording of the node's traffic becomes a replay plan, and how the frames sent in a
 * replay are compared with the recorded ones and reported. Small helpers build record entries and
 * command frames in memory, so no recording file is read. The entries go through MakeReplayPlan,
 * whose inbound bytes, outbound frames and commands are checked one by one. CompareOutbound and
 * WriteReplayReport are then fed hand-made frames, and the report text is matched to the letter,
 * so a change of wording there must be made here too.
 */
#include "SimReplay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "LinkFrames.h"

namespace {

constexpr int64_t MS = 1000000;

// Times are given in milliseconds and shifted by 7000 ms, so a plan that used the raw clock
// instead of the time since the first frame would fail. The bytes must fit both the entry's array
// and the 8-bit length; nothing here checks that.
RecordEntry At(int64_t t_ms, uint8_t kind, const ReplayBytes& bytes = {},
               uint8_t cause = REC_CAUSE_None) {
    RecordEntry r;
    // Fields the caller doesn't set, such as value and signum, must read as zero rather than as
    // stack garbage.
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.cause = cause;
    r.monotonic_ns = 7000 * MS + t_ms * MS;
    r.len = static_cast<uint8_t>(bytes.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of zero.
    if (!bytes.empty()) std::memcpy(r.bytes, bytes.data(), bytes.size());
    return r;
}

ReplayBytes Frame(const MCB_t& cmd) {
    unsigned char f[CMD_FRAME_LEN];
    BuildMotionFrame(cmd, f);
    return ReplayBytes(f, f + sizeof f);
}

ReplayBytes Init() {
    unsigned char f[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, f);
    return ReplayBytes(f, f + sizeof f);
}

// The inbound bytes in order with their times from the node's first frame, the frames it wrote
// whole, the commands it took; a second run of the node left out.
TEST(ReplayPlan, FromTheFirstFrameSentToTheNextStart) {
    const ReplayBytes noise = {1, 2, 3}, good(30, 0x11), broken(12, 0x11);
    const ReplayBytes fwd = Frame({5, 0, CMD_MOVE_Forward, 0, 0, 0, 0});
    // Holds the same values as the frame above, so the queue message and the frame sent after it
    // belong to one command.
    MCB_t cmd = {5, 0, CMD_MOVE_Forward, 0, 0, 0, 0};
    ReplayBytes message(reinterpret_cast<unsigned char*>(&cmd),
                        reinterpret_cast<unsigned char*>(&cmd) + sizeof cmd);
    message.resize(20, 0xAB);  // the recording holds more than the message had
    // Tests below set fields by index: entry 5 is the queue command and entry 7 the signal, so
    // inserting a record before them means changing those numbers.
    std::vector<RecordEntry> records = {
        At(0, REC_Note, {}, REC_CAUSE_Start),
        At(0, REC_PortOpened),
        At(2, REC_FrameSent, Init()),
        At(1, REC_Noise, noise, REC_CAUSE_Head),  // read before the init frame's record: at 0
        At(12, REC_FrameGood, good),
        At(20, REC_QueueCommand, message),
        At(21, REC_FrameSent, fwd),
        At(22, REC_SignalCommand),
        At(23, REC_FrameSent, fwd, REC_CAUSE_WriteFailed),
        At(32, REC_FrameBroken, broken, REC_CAUSE_Crc),
        At(40, REC_Note, {}, REC_CAUSE_Start),
        At(41, REC_FrameGood, good),
        At(50, REC_Note, {}, REC_CAUSE_Start),
    };
    // The message's real length: the plan has to cut the 20 recorded bytes to 12 and drop the 0xAB
    // filling.
    records[5].value = 12;
    records[7].signum = 41;
    records[7].value = 3;
    const ReplayPlan plan = MakeReplayPlan(records);
    // Three start notes are present; the first opens the run that is replayed, those at 40 and 50
    // ms each count as a run left out.
    EXPECT_EQ(plan.runs_left_out, 2u);
    ASSERT_EQ(plan.inbound.size(), 3u);
    EXPECT_EQ(plan.inbound[0].bytes, noise);
    EXPECT_DOUBLE_EQ(plan.inbound[0].t_s, 0.0);
    EXPECT_EQ(plan.inbound[1].bytes, good);
    // The init frame at 2 ms is time zero, so the entry at 12 ms lands at 0.010 s, and the one at
    // 32 ms at 0.030 s.
    EXPECT_NEAR(plan.inbound[1].t_s, 0.010, 1e-12);
    EXPECT_EQ(plan.inbound[2].bytes, broken);
    EXPECT_NEAR(plan.inbound[2].t_s, 0.030, 1e-12);
    EXPECT_EQ(plan.inbound_bytes, 3u + 30u + 12u);
    // Three frames were recorded as sent before the next start, but the one at 23 ms carries the
    // write-failed cause and is not expected from the node.
    ASSERT_EQ(plan.outbound.size(), 2u);
    EXPECT_EQ(plan.outbound[0].bytes, Init());
    EXPECT_EQ(plan.outbound[1].bytes, fwd);
    ASSERT_EQ(plan.commands.size(), 2u);
    EXPECT_FALSE(plan.commands[0].from_signal);
    EXPECT_EQ(plan.commands[0].message.size(), 12u);
    EXPECT_EQ(std::memcmp(plan.commands[0].message.data(), &cmd, sizeof cmd), 0);
    EXPECT_NEAR(plan.commands[0].t_s, 0.018, 1e-12);
    EXPECT_TRUE(plan.commands[1].from_signal);
    EXPECT_EQ(plan.commands[1].signum, 41);
    EXPECT_EQ(plan.commands[1].value, 3);

    const ReplayPlan none = MakeReplayPlan({});
    EXPECT_TRUE(none.inbound.empty());
    EXPECT_EQ(none.runs_left_out, 0u);
}

// A recording may hold any signal number: only the motion signals are sent again.
TEST(ReplayPlan, OnlyTheMotionSignalsAreReplayed) {
    std::vector<RecordEntry> records = {At(0, REC_FrameSent, Init())};
    // Accepted and refused numbers alternate, with zero and a negative one at the end; of the
    // eleven, three pass in their recorded order and eight are counted as refused.
    const int numbers[] = {9, 39, 15, 40, 19, 41, 34, 42, 64, 0, -1};
    for (int n : numbers) {
        RecordEntry r = At(1, REC_SignalCommand);
        r.signum = n;
        r.value = 7;
        records.push_back(r);
    }
    const ReplayPlan plan = MakeReplayPlan(records);
    std::vector<int> replayed;
    for (const ReplayCommand& c : plan.commands) replayed.push_back(c.signum);
    EXPECT_EQ(replayed, (std::vector<int>{39, 40, 41}));
    EXPECT_EQ(plan.signals_refused, 8u);
    std::ostringstream report;
    WriteReplayReport(report, plan, 0, {});
    EXPECT_NE(report.str().find("; 8 signal record(s) of a number other than 39, 40, 41 refused\n"),
              std::string::npos)
        << report.str();
}

TEST(ReplayPlan, TheFirstDifferenceOfTheNodesFrames) {
    const ReplayBytes a = Init(), b = Frame({7, 0, CMD_MOVE_Forward, 800, 1000, 0, 0}),
                      c = Frame({7, 0, CMD_MOVE_TurnLeft, 800, 0, 0, 9000});
    const std::vector<ReplayFrame> recorded = {{0.0, a}, {1.0, b}};
    struct Case {
        const char* name;
        std::vector<ReplayBytes> sent;
        bool same;
        // Zero-based position of the first difference; when all frames match it equals their
        // count, and when one list is shorter it is that list's length.
        size_t index;
        const ReplayBytes* recorded;
        const ReplayBytes* sent_frame;
    };
    const std::vector<Case> cases = {
        {"the same", {a, b}, true, 2, nullptr, nullptr},
        {"another command", {a, c}, false, 1, &recorded[1].bytes, &c},
        {"fewer", {a}, false, 1, &recorded[1].bytes, nullptr},
        {"more", {a, b, c}, false, 2, nullptr, &c},
        {"none", {}, false, 0, &recorded[0].bytes, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const ReplayDiff d = CompareOutbound(recorded, k.sent);
        EXPECT_EQ(d.same, k.same);
        EXPECT_EQ(d.index, k.index);
        // Null means that side has no frame at the index. The pointers are tested for null first
        // and then compared by content, since the frames in the sent list are copies with
        // addresses of their own.
        EXPECT_EQ(d.recorded == nullptr, k.recorded == nullptr);
        if (d.recorded && k.recorded) {
            EXPECT_EQ(*d.recorded, *k.recorded);
        }
        EXPECT_EQ(d.sent == nullptr, k.sent_frame == nullptr);
        if (d.sent && k.sent_frame) {
            EXPECT_EQ(*d.sent, *k.sent_frame);
        }
    }

    ReplayPlan plan{};
    // The report takes its 2.500 s from the last inbound time, while the byte total is a separate
    // field that has to be set by hand to 30 + 5.
    plan.inbound = {{0.0, ReplayBytes(30, 0x11)}, {2.5, ReplayBytes(5, 1)}};
    plan.inbound_bytes = 35;
    plan.outbound = recorded;
    std::ostringstream differ;
    // The difference is at index 1, which the report prints counted from one, as frame 2 of 2.
    WriteReplayReport(differ, plan, 2, {a, c});
    EXPECT_EQ(differ.str(),
              "motion_sim: replay: 2 of 2 inbound records (35 bytes, 2.500 s recorded) played\n"
              "motion_sim: replay: the node's command frames differ from the recording at frame "
              "2 of 2 recorded (recorded at 1.000 s): recorded " +
                  DescribeCommandFrame(b) + ", sent " + DescribeCommandFrame(c) + "\n");
    const std::string fwd = DescribeCommandFrame(b), left = DescribeCommandFrame(c);
    // Numbers go out high byte first: 800 is 03 20 and 1000 is 03 e8. The last two bytes of the
    // frame are not covered by this prefix.
    EXPECT_EQ(fwd.rfind("42 00 80 00 00 07 03 20 03 e8 00 00 00 00 ", 0), 0u) << fwd;
    EXPECT_EQ(fwd.substr(fwd.size() - 19), " (forward serial 7)");
    EXPECT_EQ(left.substr(left.size() - 20), " (turnleft serial 7)");
    EXPECT_EQ(DescribeCommandFrame(a), "42 01 00 00 00 00 00 00 00 00 00 00 00 00 31 74 (init)");
    std::ostringstream same;
    // The same plan serves all three reports, so this count is set back to zero before the last
    // one.
    plan.runs_left_out = 1;
    WriteReplayReport(same, plan, 1, {a, b});
    EXPECT_EQ(same.str(),
              "motion_sim: replay: 1 of 2 inbound records (35 bytes, 2.500 s recorded) played; 1 "
              "later run(s) of the recording left out\n"
              "motion_sim: replay: the node's 2 command frames match the recording\n");
    std::ostringstream fewer;
    plan.runs_left_out = 0;
    WriteReplayReport(fewer, plan, 2, {a});
    EXPECT_NE(fewer.str().find("at frame 2 of 2 recorded (recorded at 1.000 s): recorded 42 00 80"),
              std::string::npos)
        << fewer.str();
    EXPECT_NE(fewer.str().find(", sent nothing more\n"), std::string::npos) << fewer.str();
}

}  // namespace
