/*
 * Drives a CRobot over a pseudo-terminal and checks the bytes that reach the far end as well as
 * the return codes and texts the caller gets. PtyPeer holds the master side; the robot opens the
 * slave side through the link at UART1_NAME_str when cmd_SystemInit is tested, and directly
 * through COM_UART_Init otherwise. The tests around the send lock run a second thread against
 * m_mutex_UART1_send, and there the order of blocking, draining and joining decides whether the
 * test can end.
 */
#include "ChassisHub.h"
#include "LinkFrames.h"
#include "PtyPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Head byte, command 1, twelve zero bytes and two closing bytes that vary with the contents: the
// sleep and shut frames below end differently.
const Bytes kInitFrame = {0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x74};

// Looks at the raw bytes, padding included, so a record passes only when its whole storage reads
// as zero and not just its named members.
template <typename T>
bool AllZero(const T& record) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 0; i < sizeof record; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The port name the robot object opens is a link that these tests point at a pty (or
// remove); the link is shared with the node tests, hence their common resource lock.
class RobotOnPortLink : public ::testing::Test {
protected:
    void SetUp() override {
        // A robot build names the real device: never replace that by a link.
        if (std::string(UART1_NAME_str).rfind(ROBOT_BUILD_DIR "/", 0) != 0)
            GTEST_SKIP() << UART1_NAME_str << " is not a link in the build tree";
        // Set only after the skip above. GoogleTest calls TearDown even when SetUp skips, and
        // without this flag it would unlink a real device name.
        owns_link = true;
        // A link left by an aborted run would make symlink() fail with EEXIST and would give the
        // missing-port test a port to find.
        unlink(UART1_NAME_str);
    }
    void TearDown() override {
        if (owns_link) unlink(UART1_NAME_str);
    }
    bool owns_link = false;
    // A failed ASSERT leaves only this helper, not the test that called it; the test body goes on.
    void LinkPortTo(const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), UART1_NAME_str), 0) << UART1_NAME_str;
    }
};

// SetUp has removed the link and LinkPortTo is not called, so the open has no target.
TEST_F(RobotOnPortLink, MissingPortFailsBeforeAnythingIsSent) {
    CRobot robot;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(robot.cmd_SystemInit(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Failed to Initialize the ARM End!\n");
    EXPECT_NE(err.find("Fatal Error--_uart_init(): Failed to open the Serial Port!!!"),
              std::string::npos);
}

TEST_F(RobotOnPortLink, SystemInitSendsInitFrameAndClearsEveryRecord) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    LinkPortTo(peer.slave_name);

    // Garbage where the records live shows that Init, not the allocator, zeroes them.
    alignas(CRobot) unsigned char storage[sizeof(CRobot)];
    std::memset(storage, 0xAB, sizeof storage);
    // No parentheses after the type: value-initialisation could zero the members, and the 0xAB
    // pattern would be gone before cmd_SystemInit had to clear it.
    CRobot* robot = new (storage) CRobot;

    EXPECT_EQ(robot->cmd_SystemInit(), 0);
    // Takes one 16-byte frame off the line, so that the next read starts at the sleep frame.
    EXPECT_EQ(peer.Read(16, 2000), kInitFrame);
    EXPECT_TRUE(AllZero(robot->GetvPose()));
    EXPECT_TRUE(AllZero(robot->GetimuPose()));
    EXPECT_TRUE(AllZero(robot->GetSensors()));
    EXPECT_TRUE(AllZero(robot->GetMotionState()));
    EXPECT_TRUE(AllZero(robot->GetMotionRes()));

    EXPECT_EQ(robot->cmd_SystemSleep(), 0);
    Bytes sleep = peer.Read(16, 2000);
    ASSERT_EQ(sleep.size(), 16u);
    EXPECT_EQ(sleep[1], CMD_SYS_Sleep);
    EXPECT_EQ(sleep[14], 0xFE);
    EXPECT_EQ(sleep[15], 0xD1);

    EXPECT_EQ(robot->cmd_SystemShut(), 0);
    Bytes shut = peer.Read(16, 2000);
    ASSERT_EQ(shut.size(), 16u);
    EXPECT_EQ(shut[1], CMD_SYS_Shut);
    EXPECT_EQ(shut[14], 0x71);
    EXPECT_EQ(shut[15], 0xBA);

    // Placement new has no matching delete; the destructor must be called by hand before the
    // storage goes out of scope.
    robot->~CRobot();
}

}  // namespace

