/*
 * Checks how link records look in memory and as text. The layout tests copy records into raw
 * bytes, while the text tests print records and compare the result with literal strings. Text
 * builds a case and prints its record at once, through WriteAllForms, to a string stream, standard
 * output and a temporary file; ExpectTexts later compares the three stored results with the wanted
 * text. As a case holds finished strings and not the record, records of different types can share
 * one list. The last test covers the two functions that turn state codes into names.
 */
#include "LinkRecords.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "COM_Protocol.h"

// The seven values all differ, so two members changing places would fail here even if the size
// stayed the same. In the initializer the distance (1000) comes before the angular speed (300);
// the printed form prints these two the other way round.
TEST(LinkRecordsLayout, CommandBlockSurvivesAByteCopy) {
    MCB_t in{0x1234, 7, 0x80, 800, 1000, 300, 9000};
    unsigned char wire[sizeof(MCB_t)];
    std::memcpy(wire, &in, sizeof wire);
    // Starts with indeterminate contents, so the values checked below can only have come from the
    // bytes in wire.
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

// Two four-byte floats come first in sensors_t, which puts GP2Y0A_Left at offset 8. With 0x1234
// stored there, a little-endian machine has the low byte 0x34 at offset 8 and 0x12 at 9, and a
// big-endian one has them swapped. Another four-byte member placed ahead of it would also fail
// this test.
TEST(LinkRecordsLayout, MemoryOrderIsLittleEndian) {
    sensors_t s{};
    s.GP2Y0A_Left = 0x1234;
    unsigned char bytes[sizeof s];
    std::memcpy(bytes, &s, sizeof s);
    EXPECT_EQ(bytes[8], 0x34);
    EXPECT_EQ(bytes[9], 0x12);
}

namespace {

// One record written three ways: to a string stream, to standard output and to a file
// through the file-stream overload. All three must be the same characters.
struct Forms {
    std::string console, out, file;
};

// Calls within one process reuse the same file name, so they must run one after another. The file
// is removed before the function returns.
template <typename T>
Forms WriteAllForms(const T& record) {
    Forms f;
    std::ostringstream os;
    os << record;
    f.console = os.str();

    // googletest allows one capture of standard output at a time, so this call must be paired with
    // GetCapturedStdout before the next record is printed.
    testing::internal::CaptureStdout();
    std::cout << record;
    f.out = testing::internal::GetCapturedStdout();

    // The process id keeps test processes that run side by side from writing to each other's file.
    const std::string path =
        testing::TempDir() + "link_records_" + std::to_string(getpid()) + ".txt";
    {
        // The inner scope ends the stream's life, which flushes and closes the file before it is
        // read back. Opening in the default mode truncates, so text from an earlier run cannot mix
        // in.
        std::ofstream file(path);
        // The reference binds just when the file overload is chosen, since the general stream
        // operator would return std::ostream&. The address check adds that the returned stream is
        // the very one written to.
        std::ofstream& back = file << record;
        EXPECT_EQ(&back, &file);
    }
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators read raw characters, so tabs, spaces and the final newline stay in
    // the string; formatted extraction would skip them.
    f.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return f;
}

// The file overloads hand back the file stream itself, so file-only operations can follow.
template <typename T>
constexpr bool kFileFormReturnsFileStream =
    std::is_same_v<decltype(std::declval<std::ofstream&>() << std::declval<const T&>()),
                   std::ofstream&>;
// Checked at compile time, so losing one of these overloads stops the build. The insertion itself
// could still compile through the std::ostream overload, but its result could no longer be used as
// a file stream.
static_assert(kFileFormReturnsFileStream<pose_t> && kFileFormReturnsFileStream<sensor_info> &&
                  kFileFormReturnsFileStream<Hall_Encoder_Cnt_t> &&
                  kFileFormReturnsFileStream<MPU6050_t> &&
                  kFileFormReturnsFileStream<Motion_State_t> &&
                  kFileFormReturnsFileStream<Motion_Execute_Res_t> &&
                  kFileFormReturnsFileStream<Motion_Control_Block_t> &&
                  kFileFormReturnsFileStream<UART_Stat_Info_t>,
              "file-stream overloads");

struct TextCase {
    std::string name;
    Forms forms;
    std::string want;
};

// The strings are moved into the case, while the record is needed just for the duration of the
// call, so a temporary may be passed.
template <typename T>
TextCase Text(std::string name, const T& record, std::string want) {
    return {std::move(name), WriteAllForms(record), std::move(want)};
}

// Uses EXPECT and not ASSERT, so a mismatch does not end the loop and one run shows which cases
// and which outputs differ.
void ExpectTexts(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        EXPECT_EQ(c.forms.console, c.want) << c.name;
        EXPECT_EQ(c.forms.out, c.want) << c.name << " (standard output)";
        EXPECT_EQ(c.forms.file, c.want) << c.name << " (file)";
    }
}

// The three numbers are fixed and reappear in the expected text as Speed 0.5, AngSpeed -1 and
// Accel 0; change them together.
MotionStat_t State(uint8_t state) {
    return MotionStat_t{state, 0.5f, -1.0f, 0.0f};
}

// Of the fixed values, 9 is printed as frames sent and 4 as frames received, in the opposite order
// to the members. The last six do not show in the text at all.
UART_Stat_Info_t Stats(uint32_t correct, uint32_t error) {
    return UART_Stat_Info_t{correct, error, 9, 4, 1, 2, 3, 4, 5, 6};
}

// Follows directly after the rate, hence the leading percent sign. The text ends with two tabs and
// a newline after the Frame Sent Count heading, with no numbers there.
const char* const kStatsTail =
    "%\n\tFrame Received: 4\n\tFrame Sent: 9\n\tFrame Sent Count:\n\t\t\n";

}  // namespace

