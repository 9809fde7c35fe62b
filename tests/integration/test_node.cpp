// The node as a real process: level0_node on a pseudo-terminal whose master plays the
// motion controller, with the real queue, shared memory, semaphore and signals.
#include "ChassisHub.h"
#include "DeadReckon.h"
#include "NodeChannels.h"
#include "NodeControl.h"
#include "LinkFrames.h"
#include "NodeService.h"
#include "PtyPeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kInitFrame = {0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x74};
// The stop the node sends of its own accord: serial number 0, which no commander uses.
const MCB_t kStopFrameCommand = {0, 0, CMD_MOVE_Stop, 0, 0, 0, 0};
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

// A reader's view of the shared record, copied under the semaphore, attached afresh as a
// reader does after a restart.
bool ReadSharedRecord(Robot_msg_node01_t& out) {
    level0::NodeRecord record;
    std::string err;
    return record.Open(err) && record.Read(out, 2000);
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

// The node's status channel, read as any tool reads it.
NodeStatus_t ReadStatus() {
    NodeStatus_t st;
    std::memset(&st, 0, sizeof st);
    std::string err;
    NodeStatus_Read(shm_status01, st, err);
    return st;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) out.push_back(line);
    return out;
}

// The seconds a "... After N.N s ..." line gives, or -1.
double SecondsIn(const std::string& line) {
    const size_t at = line.find(" After ");
    return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + 7);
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

    // A Level-1 pid for tests that do not end their Level-1: this process outlives the node, so
    // no stop frame comes from a stranger's death.
    static std::string OwnPid() { return std::to_string(getpid()); }

    static void Kill(pid_t& pid) {
        if (pid <= 0) return;
        StopProcess(pid, SIGKILL);
        pid = -1;
    }

    // Starts level0_node in `dir` with `args`, its standard output and error going to the
    // files stdout and stderr there; `setup` runs in the child just before the exec, which
    // keeps the test's signal mask.
    void StartNodeWith(std::vector<std::string> args,
                       const std::function<void()>& setup = std::function<void()>()) {
        args.insert(args.begin(), "level0_node");
        SpawnOptions opt;
        opt.exe = LEVEL0_NODE_EXE;
        opt.dir = dir;
        opt.out = "stdout";
        opt.err = "stderr";
        opt.unblock_signals = false;
        opt.before_exec = setup;
        node = SpawnProcess(std::move(args), opt);
        ASSERT_GE(node, 0);
    }

    // `queue_room` false: the node may not create any message queue.
    void StartNode(bool queue_room = true) {
        StartNodeWith({OwnPid()}, [queue_room] {
            if (!queue_room) {
                struct rlimit none = {0, 0};
                setrlimit(RLIMIT_MSGQUEUE, &none);
            }
        });
    }

    // The exit status of the node once it ended within `timeout_ms`, -1 if it did not.
    int WaitExit(int timeout_ms = kTimeoutMs) {
        int status = 0;
        if (!WaitFor([&] { return waitpid(node, &status, WNOHANG) == node; }, timeout_ms))
            return -1;
        node = -1;
        return status;
    }

    bool Running() { return node > 0 && waitpid(node, nullptr, WNOHANG) == 0; }

    // Starts the node on the pty and returns once it polls the line and serves its queue.
    void StartReadyNode(std::vector<std::string> args = {OwnPid()},
                        const std::function<void()>& setup = std::function<void()>()) {
        ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
        StartNodeWith(args, setup);
        ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
        ASSERT_TRUE(WaitFor([&] {
            return NodeLog().find("INFO: Communication thread at level-0 is working...") !=
                       std::string::npos &&
                   SenderLog().find("INFO: Info-Level-0: pThread_SendCommand Start to Work!") !=
                       std::string::npos;
        })) << NodeLog();
    }

    // The newest file of a log (its names sort by time).
    std::string Log(const std::string& prefix) {
        std::error_code ec;
        std::string newest;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/logs", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name > newest) newest = name;
        }
        return newest.empty() ? "" : ReadFile(dir + "/logs/" + newest);
    }
    std::string NodeLog() { return Log("COM_UART"); }
    std::string NodeErr() { return ReadFile(dir + "/stderr"); }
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
    // Running only once the queue is up; the loop says so at its next poll.
    ASSERT_TRUE(WaitFor([&] { return NodeIsRunning(shm_status01, st, why); })) << why;
    EXPECT_EQ(st.pid, node);
    EXPECT_STREQ(st.port, UART1_NAME_str);
    // No frame yet: starting, which turns silent once a second has passed without one.
    const std::string state = NodeLinkStateName(st.link_state);
    if (st.heartbeat_ns - st.start_monotonic_ns < 1000000000LL) {
        EXPECT_EQ(state, "starting");
    } else {
        EXPECT_TRUE(state == "starting" || state == "silent") << state;
    }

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

    // The line's pace: a motion that waits is replaced by a newer one, so serial numbers only
    // grow along each path, and what did not go out was counted as replaced.
    int last_command = 20000;
    int last_signal = 1000;
    int frames = 0;
    for (size_t at = 0; at < line.size(); at += CMD_FRAME_LEN) {
        ASSERT_TRUE(FrameIsValid(&line[at], CMD_FRAME_LEN, Frame_Head_ARM2STM))
            << "frame at " << at;
        unsigned char frame[CMD_FRAME_LEN];
        std::memcpy(frame, &line[at], CMD_FRAME_LEN);
        CommandFrame parsed;
        DecodeCommandFrame(frame, parsed);
        ++frames;
        if (parsed.cmd_motion.SetSpeed == 123) {
            EXPECT_GT(parsed.cmd_motion.serialnum, last_command);
            last_command = parsed.cmd_motion.serialnum;
        } else {
            EXPECT_EQ(parsed.cmd_motion.SetSpeed, 800);
            EXPECT_GT(parsed.cmd_motion.serialnum, last_signal);
            last_signal = parsed.cmd_motion.serialnum;
        }
    }
    NodeControl_t ctl{};
    std::string why;
    EXPECT_TRUE(WaitFor([&] {
        return NodeControl_Read(shm_control01, ctl, why) == NODE_STATUS_Ok &&
               frames + static_cast<int>(ctl.dropped_rate) == kCommands + signalled;
    })) << frames
        << " frames, " << ctl.dropped_rate << " replaced, " << why;

    // Every signal that reached the node was reported once and numbered: the last number is
    // the count. The worker hands a frame over before its report lines, so the last lines may
    // still be on their way.
    std::string out;
    WaitFor([&] {
        out = ReadFile(dir + "/stdout");
        return CountOf(out, " \n Serial Number: ") >= static_cast<size_t>(signalled);
    });
    const int reported = static_cast<int>(CountOf(out, " \n Serial Number: "));
    EXPECT_GE(1000 + reported, last_signal);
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

const std::string kPort = UART1_NAME_str;
const std::string kLostLine = "Serial Port " + kPort + " Lost: hang-up! Reopening It Every Second.";

