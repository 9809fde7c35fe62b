#include "LinkFrames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CRC.h"

namespace {

using Bytes = std::vector<unsigned char>;

template <size_t N>
Bytes ToBytes(const unsigned char (&frame)[N]) {
    return Bytes(frame, frame + N);
}

// Bit-by-bit CRC-16/CCITT-FALSE, written apart from the table-driven routine under test.
uint16_t ReferenceCrc(const unsigned char* data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// A status frame of the given bytes 1..27 with its CRC in 28..29.
void SealStatusFrame(unsigned char (&frame)[STATUS_FRAME_LEN]) {
    const uint16_t crc = ReferenceCrc(frame, STATUS_FRAME_LEN - 2);
    frame[28] = static_cast<unsigned char>(crc >> 8);
    frame[29] = static_cast<unsigned char>(crc & 0xFF);
}

}  // namespace

TEST(Crc16Ccitt, MatchesThePublishedCheckAndABitwiseReference) {
    unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16_Ccitt(check, 9), 0x29B1);
    EXPECT_EQ(Crc16_Ccitt(check, 0), 0xFFFF);

    std::mt19937 rng(20261216);
    unsigned char buf[64];
    for (int round = 0; round < 2000; ++round) {
        const int n = static_cast<int>(rng() % sizeof buf);
        for (int i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(rng());
        ASSERT_EQ(Crc16_Ccitt(buf, n), ReferenceCrc(buf, static_cast<size_t>(n))) << "n=" << n;
    }
}

TEST(CommandFrames, SystemFramesCarryTheirCrcHighByteFirst) {
    struct Case {
        unsigned char cmd;
        unsigned char crc_hi, crc_lo;
    } cases[] = {
        {CMD_SYS_Init, 0x31, 0x74}, {CMD_SYS_Sleep, 0xFE, 0xD1}, {CMD_SYS_Shut, 0x71, 0xBA}};
    for (const Case& c : cases) {
        unsigned char frame[CMD_FRAME_LEN];
        std::memset(frame, 0xAA, sizeof frame);  // stale bytes must all be overwritten
        BuildSystemFrame(c.cmd, frame);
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
    const Bytes want = {0x42, 0x00, 0x80, 0x00, 0x01, 0x02, 0x03, 0x20,
                        0x03, 0xE8, 0x03, 0x20, 0x00, 0x00, 0x3B, 0xCC};
    for (uint8_t priority : {0, 1, 255}) {
        MCB_t mcb{258, priority, CMD_MOVE_Forward, 800, 1000, 800, 0};
        unsigned char frame[CMD_FRAME_LEN];
        std::memset(frame, 0xAA, sizeof frame);
        BuildMotionFrame(mcb, frame);
        EXPECT_EQ(ToBytes(frame), want) << "priority " << int(priority);
    }
}

TEST(CommandFrames, DecodeGivesBackWhatWasBuilt) {
    MCB_t mcb{0xBEEF, 9, CMD_MOVE_TurnRight, 0x1234, 0xFFFF, 1, 36000};
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(mcb, frame);
    CommandFrame out{};
    DecodeCommandFrame(frame, out);
    EXPECT_EQ(out.cmd_sys, 0);
    EXPECT_EQ(out.cmd_motion.serialnum, 0xBEEF);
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
    unsigned char frame[STATUS_FRAME_LEN] = {0x11};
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
    SealStatusFrame(frame);
    ASSERT_TRUE(FrameIsValid(frame, STATUS_FRAME_LEN, Frame_Head_STM2ARM));

    sensor_info s{};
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
    sensor_info s{-123.45f, 99.99f, 7, 65535, 0xFF, 0x01, 4000000000u, 5, 0, 0};
    MotionStat_t m{STAT_MOVE_FORWARD, 0, 0, 0};
    MotionRes_t r{65535, ME_STATE_Done};
    unsigned char frame[STATUS_FRAME_LEN];
    std::memset(frame, 0xAA, sizeof frame);
    EncodeStatusFrame(s, m, r, frame);
    EXPECT_TRUE(FrameIsValid(frame, STATUS_FRAME_LEN, Frame_Head_STM2ARM));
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
    for (size_t byte = 1; byte < STATUS_FRAME_LEN; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            unsigned char bad[STATUS_FRAME_LEN];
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
    SealStatusFrame(wrong_head);
    ASSERT_EQ(ReferenceCrc(wrong_head, STATUS_FRAME_LEN), 0);
    EXPECT_FALSE(FrameIsValid(wrong_head, STATUS_FRAME_LEN, Frame_Head_STM2ARM));
    EXPECT_TRUE(FrameIsValid(wrong_head, STATUS_FRAME_LEN, Frame_Head_ARM2STM));

    unsigned char cmd[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, cmd);
    EXPECT_FALSE(FrameIsValid(cmd, CMD_FRAME_LEN, Frame_Head_STM2ARM));
}
