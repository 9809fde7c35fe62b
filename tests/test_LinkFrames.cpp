/*
 * Checks the byte-level link format both ways: command and status frames are built, decoded,
 * validated and picked out of a damaged byte stream. Hand-made frames are sealed with a separately
 * written CRC, so the code under test is not measured against itself. StreamReader drives
 * AssembleFrame, which reads no further than the current frame's end, while ScanInChunks drives
 * ScanFrame over a buffer that takes whatever arrives. Both carry leftover bytes from one call to
 * the next, and the tests vary how the stream is cut to show that the cuts do not matter. Random
 * tests use fixed seeds, so a failing round comes back on the next run.
 */
#include "LinkFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CRC.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Taking the array by reference lets the compiler deduce N, so the length cannot disagree with the
// frame; a plain pointer does not compile here. The vector compares whole with ==.
template <size_t N>
Bytes ToBytes(const unsigned char (&frame)[N]) {
    return Bytes(frame, frame + N);
}

// Bit-by-bit CRC-16/CCITT-FALSE, written apart from the table-driven routine under test.
uint16_t ReferenceCrc(const unsigned char* data, size_t n) {
    // The start value is also the result for empty input, which is why the zero-length check below
    // expects 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top because the CRC runs most significant bit first. The shift is
        // done in int, and the cast brings it back to 16 bits.
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The bit about to be shifted out decides whether the polynomial is applied: 0x8000
            // shifts to 0 in 16 bits and becomes 0x1021, while 0x4000 just becomes 0x8000.
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    // Run over data followed by its own CRC, high byte first, this gives 0. Later tests use that
    // to check a whole frame in one call.
    return crc;
}

// A status frame of the given bytes 1..27 with its CRC in 28..29.
void SealStatusFrame(unsigned char (&frame)[STATUS_FRAME_LEN]) {
    // The CRC covers bytes 0 to 27, head included, so the head must be set before sealing, and a
    // frame changed afterwards has to be sealed again.
    const uint16_t crc = ReferenceCrc(frame, STATUS_FRAME_LEN - 2);
    frame[28] = static_cast<unsigned char>(crc >> 8);
    frame[29] = static_cast<unsigned char>(crc & 0xFF);
}

}  // namespace

TEST(Crc16Ccitt, MatchesThePublishedCheckAndABitwiseReference) {
    // A brace list of characters has no terminating zero, so the array is exactly the nine bytes
    // the check value is defined over.
    unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16_Ccitt(check, 9), 0x29B1);
    EXPECT_EQ(Crc16_Ccitt(check, 0), 0xFFFF);

    std::mt19937 rng(20261216);
    unsigned char buf[64];
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 63, so empty input is among the random cases too.
        const int n = static_cast<int>(rng() % sizeof buf);
        for (int i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(rng());
        ASSERT_EQ(Crc16_Ccitt(buf, n), ReferenceCrc(buf, static_cast<size_t>(n))) << "n=" << n;
    }
}

TEST(CommandFrames, SystemFramesCarryTheirCrcHighByteFirst) {
    // The CRC bytes are written out as constants, so they pin down both the value and its byte
    // order without using either CRC routine.
    struct Case {
        unsigned char cmd;
        unsigned char crc_hi, crc_lo;
    } cases[] = {
        {CMD_SYS_Init, 0x31, 0x74}, {CMD_SYS_Sleep, 0xFE, 0xD1}, {CMD_SYS_Shut, 0x71, 0xBA}};
    for (const Case& c : cases) {
        unsigned char frame[CMD_FRAME_LEN];
        std::memset(frame, 0xAA, sizeof frame);  // stale bytes must all be overwritten
        BuildSystemFrame(c.cmd, frame);
        // The parentheses matter: they make CMD_FRAME_LEN zero bytes, where braces would make a
        // vector of two elements. Bytes 2 to 13 stay zero in a system frame.
        Bytes want(CMD_FRAME_LEN, 0x00);
        want[0] = 0x42;
        want[1] = c.cmd;
        want[14] = c.crc_hi;
        want[15] = c.crc_lo;
        EXPECT_EQ(ToBytes(frame), want) << "cmd " << int(c.cmd);
        EXPECT_TRUE(FrameIsValid(frame, CMD_FRAME_LEN, Frame_Head_ARM2STM));
    }
}

TEST(CommandFrames, MotionFrameIsBigEndianAndIgnoresPriority) {
    // Each 16-bit value has its high byte first: serial number 258 is 01 02, speed 800 is 03 20,
    // distance 1000 is 03 E8. The last two bytes are the CRC.
    const Bytes want = {0x42, 0x00, 0x80, 0x00, 0x01, 0x02, 0x03, 0x20,
                        0x03, 0xE8, 0x03, 0x20, 0x00, 0x00, 0x3B, 0xCC};
    // The same expected bytes serve for each priority, CRC included, so a priority that leaked
    // anywhere into the frame would show.
    for (uint8_t priority : {0, 1, 255}) {
        MCB_t mcb{258, priority, CMD_MOVE_Forward, 800, 1000, 800, 0};
        unsigned char frame[CMD_FRAME_LEN];
        std::memset(frame, 0xAA, sizeof frame);
        BuildMotionFrame(mcb, frame);
        EXPECT_EQ(ToBytes(frame), want) << "priority " << int(priority);
    }
}