// The controller's end goes away (its pty closes, its link is removed) and comes back 1.5 s later
// on a new pty at the same path: the node notices, refuses commands meanwhile, reopens the path
// by itself, initialises the controller again and carries on.
TEST_F(NodeProcess, LostPortComesBackOnANewLineAtTheSamePath) {
    StartReadyNode();
    // A pose away from the origin before the loss: it must restart with the controller.
    StatusFrame a = MakeStatusFrame(1000, 0.0f, 0), b = MakeStatusFrame(1247, 0.0f, 0);
    ASSERT_TRUE(peer.Write(a.bytes, sizeof a.bytes));
    ASSERT_TRUE(peer.Write(b.bytes, sizeof b.bytes));
    ASSERT_TRUE(WaitFor([&] { return ReadStatus().frames_good == 2; }));
    EXPECT_NEAR(ReadStatus().pose_x_mm, 247 / TICKS_PER_MM, 0.01);

    peer.CloseMaster();
    const double lost = Now();
    unlink(UART1_NAME_str);
    ASSERT_TRUE(WaitFor([&] {
        return NodeLog().find("ERROR: " + kLostLine + "\n") != std::string::npos;
    })) << NodeLog();
    // The status follows the log line within the same turn of the loop.
    EXPECT_TRUE(WaitFor([&] { return ReadStatus().link_state == LINK_PortLost; }))
        << NodeLinkStateName(ReadStatus().link_state);

    // Commands while the port is away: not written, counted, and said in the log.
    MCB_t cmd = {500, 0, CMD_MOVE_Forward, 800, 100, 0, 0};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    union sigval v;
    v.sival_int = 0;
    ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_STOP, v), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadStatus().cmds_not_sent == 2; }));

    const double wait = lost + 1.5 - Now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    PtyPeer back;
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(symlink(back.slave_name.c_str(), UART1_NAME_str), 0);
    const double linked = Now();
    EXPECT_EQ(back.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
    const double init_seen = Now();
    EXPECT_LT(init_seen - linked, 1.2) << "the node must be back within 1.2 s of the link";

    // Frames are published again, the pose starts afresh at the new controller's counts.
    StatusFrame c = MakeStatusFrame(5000, 0.0f, 0), d = MakeStatusFrame(5247, 0.0f, 0);
    ASSERT_TRUE(back.Write(c.bytes, sizeof c.bytes));
    Robot_msg_node01_t record;
    ASSERT_TRUE(WaitFor([&] {
        return ReadSharedRecord(record) && std::memcmp(&record, &c.published, sizeof record) == 0;
    }));
    ASSERT_TRUE(back.Write(d.bytes, sizeof d.bytes));
    ASSERT_TRUE(WaitFor([&] { return ReadStatus().frames_good == 4; }));
    NodeStatus_t st = ReadStatus();
    EXPECT_NEAR(st.pose_x_mm, 247 / TICKS_PER_MM, 0.01);
    EXPECT_EQ(st.reconnections, 1u);
    EXPECT_STREQ(NodeLinkStateName(st.link_state), "up");
    EXPECT_EQ(st.cmds_not_sent, 2u);

    MCB_t after = {501, 0, CMD_MOVE_TurnLeft, 800, 0, 0, 9000};
    ASSERT_TRUE(PostCommand(&after, sizeof after));
    EXPECT_EQ(back.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(after));

    // One line each way in the log and on standard error, and nothing for the attempts between.
    const std::string log = NodeLog();
    EXPECT_EQ(CountOf(log, "ERROR: "), 1u) << log;
    const std::vector<std::string> back_lines =
        LinesWith(log, "INFO: Serial Port " + kPort + " Back");
    ASSERT_EQ(back_lines.size(), 1u) << log;
    const double away = SecondsIn(back_lines[0]);
    char expected[256];
    snprintf(expected, sizeof expected, "Serial Port %s Back After %.1f s, CMD_SYS_Init Sent.",
             kPort.c_str(), away);
    EXPECT_NE(back_lines[0].find(std::string("INFO: ") + expected), std::string::npos)
        << back_lines[0];
    EXPECT_GE(away, 1.4);
    EXPECT_LE(away, init_seen - lost + 0.1);
    EXPECT_EQ(NodeErr(),
              "Error-Level-0: " + kLostLine + "\nInfo-Level-0: " + std::string(expected) + "\n");
    // The two refused commands, in one warning or two, at most one a second.
    uint32_t warned = 0;
    for (const std::string& line : LinesWith(log, "WARNING: Serial Port " + kPort + " Away: ")) {
        warned += static_cast<uint32_t>(std::atoi(line.c_str() + line.find(" Away: ") + 7));
    }
    EXPECT_EQ(warned, 2u) << log;
}

// While the path holds no port (nothing, a regular file, a directory) the node keeps trying
// quietly and at idle cost, and a port that appears after minutes is taken as after seconds.
TEST_F(NodeProcess, PathThatHoldsNoPortIsWaitedOutQuietly) {
    StartReadyNode();
    peer.CloseMaster();
    unlink(UART1_NAME_str);
    ASSERT_TRUE(WaitFor([&] {
        return NodeLog().find("ERROR: " + kLostLine + "\n") != std::string::npos;
    })) << NodeLog();

    const double cpu_before = ProcCpuSeconds(node);
    const double t_before = Now();
    const std::string port = UART1_NAME_str;
    close(open(port.c_str(), O_CREAT | O_WRONLY, 0644));
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    unlink(port.c_str());
    ASSERT_EQ(mkdir(port.c_str(), 0755), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    ASSERT_EQ(rmdir(port.c_str()), 0);
    const double cpu = (ProcCpuSeconds(node) - cpu_before) / (Now() - t_before);
    EXPECT_LT(cpu, 0.05) << "share of one core while waiting";
    EXPECT_EQ(ReadStatus().reconnections, 0u);

    PtyPeer back;
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(symlink(back.slave_name.c_str(), UART1_NAME_str), 0);
    EXPECT_EQ(back.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
    ASSERT_TRUE(WaitFor([&] { return ReadStatus().reconnections == 1; }));
    const std::string log = NodeLog();
    EXPECT_EQ(CountOf(log, "ERROR: "), 1u) << log;
    EXPECT_EQ(CountOf(log, "Back After"), 1u) << log;
    EXPECT_EQ(LinesWith(NodeErr(), "").size(), 2u) << NodeErr();
}

// The port stays open but no frame comes: one warning after a second, one line when frames
// resume, and meanwhile commands still go out.
TEST_F(NodeProcess, SilentControllerIsReportedAndSoIsItsReturn) {
    StartReadyNode();
    const std::string silent =
        "WARNING: No Status Frame From " + kPort + " For 1.0 s: Controller Silent!\n";
    const std::string again = "INFO: Status Frames From " + kPort + " Again After ";
    // Frames every 20 ms for a while, so that the link is up whatever the start took.
    double last_frame = 0;
    for (uint32_t i = 0; i < 15; ++i) {
        StatusFrame f = MakeStatusFrame(100 + i, 0.0f, 0);
        ASSERT_TRUE(peer.Write(f.bytes, sizeof f.bytes));
        last_frame = Now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WaitFor([&] { return ReadStatus().frames_good == 15; }));
    const size_t silent_before = CountOf(NodeLog(), silent);
    const size_t again_before = CountOf(NodeLog(), again);

    ASSERT_TRUE(WaitFor([&] { return CountOf(NodeLog(), silent) == silent_before + 1; }))
        << NodeLog();
    EXPECT_GE(Now() - last_frame, 1.0) << "not before a second without a frame";
    EXPECT_STREQ(NodeLinkStateName(ReadStatus().link_state), "silent");

    MCB_t cmd = {9, 0, CMD_MOVE_Stop, 0, 0, 0, 0};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));

    StatusFrame f = MakeStatusFrame(200, 0.0f, 0);
    ASSERT_TRUE(peer.Write(f.bytes, sizeof f.bytes));
    const double resumed = Now();
    ASSERT_TRUE(WaitFor([&] { return CountOf(NodeLog(), again) == again_before + 1; }))
        << NodeLog();
    const std::vector<std::string> lines = LinesWith(NodeLog(), again);
    const double length = SecondsIn(lines.back());
    EXPECT_GE(length, 1.0);
    EXPECT_LE(length, resumed - last_frame + 0.1);
    EXPECT_STREQ(NodeLinkStateName(ReadStatus().link_state), "up");
    EXPECT_EQ(CountOf(NodeLog(), silent), silent_before + 1) << "one warning per silence";
    EXPECT_EQ(CountOf(NodeLog(), "Lost"), 0u) << "silence never closes the port";
    EXPECT_EQ(ReadStatus().reconnections, 0u);
}

