// motion_sim as a real process: a peer opens its link like the node opens its serial port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LinkFrames.h"
#include "TestSupport.h"

namespace {

struct Status {
    sensor_info s;
    MotionStat_t st;
    MotionRes_t r;
};

// The other end of the line, reading status frames with the same reassembly as the node.
class Peer {
public:
    ~Peer() { Close(); }

    // Like the node, drops what the line holds unless `keep_backlog` asks for the bytes sent
    // since the simulator started.
    bool Open(const std::string& path, bool keep_backlog = false) {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) return false;
        if (!keep_backlog) tcflush(m_fd, TCIOFLUSH);
        return true;
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    // Next valid status frame, or false after `timeout_s`.
    bool Next(Status& out, double timeout_s = 3.0) {
        const double end = Now() + timeout_s;
        for (;;) {
            while (m_pend_at < m_pend.size()) {
                const size_t n = std::min(STATUS_FRAME_LEN - m_count, m_pend.size() - m_pend_at);
                std::memcpy(m_buf + m_count, m_pend.data() + m_pend_at, n);
                m_pend_at += n;
                const int rc =
                    AssembleFrame(m_buf, STATUS_FRAME_LEN, Frame_Head_STM2ARM, m_count, n);
                if (rc < 0) ++bad;
                if (rc == 0) {
                    EXPECT_TRUE(FrameIsValid(m_buf, STATUS_FRAME_LEN, Frame_Head_STM2ARM));
                    out = Status{};
                    DecodeStatusFrame(m_buf, out.s, out.st, out.r);
                    ++good;
                    return true;
                }
            }
            m_pend.clear();
            m_pend_at = 0;
            const double left = end - Now();
            if (left <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            unsigned char tmp[512];
            const ssize_t n = read(m_fd, tmp, sizeof tmp);
            if (n > 0) {
                read_sizes.push_back(static_cast<size_t>(n));
                raw.insert(raw.end(), tmp, tmp + n);
                m_pend.assign(tmp, tmp + n);
            }
        }
    }

    // Frames until `pred` holds for one, or false after `timeout_s`.
    template <class Pred>
    bool WaitFor(Pred pred, Status& out, double timeout_s = 5.0) {
        const double end = Now() + timeout_s;
        while (Now() < end) {
            if (Next(out, end - Now()) && pred(out)) return true;
        }
        return false;
    }

    // The simulator's end of the line went away.
    bool HungUp() {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    }

    bool Send(const unsigned char (&frame)[CMD_FRAME_LEN]) {
        return write(m_fd, frame, CMD_FRAME_LEN) == CMD_FRAME_LEN;
    }

    int good = 0;
    int bad = 0;
    std::vector<size_t> read_sizes;
    std::vector<unsigned char> raw;

private:
    int m_fd = -1;
    unsigned char m_buf[STATUS_FRAME_LEN]{};
    size_t m_count = 0;
    std::vector<unsigned char> m_pend;
    size_t m_pend_at = 0;
};

// Each test owns a scratch directory with the link and the simulator's output, and the
// simulator process; both go away pass or fail.
class MotionSimProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/motion_sim_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_link = m_dir + "/ttySAC1";
        m_out = m_dir + "/out.txt";
    }