TEST(CommandFrames, DecodeGivesBackWhatWasBuilt) {
    // 0xFFFF and 36000 lie above 32767, so the round trip also shows that distance and angle keep
    // their full unsigned 16-bit range.
    MCB_t mcb{0xBEEF, 9, CMD_MOVE_TurnRight, 0x1234, 0xFFFF, 1, 36000};
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(mcb, frame);
    CommandFrame out{};
    DecodeCommandFrame(frame, out);
    EXPECT_EQ(out.cmd_sys, 0);
    EXPECT_EQ(out.cmd_motion.serialnum, 0xBEEF);
    // Priority 9 went in, but the frame does not carry it. Since out began zeroed, 0 is expected
    // whether the decoder writes the field or leaves it alone.
    EXPECT_EQ(out.cmd_motion.priority, 0);
    EXPECT_EQ(out.cmd_motion.cmd_move, CMD_MOVE_TurnRight);
    EXPECT_EQ(out.cmd_motion.SetSpeed, 0x1234);
    EXPECT_EQ(out.cmd_motion.SetDis, 0xFFFF);
    EXPECT_EQ(out.cmd_motion.SetAngSpeed, 1);
    EXPECT_EQ(out.cmd_motion.SetAngle, 36000);

    BuildSystemFrame(CMD_SYS_Shut, frame);
    DecodeCommandFrame(frame, out);
    EXPECT_EQ(out.cmd_sys, CMD_SYS_Shut);
}

TEST(StatusFrames, CurrentLayoutDecodesBigEndianAndSignedGyro) {
    // The initialiser sets only the head byte; the other 29 bytes start at zero until they are
    // filled below.
    unsigned char frame[STATUS_FRAME_LEN] = {0x11};
    // The single 1 sits off centre to expose the byte order: big-endian gives 65536, little-endian
    // would give 256. The right counter has its top bit set, so a signed reading would give -2.
    const unsigned char hall_left[] = {0x00, 0x01, 0x00, 0x00};
    const unsigned char hall_right[] = {0xFF, 0xFF, 0xFF, 0xFE};
    std::memcpy(frame + 1, hall_left, 4);
    std::memcpy(frame + 5, hall_right, 4);
    frame[9] = 0x12, frame[10] = 0x34;   // GP2Y0A_Left
    frame[11] = 0xAB, frame[12] = 0xCD;  // GP2Y0A_Right
    frame[13] = 0xC5, frame[14] = 0x5A, frame[15] = STAT_MOVE_TURNLEFT;
    frame[16] = 0xFF, frame[17] = 0x38;  // -200 hundredths
    frame[18] = 0x8C, frame[19] = 0xA0;  // -29536 hundredths
    std::memset(frame + 20, 0x77, 5);    // not read
    frame[25] = 0x01, frame[26] = 0x02, frame[27] = ME_STATE_Running;
    // Sealing comes last because the CRC also covers bytes 20 to 24, even though the decoder does
    // not read them.
    SealStatusFrame(frame);
    ASSERT_TRUE(FrameIsValid(frame, STATUS_FRAME_LEN, Frame_Head_STM2ARM));

    sensor_info s{};
    // These are set to distinct non-zero values before decoding; with zeros, a decoder that
    // cleared them would go unnoticed.
    s.Hall_Left_Delta = 11, s.Hall_Right_Delta = 22;
    MotionStat_t m{0, 1.5f, 2.5f, 3.5f};
    MotionRes_t r{};
    DecodeStatusFrame(frame, s, m, r);
    EXPECT_EQ(s.Hall_Left_Total, 65536u);
    EXPECT_EQ(s.Hall_Right_Total, 0xFFFFFFFEu);
    EXPECT_EQ(s.GP2Y0A_Left, 0x1234);
    EXPECT_EQ(s.GP2Y0A_Right, 0xABCD);
    EXPECT_EQ(s.SEN1, 0xC5);
    EXPECT_EQ(s.SEN2, 0x5A);
    // The comparison is exact. The pair FF 38 is 65336 unsigned, or 65336 - 65536 = -200 signed,
    // and must come out as the very float that -2.00f names.
    EXPECT_EQ(s.IMU7011_Angle, -2.00f);
    EXPECT_EQ(s.IMU7011_AngleRate, -295.36f);
    EXPECT_EQ(r.serialnum, 258);
    EXPECT_EQ(r.state, ME_STATE_Running);
    EXPECT_EQ(m.State, STAT_MOVE_TURNLEFT);
    // Fields the frame does not carry keep the caller's values.
    EXPECT_EQ(s.Hall_Left_Delta, 11);
    EXPECT_EQ(s.Hall_Right_Delta, 22);
    EXPECT_EQ(m.Speed, 1.5f);
    EXPECT_EQ(m.AngSpeed, 2.5f);
    EXPECT_EQ(m.Accel, 3.5f);
}

