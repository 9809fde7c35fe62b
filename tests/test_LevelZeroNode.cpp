/*
 * Tests the sending side of a node: statistics text, signals turned into command frames, queued
 * messages turned into frames, and the shared record published under a semaphore. The sending
 * tests drive a CRobot whose UART is opened on the slave side of a pseudo-terminal, and read the
 * bytes back through the peer. The signal tests depend on process-wide state, the serial counter
 * and the last command, so their fixture resets both. The semaphore tests pass the time in as a
 * number and keep one policy object across calls, because the outcome of a publish depends on the
 * refusals before it.
 */
#include "LevelZeroNode.h"
#include "LinkFrames.h"
#include "PtyPeer.h"
#include "logmodule.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// How this platform's stream writes the single-precision 0/0 of an empty statistic.
std::string NanText() {
    // volatile keeps the compiler from folding 0/0 at build time. The division then happens at run
    // time, so the text carries whatever sign the platform gives such a NaN.
    volatile float zero = 0;
    std::ostringstream os;
    os << zero * 100 / zero;
    return os.str();
}

TEST(NodeStatistics, LinkBlockText) {
    struct Case {
        const char* name;
        LinkCounters c;
        double runtime;
        std::string frequency, correct, empty, broken;
    };
    const std::string nan = NanText();
    // Correct and broken rates are shares of the total frames, while the empty rate is a share of
    // the empty polls plus the total. In "mixed", 3 and 1 of 4 frames give 75 and 25, and 5 empty
    // polls give 5 / (5 + 4) = 55.5556. The frequency is 4 frames / 2.0 s = 2.
    const Case cases[] = {
        // A thousand polls and no frame: the rates over no frames are 0/0.
        {"no frames", {0, 1000, 0, 0, 0}, 5.25, "0", nan, "100", nan},
        {"mixed", {3, 5, 1, 2, 4}, 2.0, "2", "75", "55.5556", "25"},
        // Rates in single precision: in double they would read 74.1935 and 84.878.
        {"single-precision rates",
         {23, 174, 8, 0, 31},
         2.0,
         "15.5",
         "74.1936",
         "84.8781",
         "25.8065"},
        // The frame count goes through single precision (16777217 becomes 16777216) before
        // the double division: 1234.57 without that step.
        {"count through float",
         {16777217, 0, 0, 0, 16777217},
         16777217 / 1234.56503,
         "1234.56",
         "100",
         "0",
         "0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::ostringstream os;
        WriteLinkStatistics(os, k.c, k.runtime);
        // The runtime goes through a default stream so that it is rounded to six significant
        // digits; std::to_string would print 2.000000 instead of 2.
        std::ostringstream runtime;
        runtime << k.runtime;
        // The labels contain two literal percent signs: the text goes through a stream, which does
        // not collapse %% as printf would.
        std::string expected =
            std::string("\nUART Communication statistics information: ") +
            "\n\t Device Name:   " + UART1_NAME_str + "\n\t Frequency(Hz): " + k.frequency +
            "\n\t Correct Rate(%%) : " + k.correct + "\n\t Empty Rate(%%): " + k.empty +
            "\n\t Broken Rate(%%):" + k.broken + "\n\t Total Runtime(s): " + runtime.str() +
            "\n\t Total Frame:   " + std::to_string(k.c.cnt_TotalFrame) +
            "\n\t Empty Frame  : " + std::to_string(k.c.cnt_Err_EmptyFrame) +
            "\n\t Broken Frame : " + std::to_string(k.c.cnt_Err_BrokenFrame) +
            "\n\t Correct Frame : " + std::to_string(k.c.cnt_CorrectFrame) +
            "\n\t Unknown Frame : " + std::to_string(k.c.cnt_Err_Unknown);
        EXPECT_EQ(os.str(), expected);
    }
}

TEST(NodeStatistics, CommandBlockAfterTenFailedReceives) {
    CommandCounters c = {};
    // Failed receives do not enter the command total. The total stays 0, so each share is 0/0 and
    // prints as NaN, while the frequency is 0 / 0.75 = 0.
    c.cnt_ErrMQRecv = 10;
    std::ostringstream os;
    WriteCommandStatistics(os, c, 0.75);
    const std::string n = NanText();
    EXPECT_EQ(os.str(),
              "Command statistics information:"
              "\n\t Total CMD count   : 0"
              "\n\t Send CMD Frequency: 0"
              "\n\t Stop Command      : 0(" +
                  n +
                  "%)"
                  "\n\t Forward command   : 0(" +
                  n +
                  "%)"
                  "\n\t Backward command  : 0(" +
                  n +
                  "%)"
                  "\n\t Turn left command : 0(" +
                  n +
                  "%)"
                  "\n\t Turn right command: 0(" +
                  n +
                  "%)"
                  "\n\t Unknown command   : 0(" +
                  n +
                  "%)"
                  "\n\t Read MQ Error     : 10\n\n");
}

TEST(NodeStatistics, CommandBlockCountsEachKindIncludingFreeVariantsAsUnknown) {
    // Six of the twelve codes count as unknown: the four _Free variants, 0x00 and 0x33, hence 6/12
    // = 50%. The frequency is 12 / 4.0 = 3, and the three receive errors set below change neither
    // figure.
    CommandCounters c = {};
    const uint8_t codes[] = {CMD_MOVE_Stop,
                             CMD_MOVE_Forward,
                             CMD_MOVE_Forward,
                             CMD_MOVE_Backward,
                             CMD_MOVE_TurnLeft,
                             CMD_MOVE_TurnRight,
                             CMD_MOVE_Forward_Free,
                             CMD_MOVE_Backward_Free,
                             CMD_MOVE_TurnLeft_Free,
                             CMD_MOVE_TurnRight_Free,
                             0x00,
                             0x33};
    for (uint8_t code : codes) CountCommand(c, code);
    c.cnt_ErrMQRecv = 3;
    std::ostringstream os;
    WriteCommandStatistics(os, c, 4.0);
    EXPECT_EQ(os.str(),
              "Command statistics information:"
              "\n\t Total CMD count   : 12"
              "\n\t Send CMD Frequency: 3"
              "\n\t Stop Command      : 1(8.33333%)"
              "\n\t Forward command   : 2(16.6667%)"
              "\n\t Backward command  : 1(8.33333%)"
              "\n\t Turn left command : 1(8.33333%)"
              "\n\t Turn right command: 1(8.33333%)"
              "\n\t Unknown command   : 6(50%)"
              "\n\t Read MQ Error     : 3\n\n");
}

// Shares in single precision (the stop share reads 74.1935 in double), the frequency in double
// (77.8895 in single precision).
TEST(NodeStatistics, CommandBlockSharesSingleFrequencyDouble) {
    CommandCounters c = {};
    // The counters are set directly to reach shares whose sixth digit depends on the precision
    // used: 23 of 31 commands for stop, 8 of 31 for forward.
    c.cnt_cmdStop = 23;
    c.cnt_cmdForward = 8;
    c.cnt_cmdTotal = 31;
    std::ostringstream os;
    WriteCommandStatistics(os, c, 0.398);
    EXPECT_EQ(os.str(),
              "Command statistics information:"
              "\n\t Total CMD count   : 31"
              "\n\t Send CMD Frequency: 77.8894"
              "\n\t Stop Command      : 23(74.1936%)"
              "\n\t Forward command   : 8(25.8065%)"
              "\n\t Backward command  : 0(0%)"
              "\n\t Turn left command : 0(0%)"
              "\n\t Turn right command: 0(0%)"
              "\n\t Unknown command   : 0(0%)"
              "\n\t Read MQ Error     : 0\n\n");
}

TEST(SignalCommands, DefaultCommandRecord) {
    // The default speed is 400, whereas the frames sent for signals in the tests below carry 800,
    // so the signal path does not use this record's speed unchanged.
    MCB_t c = GetCmdMotion();
    EXPECT_EQ(c.serialnum, 1000);
    EXPECT_EQ(c.priority, 0);
    EXPECT_EQ(c.cmd_move, CMD_MOVE_Forward);
    EXPECT_EQ(c.SetSpeed, 400);
    EXPECT_EQ(c.SetDis, 0);
    EXPECT_EQ(c.SetAngSpeed, 0);
    EXPECT_EQ(c.SetAngle, 0);
}

// Each test gets a fresh line and robot, but the serial counter and cmd_motion are globals that
// outlive a test. Without the reset, a distance or angle from an earlier test would show up in the
// next one's frames. Starting at 1000 makes the first signal number 1001.
class SignalPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(robot.m_UART1.COM_UART_Init(peer.slave_name), 0);
        MotionSerialNum = 1000;
        std::memset(&cmd_motion, 0, sizeof cmd_motion);
    }
    PtyPeer peer;
    CRobot robot;
};

