#include "LinkRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

TEST(LinkRecordsLayout, CommandBlockSurvivesAByteCopy) {
    MCB_t in{0x1234, 7, 0x80, 800, 1000, 300, 9000};
    unsigned char wire[sizeof(MCB_t)];
    std::memcpy(wire, &in, sizeof wire);
    MCB_t out;
    std::memcpy(&out, wire, sizeof out);
    EXPECT_EQ(out.serialnum, 0x1234);
    EXPECT_EQ(out.priority, 7);
    EXPECT_EQ(out.cmd_move, 0x80);
    EXPECT_EQ(out.SetSpeed, 800);
    EXPECT_EQ(out.SetDis, 1000);
    EXPECT_EQ(out.SetAngSpeed, 300);
    EXPECT_EQ(out.SetAngle, 9000);
}

TEST(LinkRecordsLayout, MemoryOrderIsLittleEndian) {
    sensors_t s{};
    s.GP2Y0A_Left = 0x1234;
    unsigned char bytes[sizeof s];
    std::memcpy(bytes, &s, sizeof s);
    EXPECT_EQ(bytes[8], 0x34);
    EXPECT_EQ(bytes[9], 0x12);
}