TEST(RobotSend, MotionCommandGoesOutUnchangedEvenWithAnUnknownCode) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    CRobot robot;
    ASSERT_EQ(robot.m_UART1.COM_UART_Init(peer.slave_name), 0);

    MCB_t cmd = {4711, 9, 0x33, 800, 1234, 55, 9000};
    EXPECT_EQ(robot.cmd_Motion(cmd), 0);
    unsigned char expected[CMD_FRAME_LEN];
    BuildMotionFrame(cmd, expected);
    EXPECT_EQ(peer.Read(16, 2000), Bytes(expected, expected + CMD_FRAME_LEN));
}

// Sends over a dead line through each of the three commands. The captureless lambdas convert to
// plain function pointers, which lets one loop run them all.
TEST(RobotSend, FailedWriteReportsAndReleasesTheSendLock) {
    struct Case {
        const char* name;
        int (*send)(CRobot&);
        const char* text;
    };
    const Case cases[] = {
        {"motion",
         [](CRobot& r) {
             return r.cmd_Motion(MCB_t{1, 0, 0x80, 1, 2, 3, 4});
         },
         "Failed to Send the Motion Command: \n"},
        {"sleep", [](CRobot& r) { return r.cmd_SystemSleep(); },
         "Failed to Sleep the STM32 System!\n"},
        {"shut", [](CRobot& r) { return r.cmd_SystemShut(); },
         "Failed to Shutdown the STM32 System!\n"},
    };
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    CRobot robot;
    ASSERT_EQ(robot.m_UART1.COM_UART_Init(peer.slave_name), 0);
    peer.CloseMaster();  // the line is gone: every write fails

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second round shows that a failure leaves the robot able to try again, rather than
        // stuck on its own mutex.
        for (int round = 0; round < 2; ++round) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_EQ(c.send(robot), -1);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
            // The text is dropped, but the capture must be ended: GoogleTest allows one capture of
            // a stream at a time.
            testing::internal::GetCapturedStderr();
            // trylock returns 0 only if the mutex is free; a send that returned early while still
            // holding it would give EBUSY here.
            ASSERT_EQ(pthread_mutex_trylock(&robot.m_mutex_UART1_send), 0);
            pthread_mutex_unlock(&robot.m_mutex_UART1_send);
        }
    }
}