// A run of signals in arrival order: what each prints, returns and puts on the line.
TEST_F(SignalPath, EachSignalBecomesOneNumberedCommand) {
    struct Case {
        int signum;
        int value;
        int result;    // of ProcessMotionSignal
        uint8_t move;  // the command sent, when result is 0
        uint16_t dis;
        uint16_t angle;
        const char* extra;  // printed after the two report lines
    };
    // The order of the rows matters, since distance and angle carry over until a signal of their
    // own kind replaces them: the stop after 100 and 45 still holds 250 and 4500. A distance is
    // the magnitude times 2.5, cut to an integer (3 gives 7), and an angle is the magnitude times
    // 100. Zero takes the negative branch, backward or turn right. The results must fit 16 bits:
    // 26214 gives exactly 65535 and passes, 26215 gives 65537.5 and is refused, and 700 would need
    // 70000.
    const Case cases[] = {
        {39, 3, 0, CMD_MOVE_Forward, 7, 0, ""},
        {39, -4, 0, CMD_MOVE_Backward, 10, 0, ""},
        {39, 0, 0, CMD_MOVE_Backward, 0, 0, ""},
        {40, 90, 0, CMD_MOVE_TurnLeft, 0, 9000, ""},
        {40, -90, 0, CMD_MOVE_TurnRight, 0, 9000, ""},
        {40, 0, 0, CMD_MOVE_TurnRight, 0, 0, ""},
        {39, 100, 0, CMD_MOVE_Forward, 250, 0, ""},
        {40, 45, 0, CMD_MOVE_TurnLeft, 250, 4500, ""},
        {41, 7, 0, CMD_MOVE_Stop, 250, 4500, ""},
        {35, 1, 1, 0, 0, 0, "Received Signal 35 Has No Handlers!\n"},
        {39, 26214, 0, CMD_MOVE_Forward, 65535, 4500, ""},
        {39, 26215, 2, 0, 0, 0,
         "Parameter 26215 of Signal 39 Is Out of Range, Command Not Sent!\n"},
        {40, -655, 0, CMD_MOVE_TurnRight, 65535, 65500, ""},
        {40, 700, 2, 0, 0, 0, "Parameter 700 of Signal 40 Is Out of Range, Command Not Sent!\n"},
        {39, INT_MIN, 2, 0, 0, 0,
         "Parameter -2147483648 of Signal 39 Is Out of Range, Command Not Sent!\n"},
        // Out-of-range parameters leave the carried distance and angle alone.
        {41, 0, 0, CMD_MOVE_Stop, 65535, 65500, ""},
    };
    uint16_t serial = 1000;
    for (const Case& c : cases) {
        // The number advances for each signal, including those without a handler and those refused
        // for their range, so gaps appear in the numbers seen on the line.
        ++serial;
        SCOPED_TRACE("signal " + std::to_string(c.signum) + " value " + std::to_string(c.value));
        std::ostringstream out;
        EXPECT_EQ(ProcessMotionSignal(c.signum, 4321, c.value, robot, out), c.result);
        EXPECT_EQ(out.str(), "Received Signal " + std::to_string(c.signum) +
                                 " from process 4321 with parameter " + std::to_string(c.value) +
                                 " \n Serial Number: " + std::to_string(serial) + "\n" + c.extra);
        if (c.result == 0) {
            // The angular speed stays 0 even for turns; only the move code, distance and angle
            // vary from row to row.
            MCB_t expected = {serial, 0, c.move, 800, c.dis, 0, c.angle};
            unsigned char frame[CMD_FRAME_LEN];
            BuildMotionFrame(expected, frame);
            EXPECT_EQ(peer.Read(CMD_FRAME_LEN, 2000), Bytes(frame, frame + CMD_FRAME_LEN));
        } else {
            // A stray frame here would also be taken for the answer to the next row and shift the
            // comparisons after it.
            EXPECT_TRUE(peer.Read(1, 50).empty()) << "nothing may be sent";
        }
    }
}