// With all flag bits set, the masks themselves show up: 0x0F prints 15, 0xC0 prints 192 and 0x30
// prints 48. The value 65536 needs more than 16 bits, and 1234567 turns into 1.23457e+06 because a
// stream writes six significant digits by default.
TEST(RecordText, PoseSensorsHallAndImu) {
    ExpectTexts({
        Text("pose", pose_t{1.5f, -2.0f, 90.0f}, "(1.5, -2, 90)"),
        Text("sensors, all safety flags",
             sensors_t{12.5f, -3.25f, 100, 200, 0xFF, 0x12, 65536, 7, 1, 2},
             "Robot Sensor Data: \n\tIMU7011 Angle: 12.5\n\tIMU7011 Angle Rate:-3.25"
             "\n\tGP2Y0A(L, R): 100--200\n\tHall Total: 65536--7"
             "\n\tDrop: 15\n\tCompact: 192\n\tSuspend: 48\n"),
        // Masked, never shifted: 0x5A is drop 0x0A, compact 0x40, suspend 0x10.
        Text("sensors, mixed flags",
             sensors_t{1234567.0f, 0.0f, 0, 65535, 0x5A, 0, 0, 4294967295u, 0, 0},
             "Robot Sensor Data: \n\tIMU7011 Angle: 1.23457e+06\n\tIMU7011 Angle Rate:0"
             "\n\tGP2Y0A(L, R): 0--65535\n\tHall Total: 0--4294967295"
             "\n\tDrop: 10\n\tCompact: 64\n\tSuspend: 16\n"),
        Text("hall", Hall_Encoder_Cnt_t{3, 65535}, "Hall Data( L - R ): ( 3 - 65535 ).\n"),
        Text("imu", MPU6050_t{1.5f, -2.0f, 360.0f}, "MPU Data( Y-R-P ): ( 1.5--2-360 ).\n"),
    });
}

