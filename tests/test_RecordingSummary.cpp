/*
 * Checks the summary of a recording: counts, rates, gaps, senders and link losses, and how they
 * are written as text and as JSON. Builders make single records, and Session puts them into a
 * three-second line with known faults, so that each expected number can be worked out by hand from
 * its loop. The same session is summarized once for its fields and again for both writers. Smaller
 * tests cover time spans and command words that the session does not reach.
 */
#include "RecordingSummary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "COM_Protocol.h"
#include "LinkFrames.h"

namespace {

constexpr int64_t MS = 1000000;

RecordEntry At(int64_t t_ms, uint8_t kind, uint8_t cause = REC_CAUSE_None) {
    RecordEntry r;
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.cause = cause;
    // Both clocks advance together, so times within the recording and the wall clock start in the
    // text agree.
    r.monotonic_ns = 5000 * MS + t_ms * MS;
    r.realtime_ns = 1797489508000LL * MS + t_ms * MS;  // 2026-12-17T06:38:28.000Z
    return r;
}

// Copies n bytes and sets len to match. n must fit both r.bytes and the 8-bit len, since neither
// is checked here.
RecordEntry WithBytes(RecordEntry r, const unsigned char* bytes, size_t n) {
    r.len = static_cast<uint8_t>(n);
    std::memcpy(r.bytes, bytes, n);
    return r;
}

// Stores the raw bytes of an MCB_t in which only the serial and the move are set; the summary
// names the command by its move.
RecordEntry Queue(int64_t t_ms, uint8_t move) {
    MCB_t cmd = {7, 0, move, 0, 0, 0, 0};
    RecordEntry r =
        WithBytes(At(t_ms, REC_QueueCommand), reinterpret_cast<unsigned char*>(&cmd), sizeof cmd);
    r.value = sizeof cmd;
    return r;
}

RecordEntry Signal(int64_t t_ms, int pid, int signum, int value) {
    RecordEntry r = At(t_ms, REC_SignalCommand);
    r.pid = pid;
    r.signum = signum;
    r.value = value;
    return r;
}

// Taking the array by reference keeps its length in the type, so a buffer of another size does not
// compile.
RecordEntry Sent(int64_t t_ms, const unsigned char (&frame)[CMD_FRAME_LEN], uint8_t cause = 0) {
    return WithBytes(At(t_ms, REC_FrameSent, cause), frame, CMD_FRAME_LEN);
}

// Three seconds of a 50 Hz line: a gap of 250 ms, a broken frame, noise, a cut frame, commands
// from the queue and from two signalling processes, a port lost for half a second, and records
// the recorder could not keep.
std::vector<RecordEntry> Session() {
    std::vector<RecordEntry> v;
    v.push_back(At(0, REC_Note, REC_CAUSE_Start));
    v.push_back(At(0, REC_PortOpened));
    unsigned char init[CMD_FRAME_LEN], fwd[CMD_FRAME_LEN], stop[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, init);
    BuildMotionFrame({9, 0, CMD_MOVE_Forward, 0, 0, 0, 0}, fwd);
    BuildMotionFrame({0, 0, CMD_MOVE_Stop, 0, 0, 0, 0}, stop);
    v.push_back(Sent(1, init));
    // Only the first byte is set, as the summary goes by the record's kind and does not ask for a
    // frame that decodes.
    const unsigned char status[STATUS_FRAME_LEN] = {0x11};
    // One good frame every 20 ms from 20 to 2980, which makes 149 slots before the two breaks are
    // taken out.
    for (int64_t t = 20; t < 3000; t += 20) {
        if (t > 1000 && t < 1250) continue;  // the gap: last frame at 1000, next at 1260
        if (t > 2000 && t < 2500) continue;  // the port is away
        // The port must open before the frame at 2500 is added, so that the records stay in time
        // order. It was closed at 2001, so it was away for 0.498 s.
        if (t == 2500) {
            v.push_back(At(2499, REC_PortOpened));
            v.push_back(Sent(2499, init));
        }
        v.push_back(WithBytes(At(t, REC_FrameGood), status, sizeof status));
        if (t == 500) v.push_back(WithBytes(At(505, REC_FrameBroken, REC_CAUSE_Crc), status, 30));
        if (t == 600) v.push_back(WithBytes(At(605, REC_Noise, REC_CAUSE_Head), status + 1, 3));
        if (t == 700) v.push_back(Queue(701, CMD_MOVE_Forward));
        if (t == 700) v.push_back(Sent(702, fwd));
        if (t == 800) v.push_back(Signal(801, 100, 39, 10));
        if (t == 900) v.push_back(Signal(901, 200, 41, 0));
        if (t == 920) v.push_back(Queue(921, CMD_MOVE_TurnLeft));
        // The failed stop still counts among the sent frames and under its word; it is only
        // counted a second time as failed.
        if (t == 940) v.push_back(Sent(941, stop, REC_CAUSE_WriteFailed));
        if (t == 2000) {
            // The frame cut off by the port loss comes before the closing record, and the summary
            // counts it as broken with cause length.
            v.push_back(WithBytes(At(2001, REC_FrameBroken, REC_CAUSE_Length), status, 11));
            RecordEntry closed = At(2001, REC_PortClosed);
            closed.value = EIO;
            v.push_back(closed);
        }
    }
    RecordEntry dropped = At(2990, REC_Note, REC_CAUSE_Dropped);
    dropped.value = 7;
    v.push_back(dropped);
    return v;
}

TEST(RecordingSummary, CountsRatesGapsCausesSendersAndLosses) {
    const RecordingSummary s = SummarizeRecording(Session());
    EXPECT_EQ(s.runs, 1u);
    // The span runs to the last record of any kind, here the dropped note at 2990 ms, and not to
    // the last good frame at 2980.
    EXPECT_DOUBLE_EQ(s.duration_s, 2.990);
    // 149 slots of 20 ms, less 12 in the gap and 24 while away.
    EXPECT_EQ(s.good, 149u - 12u - 24u);
    EXPECT_EQ(s.broken, 2u);
    EXPECT_EQ(s.noise, 1u);
    EXPECT_EQ(s.noise_bytes, 3u);
    EXPECT_EQ(s.broken_by_cause, (std::map<std::string, uint32_t>{{"crc", 1}, {"length", 1}}));
    // Broken frames and noise share one list in time order: crc at 0.505 s, noise at 0.605 s,
    // length at 2.001 s.
    ASSERT_EQ(s.rejected.size(), 3u);
    EXPECT_DOUBLE_EQ(s.rejected[0].t_s, 0.505);
    EXPECT_EQ(s.rejected[1].kind, REC_Noise);
    EXPECT_EQ(s.rejected[2].cause, REC_CAUSE_Length);
    EXPECT_EQ(s.rejected[2].len, 11);
    // Whole seconds 0 (frames at 20..980), 1 (1000, then 1260..1980), 2 (2000, 2500..2980).
    EXPECT_EQ(s.good_per_second, (std::vector<uint32_t>{49, 38, 26}));
    // The last second holds 26 frames but ends at 2.990 s, so it is not whole and does not become
    // the minimum.
    EXPECT_EQ(s.fps_min, 38u);
    EXPECT_EQ(s.fps_max, 49u);
    ASSERT_EQ(s.gaps.size(), 2u);
    EXPECT_DOUBLE_EQ(s.gaps[0].t_s, 1.0);
    EXPECT_NEAR(s.gaps[0].gap_s, 0.26, 1e-9);
    // The time without a port is also listed as a gap, measured from the good frame at 2000 to the
    // one at 2500.
    EXPECT_DOUBLE_EQ(s.gaps[1].t_s, 2.0);
    EXPECT_NEAR(s.gaps[1].gap_s, 0.5, 1e-9);
    EXPECT_EQ(s.queue_commands, 2u);
    EXPECT_EQ(s.signal_commands, 2u);
    EXPECT_EQ(s.commands_by_sender,
              (std::map<std::string, uint32_t>{{"queue", 2}, {"pid 100", 1}, {"pid 200", 1}}));
    // Queue and signal commands add up under one word: forward is one from the queue and one from
    // signal 39 with value 10.
    EXPECT_EQ(s.commands_by_word,
              (std::map<std::string, uint32_t>{{"forward", 2}, {"turnleft", 1}, {"stop", 1}}));
    EXPECT_EQ(s.sent, 4u);
    EXPECT_EQ(s.sent_failed, 1u);
    EXPECT_EQ(s.sent_by_word,
              (std::map<std::string, uint32_t>{{"init", 2}, {"forward", 1}, {"stop", 1}}));
    ASSERT_EQ(s.losses.size(), 1u);
    EXPECT_DOUBLE_EQ(s.losses[0].t_s, 2.001);
    EXPECT_NEAR(s.losses[0].away_s, 0.498, 1e-9);
    EXPECT_EQ(s.losses[0].err, EIO);
    EXPECT_EQ(s.dropped, 7u);

    // A second run in the same files: its first frame follows no frame of the first.
    std::vector<RecordEntry> two = Session();
    RecordEntry start = At(10000, REC_Note, REC_CAUSE_Start);
    two.push_back(start);
    // This record has no bytes at all and still counts as good. It comes about 7 s after the last
    // frame of the first run, yet the number of gaps must stay at 2.
    two.push_back(At(10020, REC_FrameGood));
    const RecordingSummary t = SummarizeRecording(two);
    EXPECT_EQ(t.runs, 2u);
    EXPECT_EQ(t.gaps.size(), 2u);
    EXPECT_EQ(t.good, s.good + 1);
}

// The least and most good frames in a whole second, whether the seconds are listed or the
// span is too long for a list.
TEST(RecordingSummary, FramesPerWholeSecondWithoutAListPerSecondOfTheSpan) {
    struct Case {
        const char* name;
        std::vector<int64_t> good_ms;
        bool listed;
        uint32_t min, max;
    } cases[] = {
        {"every second", {0, 10, 1000, 1010, 1020, 2000}, true, 2, 3},
        {"a second without frames", {0, 10, 2000, 2010, 3000}, true, 0, 2},
        {"one second only", {0, 500}, true, 0, 0},
        {"25 years apart", {0, 800000000000, 1600000000000}, false, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<RecordEntry> v;
        for (int64_t t : c.good_ms) v.push_back(At(t, REC_FrameGood));
        const RecordingSummary s = SummarizeRecording(v);
        EXPECT_EQ(s.per_second_listed, c.listed) << c.name;
        EXPECT_EQ(s.fps_min, c.min) << c.name;
        EXPECT_EQ(s.fps_max, c.max) << c.name;
        if (!c.listed) {
            EXPECT_TRUE(s.good_per_second.empty()) << c.name;
        }
    }
}

TEST(RecordingSummary, WordsOfCommands) {
    struct Case {
        int signum, value;
        const char* word;
    };
    // For 39 and 40 the sign of the value picks the direction, and a 0 with 39 counts as backward.
    // A signal without a word of its own is named by its number.
    const Case cases[] = {{39, 5, "forward"},   {39, -5, "backward"},  {39, 0, "backward"},
                          {40, 90, "turnleft"}, {40, -1, "turnright"}, {41, 0, "stop"},
                          {50, 1, "signal 50"}};
    for (const Case& c : cases) EXPECT_EQ(SignalCommandWord(c.signum, c.value), c.word);
    unsigned char frame[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Shut, frame);
    EXPECT_EQ(CommandFrameWord(frame, sizeof frame), "shut");
    BuildMotionFrame({1, 0, CMD_MOVE_TurnRight_Free, 0, 0, 0, 0}, frame);
    EXPECT_EQ(CommandFrameWord(frame, sizeof frame), "turnright_free");
    // The same bytes gave a word at their full length; a length of 15 is no whole command frame
    // and gives an empty word.
    EXPECT_EQ(CommandFrameWord(frame, 15), "");
    // A wrong first byte is enough to refuse the frame, even at the right length.
    frame[0] = 0x11;
    EXPECT_EQ(CommandFrameWord(frame, sizeof frame), "");
    RecordEntry short_message = Queue(0, CMD_MOVE_Forward);
    // Five bytes do not make up a whole MCB_t, so the word is "short" and no move is read from it.
    short_message.len = 5;
    EXPECT_EQ(QueueCommandWord(short_message), "short");
}

TEST(RecordingSummary, TextAndJson) {
    // Without records there is no start time and no range of whole seconds to print, and the mean
    // must be 0.0 despite a span of zero.
    std::ostringstream empty;
    WriteRecordingSummary(empty, SummarizeRecording({}));
    EXPECT_EQ(empty.str(),
              "records: 0, 0.000 s, 0 runs\n"
              "frames: 0 good, 0 broken, 0 noise runs (0 bytes)\n"
              "frames per second: 0.0 mean\n"
              "broken frames by cause: none\n"
              "gaps over 100 ms between good frames: 0\n"
              "commands taken: 0 from the queue, 0 from signals; by sender: none; by command: "
              "none\n"
              "frames sent: 0 (0 not whole): none\n"
              "link losses: 0\n"
              "records dropped by the recorder: 0\n");

    std::ostringstream text;
    WriteRecordingSummary(text, SummarizeRecording(Session()));
    const std::string t = text.str();
    // Each line is only looked for somewhere in the text, so their order is not checked. The mean
    // of 37.8 is 113 frames over 2.990 s, and names within a line are sorted because the counts
    // sit in a std::map.
    for (const char* line :
         {"records: 129, 2.990 s from 2026-12-17T06:38:28.000Z, 1 run\n",
          "frames: 113 good, 2 broken, 1 noise runs (3 bytes)\n",
          "frames per second: 37.8 mean, 38 to 49 in whole seconds\n",
          "broken frames by cause: crc 1, length 1\n", "  0.505 s  broken (crc), 30 bytes\n",
          "  0.605 s  noise (head), 3 bytes\n", "  2.001 s  broken (length), 11 bytes\n",
          "gaps over 100 ms between good frames: 2\n", "  1.000 s  0.260 s\n",
          "commands taken: 2 from the queue, 2 from signals; by sender: pid 100 1, pid 200 1, "
          "queue 2; by command: forward 2, stop 1, turnleft 1\n",
          "frames sent: 4 (1 not whole): forward 1, init 2, stop 1\n", "link losses: 1\n",
          "  2.001 s  back after 0.498 s (Input/output error)\n",
          "records dropped by the recorder: 7\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n---\n" << t;

    std::ostringstream json;
    WriteRecordingSummaryJson(json, SummarizeRecording(Session()));
    const std::string j = json.str();
    for (const char* part :
         {"{\"records\":129,",
          "\"frames\":{\"good\":113,\"broken\":2,\"noise\":1,\"noise_bytes\":3}",
          "\"per_second\":[49,38,26]", "\"broken_by_cause\":{\"crc\":1,\"length\":1}",
          "{\"t_s\":0.505000,\"kind\":\"broken\",\"cause\":\"crc\",\"bytes\":30}",
          "\"by_sender\":{\"pid 100\":1,\"pid 200\":1,\"queue\":2}",
          "\"link_losses\":[{\"t_s\":2.001000,\"away_s\":0.498000,\"errno\":5}]",
          "\"dropped\":7}\n"})
        EXPECT_NE(j.find(part), std::string::npos) << part << "\n---\n" << j;
    // Equal counts of opening and closing brackets catch a list or object left open. This works
    // because no string in this session's output holds a bracket; it does not replace a parser.
    EXPECT_EQ(std::count(j.begin(), j.end(), '{'), std::count(j.begin(), j.end(), '}'));
    EXPECT_EQ(std::count(j.begin(), j.end(), '['), std::count(j.begin(), j.end(), ']'));
}

}  // namespace