TEST_F(SignalPath, SerialNumberWrapsToZero) {
    MotionSerialNum = 65535;
    std::ostringstream out;
    EXPECT_EQ(ProcessMotionSignal(SIG_CMD_MOTION_STOP, 1, 0, robot, out), 0);
    // The newline in the searched text pins the whole number.
    EXPECT_NE(out.str().find("Serial Number: 0\n"), std::string::npos);
    Bytes frame = peer.Read(CMD_FRAME_LEN, 2000);
    // The size is asserted first because the next lines index the frame. Bytes 4 and 5 hold the
    // serial number, high byte first.
    ASSERT_EQ(frame.size(), 16u);
    EXPECT_EQ(frame[4], 0);
    EXPECT_EQ(frame[5], 0);
}

TEST_F(SignalPath, FailedSendIsReportedAndTheNumberIsUsedUp) {
    // The slave side was opened in SetUp, so the port is already in use when its other end goes
    // away and the write fails.
    peer.CloseMaster();
    std::ostringstream out;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The failure message goes both to standard output and to the given stream. The counter is not
    // rolled back, so the next signal would be 1002.
    EXPECT_EQ(ProcessMotionSignal(SIG_CMD_MOTION_FORWARD, 1, 5, robot, out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to Send the Motion Command: \n");
    // The captured text is dropped, but the capture must still be ended: Google Test allows one
    // capture per stream at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.str(),
              "Received Signal 39 from process 1 with parameter 5 \n Serial Number: 1001\n"
              "Failed to Send the Motion Command: \n");
    EXPECT_EQ(MotionSerialNum, 1001);
}

class CommandMessages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(robot.m_UART1.COM_UART_Init(peer.slave_name), 0);
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        // Only the outer directory is made here; the logs directory below it is left to the
        // logger.
        char tmpl[] = "/tmp/node_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/logs/sender";
    }
    void TearDown() override {
        // Innermost first, because rmdir removes only empty directories.
        unlink(path.c_str());
        rmdir((dir + "/logs").c_str());
        rmdir(dir.c_str());
    }
    PtyPeer peer;
    CRobot robot;
    std::string dir, path;
};