// The error state prints the same words as an undefined code such as 0x03, so this text cannot
// tell them apart; MotionStateName can.
TEST(RecordText, MotionStateNamesEveryKnownStateAndOnlyThose) {
    std::vector<TextCase> cases;
    const struct {
        uint8_t code;
        const char* text;
    } states[] = {{STAT_MOVE_STOP, "STOP"},
                  {STAT_MOVE_FORWARD, "Forward"},
                  {STAT_MOVE_BACKWARD, "Backward"},
                  {STAT_MOVE_TURNLEFT, "Turnleft"},
                  {STAT_MOVE_TURNRIGHT, "Turnright"},
                  {STAT_MOVE_ERROR, "Unknown State"},
                  {0x00, "Unknown State"},
                  {0x03, "Unknown State"}};
    for (const auto& s : states) {
        cases.push_back(Text("state " + std::to_string(s.code), State(s.code),
                             std::string("Motion State: \n\tState: ") + s.text +
                                 "\n\tSpeed: 0.5\n\tAngSpeed: -1\n\tAccel: 0\n"));
    }
    ExpectTexts(cases);
}

// A known state ends its line with a newline, but an unknown one prints neither the state label
// nor a newline. Whatever is written next therefore continues on the same line.
TEST(RecordText, ExecutionResultEndsAfterTheTabsForUnknownStates) {
    std::vector<TextCase> cases;
    const struct {
        uint8_t code;
        const char* text;
    } states[] = {{ME_STATE_Init, "Init"},
                  {ME_STATE_Running, "Running"},
                  {ME_STATE_Done, "Done"},
                  {ME_STATE_ABORT1, "Abort For New Command"},
                  {ME_STATE_ABORT2, "Abort For Drop"},
                  {ME_STATE_ABORT3, "Abort For Suspend"},
                  {ME_STATE_ABORT4, "Abort For Compact"}};
    for (const auto& s : states) {
        cases.push_back(Text("state " + std::to_string(s.code), MotionRes_t{7, s.code},
                             std::string("Serial Number: 7\t\tExecute State: ") + s.text + "\n"));
    }
    for (uint8_t unknown : {0x00, 0xF4, 0xE0, 0xFF}) {
        cases.push_back(Text("state " + std::to_string(unknown), MotionRes_t{65535, unknown},
                             "Serial Number: 65535\t\t"));
    }
    ExpectTexts(cases);
}

// Streams write one-byte integers as characters, so the priority and the command need widening
// first: CMD_MOVE_Forward has to appear as 128 and CMD_MOVE_Stop as 255.
TEST(RecordText, CommandBlockShowsSmallFieldsAsNumbersInSpeedAngleSpeedDistanceAngleOrder) {
    ExpectTexts({
        Text("forward", MCB_t{258, 1, CMD_MOVE_Forward, 800, 1000, 300, 9000},
             "Motion Control Block Details: \n\tSerial Number: 258\n\tPriority: 1"
             "\n\tMotion Command: 128\n\tParameter Speed: 800\n\tParameter Angle Speed: 300"
             "\n\tParameter Distance: 1000\n\tParameter Angle: 9000\n"),
        Text("stop", MCB_t{0, 0, CMD_MOVE_Stop, 0, 0, 0, 65535},
             "Motion Control Block Details: \n\tSerial Number: 0\n\tPriority: 0"
             "\n\tMotion Command: 255\n\tParameter Speed: 0\n\tParameter Angle Speed: 0"
             "\n\tParameter Distance: 0\n\tParameter Angle: 65535\n"),
    });
}

// The rate is correct / (correct + error) * 100. For 21 of 23 the exact value, 91.3043478, lies
// closer to the rounding limit 91.30435 than one float step, so single precision tips the last
// printed digit.
TEST(RecordText, LinkStatisticsRateIsSinglePrecisionPercent) {
    const std::string head = "UART Communication Statistics Details: \n\tCorrectRate: ";
    ExpectTexts({
        Text("3 of 4", Stats(3, 1), head + "75" + kStatsTail),
        Text("2 of 3", Stats(2, 1), head + "66.6667" + kStatsTail),
        // 91.3043 when divided or multiplied in double precision.
        Text("21 of 23", Stats(21, 2), head + "91.3044" + kStatsTail),
        Text("all good", Stats(10, 0), head + "100" + kStatsTail),
        // The sum is taken in 32 bits and wraps to 0 before the division.
        Text("wrapped sum", Stats(0xFFFFFFFFu, 1), head + "inf" + kStatsTail),
    });

    // 0/0 is a NaN, written as the stream writes one; its sign depends on the processor.
    const Forms none = WriteAllForms(Stats(0, 0));
    EXPECT_TRUE(none.console == head + "nan" + kStatsTail ||
                none.console == head + "-nan" + kStatsTail)
        << none.console;
    // Compared with the string-stream text and not a literal, since the sign of the NaN is not
    // fixed but must agree between the outputs.
    EXPECT_EQ(none.out, none.console);
    EXPECT_EQ(none.file, none.console);
}

