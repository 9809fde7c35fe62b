// Who may move the robot, on the real node: level0_node on a pseudo-terminal whose master plays
// the controller, commanders as real processes and connections, other users by setresuid.
#include "LinkFrames.h"
#include "NodeChannels.h"
#include "NodeControl.h"
#include "NodeControlClient.h"
#include "PtyPeer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using level0::NodeControlClient;

// Upper bound for things that are expected to happen, so a passing test rarely waits that long.
// Checks for silence pass their own short times instead, because a read that expects nothing runs
// to its full timeout.
const int kTimeoutMs = 10000;
// Carries serial 0. Frames are compared whole, so a stop posted with another serial, such as 3 in
// the driver test, does not match this one.
const MCB_t kNodeStop = {0, 0, CMD_MOVE_Stop, 0, 0, 0, 0};
// Users that no test machine gives a process of its own.
const uid_t kStranger = 65534;
// Differs from kStranger so that, when the node itself runs as 65534, the owner it names (65533)
// cannot be mistaken for its own uid.
const uid_t kSquatter = 65533;

// Gives the exact bytes expected on the line, so one comparison covers serial, move, speed and
// distance together with the framing around them.
Bytes Frame(const MCB_t& cmd) {
    unsigned char f[CMD_FRAME_LEN];
    BuildMotionFrame(cmd, f);
    return Bytes(f, f + CMD_FRAME_LEN);
}

// Reads the frame that starts at byte `at`. The caller must make sure that at + CMD_FRAME_LEN lies
// within `line`; nothing is checked here.
MCB_t Decode(const Bytes& line, size_t at) {
    unsigned char f[CMD_FRAME_LEN];
    std::memcpy(f, &line[at], CMD_FRAME_LEN);
    CommandFrame parsed;
    DecodeCommandFrame(f, parsed);
    return parsed.cmd_motion;
}

// The condition is tried before the clock is looked at, so it is evaluated at least once even with
// a timeout of 0. The 5 ms sleep and the time `pred` itself takes can carry the return slightly
// past the deadline.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = kTimeoutMs) {
    const double end = Now() + timeout_ms / 1000.0;
    while (!pred()) {
        if (Now() > end) return false;
        usleep(5000);
    }
    return true;
}

// Takes a new snapshot at each call, so two calls in one test can see different states. Counters
// the node updates on its own are therefore polled through WaitFor rather than read once. The
// error text is dropped.
NodeControl_t Control() {
    NodeControl_t c{};
    std::string err;
    NodeControl_Read(shm_control01, c, err);
    return c;
}

// Opens without O_CREAT, so it fails unless the queue already exists, and it never leaves behind
// one of the test's own making. True means only that the message was queued: a command the node
// goes on to refuse returns true as well.
bool PostToQueue(const MCB_t& cmd) {
    mqd_t mq = mq_open(MQ_Command, O_WRONLY);
    if (mq == static_cast<mqd_t>(-1)) return false;
    const bool ok = mq_send(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0) == 0;
    mq_close(mq);
    return ok;
}