TEST(StatusFrames, EarlierLayoutDecodesUnsignedHundredths) {
    unsigned char frame[STATUS_FRAME_LEN] = {0x11};
    // The pairs FF 38 and 8C A0 are the ones the current layout reads as -2.00 and -295.36. Here
    // they are unsigned and mean 653.36 and 360.00, so the two decoders cannot share one angle
    // conversion.
    const unsigned char body[] = {
        0x01,
        0x02,  // cntL
        0xFF,
        0xFE,  // cntR
        0xFF,
        0x38,  // AngR 653.36
        0x8C,
        0xA0,  // AngP 360.00
        0x00,
        0x64,  // AngY 1.00
        0x0F,
        0xF0,  // SEN1, SEN2
        0x03,
        0xE8,
        0x07,
        0xD0,                // disL 1000, disR 2000
        STAT_MOVE_BACKWARD,  //
        0x00,
        0x32,  // Speed 0.50
        0x01,
        0x2C,  // AngSpeed 3.00
        0xFF,
        0xFF,  // Accel 655.35
        0x12,
        0x34,  // serialnum
        ME_STATE_ABORT3,
    };
    // body[0] lands on frame byte 1, so a byte added or dropped in the list would shift the fields
    // after it. The state ends up in byte 26 here, against byte 27 in the current layout.
    static_assert(sizeof body == 26, "bytes 1..26");
    std::memcpy(frame + 1, body, sizeof body);
    frame[27] = 0x99;  // not read
    SealStatusFrame(frame);

    Hall_t hall{};
    MPU_t mpu{};
    unsigned char sen1 = 0, sen2 = 0;
    Dis_t dis{};
    MotionStat_t m{};
    MotionRes_t r{};
    DecodeEarlierStatusFrame(frame, hall, mpu, sen1, sen2, dis, m, r);
    EXPECT_EQ(hall.cntL, 0x0102);
    EXPECT_EQ(hall.cntR, 0xFFFE);
    EXPECT_EQ(mpu.AngR, 653.36f);
    EXPECT_EQ(mpu.AngP, 360.00f);
    EXPECT_EQ(mpu.AngY, 1.00f);
    EXPECT_EQ(sen1, 0x0F);
    EXPECT_EQ(sen2, 0xF0);
    EXPECT_EQ(dis.disL_cnt, 1000);
    EXPECT_EQ(dis.disR_cnt, 2000);
    EXPECT_EQ(m.State, STAT_MOVE_BACKWARD);
    EXPECT_EQ(m.Speed, 0.50f);
    EXPECT_EQ(m.AngSpeed, 3.00f);
    EXPECT_EQ(m.Accel, 655.35f);
    EXPECT_EQ(r.serialnum, 0x1234);
    EXPECT_EQ(r.state, ME_STATE_ABORT3);
}

TEST(StatusFrames, EncodeRoundTripsThroughDecode) {
    // The values sit at or near the limits of their fields: 65535 and 0xFF fill theirs, and
    // 4000000000 does not fit a signed 32-bit integer.
    sensor_info s{-123.45f, 99.99f, 7, 65535, 0xFF, 0x01, 4000000000u, 5, 0, 0};
    MotionStat_t m{STAT_MOVE_FORWARD, 0, 0, 0};
    MotionRes_t r{65535, ME_STATE_Done};
    unsigned char frame[STATUS_FRAME_LEN];
    std::memset(frame, 0xAA, sizeof frame);
    EncodeStatusFrame(s, m, r, frame);
    EXPECT_TRUE(FrameIsValid(frame, STATUS_FRAME_LEN, Frame_Head_STM2ARM));
    // Bytes 20 to 24 carry no field. The encoder must still write them, or the stale 0xAA would go
    // out under a valid CRC.
    EXPECT_EQ(Bytes(frame + 20, frame + 25), Bytes(5, 0x00));

    sensor_info s2{};
    MotionStat_t m2{};
    MotionRes_t r2{};
    DecodeStatusFrame(frame, s2, m2, r2);
    EXPECT_EQ(s2.IMU7011_Angle, -123.45f);
    EXPECT_EQ(s2.IMU7011_AngleRate, 99.99f);
    EXPECT_EQ(s2.GP2Y0A_Left, 7);
    EXPECT_EQ(s2.GP2Y0A_Right, 65535);
    EXPECT_EQ(s2.SEN1, 0xFF);
    EXPECT_EQ(s2.SEN2, 0x01);
    EXPECT_EQ(s2.Hall_Left_Total, 4000000000u);
    EXPECT_EQ(s2.Hall_Right_Total, 5u);
    EXPECT_EQ(m2.State, STAT_MOVE_FORWARD);
    EXPECT_EQ(r2.serialnum, 65535);
    EXPECT_EQ(r2.state, ME_STATE_Done);

    // Angles beyond the wire's range saturate instead of wrapping to the other sign.
    s.IMU7011_Angle = 1000.0f;
    s.IMU7011_AngleRate = -1000.0f;
    // The wire holds signed 16-bit hundredths, so its range is -327.68 to 327.67. An angle of 1000
    // is 100000 hundredths; cut to 16 bits it would read back as -310.72, a turn to the other
    // side.
    EncodeStatusFrame(s, m, r, frame);
    DecodeStatusFrame(frame, s2, m2, r2);
    EXPECT_EQ(s2.IMU7011_Angle, 327.67f);
    EXPECT_EQ(s2.IMU7011_AngleRate, -327.68f);
}