    void TearDown() override {
        if (m_pid > 0) StopProcess(m_pid, SIGKILL);
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    void Start(std::vector<std::string> args) {
        args.insert(args.begin(), {MOTION_SIM_PATH, "--link", m_link});
        m_pid = SpawnProcess(std::move(args), "", m_out);
        ASSERT_GE(m_pid, 0);
    }

    // The simulator's link is up.
    bool WaitForLink(double timeout_s = 5.0) {
        const double end = Now() + timeout_s;
        struct stat st {};
        while (Now() < end) {
            if (lstat(m_link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                stat(m_link.c_str(), &st) == 0)
                return true;
            usleep(10000);
        }
        return false;
    }

    // Exit status of the simulator, or -1 if it is still running after `timeout_s`.
    int WaitExit(double timeout_s = 5.0) {
        const int code = ::WaitExit(m_pid, timeout_s);
        if (code >= 0) m_pid = -1;
        return code;
    }

    int Stop(int sig = SIGTERM) {
        kill(m_pid, sig);
        return WaitExit();
    }

    std::string m_dir, m_link, m_out;
    pid_t m_pid = -1;
};

TEST_F(MotionSimProcess, StreamsValidFramesPacedOrWhole) {
    struct Case {
        std::vector<std::string> args;
        bool paced;
    };
    const Case cases[] = {{{}, true}, {{"--burst", "30", "--no-pacing"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paced);
        Start(c.args);
        ASSERT_TRUE(WaitForLink());
        Peer peer;
        ASSERT_TRUE(peer.Open(m_link));
        Status f{};
        ASSERT_TRUE(peer.Next(f));  // the flush may have cut the first frame
        peer.bad = 0;
        peer.read_sizes.clear();
        const double t0 = Now();
        const int start = peer.good;
        while (Now() - t0 < 1.0) ASSERT_TRUE(peer.Next(f));
        const int frames = peer.good - start;
        EXPECT_GE(frames, 30);  // 50 Hz, with room for a loaded machine
        EXPECT_LE(frames, 60);
        EXPECT_EQ(peer.bad, 0);
        EXPECT_EQ(f.st.State, STAT_MOVE_STOP);
        bool split = false, whole = true;
        for (size_t n : peer.read_sizes) {
            split = split || n < STATUS_FRAME_LEN;
            whole = whole && n % STATUS_FRAME_LEN == 0;
        }
        // The paced line delivers frames in pieces; the ideal one only whole frames.
        EXPECT_EQ(split, c.paced);
        EXPECT_EQ(whole, !c.paced);
        peer.Close();
        EXPECT_EQ(Stop(), 0);
    }
}

TEST_F(MotionSimProcess, CommandRunsThenIsDoneAndThePoseIsWritten) {
    const std::string pose = m_dir + "/pose.txt";
    Start({"--pose-file", pose});
    ASSERT_TRUE(WaitForLink());
    Peer peer;
    ASSERT_TRUE(peer.Open(m_link));
    unsigned char frame[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, frame);
    ASSERT_TRUE(peer.Send(frame));
    BuildMotionFrame(MotionCommand(77, CMD_MOVE_Forward, 2474, 0, 4948), frame);  // 1 m in 0.5 s
    ASSERT_TRUE(peer.Send(frame));

    Status f{};
    ASSERT_TRUE(peer.WaitFor(
        [](const Status& s) { return s.r.serialnum == 77 && s.r.state == ME_STATE_Running; }, f));
    EXPECT_EQ(f.st.State, STAT_MOVE_FORWARD);
    ASSERT_TRUE(peer.WaitFor([](const Status& s) { return s.r.state != ME_STATE_Running; }, f));
    EXPECT_EQ(f.r.serialnum, 77);
    EXPECT_EQ(f.r.state, ME_STATE_Done);
    EXPECT_EQ(f.st.State, STAT_MOVE_FORWARD);
    EXPECT_EQ(f.s.Hall_Left_Total, 2474u);
    EXPECT_EQ(f.s.Hall_Right_Total, 2474u);
    ASSERT_TRUE(peer.Next(f));
    EXPECT_EQ(f.st.State, STAT_MOVE_STOP);

    EXPECT_EQ(Stop(SIGINT), 0);
    EXPECT_EQ(ReadFile(pose), "1000.000 0.000 0.00\n");
    const std::string out = ReadFile(m_out);
    EXPECT_NE(out.find("commands good 2 bad 0: init 1 sleep 0 shut 0 forward 1"), std::string::npos)
        << out;
}

TEST_F(MotionSimProcess, SlipAndDriftMoveTheTruePoseAwayFromTheFramesAndTheTraceShowsIt) {
    const std::string pose = m_dir + "/pose.txt";
    const std::string trace = m_dir + "/trace.txt";
    Start({"--pose-file", pose, "--trace", trace, "--slip", "10", "--drift", "60", "--seed", "5"});
    ASSERT_TRUE(WaitForLink());
    Peer peer;
    ASSERT_TRUE(peer.Open(m_link));
    unsigned char frame[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, frame);
    ASSERT_TRUE(peer.Send(frame));
    BuildMotionFrame(MotionCommand(9, CMD_MOVE_Forward, 2474, 0, 4948), frame);  // 1 m as counted
    ASSERT_TRUE(peer.Send(frame));
    Status f{};
    ASSERT_TRUE(peer.WaitFor(
        [](const Status& s) { return s.r.serialnum == 9 && s.r.state == ME_STATE_Done; }, f));
    EXPECT_EQ(f.s.Hall_Left_Total, 2474u);  // the wheels report the whole run
    // A degree a second: after the run the gyro (clockwise positive) reads left of the true
    // heading 0.
    EXPECT_LT(f.s.IMU7011_Angle, -0.2f);
    EXPECT_GT(f.s.IMU7011_Angle, -5.0f);
    ASSERT_TRUE(peer.Next(f));
    // A plot reads the track while the simulator still runs: whole lines, up to the last frame.
    // Each frame's line is written before the frame leaves, so every frame received has one
    // (a loaded machine lets the simulator make fewer frames, never fewer lines than frames).
    const std::string running = ReadFile(trace);
    ASSERT_GE(peer.good, 2);
    ASSERT_GE(std::count(running.begin(), running.end(), '\n'), peer.good);
    EXPECT_EQ(running.back(), '\n');
    EXPECT_EQ(Stop(), 0);

    double px = 0, py = 0, ptheta = 0;
    std::istringstream(ReadFile(pose)) >> px >> py >> ptheta;
    EXPECT_LT(px, 1000.0 - 0.01);
    EXPECT_GE(px, 900.0);
    EXPECT_EQ(py, 0.0);
    EXPECT_EQ(ptheta, 0.0);

    std::istringstream lines(ReadFile(trace));
    std::string line;
    int n = 0;
    double last_t = -1, t = 0, x = 0, y = 0, theta = 0;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        ASSERT_TRUE(in >> t >> x >> y >> theta) << line;
        EXPECT_GT(t, last_t);
        last_t = t;
        ++n;
    }
    EXPECT_GE(n, peer.good);  // one line per frame
    EXPECT_NEAR(x, px, 0.01);
    EXPECT_NEAR(y, py, 0.01);
    EXPECT_EQ(theta, 0.0);
}

TEST_F(MotionSimProcess, ScheduledDropAbortsTheRunningCommand) {
    Start({"--drop-at", "0.5"});
    ASSERT_TRUE(WaitForLink());
    Peer peer;
    ASSERT_TRUE(peer.Open(m_link));
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(MotionCommand(5, CMD_MOVE_Forward, 60000, 0, 800), frame);
    ASSERT_TRUE(peer.Send(frame));
    Status f{};
    ASSERT_TRUE(peer.WaitFor(
        [](const Status& s) { return s.r.serialnum == 5 && s.r.state != ME_STATE_Running; }, f));
    EXPECT_EQ(f.r.state, ME_STATE_ABORT2);
    EXPECT_EQ(f.s.SEN1, 0x0F);
    EXPECT_LT(f.s.Hall_Left_Total, 60000u);
    EXPECT_EQ(Stop(), 0);
}

TEST_F(MotionSimProcess, CorruptionAndNoiseAreRepeatableBySeed) {
    std::vector<std::vector<unsigned char>> streams;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Start({"--corrupt", "0.2", "--noise", "0.2", "--seed", "42", "--no-pacing"});
        ASSERT_TRUE(WaitForLink());
        Peer peer;
        ASSERT_TRUE(peer.Open(m_link, true));
        Status f{};
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(peer.Next(f));
        EXPECT_GT(peer.bad, 0);  // the reader met broken frames and still found good ones
        streams.push_back(peer.raw);
        peer.Close();
        EXPECT_EQ(Stop(), 0);
        const std::string out = ReadFile(m_out);
        EXPECT_EQ(out.find("(corrupted 0,"), std::string::npos) << out;
        EXPECT_EQ(out.find("noise bursts 0)"), std::string::npos) << out;
    }
    // Same seed, same bytes on the line (the frames themselves do not change while idle).
    const size_t n = std::min(streams[0].size(), streams[1].size());
    ASSERT_GT(n, 40u * STATUS_FRAME_LEN);
    EXPECT_TRUE(std::equal(streams[0].begin(), streams[0].begin() + n, streams[1].begin()));
}

// At the line's full rate more than one frame may wait inside the simulator: its count of
// frames sent, on which a harness judges a reader, holds the frames that left whole, no more.
TEST_F(MotionSimProcess, FramesCountAsSentOnceTheyLeftWhole) {
    Start({"--rate", "384"});
    ASSERT_TRUE(WaitForLink());
    Peer peer;
    ASSERT_TRUE(peer.Open(m_link, true));  // from the first byte on
    Status f{};
    ASSERT_TRUE(peer.Next(f));
    usleep(300000);
    ASSERT_EQ(kill(m_pid, SIGSTOP), 0);  // anywhere in the stream, as a harness stops it
    while (peer.Next(f, 0.5)) {
    }
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    ASSERT_EQ(kill(m_pid, SIGCONT), 0);
    EXPECT_EQ(WaitExit(), 0);
    const std::string out = ReadFile(m_out);
    const size_t at = out.find("motion_sim: frames sent ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(std::atoi(out.c_str() + at + 24), peer.good) << out;
    EXPECT_EQ(peer.bad, 0);
}

TEST_F(MotionSimProcess, UnpluggedControllerComesBackOnANewPtyAndWaitsForInit) {
    Start({"--unplug-at", "1.5", "--unplug-for", "1.0"});
    ASSERT_TRUE(WaitForLink());
    Peer peer;
    ASSERT_TRUE(peer.Open(m_link));
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(MotionCommand(3, CMD_MOVE_Forward, 60000, 0, 800), frame);
    ASSERT_TRUE(peer.Send(frame));
    Status f{};
    ASSERT_TRUE(peer.WaitFor([](const Status& s) { return s.s.Hall_Left_Total > 0; }, f));

    // The line hangs up and the link goes, as when an adaptor is unplugged.
    struct stat st {};
    const double end = Now() + 10.0;
    while (Now() < end && lstat(m_link.c_str(), &st) == 0) usleep(5000);
    ASSERT_NE(lstat(m_link.c_str(), &st), 0) << "the link is removed";
    EXPECT_TRUE(peer.HungUp());
    peer.Close();

    ASSERT_TRUE(WaitForLink(10.0));  // a new pty, which may reuse the old one's number
    Peer back;
    ASSERT_TRUE(back.Open(m_link));
    EXPECT_FALSE(back.Next(f, 0.5)) << "no frame before CMD_SYS_Init";
    BuildMotionFrame(MotionCommand(4, CMD_MOVE_TurnLeft, 0, 9000, 0), frame);
    ASSERT_TRUE(back.Send(frame));  // ignored: the controller waits for its init
    EXPECT_FALSE(back.Next(f, 0.3));
    BuildSystemFrame(CMD_SYS_Init, frame);
    ASSERT_TRUE(back.Send(frame));
    ASSERT_TRUE(back.Next(f));
    // The controller starts over: at the origin, counts 0, no command run.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(f.r.state, ME_STATE_Init);
        EXPECT_EQ(f.r.serialnum, 0);
        EXPECT_EQ(f.s.Hall_Left_Total, 0u);
        EXPECT_EQ(f.s.IMU7011_Angle, 0.0f);
        EXPECT_EQ(f.st.State, STAT_MOVE_STOP);
        ASSERT_TRUE(back.Next(f));
    }
    EXPECT_EQ(Stop(), 0);
    const std::string out = ReadFile(m_out);
    EXPECT_NE(out.find("motion_sim: unplugged, " + m_link + " removed\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" again, waiting for CMD_SYS_Init\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ignored before init 1"), std::string::npos) << out;
    EXPECT_NE(lstat(m_link.c_str(), &st), 0);
}

TEST_F(MotionSimProcess, LinkIsRemovedOnTerminationSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Start({});
        ASSERT_TRUE(WaitForLink());
        EXPECT_EQ(Stop(sig), 0);
        struct stat st {};
        EXPECT_NE(lstat(m_link.c_str(), &st), 0);
        EXPECT_NE(ReadFile(m_out).find("motion_sim: frames sent"), std::string::npos);
    }
}

TEST_F(MotionSimProcess, RefusesToReplaceWhatIsNotItsLink) {
    struct Case {
        const char* what;
        bool regular_file;
        const char* target;  // for a symbolic link
    };
    const Case cases[] = {
        {"regular file", true, nullptr},
        {"link to a device", false, "/dev/null"},
        {"link to a file", false, "/etc/hostname"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.regular_file) {
            std::ofstream(m_link) << "keep me\n";
        } else {
            ASSERT_EQ(symlink(c.target, m_link.c_str()), 0);
        }
        Start({});
        EXPECT_EQ(WaitExit(), 1);
        EXPECT_NE(ReadFile(m_out).find("refusing to replace"), std::string::npos);
        if (c.regular_file) {
            EXPECT_EQ(ReadFile(m_link), "keep me\n");
        } else {
            char buf[256];
            const ssize_t n = readlink(m_link.c_str(), buf, sizeof buf);
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.target);
        }
        unlink(m_link.c_str());
    }
}

TEST_F(MotionSimProcess, ReplacesAStaleLinkIntoDevPts) {
    ASSERT_EQ(symlink("/dev/pts/999999", m_link.c_str()), 0);
    Start({});
    ASSERT_TRUE(WaitForLink());
    char buf[256];
    const ssize_t n = readlink(m_link.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)), "/dev/pts/999999");
    EXPECT_EQ(Stop(), 0);
    struct stat st {};
    EXPECT_NE(lstat(m_link.c_str(), &st), 0);
}