// Gives each test its own pty and temporary folder, while the node's queue and shared memory have
// fixed global names. Two of these tests must therefore not run at the same time on one machine.
class Authority : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        // Clears what an interrupted earlier run may have left, since the names are global and
        // outlive the processes that used them.
        RemoveNodeChannels();
        char tmpl[] = "/tmp/level0_authority_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp makes the folder with mode 0700. Children that run as another user have to be
        // able to enter it.
        chmod(dir.c_str(), 0755);
        // Only the path is set here and the folder is not created. The test with a foreign runtime
        // folder relies on that, as its mkdir must be the one that makes it.
        run = dir + "/run";
        // Set in the test's own environment so that the node, l0ctl and forked children inherit
        // the same value.
        setenv("RUNTIME_DIRECTORY", run.c_str(), 1);
    }

    void TearDown() override {
        // The node goes first, so that nothing uses the channels while they are unlinked and its
        // error output is complete when read. That output must in turn be read before the folder
        // is removed.
        StopNode(SIGKILL);
        RemoveNodeChannels();
        const std::string err = ReadFile(dir + "/stderr");
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        unsetenv("RUNTIME_DIRECTORY");
    }

    // Starts the node on the pty; `setup` runs in the child before the exec.
    pid_t Spawn(const std::function<void()>& setup = std::function<void()>()) {
        SpawnOptions opt;
        opt.exe = LEVEL0_NODE_EXE;
        opt.dir = dir;
        opt.out = "stdout";
        opt.err = "stderr";
        opt.before_exec = setup;
        return SpawnProcess({"level0_node", "--port", peer.slave_name, "--no-record"}, opt);
    }

    void StartNode() {
        node = Spawn();
        ASSERT_GT(node, 0);
        // Takes the init frame off the line, so the next read in a test begins with the first
        // frame that test causes. The node counts as ready only once its status shows it running
        // and the control block names a socket, since clients connect right after this.
        ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs).size(), CMD_FRAME_LEN) << "init frame";
        NodeStatus_t st;
        std::string why;
        ASSERT_TRUE(WaitFor([&] {
            return NodeIsRunning(shm_status01, st, why) && Control().control_socket[0] != '\0';
        })) << why;
    }

    void StopNode(int sig = SIGTERM) {
        if (node > 0) StopProcess(node, sig);
        // Makes a second call harmless: TearDown stops the node again even when the test already
        // did, and must not signal a pid that has been reaped.
        node = -1;
    }

    std::string NodeErr() { return ReadFile(dir + "/stderr"); }

    // l0ctl with `args` as user `uid` (0: as this process) in the node's group or not; its
    // exit status and output.
    int L0ctl(const std::vector<std::string>& args, std::string& out, uid_t uid = 0,
              bool in_group = true) {
        // The same file serves each call, so `out` holds the output of the latest run only. It is
        // read after the child has ended, when the output is complete.
        const std::string file = dir + "/l0ctl.out";
        std::vector<std::string> argv = {"l0ctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions opt;
        opt.exe = L0CTL_EXE;
        opt.dir = dir;
        opt.out = file;
        opt.before_exec = [uid, in_group] {
            if (uid == 0) return;
            // Group 0 stands for the node's group because the tests that pass a uid run the node
            // as root. The primary group is set to the uid's own number below, so membership comes
            // from this supplementary list alone.
            const gid_t groups[] = {0};
            // The user id must change last: once it is no longer root, the process may not change
            // its groups any more. Exit status 100 tells a failed switch apart from an answer of
            // l0ctl.
            if (setgroups(in_group ? 1 : 0, groups) != 0 || setresgid(uid, uid, uid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(100);
        };
        const pid_t pid = SpawnProcess(argv, opt);
        const int rc = WaitExit(pid, 20);
        out = ReadFile(file);
        return rc;
    }

    // Frames the controller reads until the line stays quiet for `quiet_ms`.
    Bytes Drain(int quiet_ms = 300) {
        Bytes line;
        // Starting `before` at 1 lets the loop in while `line` is still empty. It ends after the
        // first round that adds nothing, so it does not return while something keeps writing.
        for (size_t before = 1; line.size() != before;) {
            before = line.size();
            peer.ReadInto(line, SIZE_MAX, quiet_ms);
        }
        return line;
    }

    PtyPeer peer;
    pid_t node = -1;
    std::string dir, run;
};

bool Root() {
    return geteuid() == 0;
}

// A child that connects as `cls`, sends a motion (or not), releases (or not), says so through
// a pipe and waits to be killed.
pid_t Commander(uint32_t cls, bool move, bool release) {
    // The pipe makes the parent wait until the child has done all its steps, so the caller can
    // kill it in a known state. The child is forked without an exec and keeps the name
    // test_authority, which the node's message is expected to show.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        NodeControlClient ctl;
        std::string text;
        bool ok = ctl.Connect(cls, text) == CONTROL_Ok;
        const MCB_t fwd = {77, 0, CMD_MOVE_Forward, 800, 1000, 0, 0};
        if (ok && move) ok = ctl.Motion(fwd, text) == CONTROL_Ok;
        if (ok && release) ok = ctl.Release(text) == CONTROL_Ok;
        const char byte = ok ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        // Stays alive with its connection open, so that the connection ends through the caller's
        // kill and not through an orderly exit.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, the read below returns 0 if the child dies
    // before reporting, instead of blocking for good.
    close(ready[1]);
    char byte = 0;
    const bool ok = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
    if (!ok) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST_F(Authority, DriverKilledWhileTheRobotMovesGetsOneStop) {
    struct Case {
        const char* what;
        bool move, release;
        bool stop;
    };
    const Case cases[] = {
        {"killed driving", true, false, true},
        {"released before its death", true, true, false},
        {"never moved the robot", false, false, false},
    };
    StartNode();
    // Runs across the cases because they share one node and its counter is not reset: it is 1
    // after the first case and must still be 1 after the other two.
    uint32_t stops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t ctl = Commander(DRIVER_Operator, c.move, c.release);
        ASSERT_GT(ctl, 0);
        if (c.move) {
            ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs),
                      Frame({77, 0, CMD_MOVE_Forward, 800, 1000, 0, 0}));
        }
        // Connecting as an operator does not make a driver. It takes a motion to become one, and a
        // release gives that up while the connection stays open.
        if (c.release || !c.move) {
            EXPECT_EQ(Control().driver_class, DRIVER_None);
        }
        if (!c.release && c.move) {
            EXPECT_EQ(Control().driver_class, DRIVER_Operator);
            EXPECT_EQ(Control().driver_pid, ctl);
        }
        // Taken before the kill, so the 0.3 s limit covers the whole way from the death of the
        // process to the stop on the line.
        const double killed = Now();
        kill(ctl, SIGKILL);
        waitpid(ctl, nullptr, 0);
        if (c.stop) {
            EXPECT_EQ(peer.Read(CMD_FRAME_LEN, 1000), Frame(kNodeStop));
            EXPECT_LT(Now() - killed, 0.3);
            ++stops;
            const std::string line = "Driving Commander test_authority (pid " +
                                     std::to_string(ctl) +
                                     ", operator) Ended: Stop Command Sent to the STM32!";
            EXPECT_TRUE(WaitFor([&] { return NodeErr().find(line) != std::string::npos; }))
                << NodeErr();
        }
        EXPECT_TRUE(peer.Read(1, 300).empty()) << "one stop only";
        EXPECT_TRUE(WaitFor([&] { return Control().commander_stops == stops; }));
        EXPECT_EQ(Control().driver_class, DRIVER_None);
        // The stop of the first case leaves the robot standing for the next.
        if (c.move && !c.stop) {
            ASSERT_TRUE(PostToQueue(kNodeStop));
            ASSERT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), Frame(kNodeStop));
        }
    }
}