// Under fixed notation with two decimals, 0.125 is an exact tie and is written as 0.12.
TEST(RecordText, FollowsTheCallersFloatFormatAndLeavesItAlone) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(2);
    const auto flags = os.flags();
    os << pose_t{1.5f, -2.0f, 90.0f} << MPU6050_t{0.125f, 1.0f, 2.0f};
    EXPECT_EQ(os.str(), "(1.50, -2.00, 90.00)MPU Data( Y-R-P ): ( 0.12-1.00-2.00 ).\n");
    EXPECT_EQ(os.flags(), flags);
    // Precision is stored apart from the format flags, so comparing flags alone would miss a
    // change to it.
    EXPECT_EQ(os.precision(), 2);

    // File-stream insertions chain in one expression and keep writing to the same file.
    const std::string path = testing::TempDir() + "link_chain_" + std::to_string(getpid());
    {
        std::ofstream file(path);
        // State 0 is unknown, which is why the expected text stops after the two tabs.
        file << pose_t{1, 2, 3} << Hall_t{4, 5} << MotionRes_t{6, 0};
    }
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_EQ(text, "(1, 2, 3)Hall Data( L - R ): ( 4 - 5 ).\nSerial Number: 6\t\t");
}

// Both functions get each code, so a motion code must be unknown as an execution state and the
// reverse. A code added to one set that collides with the other would show up here.
TEST(StateNames, EveryProtocolCodeByItsOwnNameAndOthersAsUnknown) {
    const struct {
        uint8_t code;
        const char* motion;
        const char* exec;
    } cases[] = {
        {STAT_MOVE_STOP, "STAT_MOVE_STOP", "ME_STATE_unknown"},
        {STAT_MOVE_FORWARD, "STAT_MOVE_FORWARD", "ME_STATE_unknown"},
        {STAT_MOVE_BACKWARD, "STAT_MOVE_BACKWARD", "ME_STATE_unknown"},
        {STAT_MOVE_TURNLEFT, "STAT_MOVE_TURNLEFT", "ME_STATE_unknown"},
        {STAT_MOVE_TURNRIGHT, "STAT_MOVE_TURNRIGHT", "ME_STATE_unknown"},
        {STAT_MOVE_ERROR, "STAT_MOVE_ERROR", "ME_STATE_unknown"},
        {ME_STATE_Init, "STAT_MOVE_unknown", "ME_STATE_Init"},
        {ME_STATE_Running, "STAT_MOVE_unknown", "ME_STATE_Running"},
        {ME_STATE_Done, "STAT_MOVE_unknown", "ME_STATE_Done"},
        {ME_STATE_ABORT1, "STAT_MOVE_unknown", "ME_STATE_ABORT1"},
        {ME_STATE_ABORT2, "STAT_MOVE_unknown", "ME_STATE_ABORT2"},
        {ME_STATE_ABORT3, "STAT_MOVE_unknown", "ME_STATE_ABORT3"},
        {ME_STATE_ABORT4, "STAT_MOVE_unknown", "ME_STATE_ABORT4"},
        {0x00, "STAT_MOVE_unknown", "ME_STATE_unknown"},
        {0x03, "STAT_MOVE_unknown", "ME_STATE_unknown"},
    };
    for (const auto& c : cases) {
        // Compares characters, not pointers. The cast makes a failure print the code as a number
        // and not as a raw character.
        EXPECT_STREQ(MotionStateName(c.code), c.motion) << static_cast<int>(c.code);
        EXPECT_STREQ(ExecStateName(c.code), c.exec) << static_cast<int>(c.code);
    }
}