TEST(FrameCheck, RejectsEverySingleBitFlipAndAWrongHead) {
    sensor_info s{12.5f, -3.25f, 100, 200, 0x31, 0x02, 123456, 654321, 0, 0};
    unsigned char good[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, MotionStat_t{STAT_MOVE_STOP, 0, 0, 0}, MotionRes_t{42, ME_STATE_Init},
                      good);
    ASSERT_TRUE(FrameIsValid(good, STATUS_FRAME_LEN, Frame_Head_STM2ARM));
    // The loop starts past the head, which has its own check below, and runs on through the two
    // CRC bytes: damage there must reject the frame just as damage to the data does.
    for (size_t byte = 1; byte < STATUS_FRAME_LEN; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            unsigned char bad[STATUS_FRAME_LEN];
            // A new copy for each round keeps the damage to exactly one bit; flips would otherwise
            // pile up.
            std::memcpy(bad, good, sizeof bad);
            bad[byte] ^= static_cast<unsigned char>(1u << bit);
            EXPECT_FALSE(FrameIsValid(bad, STATUS_FRAME_LEN, Frame_Head_STM2ARM))
                << "byte " << byte << " bit " << bit;
        }
    }

    // A frame with the command head and a CRC that is right over its bytes is still no
    // status frame, and a command frame is no status frame either.
    unsigned char wrong_head[STATUS_FRAME_LEN];
    std::memcpy(wrong_head, good, sizeof wrong_head);
    wrong_head[0] = Frame_Head_ARM2STM;
    // Without sealing again the CRC would be wrong, and the rejection below would say nothing
    // about the head check.
    SealStatusFrame(wrong_head);
    ASSERT_EQ(ReferenceCrc(wrong_head, STATUS_FRAME_LEN), 0);
    EXPECT_FALSE(FrameIsValid(wrong_head, STATUS_FRAME_LEN, Frame_Head_STM2ARM));
    EXPECT_TRUE(FrameIsValid(wrong_head, STATUS_FRAME_LEN, Frame_Head_ARM2STM));

    unsigned char cmd[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, cmd);
    // This frame is whole and its CRC is right, so only the head can make it fail.
    EXPECT_FALSE(FrameIsValid(cmd, CMD_FRAME_LEN, Frame_Head_STM2ARM));
}

namespace {

// A reader over a byte stream as the serial driver sees it: each step may find some bytes
// waiting (`available`) and takes at most the ones still missing from the frame.
struct StreamReader {
    // Held by reference, so the stream must outlive the reader; a temporary passed to the
    // constructor would be gone before the first Step.
    const Bytes& stream;
    size_t len;
    unsigned char head;
    std::vector<unsigned char> storage;  // exactly len bytes, so ASan sees any overrun
    // Bytes of the frame in progress already in storage. Step only reads it; AssembleFrame keeps
    // it up to date and sets it back to 0 when it accepts a frame.
    size_t count = 0;
    size_t pos = 0;  // bytes of the stream consumed so far

    StreamReader(const Bytes& s, size_t frame_len, unsigned char frame_head)
        : stream(s), len(frame_len), head(frame_head), storage(frame_len, 0) {}