TEST_F(Authority, OneDriverAtATimeAndTheOthersAreToldWho) {
    StartNode();
    NodeControlClient first, second, op;
    std::string text;
    ASSERT_EQ(first.Connect(DRIVER_Autonomy, text), CONTROL_Ok) << text;
    ASSERT_EQ(second.Connect(DRIVER_Autonomy, text), CONTROL_Ok) << text;
    ASSERT_EQ(op.Connect(DRIVER_Operator, text), CONTROL_Ok) << text;
    const MCB_t a = {1, 0, CMD_MOVE_Forward, 800, 100, 0, 0};
    const MCB_t b = {2, 0, CMD_MOVE_TurnLeft, 800, 0, 0, 900};
    ASSERT_EQ(first.Motion(a, text), CONTROL_Ok) << text;
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), Frame(a));
    // A second commander of the same class is refused with who drives; so are the queue and
    // the signals, and all are counted.
    EXPECT_EQ(second.Motion(b, text), CONTROL_RefusedDriven);
    // A result of 0 from find means that the text starts with this sentence, not merely that it
    // contains it. The driver's pid is the test's own because all three clients live in this
    // process.
    EXPECT_EQ(text.find("robot driven by test_authority (pid " + std::to_string(getpid()) +
                        ", autonomy) since "),
              0u)
        << text;
    ASSERT_TRUE(PostToQueue(b));
    sigval v{};
    v.sival_int = 30;
    ASSERT_EQ(sigqueue(node, SIG_CMD_MOTION_FORWARD, v), 0);
    // Three refusals are expected: the motion of `second`, the command from the queue and the
    // signal. The last two give their sender no answer, so the counter is how they show.
    EXPECT_TRUE(WaitFor([&] { return Control().refused_driven == 3; })) << Control().refused_driven;
    EXPECT_TRUE(peer.Read(1, 300).empty()) << "nothing refused reached the line";
    // A stop from anyone goes through and takes nothing.
    MCB_t stop = {3, 0, CMD_MOVE_Stop, 0, 0, 0, 0};
    ASSERT_TRUE(PostToQueue(stop));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), Frame(stop));
    // Taking over within the class is asked for explicitly; the one taken from is told.
    ASSERT_EQ(second.Take(true, text), CONTROL_Ok) << text;
    ASSERT_EQ(second.Motion(b, text), CONTROL_Ok) << text;
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), Frame(b));
    EXPECT_EQ(first.Motion(a, text), CONTROL_RefusedDriven);
    ControlReply_t notice{};
    bool told = false;
    // Goes through notices already set aside as well as those still to be received, until neither
    // gives one. The result is accumulated because other notices may come before or after the
    // takeover.
    while (first.TakeNotice(notice) || first.Receive(notice) == 1)
        told = told || (notice.type == CTRL_Notice && notice.result == NOTICE_TakenOver);
    EXPECT_TRUE(told);
    // An operator takes over from autonomy without asking.
    ASSERT_EQ(op.Motion(a, text), CONTROL_Ok) << text;
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), Frame(a));
    EXPECT_EQ(Control().driver_class, DRIVER_Operator);
    // One takeover is the explicit Take by `second`, the other the operator's motion. Refused
    // attempts do not count.
    EXPECT_EQ(Control().takeovers, 2u);
    EXPECT_EQ(second.Take(true, text), CONTROL_RefusedDriven) << "never from a higher class";
    // Released, the queue goes through again.
    ASSERT_EQ(op.Release(text), CONTROL_Ok);
    ASSERT_TRUE(PostToQueue(b));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), Frame(b));
}