TEST_F(CommandMessages, OnlyWholeCommandsAreSentAndShortOnesCountAsErrors) {
    CommandCounters c = {};
    MCB_t cmd = {77, 3, CMD_MOVE_TurnLeft, 500, 0, 20, 4500};
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(cmd, frame);
    char message[20];
    std::memset(message, 0x5A, sizeof message);  // bytes past the command are not looked at
    std::memcpy(message, &cmd, sizeof cmd);
    {
        // The inner block ends the log's lifetime before the file is read back below.
        log_t log(path, "sender test");
        // The lengths tried are 5 (too short), 12 (a whole command), 20 (a command with extra
        // bytes) and -1 (a failed receive). Only 12 and 20 reach the line, giving two turn-left
        // commands; 5 and -1 give the two receive errors.
        HandleCommandMessage(message, 5, robot, c, log);
        EXPECT_TRUE(peer.Read(1, 50).empty());
        HandleCommandMessage(message, 12, robot, c, log);
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, 2000), Bytes(frame, frame + CMD_FRAME_LEN));
        HandleCommandMessage(message, 20, robot, c, log);
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, 2000), Bytes(frame, frame + CMD_FRAME_LEN));
        testing::internal::CaptureStderr();
        // Together with the length -1, this imitates a receive interrupted by a signal. Only the
        // text up to the colon is compared below.
        errno = EINTR;
        HandleCommandMessage(message, -1, robot, c, log);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Warning-Level-0: Failed to Receive Command From Level-1: "),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(c.cnt_cmdTurnleft, 2u);
    EXPECT_EQ(c.cnt_cmdTotal, 2u);
    EXPECT_EQ(c.cnt_ErrMQRecv, 2u);
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("WARNING: Command From Level-1 Too Short: 5 Bytes, Not Sent!\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("FATAL: Failed to Receive Command From Level-1\n"), std::string::npos)
        << text;
}