    int Step(size_t available) {
        // The read is the smallest of three amounts: what the frame still lacks, what is waiting,
        // and what the stream has left. With 12 of 30 bytes held and 64 waiting, 18 are taken, so
        // an accepted frame ends exactly at pos. The result is 0 for a frame, 1 for not yet and -1
        // for a broken window; a read of zero bytes is allowed.
        size_t got = len - count;
        if (got > available) got = available;
        if (got > stream.size() - pos) got = stream.size() - pos;
        std::memcpy(storage.data() + count, stream.data() + pos, got);
        pos += got;
        return AssembleFrame(storage.data(), len, head, count, got);
    }
};

// Only the serial number varies, and the CRC with it. Tests that need frames without a second head
// byte therefore only have to choose the serial number with care.
Bytes StatusFrame(uint16_t serialnum) {
    sensor_info s{1.25f, -0.5f, 300, 301, 0x12, 0x34, 0x12345, 0x12346, 0, 0};
    unsigned char frame[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, MotionStat_t{STAT_MOVE_FORWARD, 0, 0, 0},
                      MotionRes_t{serialnum, ME_STATE_Running}, frame);
    return ToBytes(frame);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(FrameAssembly, FrameInPiecesIsAcceptedOnceWithItsLastByte) {
    const Bytes frame = StatusFrame(7);
    // Each split adds up to the 30 bytes of one frame; the cuts fall right after the head, in the
    // middle and just before the last CRC byte.
    const std::vector<std::vector<size_t>> splits = {
        {30}, {1, 29}, {13, 17}, {29, 1}, std::vector<size_t>(30, 1)};
    for (const auto& pieces : splits) {
        StreamReader reader(frame, STATUS_FRAME_LEN, Frame_Head_STM2ARM);
        int accepted = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const int res = reader.Step(pieces[i]);
            EXPECT_EQ(res, i + 1 == pieces.size() ? 0 : 1) << "piece " << i;
            accepted += res == 0;
        }
        EXPECT_EQ(reader.Step(30), 1);  // nothing left: no second acceptance
        EXPECT_EQ(accepted, 1);
        // The accepted bytes are still in storage after the empty read above, although count is
        // back at 0, so a caller can use them until new bytes come in.
        EXPECT_EQ(reader.storage, frame);
        EXPECT_EQ(reader.count, 0u);
    }
}

TEST(FrameAssembly, RecoversFromGarbageAndCutFramesWithinOneFrame) {
    const Bytes a = StatusFrame(0x0A0A), b = StatusFrame(0x0B0B);
    struct Case {
        std::string name;
        Bytes stream;
        size_t frame_end;  // the frame to recover ends here
        int broken;        // broken windows before it
    };
    std::vector<Case> cases;
    // With 5 garbage bytes the first window holds them and 25 bytes of b. It fails, the 25 move to
    // the front, and 5 more bytes complete b at position 35.
    for (size_t g : {1, 5, 29}) {
        cases.push_back({"garbage " + std::to_string(g), Concat({Bytes(g, 0x5A), b}), g + 30, 1});
    }
    cases.push_back({"garbage 30", Concat({Bytes(30, 0x5A), b}), 60, 1});
    // One byte more than a window costs a second failure: the first window is pure garbage, the
    // second holds the last garbage byte and 29 bytes of b, and one further byte completes b at
    // 61.
    cases.push_back({"garbage 31", Concat({Bytes(31, 0x5A), b}), 61, 2});
    // The check that follows shows how NextFrameStart works: it looks past byte 0, itself a head,
    // and returns the length when no later head is found.
    for (size_t cut : {1, 13, 29}) {
        // The test frames hold no 0x11 after their head, so one window is lost.
        ASSERT_EQ(NextFrameStart(a.data(), a.size(), 0x11), a.size());
        cases.push_back({"cut after " + std::to_string(cut),
                         Concat({Bytes(a.begin(), a.begin() + cut), b}), cut + 30, 1});
    }
    for (const Case& c : cases) {
        // The broken count must be the same for reads of one byte as for reads of 64, so a window
        // is judged when it is full and not at its first wrong byte.
        for (size_t burst : {1, 8, 16, 64}) {
            StreamReader reader(c.stream, STATUS_FRAME_LEN, Frame_Head_STM2ARM);
            int broken = 0, res = 1;
            // The position is tested first, so if the stream runs out, res keeps its last non-zero
            // value and the assertion below fails.
            while (reader.pos < c.stream.size() && (res = reader.Step(burst)) != 0) {
                broken += res == -1;
            }
            ASSERT_EQ(res, 0) << c.name << ", bursts of " << burst;
            EXPECT_EQ(reader.pos, c.frame_end) << c.name << ", bursts of " << burst;
            EXPECT_EQ(reader.storage, b) << c.name;
            EXPECT_EQ(broken, c.broken) << c.name << ", bursts of " << burst;
        }
    }
}

TEST(FrameAssembly, FalseHeadsInsideACutFrameStillLeaveTheNextFrameWhole) {
    // A cut frame whose data is full of head bytes: each one starts a window that fails,
    // but the real frame after it is never dropped.
    Bytes a(20, Frame_Head_STM2ARM);
    const Bytes b = StatusFrame(99);
    // The stream is 50 bytes long. The first window covers 0 to 29 and fails, each later one
    // starts one byte further on, and the twenty-first covers 20 to 49, which is b.
    const Bytes stream = Concat({a, b});
    StreamReader reader(stream, STATUS_FRAME_LEN, Frame_Head_STM2ARM);
    int res = 1, steps = 0;
    while (reader.pos < stream.size() && (res = reader.Step(30)) != 0) ++steps;
    ASSERT_EQ(res, 0);
    EXPECT_EQ(reader.storage, b);
    EXPECT_EQ(reader.pos, stream.size());
    EXPECT_EQ(steps, 20);  // one broken window per false head, each costing one byte
}

TEST(FrameAssembly, RandomStreamsNeverYieldAFrameWithAWrongCrc) {
    std::mt19937 rng(0x5EED);
    struct Kind {
        size_t len;
        unsigned char head;
    } kinds[] = {{STATUS_FRAME_LEN, Frame_Head_STM2ARM}, {CMD_FRAME_LEN, Frame_Head_ARM2STM}};
    long accepted = 0;
    for (const Kind& k : kinds) {
        for (int round = 0; round < 20000; ++round) {
            // Random bytes, biased towards the head so that windows reach the CRC check,
            // and now and then a real frame in the middle.
            Bytes stream(rng() % 200);
            for (auto& byte : stream) {
                byte = static_cast<unsigned char>(rng() % 4 == 0 ? k.head : rng());
            }
            if (round % 4 == 0 && stream.size() >= k.len) {
                // The + 1 lets the frame end on the stream's last byte, and avoids a modulo by
                // zero when the stream is exactly one frame long.
                const size_t at = rng() % (stream.size() - k.len + 1);
                stream[at] = k.head;
                for (size_t i = 1; i < k.len - 2; ++i)
                    stream[at + i] = static_cast<unsigned char>(rng());
                const uint16_t crc = ReferenceCrc(stream.data() + at, k.len - 2);
                stream[at + k.len - 2] = static_cast<unsigned char>(crc >> 8);
                stream[at + k.len - 1] = static_cast<unsigned char>(crc & 0xFF);
            }
            StreamReader reader(stream, k.len, k.head);
            while (reader.pos < stream.size()) {
                // The amount may be zero or more than a frame can take; Step has to cope with
                // both.
                const int res = reader.Step(rng() % (k.len + 8));
                ASSERT_TRUE(res == 0 || res == 1 || res == -1) << res;
                // There must always be room for at least one byte after a step. A full buffer
                // would make the next read zero bytes long, and this loop would stand still.
                ASSERT_LT(reader.count, k.len);
                if (res != 0) continue;
                ++accepted;
                // An accepted frame is the last len bytes of the stream, unaltered and whole.
                ASSERT_GE(reader.pos, k.len);
                // Since no step reads past the frame's end, the frame must be the len bytes just
                // before pos. This also catches bytes lost or doubled when a broken window is
                // moved down.
                ASSERT_TRUE(std::equal(reader.storage.begin(), reader.storage.end(),
                                       stream.begin() + static_cast<long>(reader.pos - k.len)));
                ASSERT_EQ(reader.storage[0], k.head);
                ASSERT_EQ(ReferenceCrc(reader.storage.data(), k.len), 0);
            }
        }
    }
    // A quarter of 40000 rounds try to plant a frame. Streams are 0 to 199 bytes long, so it fits
    // in 85% of them at length 30 and 92% at length 16, which is about 8850 frames.
    EXPECT_GT(accepted, 5000);  // the real frames were found, not just rejected
}

TEST(FrameAssembly, RandomSplitsAndCleanGarbageDeliverEveryFrameInOrder) {
    // Garbage without head bytes between real frames, read in random bursts: every frame
    // comes out exactly once, at the step that reads its last byte.
    std::mt19937 rng(424242);
    for (int round = 0; round < 5000; ++round) {
        Bytes stream;
        std::vector<size_t> ends;
        std::vector<uint16_t> serials;
        const int frames = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < frames; ++f) {
            // About a third of the frames get garbage in front, up to 69 bytes, enough to fill two
            // whole windows and part of a third.
            const size_t garbage = rng() % 3 == 0 ? rng() % 70 : 0;
            for (size_t i = 0; i < garbage; ++i) {
                unsigned char byte = static_cast<unsigned char>(rng());
                stream.push_back(byte == Frame_Head_STM2ARM ? 0x00 : byte);
            }
            // The mask keeps both bytes at 0x0F or below.
            serials.push_back(static_cast<uint16_t>(rng() & 0x0F0F));  // no 0x11 byte
            const Bytes frame = StatusFrame(serials.back());
            stream.insert(stream.end(), frame.begin(), frame.end());
            ends.push_back(stream.size());
        }
        StreamReader reader(stream, STATUS_FRAME_LEN, Frame_Head_STM2ARM);
        size_t next = 0;
        while (reader.pos < stream.size()) {
            if (reader.Step(rng() % 40) != 0) continue;
            // Checked before ends and serials are indexed: one frame too many must fail here and
            // not read past their ends.
            ASSERT_LT(next, ends.size());
            ASSERT_EQ(reader.pos, ends[next]);
            sensor_info s{};
            MotionStat_t m{};
            MotionRes_t r{};
            unsigned char frame[STATUS_FRAME_LEN];
            std::memcpy(frame, reader.storage.data(), sizeof frame);
            DecodeStatusFrame(frame, s, m, r);
            ASSERT_EQ(r.serialnum, serials[next]);
            ++next;
        }
        ASSERT_EQ(next, ends.size()) << "round " << round;
    }
}

