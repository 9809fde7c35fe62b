// The node as a real process: level0_node on a pseudo-terminal whose master plays the
// motion controller, with the real queue, shared memory, semaphore and signals.
#include "ChassisHub.h"
#include "DeadReckon.h"
#include "LevelZeroNode.h"
#include "LinkFrames.h"
#include "PtyPeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kInitFrame = {0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x74};
const int kTimeoutMs = 15000;

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = kTimeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Bytes MotionFrame(const MCB_t& cmd) {
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(cmd, frame);
    return Bytes(frame, frame + CMD_FRAME_LEN);
}

// Posts one message to the node's queue, opened afresh as a client would after a restart.
bool PostCommand(const void* data, size_t len) {
    mqd_t mq = mq_open(MQ_Command, O_WRONLY);
    if (mq == static_cast<mqd_t>(-1)) return false;
    bool ok = mq_send(mq, static_cast<const char*>(data), len, 0) == 0;
    mq_close(mq);
    return ok;
}

// A reader's view of the shared record, copied under the semaphore.
bool ReadSharedRecord(Robot_msg_node01_t& out) {
    int fd = shm_open(shm_msg01, O_RDONLY, 0);
    if (fd < 0) return false;
    void* p = mmap(nullptr, sizeof out, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    bool ok = false;
    sem_t* sem = sem_open(sem_msg01, 0);
    if (sem != SEM_FAILED) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 2;
        if (sem_timedwait(sem, &deadline) == 0) {
            std::memcpy(&out, p, sizeof out);
            sem_post(sem);
            ok = true;
        }
        sem_close(sem);
    }
    munmap(p, sizeof out);
    return ok;
}

struct StatusFrame {
    unsigned char bytes[STATUS_FRAME_LEN];
    Robot_msg_node01_t published;  // what a reader must find after the node took the frame
};

StatusFrame MakeStatusFrame(uint32_t hall, float angle, uint16_t serial) {
    sensor_info s = {};
    s.Hall_Left_Total = hall;
    s.Hall_Right_Total = hall + 7;
    s.GP2Y0A_Left = 300;
    s.GP2Y0A_Right = 310;
    s.IMU7011_Angle = angle;
    s.IMU7011_AngleRate = -2.0f;
    MotionStat_t m = {};
    m.State = STAT_MOVE_FORWARD;
    MotionRes_t r = {};
    r.serialnum = serial;
    r.state = ME_STATE_Running;
    StatusFrame f;
    EncodeStatusFrame(s, m, r, f.bytes);
    std::memset(&f.published, 0, sizeof f.published);
    DecodeStatusFrame(f.bytes, f.published.RobotSensor, f.published.RobotState,
                      f.published.RobotMotionRes);
    return f;
}

class NodeProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A robot build names the real device: never replace that by a link.
        if (std::string(UART1_NAME_str).rfind(ROBOT_BUILD_DIR "/", 0) != 0)
            GTEST_SKIP() << UART1_NAME_str << " is not a link in the build tree";
        owns_link = true;
        ASSERT_TRUE(peer.ok());
        RemoveNodeChannels();
        unlink(UART1_NAME_str);
        char tmpl[] = "/tmp/level0_node_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override {
        if (!owns_link) return;
        Kill(node);
        Kill(helper);
        RemoveNodeChannels();
        unlink(UART1_NAME_str);
        std::string err = ReadFile(dir + "/stderr");
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static void Kill(pid_t& pid) {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // `queue_room` false: the node may not create any message queue.
    void StartNode(bool queue_room = true) {
        node = fork();
        ASSERT_GE(node, 0);
        if (node == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            if (!queue_room) {
                struct rlimit none = {0, 0};
                setrlimit(RLIMIT_MSGQUEUE, &none);
            }
            int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            execl(LEVEL0_NODE_EXE, "level0_node", "4242", static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // Starts the node on the pty and returns once it polls the line and serves its queue.
    void StartReadyNode() {
        ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
        StartNode();
        ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
        ASSERT_TRUE(WaitFor([&] {
            return NodeLog().find("INFO: Communication thread at level-0 is working...") !=
                       std::string::npos &&
                   SenderLog().find("INFO: Info-Level-0: pThread_SendCommand Start to Work!") !=
                       std::string::npos;
        })) << NodeLog();
    }

    std::string Log(const std::string& prefix) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/logs", ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0) return ReadFile(e.path());
        return "";
    }
    std::string NodeLog() { return Log("COM_UART"); }
    std::string SenderLog() { return Log("pThread_SendCommand"); }

    bool owns_link = false;
    PtyPeer peer;
    pid_t node = -1;
    pid_t helper = -1;
    std::string dir;
};

TEST_F(NodeProcess, SendsInitThenForwardsQueuedCommands) {
    StartReadyNode();
    // A known frame, byte by byte; the priority is not transmitted.
    MCB_t cmd = {258, 5, CMD_MOVE_Forward, 800, 1000, 800, 0};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs),
              (Bytes{0x42, 0x00, 0x80, 0x00, 0x01, 0x02, 0x03, 0x20, 0x03, 0xE8, 0x03, 0x20, 0x00,
                     0x00, 0x3B, 0xCC}));

    char too_short[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(PostCommand(too_short, sizeof too_short));
    EXPECT_TRUE(WaitFor([&] {
        return SenderLog().find("WARNING: Command From Level-1 Too Short: 5 Bytes, Not Sent!") !=
               std::string::npos;
    })) << SenderLog();
    EXPECT_TRUE(peer.Read(1, 100).empty());
}

TEST_F(NodeProcess, MotionSignalsBecomeNumberedCommands) {
    StartReadyNode();
    struct Case {
        int signum, value;
        MCB_t sent;
    };
    const Case cases[] = {
        {39, 3, {1001, 0, CMD_MOVE_Forward, 800, 7, 0, 0}},
        {39, -4, {1002, 0, CMD_MOVE_Backward, 800, 10, 0, 0}},
        {39, 0, {1003, 0, CMD_MOVE_Backward, 800, 0, 0, 0}},
        {40, 90, {1004, 0, CMD_MOVE_TurnLeft, 800, 0, 0, 9000}},
        {40, -90, {1005, 0, CMD_MOVE_TurnRight, 800, 0, 0, 9000}},
        {41, 0, {1006, 0, CMD_MOVE_Stop, 800, 0, 0, 9000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.serialnum);
        union sigval v;
        v.sival_int = c.value;
        ASSERT_EQ(sigqueue(node, c.signum, v), 0);
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(c.sent));
    }
    std::string out = ReadFile(dir + "/stdout");
    EXPECT_NE(out.find("Received Signal 39 from process " + std::to_string(getpid()) +
                       " with parameter 3 \n Serial Number: 1001\n"),
              std::string::npos)
        << out;
}

TEST_F(NodeProcess, GoodFramesArePublishedAndBrokenOnesOnlyLogged) {
    StartReadyNode();
    Robot_msg_node01_t record;
    ASSERT_TRUE(ReadSharedRecord(record));
    Robot_msg_node01_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0) << "all zero before any frame";

    StatusFrame good = MakeStatusFrame(1000, 12.5f, 1001);
    ASSERT_TRUE(peer.Write(good.bytes, sizeof good.bytes));
    EXPECT_TRUE(WaitFor([&] {
        return ReadSharedRecord(record) &&
               std::memcmp(&record, &good.published, sizeof record) == 0;
    }));

    StatusFrame broken = MakeStatusFrame(5000, -30.0f, 1002);
    broken.bytes[29] ^= 0x01;
    // A head byte inside would make the reader keep the tail as the start of a frame.
    for (int i = 1; i < STATUS_FRAME_LEN; ++i) ASSERT_NE(broken.bytes[i], Frame_Head_STM2ARM) << i;
    ASSERT_TRUE(peer.Write(broken.bytes, sizeof broken.bytes));
    EXPECT_TRUE(WaitFor([&] {
        return CountOf(NodeLog(), "WARNING: Received UART Frame Broken!\n") == 1;
    })) << NodeLog();
    ASSERT_TRUE(ReadSharedRecord(record));
    EXPECT_EQ(std::memcmp(&record, &good.published, sizeof record), 0);

    StatusFrame next = MakeStatusFrame(2000, -45.25f, 1003);
    ASSERT_TRUE(peer.Write(next.bytes, sizeof next.bytes));
    EXPECT_TRUE(WaitFor([&] {
        return ReadSharedRecord(record) &&
               std::memcmp(&record, &next.published, sizeof record) == 0;
    }));
}