TEST(SharedRecord, WrittenWholeUnderTheSemaphore) {
    sem_t sem;
    ASSERT_EQ(sem_init(&sem, 0, 1), 0);
    Robot_msg_node01_t record;
    std::memset(&record, 0, sizeof record);
    sensor_info s = {};
    s.IMU7011_Angle = -2.0f;
    s.Hall_Right_Delta = 9;
    MotionStat_t m = {};
    m.State = STAT_MOVE_FORWARD;
    m.Accel = 1.5f;
    MotionRes_t r = {};
    r.serialnum = 1001;
    r.state = ME_STATE_Running;

    ShmLockPolicy policy;
    ShmLock_Reset(policy);
    PublishResult res = PublishRecord(&sem, &record, s, m, r, policy, 1.0);
    EXPECT_TRUE(res.written);
    EXPECT_EQ(res.event, SHM_LOCK_None);
    EXPECT_EQ(std::memcmp(&record.RobotSensor, &s, sizeof s), 0);
    EXPECT_EQ(std::memcmp(&record.RobotState, &m, sizeof m), 0);
    EXPECT_EQ(std::memcmp(&record.RobotMotionRes, &r, sizeof r), 0);
    // Starting from -1 keeps a failed sem_getvalue from passing as 1. The value 1 shows that the
    // publish gave back the token it took.
    int value = -1;
    sem_getvalue(&sem, &value);
    EXPECT_EQ(value, 1);
    sem_destroy(&sem);
}

// Uses the steady clock, so changes to the wall clock cannot distort the measured waits.
double ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