// A controller at up to the line's full rate, in 8-byte bursts at 115200 baud: every frame is
// decoded, and the record keeps up with the node's polls. Checked at the node's own polls, so
// that a loaded machine that stretches them makes no false alarm: a poll whose heartbeat is H
// began after the previous heartbeat H', so it has taken every frame that had fully arrived
// one frame time before H' (up to its bound of 16 frames), and the record a reader copies after
// seeing H holds at least the last of them. "Fully arrived" allows for the pseudo-terminal: the
// kernel hands bytes written on its master to the slave from a worker thread, which a loaded
// machine delays by tens of milliseconds (47 ms seen with both cores busy).
TEST_F(NodeProcess, FramesAtLineRateAreAllDecodedAndTheRecordKeepsUp) {
    StartReadyNode();
    const double kByteTime = 10.0 / 115200;
    const double kFrameTime = STATUS_FRAME_LEN * kByteTime;
    const size_t kBurst = 8;
    const int kMaxPerPoll = 16;
    const double kPtyDelivery = 0.1;
    int fd = shm_open(shm_status01, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* status_map = mmap(nullptr, sizeof(NodeStatus_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(status_map, MAP_FAILED);
    fd = shm_open(shm_msg01, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* record_map = mmap(nullptr, sizeof(Robot_msg_node01_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(record_map, MAP_FAILED);
    sem_t* sem = sem_open(sem_msg01, 0);
    ASSERT_NE(sem, SEM_FAILED);

    uint32_t hall_base = 100000;
    for (double rate : {300.0, 384.0}) {
        SCOPED_TRACE(rate);
        const int frames = static_cast<int>(rate * 2);
        NodeStatus_t st;
        ASSERT_TRUE(NodeStatus_Load(static_cast<const NodeStatus_t*>(status_map), st));
        const uint32_t good_base = st.frames_good, broken_base = st.frames_broken;

        std::vector<double> done(static_cast<size_t>(frames), 1e30);  // last byte written
        std::atomic<int> written{0};
        std::atomic<bool> write_failed{false};
        std::thread writer([&] {
            const double t0 = Now() + 0.05;
            for (int k = 0; k < frames; ++k) {
                StatusFrame f = MakeStatusFrame(hall_base + static_cast<uint32_t>(k), 1.0f, 0);
                for (size_t at = 0; at < STATUS_FRAME_LEN; at += kBurst) {
                    const double due = t0 + k / rate + (at + kBurst) * kByteTime;
                    const double wait = due - Now();
                    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                    const size_t n = std::min(kBurst, STATUS_FRAME_LEN - at);
                    if (!peer.Write(f.bytes + at, n)) write_failed = true;
                }
                done[static_cast<size_t>(k)] = Now();
                written = k + 1;
            }
        });

        // (heartbeat, frames decoded, frames held by the record) as a reader saw them.
        struct Seen {
            int64_t heartbeat;
            int decoded;
            int in_record;
        };
        std::vector<Seen> seen;
        const double end = Now() + frames / rate + 30.0;
        while (Now() < end) {
            if (!NodeStatus_Load(static_cast<const NodeStatus_t*>(status_map), st)) continue;
            Robot_msg_node01_t rec;
            if (sem_wait(sem) != 0) continue;
            std::memcpy(&rec, record_map, sizeof rec);
            sem_post(sem);
            const int in_record =
                static_cast<int>(rec.RobotSensor.Hall_Left_Total) - static_cast<int>(hall_base) + 1;
            seen.push_back(
                {st.heartbeat_ns, static_cast<int>(st.frames_good - good_base), in_record});
            if (written.load() == frames && seen.back().decoded >= frames) break;
            usleep(200);
        }
        writer.join();
        ASSERT_FALSE(write_failed.load()) << "the line backed up: the node does not keep up";
        ASSERT_TRUE(NodeStatus_Load(static_cast<const NodeStatus_t*>(status_map), st));
        EXPECT_EQ(st.frames_good - good_base, static_cast<uint32_t>(frames)) << "every frame";
        EXPECT_EQ(st.frames_broken, broken_base);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().in_record, frames) << "the last frame is the record";

        int checked = 0, behind = 0;
        double worst_ms = 0;
        for (size_t i = 1; i < seen.size(); ++i) {
            if (seen[i].heartbeat == seen[i - 1].heartbeat) continue;
            const double before =
                static_cast<double>(seen[i - 1].heartbeat) * 1e-9 - kFrameTime - kPtyDelivery;
            const int arrived =
                static_cast<int>(std::lower_bound(done.begin(), done.end(), before) - done.begin());
            const int must = std::min(arrived, seen[i - 1].decoded + kMaxPerPoll);
            ++checked;
            // Before this run's first frame the record holds an older run's.
            const bool record_behind = seen[i].decoded > 0 && seen[i].in_record < seen[i].decoded;
            if ((seen[i].decoded < must || record_behind) && ++behind <= 5) {
                ADD_FAILURE() << "at heartbeat " << i << ": decoded " << seen[i].decoded
                              << ", in the record " << seen[i].in_record << ", arrived " << must;
            }
            if (seen[i].in_record >= 1 && seen[i].in_record < frames) {
                const double next = done[static_cast<size_t>(seen[i].in_record)];
                worst_ms = std::max(worst_ms,
                                    (static_cast<double>(seen[i].heartbeat) * 1e-9 - next) * 1e3);
            }
        }
        EXPECT_GT(checked, frames / 10) << "too few polls seen to judge";
        EXPECT_EQ(behind, 0);
        RecordProperty("worst_record_age_ms_at_" + std::to_string(static_cast<int>(rate)),
                       std::to_string(worst_ms));
        hall_base += static_cast<uint32_t>(frames) + 1000;
    }
    sem_close(sem);
    munmap(status_map, sizeof(NodeStatus_t));
    munmap(record_map, sizeof(Robot_msg_node01_t));
}

// A second node on the same port: it names the port and the running node, exits 255 before it
// sends anything or touches a channel, and the running node goes on undisturbed.
TEST_F(NodeProcess, SecondNodeOnThePortLeavesTheFirstAlone) {
    StartReadyNode();
    const char* channels[] = {"/dev/shm/shm_node01", "/dev/shm/sem.sem_node01",
                              "/dev/shm/shm_node01_status", "/dev/mqueue/MQ_Command"};
    std::vector<ino_t> inodes;
    for (const char* path : channels) {
        struct stat sb;
        inodes.push_back(stat(path, &sb) == 0 ? sb.st_ino : 0);
    }
    ASSERT_NE(inodes[0], 0u);

    char tmpl[] = "/tmp/level0_second_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir2 = tmpl;
    helper = SpawnProcess({LEVEL0_NODE_EXE, "4243"}, dir2, dir2 + "/out");
    ASSERT_GT(helper, 0);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(helper, &status, WNOHANG) == helper; }));
    helper = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);

    const std::string in_use =
        "Serial Port " + kPort + " Is In Use by Process " + std::to_string(node);
    const std::string out = ReadFile(dir2 + "/out");
    EXPECT_NE(out.find("Fatal Error--_uart_init(): " + in_use + "!\n"), std::string::npos) << out;
    std::string log2;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir2 + "/logs", ec))
        if (e.path().filename().string().rfind("COM_UART", 0) == 0) log2 = ReadFile(e.path());
    EXPECT_NE(log2.find("ERROR: " + in_use + ", program will exit with code 255.\n"),
              std::string::npos)
        << log2;
    std::filesystem::remove_all(dir2, ec);

    EXPECT_TRUE(peer.Read(1, 300).empty()) << "no second init frame";
    for (size_t i = 0; i < inodes.size(); ++i) {
        struct stat sb;
        if (inodes[i] == 0) continue;  // not visible in this mount namespace
        ASSERT_EQ(stat(channels[i], &sb), 0) << channels[i];
        EXPECT_EQ(sb.st_ino, inodes[i]) << channels[i];
    }
    NodeStatus_t st = ReadStatus();
    EXPECT_EQ(st.pid, node);
    StatusFrame f = MakeStatusFrame(321, 3.0f, 77);
    ASSERT_TRUE(peer.Write(f.bytes, sizeof f.bytes));
    Robot_msg_node01_t record;
    EXPECT_TRUE(WaitFor([&] {
        return ReadSharedRecord(record) && std::memcmp(&record, &f.published, sizeof record) == 0;
    }));
    MCB_t cmd = {12, 0, CMD_MOVE_Stop, 0, 0, 0, 0};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
}

// ---- Signals of the robot's vocabulary, early signals, a standard output that fails ----

TEST_F(NodeProcess, SignalsWithoutACommandAreReportedAndSendNothing) {
    StartReadyNode();
    const int others[] = {34, 35, 36, 37, 38, 61, 62, 63, 64};
    for (int signum : others) {
        union sigval v;
        v.sival_int = signum * 10;
        ASSERT_EQ(sigqueue(node, signum, v), 0) << signum;
    }
    EXPECT_TRUE(WaitFor([&] {
        return CountOf(ReadFile(dir + "/stdout"), " Has No Handlers!\n") == std::size(others);
    })) << ReadFile(dir + "/stdout");
    const std::string out = ReadFile(dir + "/stdout");
    for (int signum : others)
        EXPECT_NE(out.find("Received Signal " + std::to_string(signum) + " Has No Handlers!\n"),
                  std::string::npos)
            << signum;
    EXPECT_TRUE(peer.Read(1, 200).empty()) << "nothing may be sent";
    EXPECT_TRUE(Running());
    // Each used up its serial number, as a motion signal does.
    union sigval v;
    v.sival_int = 0;
    ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_STOP, v), 0);
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs),
              MotionFrame(MCB_t{1010, 0, CMD_MOVE_Stop, 800, 0, 0, 0}));
}

// Every signal whose default would end the node and that is not one of its commands or its stop
// signals: the node lives through each, reports it and sends nothing.
TEST_F(NodeProcess, EverySignalThatWouldKillTheNodeIsReportedInstead) {
    std::vector<int> others = {SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM,
                               SIGPROF, SIGIO,   SIGSTKFLT, SIGPWR};
    for (int signum = SIGRTMIN; signum <= SIGRTMAX; ++signum)
        if (signum < SIG_CMD_MOTION_FORWARD || signum > SIG_CMD_MOTION_STOP)
            others.push_back(signum);
    ASSERT_EQ(others.size(), 8u + 31u - 3u) << "SIGRTMIN " << SIGRTMIN << " SIGRTMAX " << SIGRTMAX;
    StartReadyNode();
    for (int signum : others) {
        union sigval v;
        v.sival_int = 7;
        ASSERT_EQ(sigqueue(node, signum, v), 0) << signum;
        // One at a time: signals below SIGRTMIN of one number would merge.
        ASSERT_TRUE(WaitFor([&] {
            return ReadFile(dir + "/stdout")
                       .find("Received Signal " + std::to_string(signum) + " Has No Handlers!\n") !=
                   std::string::npos;
        })) << signum
            << ReadFile(dir + "/stdout");
        ASSERT_TRUE(Running()) << signum;
    }
    EXPECT_TRUE(peer.Read(1, 200).empty()) << "nothing may be sent";
    EXPECT_EQ(CountOf(ReadFile(dir + "/stdout"), " Has No Handlers!\n"), others.size());
}