TEST_F(NodeProcess, StatusChannelTellsALiveNodeFromADeadOne) {
    StartReadyNode();
    NodeStatus_t st;
    std::string why;
    ASSERT_TRUE(NodeIsRunning(shm_status01, st, why)) << why;
    EXPECT_EQ(st.pid, node);
    EXPECT_STREQ(st.port, UART1_NAME_str);
    EXPECT_STREQ(NodeLinkStateName(st.link_state), "starting");

    // A baseline frame, then a straight run of 247 ticks (99.8 mm) at heading 0.
    StatusFrame first = MakeStatusFrame(1000, 0.0f, 0);
    StatusFrame second = MakeStatusFrame(1247, 0.0f, 0);
    ASSERT_TRUE(peer.Write(first.bytes, sizeof first.bytes));
    ASSERT_TRUE(
        WaitFor([&] { return NodeIsRunning(shm_status01, st, why) && st.frames_good == 1; }));
    ASSERT_TRUE(peer.Write(second.bytes, sizeof second.bytes));
    ASSERT_TRUE(
        WaitFor([&] { return NodeIsRunning(shm_status01, st, why) && st.frames_good == 2; }));
    EXPECT_STREQ(NodeLinkStateName(st.link_state), "up");
    EXPECT_NEAR(st.pose_x_mm, 247 / TICKS_PER_MM, 0.01);
    EXPECT_NEAR(st.pose_y_mm, 0.0, 0.01);
    EXPECT_GT(st.last_frame_ns, 0);

    MCB_t cmd = {777, 0, CMD_MOVE_TurnLeft, 800, 0, 800, 4500};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
    union sigval v;
    v.sival_int = 10;
    ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_FORWARD, v), 0);
    ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs).size(), CMD_FRAME_LEN);
    ASSERT_TRUE(WaitFor([&] {
        return NodeIsRunning(shm_status01, st, why) && st.cmds_sent_queue == 1 &&
               st.cmds_sent_signal == 1;
    })) << st.cmds_sent_queue
        << " " << st.cmds_sent_signal;
    EXPECT_EQ(st.last_serial, 1001);
    EXPECT_EQ(st.cmds_not_sent, 0u);

    pid_t was = node;
    Kill(node);
    EXPECT_FALSE(NodeIsRunning(shm_status01, st, why));
    EXPECT_NE(why.find("pid " + std::to_string(was) + " is gone"), std::string::npos) << why;
}

TEST_F(NodeProcess, LeftoverChannelsAreReplaced) {
    mqd_t old_mq = mq_open(MQ_Command, O_RDWR | O_CREAT, 0644, nullptr);
    ASSERT_NE(old_mq, static_cast<mqd_t>(-1));
    mq_close(old_mq);
    int fd = shm_open(shm_msg01, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memset(p, 0xFF, 4096);
    munmap(p, 4096);
    close(fd);
    sem_t* sem = sem_open(sem_msg01, O_CREAT, 0644, 0);  // left taken by a dead reader
    ASSERT_NE(sem, SEM_FAILED);
    sem_close(sem);

    StartReadyNode();

    fd = shm_open(shm_msg01, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_size, 48);
    sem = sem_open(sem_msg01, 0);
    ASSERT_NE(sem, SEM_FAILED);
    int value = -1;
    sem_getvalue(sem, &value);
    sem_close(sem);
    EXPECT_EQ(value, 1);
    Robot_msg_node01_t record;
    ASSERT_TRUE(ReadSharedRecord(record));
    Robot_msg_node01_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);

    MCB_t cmd = {9, 0, CMD_MOVE_TurnLeft, 300, 0, 0, 4500};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));

    StatusFrame good = MakeStatusFrame(77, 1.0f, 9);
    ASSERT_TRUE(peer.Write(good.bytes, sizeof good.bytes));
    EXPECT_TRUE(WaitFor([&] {
        return ReadSharedRecord(record) &&
               std::memcmp(&record, &good.published, sizeof record) == 0;
    }));
}

TEST_F(NodeProcess, SemaphoreHeldForeverStopsNeitherPollingNorCommands) {
    StartReadyNode();
    helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        sem_t* sem = sem_open(sem_msg01, 0);
        if (sem == SEM_FAILED || sem_wait(sem) != 0) _exit(1);
        for (;;) pause();
    }
    sem_t* sem = sem_open(sem_msg01, 0);
    ASSERT_NE(sem, SEM_FAILED);
    ASSERT_TRUE(WaitFor([&] {
        int value = -1;
        sem_getvalue(sem, &value);
        return value == 0;
    }));
    sem_close(sem);

    StatusFrame good = MakeStatusFrame(1000, 12.5f, 1001);
    ASSERT_TRUE(peer.Write(good.bytes, sizeof good.bytes));
    EXPECT_TRUE(WaitFor([&] {
        return NodeLog().find("WARNING: Semaphore sem_node01 Not Free Within") != std::string::npos;
    })) << NodeLog();

    StatusFrame broken = MakeStatusFrame(5000, -30.0f, 1002);
    broken.bytes[29] ^= 0x01;
    ASSERT_TRUE(peer.Write(broken.bytes, sizeof broken.bytes));
    EXPECT_TRUE(WaitFor([&] {
        return NodeLog().find("WARNING: Received UART Frame Broken!") != std::string::npos;
    })) << NodeLog();

    MCB_t cmd = {31, 0, CMD_MOVE_Backward, 200, 50, 0, 0};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
    union sigval v;
    v.sival_int = 0;
    ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_STOP, v), 0);
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs),
              MotionFrame(MCB_t{1001, 0, CMD_MOVE_Stop, 800, 0, 0, 0}));
}

