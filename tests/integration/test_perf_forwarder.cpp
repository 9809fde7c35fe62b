// The baseline of the latency figures must itself be right: perf_forwarder puts on the line
// exactly the frame of each queued command, and a valid frame for each motion signal.
#include "LinkFrames.h"
#include "Robot_Defines_IPC.h"
#include "PtyPeer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Runs one perf_forwarder per test with the test at both ends: commands go in through a message
// queue or as signals, and the bytes that come out are read from the pseudo-terminal. The queue
// name carries the test's process id, so parallel runs do not meet on one queue.
class Forwarder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        queue = "/perf_forwarder_test_" + std::to_string(getpid());
        pid = SpawnProcess({PERF_FORWARDER_EXE, queue, peer.slave_name}, SpawnOptions{});
        ASSERT_GE(pid, 0);
        // The queue exists once the forwarder is ready.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((mq = mq_open(queue.c_str(), O_WRONLY)) == static_cast<mqd_t>(-1) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(mq, static_cast<mqd_t>(-1)) << "perf_forwarder did not create " << queue;
    }

    void TearDown() override {
        // The -1 defaults of pid and mq let this run after a SetUp that failed halfway. SIGKILL
        // gives the process no chance to clean up, so the queue name is unlinked here.
        if (pid > 0) StopProcess(pid, SIGKILL);
        if (mq != static_cast<mqd_t>(-1)) mq_close(mq);
        mq_unlink(queue.c_str());
    }

    PtyPeer peer;
    std::string queue;
    pid_t pid = -1;
    mqd_t mq = static_cast<mqd_t>(-1);
};

TEST_F(Forwarder, WritesTheFrameOfEachQueuedCommand) {
    const MCB_t cmds[] = {{1, 0, CMD_MOVE_Forward, 800, 1000, 0, 0},
                          {65535, 3, CMD_MOVE_TurnRight, 0, 0, 900, 9000},
                          {7, 0, CMD_MOVE_Stop, 0, 0, 0, 0}};
    for (const MCB_t& cmd : cmds) {
        ASSERT_EQ(mq_send(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0), 0);
        unsigned char want[CMD_FRAME_LEN];
        BuildMotionFrame(cmd, want);
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, 5000), Bytes(want, want + CMD_FRAME_LEN))
            << "serial " << cmd.serialnum;
    }
    // A message too short to hold a command is not forwarded.
    ASSERT_EQ(mq_send(mq, "abc", 3, 0), 0);
    // Silence for 200 ms counts as not forwarded, and also shows that the frames above left no
    // extra bytes behind.
    EXPECT_TRUE(peer.Read(1, 200).empty());
}

TEST_F(Forwarder, WritesAFrameForEachMotionSignal) {
    struct Case {
        int signum;
        int value;
        uint8_t cmd_move;
    };
    // A negative angle turns the other way: the left-turn signal with -90 must come out as a right
    // turn.
    const Case cases[] = {{SIG_CMD_MOTION_FORWARD, 100, CMD_MOVE_Forward},
                          {SIG_CMD_MOTION_TURNLEFT, -90, CMD_MOVE_TurnRight},
                          {SIG_CMD_MOTION_STOP, 0, CMD_MOVE_Stop}};
    for (const Case& c : cases) {
        union sigval v;
        v.sival_int = c.value;
        // sigqueue, unlike kill, carries an integer along with the signal.
        ASSERT_EQ(sigqueue(pid, c.signum, v), 0);
        Bytes got = peer.Read(CMD_FRAME_LEN, 5000);
        // Fatal, because got[2] below needs a full frame to index.
        ASSERT_EQ(got.size(), static_cast<size_t>(CMD_FRAME_LEN)) << c.signum;
        EXPECT_TRUE(FrameIsValid(got.data(), got.size(), Frame_Head_ARM2STM)) << c.signum;
        EXPECT_EQ(got[2], c.cmd_move) << c.signum;
    }
}

}  // namespace