// Signals that end a process: the node still ends by them, but its last frame is a stop.
TEST_F(NodeProcess, FatalSignalsEndTheNodeAfterOneStopFrame) {
    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    for (int signum :
         {SIGQUIT, SIGXCPU, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        SCOPED_TRACE(signum);
        StartNodeWith({OwnPid()}, [] {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            // A sanitizer's own fault report would end the node without the default action.
            const char* opts = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
            for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
                const char* old = getenv(name);
                setenv(name, (old && *old ? std::string(old) + ":" + opts : opts).c_str(), 1);
            }
        });
        ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
        MCB_t cmd = {33, 0, CMD_MOVE_Forward, 500, 900, 0, 0};
        ASSERT_TRUE(WaitFor([&] { return PostCommand(&cmd, sizeof cmd); }));
        ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
        ASSERT_EQ(kill(node, signum), 0);
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(kStopFrameCommand));
        const int status = WaitExit();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signum);
        EXPECT_TRUE(peer.Read(1, 100).empty()) << "one stop frame only";
        RemoveNodeChannels();
        std::error_code ec;
        std::filesystem::remove_all(dir + "/logs", ec);
    }
}

// A flood of signals: the first REPORT_BURST reports come whole, the rest are counted in a
// summary line; every signal still used up its serial number.
TEST_F(NodeProcess, ReportLinesOfASignalFloodAreBoundedAndSummed) {
    StartReadyNode();
    const int kSignals = 1500;
    int sent = 0;
    for (int i = 0; i < kSignals; ++i) {
        union sigval v;
        v.sival_int = i;
        while (sigqueue(node, 50, v) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++sent;
    }
    // The summary comes once the flood has ended, within the worker's second of waiting.
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(dir + "/stdout").find("Suppressed ") != std::string::npos;
    })) << ReadFile(dir + "/stdout").size();
    const std::string out = ReadFile(dir + "/stdout");
    const size_t reported = CountOf(out, " Has No Handlers!\n");
    EXPECT_GE(reported, 500u);
    EXPECT_LE(reported, 520u) << "a second or so of refill at one a second";
    size_t suppressed = 0;
    for (const std::string& line : LinesWith(out, "Suppressed "))
        suppressed += std::strtoul(line.c_str() + line.find("Suppressed ") + 11, nullptr, 10);
#if !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(reported + suppressed, static_cast<size_t>(sent)) << out.substr(out.size() - 300);
    union sigval v;
    v.sival_int = 0;
    ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_STOP, v), 0);
    EXPECT_EQ(
        peer.Read(CMD_FRAME_LEN, kTimeoutMs),
        MotionFrame(MCB_t{static_cast<uint16_t>(1001 + sent), 0, CMD_MOVE_Stop, 800, 0, 0, 0}));
#else
    EXPECT_LE(reported + suppressed, static_cast<size_t>(sent));
#endif
    EXPECT_TRUE(Running());
}

// ---- The commander dies ----

// The Level-1 process named on the command line is killed: one stop frame when the robot was
// moving, none when it stood, a line on standard error and in the log either way, and the node
// runs on. The latency is recorded (stop_latency_us); the bound is generous because on a busy
// machine the time includes scheduling three processes, not only the node's reaction.
TEST_F(NodeProcess, Level1DeathStopsTheRobotOnce) {
    struct Case {
        uint8_t last_move;
        bool stop_expected;
    };
    for (const Case& c : {Case{CMD_MOVE_Forward, true}, Case{CMD_MOVE_Stop, false}}) {
        SCOPED_TRACE(c.stop_expected);
        helper = fork();
        ASSERT_GE(helper, 0);
        if (helper == 0) {
            for (;;) pause();
        }
        StartReadyNode({std::to_string(helper)});
        MCB_t cmd = {44, 0, c.last_move, 500, 900, 0, 0};
        ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
        ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
        const pid_t level1 = helper;
        const double killed_at = Now();
        Kill(helper);
        if (c.stop_expected) {
            EXPECT_EQ(peer.Read(CMD_FRAME_LEN, 1000), MotionFrame(kStopFrameCommand));
            const double latency = Now() - killed_at;
            RecordProperty("stop_latency_us", static_cast<int>(latency * 1e6));
            EXPECT_LT(latency, 0.5);
        }
        const std::string line = "Level-1 Process " + std::to_string(level1) + " Ended: " +
                                 (c.stop_expected ? "Stop Command Sent to the STM32!"
                                                  : "the Robot Stands, No Stop Needed.");
        ASSERT_TRUE(WaitFor([&] { return NodeErr().find(line) != std::string::npos; }))
            << NodeErr();
        EXPECT_EQ(NodeErr(), "Warning-Level-0: " + line + "\n");
        EXPECT_NE(NodeLog().find("WARNING: " + line + "\n"), std::string::npos) << NodeLog();
        EXPECT_TRUE(peer.Read(1, 300).empty()) << "one stop only";
        EXPECT_TRUE(Running());
        // Commands still go through.
        MCB_t after = {45, 0, CMD_MOVE_TurnLeft, 300, 0, 0, 900};
        ASSERT_TRUE(PostCommand(&after, sizeof after));
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(after));
        Kill(node);
        RemoveNodeChannels();
        unlink(UART1_NAME_str);
        std::error_code ec;
        std::filesystem::remove_all(dir + "/logs", ec);
        unlink((dir + "/stderr").c_str());
    }
}

// A motion signal sent while the node has blocked it but not yet installed its action: the
// node is caught in that window (stopped there, so the window cannot close under the test),
// and the signal must become a command once the start-up is through.
TEST_F(NodeProcess, MotionSignalBeforeItsActionIsHandled) {
    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    const uint64_t bit = 1ull << (SIG_CMD_MOTION_FORWARD - 1);
    // Exactly the node's own mask: a sanitizer's runtime blocks every signal for moments of
    // its own, before main too.
    uint64_t node_mask = 0;
    for (int signum : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM,
                       SIGVTALRM, SIGPROF, SIGIO, SIGSTKFLT, SIGPWR})
        node_mask |= 1ull << (signum - 1);
    for (int signum = SIGRTMIN; signum <= SIGRTMAX; ++signum) node_mask |= 1ull << (signum - 1);
    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        SCOPED_TRACE(attempt);
        StartNode();
        // Polled without pause: the window lasts milliseconds, and a loaded machine may let it
        // pass unseen; that attempt then only checks that the node runs on.
        const double give_up = Now() + 10;
        while (ProcSignalMask(node, "SigBlk") != node_mask &&
               (ProcSignalMask(node, "SigCgt") & bit) == 0)
            ASSERT_LT(Now(), give_up);
        kill(node, SIGSTOP);
        ASSERT_TRUE(WaitFor([&] { return ProcStopped(node); }));
        caught = (ProcSignalMask(node, "SigCgt") & bit) == 0;
        union sigval v;
        v.sival_int = 5;
        ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_FORWARD, v), 0);
        kill(node, SIGCONT);
        Bytes expected = kInitFrame;
        const Bytes forward = MotionFrame(MCB_t{1001, 0, CMD_MOVE_Forward, 800, 12, 0, 0});
        expected.insert(expected.end(), forward.begin(), forward.end());
        EXPECT_EQ(peer.Read(2 * CMD_FRAME_LEN, kTimeoutMs), expected);
        EXPECT_TRUE(Running());
        Kill(node);
        RemoveNodeChannels();
    }
    EXPECT_TRUE(caught) << "the node was never caught before its action was installed";
}

// A motion signal 2 ms after the exec into the node's binary. The binary blocks the signals
// before any library's constructor runs, but before that (exec, loading, a machine too busy to
// run the new process at all) only a launcher that blocks them before the exec closes the
// window: the mask is inherited through it. Started so, the signal waits for its action and
// becomes a command, in every trial.
TEST_F(NodeProcess, MotionSignalSoonAfterExecUnderALaunchersMaskLeavesTheNodeRunning) {
    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    const int kTrials = 20;
    int lived = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(trial);
        // Its write end closes in the exec: end of file on the read end marks the exec.
        int exec_seen[2];
        ASSERT_EQ(pipe2(exec_seen, O_CLOEXEC), 0);
        StartNodeWith({"4242"}, [&] {
            close(exec_seen[0]);
            sigset_t motion;
            sigemptyset(&motion);
            for (int signum : level0::MOTION_SIGNALS) sigaddset(&motion, signum);
            sigprocmask(SIG_BLOCK, &motion, nullptr);
        });
        close(exec_seen[1]);
        char c;
        ssize_t got;
        while ((got = read(exec_seen[0], &c, 1)) < 0 && errno == EINTR) {
        }
        close(exec_seen[0]);
        ASSERT_EQ(got, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        union sigval v;
        v.sival_int = 5;
        ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_FORWARD, v), 0);
        Bytes expected = kInitFrame;
        const Bytes forward = MotionFrame(MCB_t{1001, 0, CMD_MOVE_Forward, 800, 12, 0, 0});
        expected.insert(expected.end(), forward.begin(), forward.end());
        EXPECT_EQ(peer.Read(2 * CMD_FRAME_LEN, kTimeoutMs), expected);
        if (Running()) ++lived;
        Kill(node);
        RemoveNodeChannels();
    }
    EXPECT_EQ(lived, kTrials);
}