// However the line cuts a stream into reads (all at once, byte by byte, random pieces), the
// assembler gives the same frames, in the same order, with the same broken windows between:
// a poll that drains several frames at once finds exactly what polls one frame at a time do.
TEST(FrameAssembly, SameFramesWhateverPiecesTheStreamArrivesIn) {
    std::mt19937 rng(0xC0FFEE);
    for (int round = 0; round < 3000; ++round) {
        // Real frames, cut frames, garbage rich in head bytes and corrupted frames, mixed.
        Bytes stream;
        const int parts = 1 + static_cast<int>(rng() % 12);
        for (int p = 0; p < parts; ++p) {
            Bytes frame = StatusFrame(static_cast<uint16_t>(rng()));
            // Cases 3 and 4 both fall to the default, so about two parts in five are good frames.
            switch (rng() % 5) {
                case 0:  // garbage
                    // Counting down draws the length once; a random bound in the loop condition
                    // would be drawn again at each pass.
                    for (size_t i = rng() % 40; i > 0; --i)
                        stream.push_back(rng() % 3 == 0 ? Frame_Head_STM2ARM
                                                        : static_cast<unsigned char>(rng()));
                    break;
                case 1:  // a frame cut short
                    // The length is 1 to 29, so the cut frame is neither empty nor whole.
                    frame.resize(1 + rng() % (STATUS_FRAME_LEN - 1));
                    stream.insert(stream.end(), frame.begin(), frame.end());
                    break;
                case 2:  // one bit flipped
                    frame[rng() % STATUS_FRAME_LEN] ^=
                        static_cast<unsigned char>(1u << (rng() % 8));
                    stream.insert(stream.end(), frame.begin(), frame.end());
                    break;
                default:
                    stream.insert(stream.end(), frame.begin(), frame.end());
                    break;
            }
        }
        // What comes out: each result other than "not yet", with the frame's bytes when good.
        auto run = [&](auto next_piece) {
            std::vector<Bytes> out;
            StreamReader reader(stream, STATUS_FRAME_LEN, Frame_Head_STM2ARM);
            while (reader.pos < stream.size()) {
                const int res = reader.Step(next_piece());
                if (res == 0) out.push_back(reader.storage);
                // The one-byte marker cannot be taken for a 30-byte frame, and it holds the broken
                // window's place in the order, so the comparison covers where the failures fall as
                // well as how many there are.
                if (res == -1) out.push_back(Bytes{0xEE});
            }
            return out;
        };
        const auto whole = run([&] { return stream.size(); });
        const auto bytewise = run([] { return size_t{1}; });
        // This draws from the generator that also builds the streams, so adding or removing a draw
        // changes the later rounds.
        const auto random = run([&] { return static_cast<size_t>(rng() % 45); });
        ASSERT_EQ(bytewise, whole) << "round " << round;
        ASSERT_EQ(random, whole) << "round " << round;
        for (const Bytes& f : whole) {
            if (f.size() == STATUS_FRAME_LEN) {
                ASSERT_TRUE(FrameIsValid(f.data(), STATUS_FRAME_LEN, Frame_Head_STM2ARM));
            }
        }
    }
}