TEST_F(NodeProcess, MissingPortEndsTheStartWithoutChannels) {
    StartNode();  // no link at the port name
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(node, &status, WNOHANG) == node; }));
    node = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);

    std::string log = NodeLog();
    EXPECT_EQ(
        CountOf(log, "ERROR: Failed to initialize the system, program will exit with code -1.\n"),
        1u)
        << log;
    EXPECT_EQ(CountOf(log, ": "), 1u) << "only the error line: " << log;
    EXPECT_EQ(SenderLog(), "");
    EXPECT_NE(ReadFile(dir + "/stdout").find("Failed to Initialize the ARM End!"),
              std::string::npos);

    errno = 0;
    EXPECT_EQ(shm_open(shm_msg01, O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sem_open(sem_msg01, 0), SEM_FAILED);
    EXPECT_EQ(mq_open(MQ_Command, O_RDONLY), static_cast<mqd_t>(-1));
}

TEST_F(NodeProcess, QueueThatCannotBeCreatedEndsTheRunningNode) {
    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    StartNode(false);
    ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(node, &status, WNOHANG) == node; }));
    node = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(ReadFile(dir + "/stderr")
                  .find("Error-Level-0: Failed to Create Message Queue: /MQ_Command: "),
              std::string::npos);
    const std::string sender_log = SenderLog();
    EXPECT_NE(sender_log.find("UART Send Command By Ostrel "), std::string::npos);
    EXPECT_EQ(CountOf(sender_log, ": "), 0u) << "no log line: " << sender_log;
    EXPECT_NE(NodeLog().find("INFO: Level-0 Init: pThread_SendCommand created!"),
              std::string::npos);
}

// Queue commands and a storm of motion signals at once: every frame on the line is whole,
// each source's frames come in its own order, and no command or signal is lost.
TEST_F(NodeProcess, CommandsAndSignalStormNeverMixFrames) {
    StartReadyNode();
    const int kCommands = 150;
    const int kSignals = 300;
    std::atomic<int> posted{0};
    std::thread poster([&] {
        mqd_t mq = mq_open(MQ_Command, O_WRONLY);
        if (mq == static_cast<mqd_t>(-1)) return;
        for (int i = 0; i < kCommands; ++i) {
            MCB_t cmd = {static_cast<uint16_t>(20001 + i),
                         0,
                         CMD_MOVE_Forward,
                         123,
                         static_cast<uint16_t>(i),
                         0,
                         0};
            if (mq_send(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0) == 0) ++posted;
        }
        mq_close(mq);
    });
    int signalled = 0;
    for (int i = 0; i < kSignals; ++i) {
        union sigval v;
        v.sival_int = (i % 3 == 1) ? -(i % 90) : (i % 50);
        int signum = SIG_CMD_MOTION_FORWARD + i % 3;
        while (sigqueue(node, signum, v) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++signalled;
    }
    poster.join();
    ASSERT_EQ(posted.load(), kCommands);

    // Read until everything arrived or the line stays quiet.
    const size_t most = static_cast<size_t>(kCommands + signalled) * CMD_FRAME_LEN;
    Bytes line;
    for (size_t before = 1; line.size() < most && line.size() != before;) {
        before = line.size();
        peer.ReadInto(line, most, 3000);
    }
    ASSERT_EQ(line.size() % CMD_FRAME_LEN, 0u);

    int next_command = 20001;
    int next_signal = 1001;
    for (size_t at = 0; at < line.size(); at += CMD_FRAME_LEN) {
        ASSERT_TRUE(FrameIsValid(&line[at], CMD_FRAME_LEN, Frame_Head_ARM2STM))
            << "frame at " << at;
        unsigned char frame[CMD_FRAME_LEN];
        std::memcpy(frame, &line[at], CMD_FRAME_LEN);
        CommandFrame parsed;
        DecodeCommandFrame(frame, parsed);
        if (parsed.cmd_motion.SetSpeed == 123) {
            EXPECT_EQ(parsed.cmd_motion.serialnum, next_command++);
        } else {
            EXPECT_EQ(parsed.cmd_motion.SetSpeed, 800);
            EXPECT_EQ(parsed.cmd_motion.serialnum, next_signal++);
        }
    }
    EXPECT_EQ(next_command, 20001 + kCommands);

    // Every signal that reached the node was reported once and became one frame.
    std::string out = ReadFile(dir + "/stdout");
    const int reported = static_cast<int>(CountOf(out, " \n Serial Number: "));
    EXPECT_EQ(next_signal, 1001 + reported);
    EXPECT_EQ(CountOf(out, "Lost "), 0u);
    EXPECT_EQ(CountOf(out, "Failed to Send"), 0u) << ReadFile(dir + "/stderr");
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps one pending instance per signal number, so queued signals of
    // one number can merge before the node sees them.
    EXPECT_GT(reported, 0);
    EXPECT_LE(reported, signalled);
#else
    EXPECT_EQ(reported, signalled);
#endif
}

}  // namespace