// Standard output that fails: a pipe whose reader has gone, or no descriptor 1 at all. The
// report lines get lost, nothing else: no SIGPIPE death, and no report text where the closed
// descriptor's number went (the port, a log).
TEST_F(NodeProcess, StandardOutputThatFailsIsNotFatal) {
    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed descriptor" : "pipe without reader");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        StartNodeWith({OwnPid()}, [&] {
            if (closed) {
                close(1);
            } else {
                dup2(pipe_fds[1], 1);
            }
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        });
        close(pipe_fds[1]);
        close(pipe_fds[0]);  // the reader goes away
        ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
        ASSERT_TRUE(WaitFor([&] {
            return SenderLog().find("Start to Work!") != std::string::npos;
        })) << NodeLog();

        union sigval v;
        v.sival_int = 4;
        ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_FORWARD, v), 0);
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs),
                  MotionFrame(MCB_t{1001, 0, CMD_MOVE_Forward, 800, 10, 0, 0}));
        ASSERT_EQ(kill(node, SIGPIPE), 0);
        ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_STOP, v), 0);
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs),
                  MotionFrame(MCB_t{1002, 0, CMD_MOVE_Stop, 800, 10, 0, 0}));
        MCB_t cmd = {61, 0, CMD_MOVE_TurnLeft, 300, 0, 0, 900};
        ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
        EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
        EXPECT_TRUE(Running());
        EXPECT_EQ((NodeLog() + SenderLog()).find("Received Signal"), std::string::npos);
        if (closed) {
            // Had a file the node opened taken number 1, its report lines would go there.
            std::error_code ec;
            EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(node) + "/fd/1", ec),
                      "/dev/null");
        }

        Kill(node);
        RemoveNodeChannels();
        std::error_code ec;
        std::filesystem::remove_all(dir + "/logs", ec);
    }
}

// ---- Orderly stop ----

class NodeStop : public NodeProcess, public ::testing::WithParamInterface<int> {};

// A stream of queued commands has filled the line, so the sender thread is blocked in the
// middle of a frame when the stop signal comes. The stop must wait for that frame and go out
// whole after it, as the last frame on the line; the node then writes its final statistics,
// says "stopped" and ends with 0, leaving its channels.
TEST_P(NodeStop, LeavesTheRobotStandingAndEndsWithZero) {
    const int signum = GetParam();
    StartReadyNode();
    const double stall_start = Now();
    std::atomic<bool> posting{true};
    std::thread poster([&] {
        mqd_t mq = mq_open(MQ_Command, O_WRONLY);
        if (mq == static_cast<mqd_t>(-1)) return;
        for (uint16_t serial = 1; posting.load();) {
            MCB_t cmd = {serial, 0, CMD_MOVE_Forward, 123, serial, 0, 0};
            struct timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += 20000000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000;
            }
            if (mq_timedsend(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0, &deadline) ==
                0)
                ++serial;
        }
        mq_close(mq);
    });
    // Nobody reads the line: once it is full the count of commands sent stands still.
    NodeStatus_t st;
    std::string why;
    uint32_t sent = 0;
    for (uint32_t last = UINT32_MAX; sent == 0 || sent != last;) {
        last = sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(NodeIsRunning(shm_status01, st, why)) << why;
        sent = st.cmds_sent_queue;
        ASSERT_LT(Now() - stall_start, 30.0) << "the line never filled up";
    }

    ASSERT_EQ(kill(node, signum), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Running()) << "the stop cannot be out before the frame in progress";

    Bytes line;
    for (size_t before = 1; line.size() != before;) {
        before = line.size();
        peer.ReadInto(line, SIZE_MAX, 1000);
    }
    const int status = WaitExit();
    posting = false;
    poster.join();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_EQ(line.size() % CMD_FRAME_LEN, 0u);
    ASSERT_GE(line.size(), 2 * CMD_FRAME_LEN);
    // In order; while the line is blocked a newer motion replaces the one that waits.
    int queued = 0;
    for (size_t at = 0; at < line.size(); at += CMD_FRAME_LEN) {
        ASSERT_TRUE(FrameIsValid(&line[at], CMD_FRAME_LEN, Frame_Head_ARM2STM)) << at;
        if (at + CMD_FRAME_LEN == line.size()) break;
        unsigned char frame[CMD_FRAME_LEN];
        std::memcpy(frame, &line[at], CMD_FRAME_LEN);
        CommandFrame parsed;
        DecodeCommandFrame(frame, parsed);
        // The poster's numbers wrap at 65536: later by less than half the range.
        const uint16_t ahead = static_cast<uint16_t>(parsed.cmd_motion.serialnum - queued);
        EXPECT_TRUE(ahead > 0 && ahead < 32768) << "queued commands in order";
        queued = parsed.cmd_motion.serialnum;
    }
    EXPECT_EQ(Bytes(line.end() - CMD_FRAME_LEN, line.end()),
              MotionFrame(MCB_t{0, 0, CMD_MOVE_Stop, 0, 0, 0, 0}));

    const char* name = signum == SIGTERM ? "SIGTERM" : signum == SIGINT ? "SIGINT" : "SIGHUP";
    const std::string stop_line = "INFO: Level-0 Stop: Received Signal " + std::to_string(signum) +
                                  " (" + name + "), Commands No Longer Taken!\n";
    const std::string node_log = NodeLog();
    const size_t stop_at = node_log.find(stop_line);
    ASSERT_NE(stop_at, std::string::npos) << node_log;
    EXPECT_NE(node_log.find("INFO: Level-0 Stop: Stop Command Sent to the STM32!\n", stop_at),
              std::string::npos)
        << node_log;
    EXPECT_NE(node_log.find("INFO: \nUART Communication statistics information: ", stop_at),
              std::string::npos)
        << node_log;
    const std::string sender_log = SenderLog();
    const size_t sender_stop_at = sender_log.find(stop_line);
    ASSERT_NE(sender_stop_at, std::string::npos) << sender_log;
    // Every command received counts, written or replaced.
    const std::string total = "INFO: Command statistics information:\n\t Total CMD count   : ";
    const size_t total_at = sender_log.find(total, sender_stop_at);
    ASSERT_NE(total_at, std::string::npos) << sender_log;
    EXPECT_GE(std::atoi(sender_log.c_str() + total_at + total.size()), queued) << sender_log;

    // The channels stay; the status channel tells the node stopped.
    ASSERT_EQ(NodeStatus_Read(shm_status01, st, why), NODE_STATUS_Ok) << why;
    EXPECT_EQ(st.link_state, static_cast<uint32_t>(LINK_Stopped));
    EXPECT_FALSE(NodeStatus_IsRunning(st, MonotonicNs(), why));
    int fd = shm_open(shm_msg01, O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    sem_t* sem = sem_open(sem_msg01, 0);
    EXPECT_NE(sem, SEM_FAILED);
    if (sem != SEM_FAILED) sem_close(sem);
    mqd_t mq = mq_open(MQ_Command, O_RDONLY);
    EXPECT_NE(mq, static_cast<mqd_t>(-1));
    if (mq != static_cast<mqd_t>(-1)) mq_close(mq);
}