namespace {

// Feeds `stream` to ScanFrame in chunks of the given sizes (cycled), as a reader of whatever the
// line holds would, and tallies what the scan made of it.
struct ScanTally {
    // Each step that takes bytes adds them to one of three kinds: frame, broken or noise. The
    // tests rely on this to balance the tallies against the stream's length.
    std::vector<Bytes> frames;
    int broken = 0;
    size_t broken_bytes = 0;
    size_t noise_bytes = 0;
};

ScanTally ScanInChunks(const Bytes& stream, const std::vector<size_t>& chunks) {
    ScanTally t;
    Bytes pending;
    // Kept for the whole stream and handed to each ScanFrame call, so the scan can tell new damage
    // from the remains of damage it has already counted. It starts true: a frame is due at the
    // first byte.
    bool in_step = true;
    size_t pos = 0;
    for (size_t i = 0; pos < stream.size(); ++i) {
        // The sizes must include one above zero, or pos would not move and the loop would not end.
        const size_t n = std::min(chunks[i % chunks.size()], stream.size() - pos);
        pending.insert(pending.end(), stream.begin() + pos, stream.begin() + pos + n);
        pos += n;
        // One chunk can hold several frames, so the scan is repeated until it asks for more bytes;
        // only then is the next chunk added.
        for (;;) {
            const FrameScanStep s = ScanFrame(pending.data(), pending.size(), STATUS_FRAME_LEN,
                                              Frame_Head_STM2ARM, in_step);
            if (s.result == SCAN_More) break;
            // A step that took nothing would repeat for ever, and one that took more than is
            // pending would make the erase below run past the end.
            EXPECT_GT(s.taken, 0u);
            EXPECT_LE(s.taken, pending.size());
            if (s.result == SCAN_Frame)
                t.frames.emplace_back(pending.begin(), pending.begin() + 30);
            if (s.result == SCAN_Broken) ++t.broken, t.broken_bytes += s.taken;
            if (s.result == SCAN_Noise) t.noise_bytes += s.taken;
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(s.taken));
        }
        // Undecided bytes are never more than a frame's worth: a frame may still begin there.
        EXPECT_LT(pending.size(), STATUS_FRAME_LEN);
    }
    return t;
}

}  // namespace