// The two records are filled with 0x11 and 0x77 throughout, so a copy taken halfway through a
// write mixes both values and matches neither in memcmp.
TEST(RobotRecords, ConcurrentReaderSeesOnlyWholeRecords) {
    CRobot robot;
    sensor_info a, b;
    std::memset(&a, 0x11, sizeof a);
    std::memset(&b, 0x77, sizeof b);
    // Stored before the writer starts, so the first read already finds one of the two patterns.
    robot.SetSensors(a);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) robot.SetSensors(i % 2 ? a : b);
    });
    int torn = 0;
    for (int i = 0; i < 20000; ++i) {
        sensor_info got = robot.GetSensors();
        if (std::memcmp(&got, &a, sizeof got) != 0 && std::memcmp(&got, &b, sizeof got) != 0)
            ++torn;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

// The line is full and another sender is blocked in the middle of a frame, holding the send
// lock: the last command waits for that frame, goes out after it, and nothing follows it.
TEST(RobotSend, LastCommandFollowsTheFrameInProgressAndEndsTheLine) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    CRobot robot;
    ASSERT_EQ(robot.m_UART1.COM_UART_Init(peer.slave_name), 0);

    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    std::thread sender([&] {
        // Ends only when a send is refused, which happens once cmd_MotionLast has closed the line.
        for (uint16_t serial = 1; refused.load() == 0; ++serial) {
            if (robot.cmd_Motion(MCB_t{serial, 0, CMD_MOVE_Forward, 300, 10, 0, 0}) == 0)
                ++sent;
            else
                ++refused;
        }
    });
    // Nobody reads the line, so it fills up and the sender blocks inside a write.
    for (int last = -1; last != sent.load();) {
        // The count must stand still for a full 300 ms before the sender is taken to be blocked.
        // Starting at -1 forces at least one pass.
        last = sent.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    const MCB_t stop = {0, 0, CMD_MOVE_Stop, 0, 0, 0, 0};
    // 1 is neither success (0) nor failure (-1), so it means that the call has not returned yet.
    std::atomic<int> last_result{1};
    std::thread stopper([&] { last_result = robot.cmd_MotionLast(stop, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(last_result.load(), 1) << "the stop must wait for the frame in progress";

    Bytes line;
    // Draining frees the blocked sender, then the stop goes out. The loop ends when a 1000 ms read
    // adds nothing; the starting value 1 differs from the empty size 0 and so lets it begin.
    for (size_t before = 1; line.size() != before;) {
        before = line.size();
        peer.ReadInto(line, SIZE_MAX, 1000);
    }
    // Joining before the drain would hang, because both threads wait for room on the line.
    stopper.join();
    sender.join();
    EXPECT_EQ(last_result.load(), 0);
    EXPECT_EQ(refused.load(), 1);
    // The extra frame is the stop: 100 counted sends must give 101 frames, or 1616 bytes.
    ASSERT_EQ(line.size(), (static_cast<size_t>(sent.load()) + 1) * CMD_FRAME_LEN);
    for (size_t at = 0; at < line.size(); at += CMD_FRAME_LEN)
        ASSERT_TRUE(FrameIsValid(&line[at], CMD_FRAME_LEN, Frame_Head_ARM2STM)) << at;
    unsigned char expected[CMD_FRAME_LEN];
    BuildMotionFrame(stop, expected);
    EXPECT_EQ(Bytes(line.end() - CMD_FRAME_LEN, line.end()),
              Bytes(expected, expected + CMD_FRAME_LEN));

    // Closed for every kind of frame.
    EXPECT_EQ(robot.cmd_Motion(stop), -1);
    EXPECT_EQ(robot.cmd_SystemSleep(), -1);
    EXPECT_EQ(robot.cmd_MotionLast(stop, 100), -1);
    EXPECT_TRUE(peer.Read(1, 100).empty());
}

// A send lock that is never released costs the last command its bounded wait, not the caller.
TEST(RobotSend, LastCommandGivesUpOnALockThatStaysTaken) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    CRobot robot;
    ASSERT_EQ(robot.m_UART1.COM_UART_Init(peer.slave_name), 0);
    ASSERT_EQ(pthread_mutex_lock(&robot.m_mutex_UART1_send), 0);
    std::atomic<int> result{1};
    // Runs on its own thread because this one owns the mutex; the unlock comes after the join, so
    // the 100 ms must run out.
    std::thread stopper([&] {
        result = robot.cmd_MotionLast(MCB_t{0, 0, CMD_MOVE_Stop, 0, 0, 0, 0}, 100);
    });
    stopper.join();
    pthread_mutex_unlock(&robot.m_mutex_UART1_send);
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(peer.Read(1, 100).empty());
    // Not sent, so not closed: the line still takes frames.
    EXPECT_EQ(robot.cmd_Motion(MCB_t{5, 0, CMD_MOVE_Stop, 0, 0, 0, 0}), 0);
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, 2000).size(), CMD_FRAME_LEN);
}