// A simulator killed with SIGKILL leaves its link; the next one usually gets the same
// pseudo-terminal number and must take the link over. Another program may take that number in
// between (then the refusal is right), so a few rounds are allowed.
TEST_F(MotionSimProcess, RestartAfterAKillTakesTheLinkOver) {
    bool took_over = false;
    for (int round = 0; round < 5 && !took_over; ++round) {
        unlink(m_link.c_str());  // a round that was refused leaves a link another program holds
        Start({});
        ASSERT_TRUE(WaitForLink());
        ASSERT_EQ(Stop(SIGKILL), 128 + SIGKILL);
        struct stat st {};
        ASSERT_EQ(lstat(m_link.c_str(), &st), 0);  // left behind
        Start({});
        took_over = WaitForLink() && WaitExit(0.3) == -1;
        if (!took_over) std::cerr << ReadFile(m_out);
        if (m_pid > 0) Stop(SIGKILL);
    }
    EXPECT_TRUE(took_over);
}

TEST_F(MotionSimProcess, CommandLineErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* text;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: motion_sim"},
        {{"--rate", "0"}, 2, "bad value for --rate: 0"},
        {{"--corrupt", "1.5"}, 2, "bad value for --corrupt"},
        {{"--slip", "60"}, 2, "bad value for --slip: 60"},
        {{"--drift", "fast"}, 2, "bad value for --drift"},
        {{"--trace", "/nonexistent/dir/trace.txt"}, 1, "/nonexistent/dir/trace.txt"},
        {{"--burst", "x"}, 2, "bad value for --burst"},
        {{"--unplug-for", "-1"}, 2, "bad value for --unplug-for: -1"},
        {{"--range-noise", "-1"}, 2, "bad value for --range-noise: -1"},
        {{"--world", "/nonexistent/x.world"},
         2,
         "motion_sim: /nonexistent/x.world: cannot be read"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"extra"}, 2, "unexpected argument extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Start(c.args);
        EXPECT_EQ(WaitExit(), c.exit_code);
        EXPECT_NE(ReadFile(m_out).find(c.text), std::string::npos) << ReadFile(m_out);
        struct stat st {};
        EXPECT_NE(lstat(m_link.c_str(), &st), 0);  // nothing was linked
    }
    // A bad line of a world: its file, its line and why, before anything starts.
    const std::string world = m_dir + "/bad.world";
    std::ofstream(world) << "# a room\nwall 0 0 1000\n";
    const std::string trace = m_dir + "/trace.txt";
    Start({"--world", world, "--trace", trace});
    EXPECT_EQ(WaitExit(), 2);
    EXPECT_NE(ReadFile(m_out).find(world + ":2: wall takes X1 Y1 X2 Y2, not 3 values"),
              std::string::npos)
        << ReadFile(m_out);
    struct stat st {};
    EXPECT_NE(lstat(m_link.c_str(), &st), 0);
    EXPECT_NE(stat(trace.c_str(), &st), 0);
}