TEST_F(Authority, LatchHoldsAgainstAStreamAndAcrossARestart) {
    StartNode();
    // An autonomous commander renews its motion at 10 Hz, as l0ros does.
    std::atomic<bool> streaming{true};
    std::atomic<int> refused{0};
    std::thread stream([&] {
        NodeControlClient ctl;
        std::string text;
        if (ctl.Connect(DRIVER_Autonomy, text) != CONTROL_Ok) return;
        for (uint16_t serial = 100; streaming.load(); ++serial) {
            const MCB_t cmd = {serial, 0, CMD_MOVE_Forward, 800, 500, 0, 0};
            if (ctl.Motion(cmd, text) == CONTROL_RefusedLatched) ++refused;
            usleep(100000);
        }
    });
    // Waits for a frame of the stream, so the latch falls on a robot that is really being driven.
    ASSERT_FALSE(peer.Read(CMD_FRAME_LEN, kTimeoutMs).empty());
    std::string out;
    ASSERT_EQ(L0ctl({"estop"}, out), 0) << out;
    EXPECT_NE(out.find("emergency stop latched by "), std::string::npos) << out;
    // The stop comes, then nothing more however long the stream goes on.
    Bytes line;
    bool stopped = false;
    // Motions sent before the latch may still be waiting in the line ahead of the stop, so up to
    // ten frames are read to find it.
    for (int i = 0; i < 10 && !stopped; ++i) {
        const Bytes f = peer.Read(CMD_FRAME_LEN, 1000);
        stopped = f == Frame(kNodeStop);
    }
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(peer.Read(1, 1000).empty()) << "a motion after the latch";
    // About ten motions are offered during the second of silence above. Asking for five leaves
    // room for a slow machine.
    EXPECT_GE(refused.load(), 5);
    EXPECT_TRUE(WaitFor([&] { return Control().refused_estop >= 5; }));
    streaming = false;
    stream.join();

    // A restart of the node keeps the latch; the queue is refused too.
    StopNode();
    // Empties the line of the old node's output, so that the frame StartNode takes as the init
    // frame is the new node's.
    Drain();
    StartNode();
    EXPECT_EQ(Control().estop_latched, 1u);
    EXPECT_NE(NodeErr().find("before this start: it holds until an operator releases it"),
              std::string::npos)
        << NodeErr();
    ASSERT_TRUE(PostToQueue({5, 0, CMD_MOVE_Forward, 800, 100, 0, 0}));
    EXPECT_TRUE(peer.Read(1, 500).empty());
    ASSERT_EQ(L0ctl({"status", "--json"}, out), 0);
    EXPECT_NE(out.find("\"estop\": {\"latched\": true, \"by\": {\"pid\": "), std::string::npos)
        << out;
    // Release is an operator's act.
    EXPECT_NE(L0ctl({"--as", "autonomy", "estop", "--release"}, out), 0);
    EXPECT_NE(out.find("only an operator releases the emergency stop"), std::string::npos) << out;
    ASSERT_EQ(L0ctl({"estop", "--release"}, out), 0) << out;
    const MCB_t go = {6, 0, CMD_MOVE_Forward, 800, 100, 0, 0};
    ASSERT_TRUE(PostToQueue(go));
    EXPECT_EQ(peer.Read(CMD_FRAME_LEN, kTimeoutMs), Frame(go));
    EXPECT_FALSE(std::filesystem::exists(run + "/estop"));
}