TEST(FrameScan, DamageCountsOnceAsBrokenAndTheRestAsNoise) {
    const Bytes a = StatusFrame(1), b = StatusFrame(2);
    Bytes damaged = StatusFrame(9);
    // One bit changes in the high byte of the angle. The head stays right, so only the CRC can
    // give this frame away.
    damaged[16] ^= 0x40;
    Bytes wrong_head = StatusFrame(9);
    wrong_head[0] = 0x12;
    struct Case {
        const char* name;
        Bytes between;
        int broken;
        // Of 80 false heads the first byte counts as broken and the other 79 as noise. Two damaged
        // frames in a row count as two broken ones with no noise. In the cut case 12 bytes are
        // broken, and the 5 and 2 after them are noise.
        size_t noise;
    } cases[] = {
        {"nothing", {}, 0, 0},
        {"noise without heads where a frame was due", Bytes{0x00, 0xFF, 0x42}, 1, 0},
        {"noise after a frame cut by another",
         Concat({Bytes(a.begin(), a.begin() + 12), Bytes(a.begin(), a.begin() + 5),
                 Bytes{0x00, 0x42}}),
         1, 7},
        {"a frame under a wrong head", wrong_head, 1, 0},
        {"one damaged frame", damaged, 1, 0},
        {"two damaged frames in a row", Concat({damaged, damaged}), 2, 0},
        {"80 false heads", Bytes(80, Frame_Head_STM2ARM), 1, 79},
        {"a cut frame", Bytes(a.begin(), a.begin() + 12), 1, 0},
    };
    for (const Case& k : cases) {
        // 4096 exceeds the longest stream here, 30 + 80 + 30 bytes, so the first list delivers it
        // in one go; the others go byte by byte and in uneven pieces.
        for (const std::vector<size_t>& chunks :
             {std::vector<size_t>{4096}, std::vector<size_t>{1}, std::vector<size_t>{7, 30, 3}}) {
            // The good frame in front puts the scan in step, and the one behind shows that it
            // recovers without losing a frame.
            const ScanTally t = ScanInChunks(Concat({a, k.between, b}), chunks);
            ASSERT_EQ(t.frames.size(), 2u) << k.name;
            EXPECT_EQ(t.frames[0], a) << k.name;
            EXPECT_EQ(t.frames[1], b) << k.name;
            EXPECT_EQ(t.broken, k.broken) << k.name;
            EXPECT_EQ(t.noise_bytes, k.noise) << k.name;
            // The bytes in between must be accounted for exactly: none missing, and none charged
            // to the good frames on either side.
            EXPECT_EQ(t.broken_bytes + t.noise_bytes, k.between.size()) << k.name;
        }
    }
}

TEST(FrameScan, EveryGoodFrameSurvivesRandomNoiseAtAnyChunking) {
    std::mt19937 rng(22);
    // Chunk sizes start at 1, so the scan always moves on. The generator gives the same numbers
    // everywhere, but these distributions may map them differently in another standard library.
    std::uniform_int_distribution<int> byte(0, 255), gap(0, 90), chunk(1, 300);
    Bytes stream;
    std::vector<Bytes> sent;
    for (int i = 0; i < 500; ++i) {
        Bytes noise(static_cast<size_t>(gap(rng)));
        // A third of the noise is false heads, the worst a line can hold.
        for (unsigned char& c : noise)
            c = byte(rng) % 3 == 0 ? Frame_Head_STM2ARM : static_cast<unsigned char>(byte(rng));
        // The serial numbers run from 0 to 499 without repeats, so a lost, doubled or swapped
        // frame shows when the lists are compared.
        sent.push_back(StatusFrame(static_cast<uint16_t>(i)));
        // Noise goes before its frame, so the stream ends with a good frame and no undecided bytes
        // are left out of the balance below.
        stream = Concat({stream, noise, sent.back()});
    }
    std::vector<size_t> chunks;
    for (int i = 0; i < 64; ++i) chunks.push_back(static_cast<size_t>(chunk(rng)));
    const ScanTally t = ScanInChunks(stream, chunks);
    EXPECT_EQ(t.frames, sent);
    EXPECT_EQ(t.frames.size() * STATUS_FRAME_LEN + t.broken_bytes + t.noise_bytes, stream.size());
    // At most one broken frame per disturbance between two good frames.
    EXPECT_LE(t.broken, 500);
}