// A run of 2 m toward a wall or a table's edge 1 m ahead ends there by itself: against the
// wall with the body's radius left to it and ME_STATE_ABORT4, at the edge with the front cliff
// points over it and ME_STATE_ABORT2; on the way the distance readings rise. Going on is
// refused; backing away runs.
TEST_F(MotionSimProcess, AWorldStopsARunAtAWallOrAnEdgeAndLetsTheRobotBackAway) {
    struct Case {
        const char* world;
        uint8_t abort_state;
        uint8_t sen1;
        double stop_x;
        bool sees_it;  // the distance sensors see what stops the robot
    };
    const Case cases[] = {
        {"wall 1000 -600 1000 600\n", ME_STATE_ABORT4, SEN1_COMPACT, 900.0, true},
        {"edge -500 -600 1000 -600 1000 600 -500 600\nwall 1600 -600 1600 600\n", ME_STATE_ABORT2,
         0x03, 930.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        const std::string world = m_dir + "/test.world";
        const std::string pose = m_dir + "/pose.txt", trace = m_dir + "/trace.txt";
        std::ofstream(world) << c.world;
        Start({"--world", world, "--pose-file", pose, "--trace", trace, "--no-pacing", "--burst",
               "30"});
        ASSERT_TRUE(WaitForLink());
        Peer peer;
        ASSERT_TRUE(peer.Open(m_link));
        unsigned char frame[CMD_FRAME_LEN];
        BuildSystemFrame(CMD_SYS_Init, frame);
        ASSERT_TRUE(peer.Send(frame));
        BuildMotionFrame(MotionCommand(7, CMD_MOVE_Forward, 4948, 0, 2474), frame);  // 2 m, 1 m/s
        ASSERT_TRUE(peer.Send(frame));
        Status f{};
        std::vector<uint16_t> left, right;
        ASSERT_TRUE(peer.WaitFor(
            [&](const Status& s) {
                if (s.r.serialnum == 7 && s.st.State == STAT_MOVE_FORWARD) {
                    left.push_back(s.s.GP2Y0A_Left);
                    right.push_back(s.s.GP2Y0A_Right);
                }
                return s.r.serialnum == 7 && s.r.state != ME_STATE_Running;
            },
            f));
        EXPECT_EQ(f.r.state, c.abort_state);
        EXPECT_EQ(f.s.SEN1, c.sen1);
        EXPECT_NEAR(f.s.Hall_Left_Total / 2.474, c.stop_x, 5.0);
        ASSERT_GE(left.size(), 5u);
        for (size_t i = 1; i < left.size(); ++i) {
            EXPECT_GE(left[i], left[i - 1]) << i;
            EXPECT_GE(right[i], right[i - 1]) << i;
        }
        if (c.sees_it) {
            EXPECT_GT(left.back(), left.front());
            EXPECT_GT(left.back(), 2800);  // closer than 10 cm at the end
        }

        BuildMotionFrame(MotionCommand(8, CMD_MOVE_Forward, 247, 0), frame);
        ASSERT_TRUE(peer.Send(frame));
        ASSERT_TRUE(peer.WaitFor([](const Status& s) { return s.r.serialnum == 8; }, f));
        EXPECT_EQ(f.r.state, c.abort_state);  // refused at once
        EXPECT_EQ(f.st.State, STAT_MOVE_STOP);
        BuildMotionFrame(MotionCommand(9, CMD_MOVE_Backward, 742, 0), frame);  // 300 mm
        ASSERT_TRUE(peer.Send(frame));
        ASSERT_TRUE(peer.WaitFor(
            [](const Status& s) { return s.r.serialnum == 9 && s.r.state != ME_STATE_Running; },
            f));
        EXPECT_EQ(f.r.state, ME_STATE_Done);
        ASSERT_TRUE(peer.Next(f));
        EXPECT_EQ(f.s.SEN1, 0);
        EXPECT_EQ(Stop(), 0);

        double px = 0, py = 0, ptheta = 0;
        ASSERT_TRUE(std::istringstream(ReadFile(pose)) >> px >> py >> ptheta);
        EXPECT_NEAR(px, c.stop_x - 300.0, 5.0);
        EXPECT_EQ(py, 0.0);
        // The true pose where the run stopped: the farthest the trace went.
        std::istringstream lines(ReadFile(trace));
        double t = 0, x = 0, y = 0, h = 0, far = -1e9;
        unsigned l = 0, r = 0;
        while (lines >> t >> x >> y >> h >> l >> r) far = std::max(far, x);
        EXPECT_NEAR(far, c.stop_x, 5.0);
    }
}

}  // namespace