TEST_F(Authority, StrangersAndConnectionsBeyondTheBoundAreRefusedVisibly) {
    if (!Root()) GTEST_SKIP() << "needs root to act as another user";
    StartNode();
    // Even where the file system lets anyone in, the kernel's word on the peer decides.
    ASSERT_EQ(chmod(run.c_str(), 0755), 0);
    ASSERT_EQ(chmod((run + "/control").c_str(), 0666), 0);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Done in a forked child because the switch cannot be undone: the test process has to stay
        // root for the rest of the test.
        if (setgroups(0, nullptr) != 0 || setresgid(kStranger, kStranger, kStranger) != 0 ||
            setresuid(kStranger, kStranger, kStranger) != 0)
            _exit(100);
        NodeControlClient ctl;
        std::string text;
        const int32_t rc = ctl.Connect(DRIVER_Operator, text);
        if (write(result[1], &rc, sizeof rc) != sizeof rc) _exit(1);
        const size_t n = text.size();
        if (write(result[1], text.c_str(), n) != static_cast<ssize_t>(n)) _exit(1);
        _exit(0);
    }
    close(result[1]);
    // Starts at a value that differs from the expected result, so a failed read cannot look like a
    // refusal.
    int32_t rc = -2;
    ASSERT_EQ(read(result[0], &rc, sizeof rc), static_cast<ssize_t>(sizeof rc));
    char text[256] = {};
    ASSERT_GE(read(result[0], text, sizeof text - 1), 0);
    close(result[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(rc, CONTROL_RefusedPeer);
    EXPECT_NE(std::string(text).find("(uid 65534) is not of the node's group"), std::string::npos)
        << text;

    // The node serves a bounded number; one more is told so.
    std::vector<std::unique_ptr<NodeControlClient>> many;
    std::string why;
    for (int i = 0; i < CONTROL_CONNECTIONS_MAX; ++i) {
        many.push_back(std::make_unique<NodeControlClient>());
        ASSERT_EQ(many.back()->Connect(DRIVER_Autonomy, why), CONTROL_Ok) << i << why;
    }
    NodeControlClient extra;
    EXPECT_EQ(extra.Connect(DRIVER_Operator, why), CONTROL_RefusedFull);
    EXPECT_NE(why.find("at most 16 control connections"), std::string::npos) << why;
    // Counts the stranger and the connection beyond the limit.
    EXPECT_TRUE(WaitFor([&] { return Control().refused_connections == 2; }));

    // One that floods without reading its replies fills only its own socket: a stop from
    // another connection still goes out at once.
    many.pop_back();
    NodeControlClient flood;
    ASSERT_EQ(flood.Connect(DRIVER_Autonomy, why), CONTROL_Ok);
    int sent = 0;
    uint32_t seq = 0;
    const MCB_t junk = {9, 0, CMD_MOVE_TurnLeft, 800, 0, 0, 100};
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        while (flooding.load()) {
            if (flood.Send(CTRL_Motion, 0, 0, &junk, seq)) ++sent;
        }
    });
    // Lets the flood build up before the stop is asked for, so the 0.2 s limit is measured under
    // load.
    usleep(300000);
    const double asked = Now();
    ASSERT_EQ(many.front()->Stop(4321, why, 2000), CONTROL_Ok) << why;
    EXPECT_LT(Now() - asked, 0.2);
    flooding = false;
    // Must come before Drain, which waits for a quiet line, and before `sent` is read, which is a
    // plain int written by that thread.
    flooder.join();
    Bytes line = Drain();
    ASSERT_GE(line.size(), CMD_FRAME_LEN);
    bool stop_seen = false;
    for (size_t at = 0; at + CMD_FRAME_LEN <= line.size(); at += CMD_FRAME_LEN)
        stop_seen = stop_seen || Decode(line, at).serialnum == 4321;
    EXPECT_TRUE(stop_seen);
    EXPECT_GT(sent, 0);
    // With WNOHANG, waitpid returns 0 while the child runs. A node that had died would give its
    // pid instead.
    EXPECT_EQ(waitpid(node, nullptr, WNOHANG), 0) << "the node runs on";
}