INSTANTIATE_TEST_SUITE_P(Signals, NodeStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// ---- A reader that dies or stops while holding sem_node01 ----

// Streams status frames with rising serial numbers at 50 per second, as a controller does.
class FrameStream {
public:
    explicit FrameStream(PtyPeer& peer)
        : thread_([this, &peer] {
              for (uint16_t serial = 1; running_.load(); ++serial) {
                  StatusFrame f = MakeStatusFrame(1000u + serial, 0.0f, serial);
                  peer.Write(f.bytes, sizeof f.bytes);
                  last_.store(serial);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~FrameStream() {
        running_ = false;
        thread_.join();
    }
    uint16_t last() const { return last_.load(); }

private:
    std::atomic<bool> running_{true};
    std::atomic<uint16_t> last_{0};
    std::thread thread_;
};

// The serial number in the shared record, read without the semaphore (another test holds it).
uint16_t PublishedSerial() {
    Robot_msg_node01_t rec;
    level0::NodeRecord record;
    std::string err;
    if (!record.Open(err) || !record.Peek(rec)) return 0;
    return rec.RobotMotionRes.serialnum;
}

uint64_t Polls(const NodeStatus_t& st) {
    return static_cast<uint64_t>(st.frames_good) + st.frames_broken + st.frames_empty;
}

int SemaphoreValue() {
    sem_t* sem = sem_open(sem_msg01, 0);
    if (sem == SEM_FAILED) return -1;
    int value = -1;
    sem_getvalue(sem, &value);
    sem_close(sem);
    return value;
}

// A reader process that takes sem_node01 and gives it back when told (a byte on its pipe).
struct SemaphoreHolder {
    pid_t pid = -1;
    int go = -1;
    bool Start() {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(to_child[1]);
            close(from_child[0]);
            sem_t* sem = sem_open(sem_msg01, 0);
            if (sem == SEM_FAILED || sem_wait(sem) != 0) _exit(1);
            char c = 'h';
            if (write(from_child[1], &c, 1) != 1) _exit(2);
            while (read(to_child[0], &c, 1) < 0 && errno == EINTR) {
            }
            sem_post(sem);
            for (;;) pause();
        }
        close(to_child[0]);
        close(from_child[1]);
        go = to_child[1];
        char c = 0;
        bool held = read(from_child[0], &c, 1) == 1;
        close(from_child[0]);
        return held;
    }
    void Release() {
        char c = 'g';
        if (write(go, &c, 1) != 1) ADD_FAILURE() << "holder gone";
    }
    ~SemaphoreHolder() {
        if (go >= 0) close(go);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Polls per second over `seconds`, from the status channel.
double PollRate(double seconds) {
    NodeStatus_t a, b;
    std::string why;
    if (!NodeIsRunning(shm_status01, a, why)) return 0;
    const double t0 = Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    if (!NodeIsRunning(shm_status01, b, why)) return 0;
    return static_cast<double>(Polls(b) - Polls(a)) / (Now() - t0);
}

TEST_F(NodeProcess, ReaderKilledHoldingTheSemaphoreCostsNeitherPollsNorPublication) {
    StartReadyNode();
    FrameStream frames(peer);
    ASSERT_TRUE(WaitFor([&] { return PublishedSerial() != 0; }));
    const double baseline = PollRate(1.0);
    // The node keeps its full rate; a machine under load may not give it 150 polls even
    // without a holder, nor the same rate from one second to the next (a busy second core
    // took it from 193 to 133). A bounded wait at every frame, which is the fault, gives about
    // 18.
    const double floor = std::min(150.0, 0.5 * baseline);

    SemaphoreHolder holder;
    ASSERT_TRUE(holder.Start());
    const uint16_t before = frames.last();
    kill(holder.pid, SIGKILL);
    waitpid(holder.pid, nullptr, 0);
    holder.pid = -1;
    const double killed_at = Now();

    // Polls sampled every 50 ms until a second after publication resumed; the rate is taken
    // over every stretch of a second between samples.
    struct Sample {
        double t;
        uint64_t polls;
    };
    std::vector<Sample> samples;
    double resumed_after = -1;
    while (Now() - killed_at < 5.0) {
        NodeStatus_t st;
        std::string why;
        ASSERT_TRUE(NodeIsRunning(shm_status01, st, why)) << why;
        samples.push_back({Now(), Polls(st)});
        if (resumed_after < 0 && PublishedSerial() > before + 1) resumed_after = Now() - killed_at;
        if (resumed_after >= 0 && Now() - killed_at > resumed_after + 1.0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    double worst = 1e9;
    for (size_t i = 0, j = 0; i < samples.size(); ++i) {
        while (j < samples.size() && samples[j].t - samples[i].t < 1.0) ++j;
        if (j == samples.size()) break;
        worst =
            std::min(worst, (samples[j].polls - samples[i].polls) / (samples[j].t - samples[i].t));
    }
    EXPECT_GE(resumed_after, 0) << "publication never resumed";
    EXPECT_LE(resumed_after, 3.0);
    EXPECT_GE(worst, floor) << "baseline " << baseline << " polls/s";

    const std::string log = NodeLog();
    EXPECT_EQ(CountOf(log, "WARNING: Semaphore sem_node01 Not Free Within 50 ms"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Its Holder Is Dead or Stuck, Semaphore Posted Once!\n"), 1u) << log;
    // Readers work as before.
    Robot_msg_node01_t record;
    EXPECT_TRUE(ReadSharedRecord(record));
    EXPECT_EQ(SemaphoreValue(), 1);
}

// A reader stopped for a second while it holds the semaphore is waited for, never overridden.
TEST_F(NodeProcess, ReaderStoppedForASecondIsNotOverridden) {
    StartReadyNode();
    FrameStream frames(peer);
    ASSERT_TRUE(WaitFor([&] { return PublishedSerial() != 0; }));
    SemaphoreHolder holder;
    ASSERT_TRUE(holder.Start());
    kill(holder.pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint16_t held_serial = PublishedSerial();
    kill(holder.pid, SIGCONT);
    holder.Release();
    const uint16_t after = frames.last();
    EXPECT_TRUE(WaitFor([&] { return PublishedSerial() > after; }, 3000));
    EXPECT_LT(held_serial + 10, after) << "frames came while it was held, and were not published";

    const std::string log = NodeLog();
    EXPECT_EQ(log.find("Dead or Stuck"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: Semaphore sem_node01 Free Again After "), std::string::npos) << log;
    EXPECT_EQ(SemaphoreValue(), 1);
}

// Stopped past the limit: taken for dead, overridden; when it comes back and posts, its token
// is taken back, so the count never stays above 1.
TEST_F(NodeProcess, ReaderStoppedPastTheLimitIsOverriddenAndItsLatePostTakenBack) {
    StartReadyNode();
    FrameStream frames(peer);
    ASSERT_TRUE(WaitFor([&] { return PublishedSerial() != 0; }));
    SemaphoreHolder holder;
    ASSERT_TRUE(holder.Start());
    kill(holder.pid, SIGSTOP);
    const uint16_t stopped_at = frames.last();
    EXPECT_TRUE(WaitFor([&] { return PublishedSerial() > stopped_at + 1; }, 4000));
    kill(holder.pid, SIGCONT);
    holder.Release();
    EXPECT_TRUE(WaitFor([&] {
        return NodeLog().find(
                   "WARNING: Semaphore sem_node01 Posted Late By a Former Holder: 1 "
                   "Token(s) Taken Back") != std::string::npos;
    })) << NodeLog();
    int highest = 0;
    for (int i = 0; i < 50; ++i) {
        highest = std::max(highest, SemaphoreValue());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(highest, 1);
    EXPECT_EQ(CountOf(NodeLog(), "Dead or Stuck"), 1u);
}

// ---- Logs ----

TEST_F(NodeProcess, LogDirectoryThatCannotBeMadeIsReportedAndTheNodeRuns) {
    const std::string plain = dir + "/plain";
    std::ofstream(plain) << "not a directory";
    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    StartNodeWith({"--log-dir", plain + "/logs"});
    ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
    MCB_t cmd = {71, 0, CMD_MOVE_Backward, 300, 40, 0, 0};
    ASSERT_TRUE(WaitFor([&] { return PostCommand(&cmd, sizeof cmd); }));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
    // The recordings, beside the logs unless placed elsewhere, cannot be made there either.
    EXPECT_EQ(ReadFile(dir + "/stderr"),
              "Error-Level-0: Cannot create the recording directory " + plain +
                  "/logs/recordings: Not a directory; the node runs on without recording\n"
                  "Error-Level-0: Cannot create the log directory " +
                  plain + "/logs: Not a directory; the node runs on without its logs there\n");
    EXPECT_TRUE(Running());
}

TEST_F(NodeProcess, LogFilesStayUnderTheirCap) {
    StartReadyNode({"--log-max-mb", "1"});
    const std::string logs = dir + "/logs";
    std::string first_sender;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec))
        if (e.path().filename().string().rfind("pThread_SendCommand", 0) == 0)
            first_sender = e.path().string();
    ASSERT_FALSE(first_sender.empty());
    auto total = [&] {
        uint64_t bytes = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logs, ec))
            bytes += std::filesystem::file_size(e.path(), ec);
        return bytes;
    };
    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> worst{0};
    std::thread watcher([&] {
        while (flooding.load()) {
            uint64_t t = total();
            if (t > worst.load()) worst = t;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Messages too short for a command: a WARNING each, a statistics block every ten.
    mqd_t mq = mq_open(MQ_Command, O_WRONLY);
    ASSERT_NE(mq, static_cast<mqd_t>(-1));
    const int kMessages = 25000;
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(mq_send(mq, "x", 1, 0), 0);
    mq_close(mq);
    EXPECT_TRUE(WaitFor(
        [&] {
            return SenderLog().find("Read MQ Error     : " + std::to_string(kMessages) + "\n") !=
                   std::string::npos;
        },
        60000));
    flooding = false;
    watcher.join();

    EXPECT_LE(worst.load(), 1u << 20);
    EXPECT_LE(total(), 1u << 20);
    int sender_files = 0;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec))
        if (e.path().filename().string().rfind("pThread_SendCommand", 0) == 0) ++sender_files;
    EXPECT_GE(sender_files, 2);
    // The oldest went first: the sender's first file, not the node's, which is still written.
    EXPECT_FALSE(std::filesystem::exists(first_sender));
    EXPECT_NE(NodeLog().find("Communication thread at level-0 is working..."), std::string::npos);
    MCB_t cmd = {72, 0, CMD_MOVE_Stop, 0, 0, 0, 0};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
}

// ---- Service manager ----

TEST_F(NodeProcess, ServiceManagerHearsReadyWatchdogAndStopping) {
    const std::string name = "@level0-node-test-" + std::to_string(getpid());
    int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    sockaddr_un addr;
    socklen_t len;
    ASSERT_TRUE(NotifyAddress(name, addr, len));
    ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&addr), len), 0);
    auto next = [&](int timeout_ms) {
        struct pollfd p = {manager, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::string("(nothing)");
        char buf[256];
        ssize_t n = recv(manager, buf, sizeof buf, 0);
        return n < 0 ? std::string("(error)") : std::string(buf, static_cast<size_t>(n));
    };

    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    StartNodeWith({}, [&] {
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        setenv("WATCHDOG_USEC", "400000", 1);
    });
    ASSERT_EQ(next(kTimeoutMs), "READY=1");
    // Ready means served: the queue takes a command at once.
    MCB_t cmd = {81, 0, CMD_MOVE_Forward, 300, 40, 0, 0};
    EXPECT_TRUE(PostCommand(&cmd, sizeof cmd));
    Bytes expected = kInitFrame;
    const Bytes forward = MotionFrame(cmd);
    expected.insert(expected.end(), forward.begin(), forward.end());
    EXPECT_EQ(peer.Read(2 * CMD_FRAME_LEN, kTimeoutMs), expected);

    // Pings that waited for the test are taken first; the next ones come 0.2 s apart, so
    // three more take 0.6 s, never less.
    EXPECT_EQ(next(2000), "WATCHDOG=1");
    for (std::string queued = next(0); queued != "(nothing)"; queued = next(0))
        EXPECT_EQ(queued, "WATCHDOG=1");
    const double start = Now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(2000), "WATCHDOG=1") << i;
    EXPECT_GE(Now() - start, 0.5);

    ASSERT_EQ(kill(node, SIGTERM), 0);
    std::string got;
    do {
        got = next(kTimeoutMs);
    } while (got == "WATCHDOG=1");
    EXPECT_EQ(got, "STOPPING=1");
    const int status = WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(manager);
}

// ---- Command line ----

// Help, version and a wrong command line print, end, and touch nothing: no logs, no channels,
// no frame.
TEST_F(NodeProcess, HelpVersionAndMistakesTouchNothing) {
    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts, err;
    };
    const Case cases[] = {
        {{"--help"}, 0, std::string(NodeUsageLine()) + "\n", ""},
        {{"--version"}, 0, "level0_node " ROBOT_LEVEL0_VERSION "\n", ""},
        {{OwnPid(), "--bogus"},
         2,
         "",
         "level0_node: unknown option '--bogus'\n" + std::string(NodeUsageLine()) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        StartNodeWith(c.args);
        const int status = WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        const std::string out = ReadFile(dir + "/stdout");
        EXPECT_EQ(out.rfind(c.out_starts, 0), 0u) << out;
        if (c.out_starts.empty()) {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(ReadFile(dir + "/stderr"), c.err);
        EXPECT_FALSE(std::filesystem::exists(dir + "/logs"));
        EXPECT_EQ(shm_open(shm_status01, O_RDONLY, 0), -1);
        EXPECT_EQ(shm_open(shm_msg01, O_RDONLY, 0), -1);
        EXPECT_TRUE(peer.Read(1, 100).empty());
    }
}

// --port opens that port instead of the build's, and names it wherever the node names its
// port: the start-up line, the status channel, the link statistics.
TEST_F(NodeProcess, PortOptionOpensThatPort) {
    // Nothing at the build's port: only the option can make the start succeed.
    StartNodeWith({"--port", peer.slave_name, OwnPid()});
    ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
    ASSERT_TRUE(WaitFor([&] { return SenderLog().find("Start to Work!") != std::string::npos; }))
        << NodeLog();
    EXPECT_EQ(ReadFile(dir + "/stdout"), "level0_node " ROBOT_LEVEL0_VERSION ": port " +
                                             peer.slave_name + ", pid " + std::to_string(node) +
                                             ", logs in ./logs (at most 64 MB), recording in "
                                             "./logs/recordings (at most 16 MB)\n");
    NodeStatus_t st;
    std::string why;
    // The sender logs its start before it has made the queue and said so in the status.
    ASSERT_TRUE(WaitFor([&] { return NodeIsRunning(shm_status01, st, why); })) << why;
    EXPECT_EQ(std::string(st.port), peer.slave_name);
    MCB_t cmd = {91, 0, CMD_MOVE_TurnRight, 300, 0, 0, 1800};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));

    ASSERT_EQ(kill(node, SIGTERM), 0);
    const int status = WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(NodeLog().find("\n\t Device Name:   " + peer.slave_name + "\n"), std::string::npos)
        << NodeLog();
}

}  // namespace

// Started before its port exists and asked to wait: one line saying which port and what to
// check, the channels up with the link away, and the port taken by itself once it appears.
TEST_F(NodeProcess, NodeStartedBeforeItsPortComesUpWhenThePortAppears) {
    StartNodeWith({"--wait-port", "4242"});
    const std::string wait_line = "level0_node: cannot open the serial port " +
                                  std::string(UART1_NAME_str) + " (No such file or directory)";
    ASSERT_TRUE(WaitFor([&] { return ReadStatus().queue_ready == 1; })) << NodeErr();
    EXPECT_EQ(ReadStatus().link_state, static_cast<uint32_t>(LINK_PortLost));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few reopenings
    ASSERT_TRUE(Running()) << NodeErr();
    const std::string err = NodeErr();
    EXPECT_EQ(CountOf(err, wait_line), 1u) << err;
    for (const char* hint : {"cable", "--port", "motion_sim", "waiting"})
        EXPECT_NE(err.find(hint), std::string::npos) << hint << " in " << err;
    EXPECT_EQ(CountOf(NodeLog(), "WARNING: " + wait_line), 1u) << NodeLog();

    ASSERT_EQ(symlink(peer.slave_name.c_str(), UART1_NAME_str), 0);
    ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
    ASSERT_TRUE(WaitFor([&] { return ReadStatus().link_state != LINK_PortLost; }));
    EXPECT_EQ(ReadStatus().reconnections, 0u);
    MCB_t cmd = {7, 5, CMD_MOVE_Forward, 800, 1000, 800, 0};
    ASSERT_TRUE(PostCommand(&cmd, sizeof cmd));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), MotionFrame(cmd));
    EXPECT_EQ(CountOf(NodeErr(), wait_line), 1u) << NodeErr();
}

// The loop sleeps until the line has bytes: a frame is in the record long before a loop that
// woke only on its heartbeat would have taken it. A generous bound, not a benchmark.
TEST_F(NodeProcess, AFrameIsPublishedAsSoonAsItsLastByteLands) {
    StartReadyNode();
    std::vector<double> ms;
    for (int i = 0; i < 15; ++i) {
        // Phases spread over the heartbeat.
        std::this_thread::sleep_for(std::chrono::milliseconds(31 + 17 * (i % 5)));
        const StatusFrame f = MakeStatusFrame(3000 + i, 1.0f, static_cast<uint16_t>(2000 + i));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer.Write(f.bytes, sizeof f.bytes));
        Robot_msg_node01_t record;
        double waited = 0;
        while (
            !(ReadSharedRecord(record) && std::memcmp(&record, &f.published, sizeof record) == 0)) {
            waited =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            ASSERT_LT(waited, kTimeoutMs) << "frame " << i << " never published";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ms.push_back(waited);
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::ostringstream all;
    for (double v : ms) all << v << " ";
    EXPECT_LT(sorted[sorted.size() / 2], NODE_HEARTBEAT_MS / 4.0) << "ms: " << all.str();
}

// A lost port comes back the moment its path does: the folder is watched, the once-a-second
// retry is only the fallback. Two rounds, so that a retry that happens to fall right cannot
// pass for the watch.
TEST_F(NodeProcess, ALostPortIsReopenedWithinAMomentOfItsPathsReturn) {
    StartReadyNode();
    std::unique_ptr<PtyPeer> line;
    PtyPeer* current = &peer;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        current->CloseMaster();
        ASSERT_TRUE(WaitFor([&] { return ReadStatus().link_state == LINK_PortLost; })) << NodeLog();
        unlink(UART1_NAME_str);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto next = std::make_unique<PtyPeer>(true);
        ASSERT_TRUE(next->ok());
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(symlink(next->slave_name.c_str(), UART1_NAME_str), 0);
        ASSERT_EQ(next->Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        EXPECT_LT(ms, 200.0) << "CMD_SYS_Init on the new line after " << ms << " ms";
        line = std::move(next);
        current = line.get();
    }
    EXPECT_TRUE(WaitFor([&] { return ReadStatus().reconnections == 2; })) << NodeLog();
}

// A simulator that died leaves its link to a pseudo-terminal number; when another program is
// handed that number, the node must not take its terminal through the old link: nothing is
// written to it, its settings stay, the refusal is logged once. A link made again is taken.
TEST_F(NodeProcess, AStaleLinkToAStrangersTerminalIsNeverWrittenTo) {
    StartReadyNode();
    const std::string number = peer.slave_name;
    peer.CloseMaster();
    close(peer.slave);
    peer.slave = -1;
    ASSERT_TRUE(WaitFor([&] { return ReadStatus().link_state == LINK_PortLost; })) << NodeLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the node lets its end go

    std::vector<std::unique_ptr<PtyPeer>> others;
    PtyPeer* stranger = nullptr;
    for (int i = 0; i < 64 && stranger == nullptr; ++i) {
        others.push_back(std::make_unique<PtyPeer>(false));
        if (others.back()->slave_name == number) stranger = others.back().get();
    }
    if (stranger == nullptr) GTEST_SKIP() << "the system did not hand " << number << " out again";
    termios before{};
    ASSERT_EQ(tcgetattr(stranger->slave, &before), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // beyond two retries
    EXPECT_TRUE(stranger->Read(1, 100).empty()) << "bytes written to a stranger's terminal";
    termios after{};
    ASSERT_EQ(tcgetattr(stranger->slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the stranger's line settings were changed";
    EXPECT_EQ(ReadStatus().link_state, static_cast<uint32_t>(LINK_PortLost));
    EXPECT_EQ(CountOf(NodeLog(), "Names the Pseudo-Terminal That Was Lost"), 1u) << NodeLog();
    ASSERT_TRUE(Running());

    PtyPeer back(true);
    ASSERT_TRUE(back.ok());
    unlink(UART1_NAME_str);
    ASSERT_EQ(symlink(back.slave_name.c_str(), UART1_NAME_str), 0);
    EXPECT_EQ(back.Read(CMD_FRAME_LEN, kTimeoutMs), kInitFrame);
    EXPECT_TRUE(stranger->Read(1, 100).empty());
}

// Another program on the line (a terminal program's raw mode, VMIN 1) must not hold the loop in
// a read: silence is still noticed, the settings come back, and a stop still ends the node.
TEST_F(NodeProcess, ALineSetToWaitForABytePerReadStallsNothing) {
    StartReadyNode();
    for (uint32_t i = 0; i < 20; ++i) {
        const StatusFrame f = MakeStatusFrame(100 + i, 1.0f, 1);
        ASSERT_TRUE(peer.Write(f.bytes, STATUS_FRAME_LEN));
    }
    ASSERT_TRUE(WaitFor([] { return ReadStatus().frames_good == 20; })) << NodeLog();
    const pid_t other = fork();
    if (other == 0) {
        const int fd = open(peer.slave_name.c_str(), O_RDWR | O_NOCTTY);
        termios t;
        if (fd < 0 || tcgetattr(fd, &t) != 0) _exit(1);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        _exit(tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(
        WaitFor([&] { return NodeLog().find("Controller Silent!") != std::string::npos; }, 1500))
        << NodeLog();
    EXPECT_EQ(CountOf(NodeLog(), "Settings Changed by Another Program, Set Again (1 Times)!"), 1u)
        << NodeLog();
    termios t;
    ASSERT_EQ(tcgetattr(peer.slave, &t), 0);
    EXPECT_EQ(t.c_cc[VMIN], 0);

    const auto stop_at = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(node, SIGTERM), 0);
    const Bytes line = peer.Read(CMD_FRAME_LEN, 1000);
    status = WaitExit(1000);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(1000));
    EXPECT_EQ(line, MotionFrame(kStopFrameCommand));
    EXPECT_TRUE(peer.Read(1, 100).empty()) << "the stop frame comes last";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A loop held inside a call by something outside it (here a write to a standard error that
// nobody reads) does not keep a stop waiting: the stop frame goes out from beside the loop and the
// node ends, saying why.
TEST_F(NodeProcess, AStopEndsTheNodeWhileSomethingOutsideHoldsItsLoop) {
    int err_pipe[2];
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    const int w = err_pipe[1];
    StartReadyNode({OwnPid()}, [w] { dup2(w, STDERR_FILENO); });
    // Filled through a description of its own, so that the node's writes still wait.
    const int filler =
        open(("/proc/self/fd/" + std::to_string(w)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    while (write(filler, "x", 1) == 1) {
    }
    close(filler);
    // The loop logs the port's path going away, then writes the same to standard error: there it
    // waits for good.
    ASSERT_EQ(unlink(UART1_NAME_str), 0);
    ASSERT_TRUE(WaitFor([&] {
        return NodeLog().find("Lost: device node removed!") != std::string::npos;
    })) << NodeLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Running());

    const auto stop_at = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(node, SIGTERM), 0);
    const Bytes line = peer.Read(CMD_FRAME_LEN, 1000);
    const int status = WaitExit(1000);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(1000));
    EXPECT_EQ(line, MotionFrame(kStopFrameCommand));
    EXPECT_TRUE(peer.Read(1, 100).empty()) << "the stop frame comes last";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(CountOf(NodeLog(),
                      "ERROR: Level-0 Stop: The Main Loop Did Not Come Round Within 400 ms of "
                      "Signal 15 (SIGTERM), Stop Command Sent to the STM32, Ending Without the "
                      "Orderly Stop!\n"),
              1u)
        << NodeLog();
    close(err_pipe[0]);
    close(w);
}

// Without --wait-port the start still ends, but the line says what to check and how to wait.
TEST_F(NodeProcess, MissingPortWithoutWaitSaysWhatToCheck) {
    StartNode();
    const int status = WaitExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    const std::string err = NodeErr();
    EXPECT_NE(err.find("cannot open the serial port " + std::string(UART1_NAME_str)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("--wait-port"), std::string::npos) << err;
    EXPECT_NE(NodeLog().find("Failed to initialize the system, program will exit with code -1."),
              std::string::npos);
}

// The command queue, the record and its semaphore are the node's and its group's: a process in
// the group opens all three, one outside is refused, and l0ctl tells it which group to join
// instead of calling the running node "not running". The node runs as root (group 0); the
// clients are `nobody` with and without group 0.
TEST_F(NodeProcess, ChannelsAreOpenToTheNodesGroupOnly) {
    StartReadyNode();
    for (const char* path : {"/dev/shm/shm_node01", "/dev/shm/sem.sem_node01"}) {
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << path;
    }
    {
        // The queue through its own descriptor: /dev/mqueue is not mounted on every machine.
        mqd_t mq = mq_open(MQ_Command, O_RDONLY | O_NONBLOCK);
        ASSERT_NE(mq, static_cast<mqd_t>(-1)) << strerror(errno);
        struct stat st;
        ASSERT_EQ(fstat(static_cast<int>(mq), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u) << MQ_Command;
        mq_close(mq);
    }
    struct Case {
        bool in_group;
        int expected;  // 0 all three opened, else the errno of the first refusal
    };
    for (const Case& c : {Case{true, 0}, Case{false, EACCES}}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const gid_t groups[] = {0};
            if (setgroups(c.in_group ? 1 : 0, groups) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(100);
            mqd_t mq = mq_open(MQ_Command, O_WRONLY);
            if (mq == static_cast<mqd_t>(-1)) _exit(errno);
            if (sem_open(sem_msg01, 0) == SEM_FAILED) _exit(errno);
            if (shm_open(shm_msg01, O_RDONLY, 0) < 0) _exit(errno);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected) << "in group: " << c.in_group;
    }
#ifdef L0CTL_EXE
    // An outsider's l0ctl, its output in a file of the test's folder.
    chmod(dir.c_str(), 0777);
    const std::string out = dir + "/l0ctl.out";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 1);
        dup2(fd, 2);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        execl(L0CTL_EXE, "l0ctl", "send", "stop", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string text = ReadFile(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << text;
    EXPECT_NE(text.find("join it (sudo adduser $USER root"), std::string::npos) << text;
    EXPECT_EQ(text.find("not running"), std::string::npos) << text;
#endif
}