// A holder that never posts: one bounded wait, then tries that cost nothing, then after two
// seconds one post for it; when it posts after all, the extra token is taken back.
TEST(SharedRecord, DeadHolderCostsOneWaitThenIsOverriddenAndItsLatePostUndone) {
    sem_t sem;
    // A count of 0 plays the holder that never posts. Each attempt below writes a different
    // GP2Y0A_Left, so the record shows which publish got through.
    ASSERT_EQ(sem_init(&sem, 0, 0), 0);
    Robot_msg_node01_t record;
    std::memset(&record, 0, sizeof record);
    sensor_info s = {};
    MotionStat_t m = {};
    MotionRes_t r = {};
    ShmLockPolicy policy;
    ShmLock_Reset(policy);
    int value = -1;

    s.GP2Y0A_Left = 1;
    auto start = std::chrono::steady_clock::now();
    // The last argument is the policy's clock in seconds, which lets the test cross the two-second
    // limit without sleeping. The wait itself is real, and its check allows 5 ms of timer slack.
    PublishResult res = PublishRecord(&sem, &record, s, m, r, policy, 10.0);
    double waited = ElapsedMs(start);
    EXPECT_FALSE(res.written);
    EXPECT_EQ(res.event, SHM_LOCK_BusyBegan);
    EXPECT_GE(waited, SHM_LOCK_WAIT_MS - 5);

    s.GP2Y0A_Left = 2;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        // The times run from 10.1 to 11.81, all short of the override at 12.0, so each try is
        // refused without a new event.
        res = PublishRecord(&sem, &record, s, m, r, policy, 10.1 + i * 0.09);
        EXPECT_FALSE(res.written);
        EXPECT_EQ(res.event, SHM_LOCK_None);
    }
    // Twenty bounded waits would take a second; tries take microseconds each.
    EXPECT_LT(ElapsedMs(start), 20.0 * SHM_LOCK_WAIT_MS / 2);
    EXPECT_EQ(record.RobotSensor.GP2Y0A_Left, 0);

    s.GP2Y0A_Left = 3;
    // The limit is inclusive: exactly the override time after the first refusal at 10.0 is enough.
    // The count goes from 0 to 1 by the post made for the holder, to 0 while writing, and back to
    // 1.
    res = PublishRecord(&sem, &record, s, m, r, policy, 10.0 + SHM_LOCK_OVERRIDE_S);
    EXPECT_TRUE(res.written);
    EXPECT_EQ(res.event, SHM_LOCK_HolderOverridden);
    EXPECT_DOUBLE_EQ(res.busy_for, SHM_LOCK_OVERRIDE_S);
    EXPECT_EQ(record.RobotSensor.GP2Y0A_Left, 3);
    sem_getvalue(&sem, &value);
    EXPECT_EQ(value, 1);

    sem_post(&sem);  // the holder was only stuck, and gives back what it took
    s.GP2Y0A_Left = 4;
    // The late post raised the count to 2, which would let two parties in at once. This publish
    // removes the surplus token, reports it and leaves 1.
    res = PublishRecord(&sem, &record, s, m, r, policy, 12.5);
    EXPECT_TRUE(res.written);
    EXPECT_EQ(res.late_posts_undone, 1u);
    EXPECT_EQ(record.RobotSensor.GP2Y0A_Left, 4);
    sem_getvalue(&sem, &value);
    EXPECT_EQ(value, 1);
    sem_destroy(&sem);
}

// The handler can be empty but must exist: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the wait.
void NoteSignal(int) {}

// Signals that land during the bounded wait neither end it early nor turn into an error.
TEST(SharedRecord, InterruptedWaitIsResumed) {
    struct sigaction act = {};
    act.sa_handler = NoteSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no restart, like the motion signals
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);

    sem_t sem;
    ASSERT_EQ(sem_init(&sem, 0, 0), 0);
    Robot_msg_node01_t record;
    std::memset(&record, 0, sizeof record);
    sensor_info s = {};
    MotionStat_t m = {};
    MotionRes_t r = {};
    ShmLockPolicy policy;
    ShmLock_Reset(policy);

    // Taken here because pthread_self inside the new thread would name that thread. The signals
    // have to hit the one that waits.
    pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    // Signals come about every 2 ms until the publish returns, so a wait that began anew at each
    // one would never finish; it has to keep its original deadline.
    std::thread nagger([&] {
        while (!done.load()) {
            pthread_kill(waiter, SIGUSR1);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto start = std::chrono::steady_clock::now();
    PublishResult res = PublishRecord(&sem, &record, s, m, r, policy, 0.0);
    double waited = ElapsedMs(start);
    // Must be set before the join, or the loop in the thread would never end.
    done = true;
    nagger.join();
    EXPECT_GT(sent.load(), 2);
    EXPECT_FALSE(res.written);
    EXPECT_EQ(res.event, SHM_LOCK_BusyBegan);
    EXPECT_GE(waited, SHM_LOCK_WAIT_MS - 5);
    // The old action returns only after the thread has been joined, since a signal sent later
    // would meet the restored action instead of the empty handler.
    sigaction(SIGUSR1, &old, nullptr);
    sem_destroy(&sem);
}

}  // namespace