TEST_F(Authority, ObjectsOfAnotherUserStopTheStartWithTheirOwnerNamed) {
    if (!Root()) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const char* what;
        bool node_as_stranger;  // the node runs as kStranger, not root
        std::function<void()> squat;
        const char* names;
    };
    const Case cases[] = {
        {"a command queue made by another user", true,
         [] {
             const mqd_t q = mq_open(MQ_Command, O_RDONLY | O_CREAT, 0666, nullptr);
             if (q == static_cast<mqd_t>(-1)) _exit(1);
             _exit(0);
         },
         "the command queue /dev/mqueue/MQ_Command belongs to user "},
        {"a runtime folder of another user", false,
         [this] { _exit(mkdir(run.c_str(), 0777) == 0 ? 0 : 1); }, "the runtime folder "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveNodeChannels();
        std::error_code ec;
        std::filesystem::remove_all(run, ec);
        const pid_t squatter = fork();
        ASSERT_GE(squatter, 0);
        if (squatter == 0) {
            // Without this the usual mask would take write permission from the 0666 and 0777 modes
            // asked for in the cases.
            umask(0);
            if (setresgid(kSquatter, kSquatter, kSquatter) != 0 ||
                setresuid(kSquatter, kSquatter, kSquatter) != 0)
                _exit(100);
            // Each `squat` has to end in _exit, or the child would go on through the loop as a
            // second copy of the test.
            c.squat();
        }
        ASSERT_EQ(WaitExit(squatter, 10), 0);
        // Lets a node running as kStranger write here. The mode also stays for the next case,
        // whose squatter needs it to create the runtime folder inside, so the order of the cases
        // matters.
        chmod(dir.c_str(), 0777);
        const bool as_stranger = c.node_as_stranger;
        node = Spawn([as_stranger] {
            if (as_stranger &&
                (setgroups(0, nullptr) != 0 || setresgid(kStranger, kStranger, kStranger) != 0 ||
                 setresuid(kStranger, kStranger, kStranger) != 0))
                _exit(100);
        });
        ASSERT_GT(node, 0);
        const int rc = WaitExit(node, 10);
        // WaitExit has already collected the process, so TearDown must not signal this pid.
        node = -1;
        // An exit status keeps only the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(rc, 255);
        const std::string err = NodeErr();
        EXPECT_NE(err.find(c.names), std::string::npos) << err;
        EXPECT_NE(err.find("(uid 65533)"), std::string::npos) << err;
        EXPECT_NE(err.find("the node uses no object someone else made; remove it"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(peer.Read(1, 200).empty()) << "the port was never written";
        // Keeps one case's messages from satisfying the checks of the next.
        unlink((dir + "/stderr").c_str());
    }
    mq_unlink(MQ_Command);
    std::error_code ec;
    std::filesystem::remove_all(run, ec);
}

TEST_F(Authority, AGroupMemberUnderAnotherUidSignalsThroughItsConnection) {
    if (!Root()) GTEST_SKIP() << "needs root to act as another user";
    StartNode();
    std::string out;
    // Its kill() of the node's process would be refused: the connection carries it.
    ASSERT_EQ(L0ctl({"signal", "forward", "40"}, out, kStranger, true), 0) << out;
    Bytes f = peer.Read(CMD_FRAME_LEN, kTimeoutMs);
    ASSERT_EQ(f.size(), CMD_FRAME_LEN);
    const MCB_t cmd = Decode(f, 0);
    EXPECT_EQ(cmd.serialnum, 1001);
    EXPECT_EQ(cmd.cmd_move, CMD_MOVE_Forward);
    EXPECT_EQ(cmd.SetDis, 100);
    EXPECT_EQ(cmd.SetSpeed, 800);
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir + "/stdout").find("Received Signal 39 from process ") !=
               std::string::npos;
    }));
    // Outside the group: told which group to join.
    EXPECT_NE(L0ctl({"signal", "stop"}, out, kStranger, false), 0);
    EXPECT_NE(out.find("join it"), std::string::npos) << out;
    EXPECT_TRUE(peer.Read(1, 300).empty());
}

TEST_F(Authority, AFastChangingStreamKeepsTheLineRateAndEndsWithItsLast) {
    StartNode();
    NodeControlClient ctl;
    std::string text;
    ASSERT_EQ(ctl.Connect(DRIVER_Autonomy, text), CONTROL_Ok);
    // 5 kHz for one second, each command other than the one before.
    const int kCommands = 5000;
    Bytes line;
    std::atomic<bool> done{false};
    // Reads while the commands are being sent, so the pty's buffer does not fill and hold the node
    // back. `line` belongs to this thread until the join.
    std::thread reader([&] {
        while (!done.load()) peer.ReadInto(line, line.size() + 4096, 50);
    });
    const double start = Now();
    for (int i = 0; i < kCommands; ++i) {
        const MCB_t cmd = {static_cast<uint16_t>(i + 1),
                           0,
                           CMD_MOVE_Forward,
                           800,
                           static_cast<uint16_t>(100 + i),
                           0,
                           0};
        ASSERT_EQ(ctl.Motion(cmd, text), CONTROL_Ok) << text;
        // Each due time counts from the start and not from the previous send, so a late command is
        // caught up and delays do not add up: the first is due at 0.2 ms, the 5000th at 1 s.
        const double due = start + (i + 1) * 0.0002;
        const double left = due - Now();
        if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
    }
    const double elapsed = Now() - start;
    // Leaves time for a last command still held back by the rate limit to go out before the reader
    // stops.
    usleep(300000);
    done = true;
    reader.join();
    ASSERT_EQ(line.size() % CMD_FRAME_LEN, 0u);
    const size_t frames = line.size() / CMD_FRAME_LEN;
    // For a run of exactly 1 s the limit is 722 frames out of 5000 commands. The measured time is
    // used because a slow machine takes longer to send them.
    EXPECT_LE(static_cast<double>(frames), 720.0 * elapsed + 2) << frames << " in " << elapsed;
    EXPECT_EQ(Decode(line, line.size() - CMD_FRAME_LEN).serialnum, kCommands)
        << "the last command is the last frame";
    // Each command must be accounted for, either as a frame or as one replaced by a newer one:
    // with 700 frames the counter has to reach 4300.
    EXPECT_TRUE(WaitFor([&] {
        return frames + Control().dropped_rate == static_cast<size_t>(kCommands);
    })) << frames
        << " frames, " << Control().dropped_rate << " replaced";
}

}  // namespace
