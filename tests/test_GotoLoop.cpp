#include "GotoLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "NodeControlProtocol.h"
#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"
#include "TestSupport.h"

namespace {

Robot_msg_node01_t Record(uint8_t state, float gyro, uint32_t hall) {
    Robot_msg_node01_t r{};
    r.RobotState.State = state;
    r.RobotSensor.IMU7011_Angle = gyro;
    r.RobotSensor.Hall_Left_Total = hall;
    r.RobotSensor.Hall_Right_Total = hall;
    return r;
}

TEST(GotoTracker, FollowsRunsAndKeepsTicksOfAMissedClosingFrame) {
    PoseTracker t{};
    TrackerStart(t, pose_t{100, 50, 0}, Record(STAT_MOVE_STOP, -90.0f, 1000));
    EXPECT_FLOAT_EQ(t.pose.theta, 90.0f);  // the gyro's heading, sign reversed

    // Forward 2474 ticks (1 m) along +y, seen halfway and then only in the STOP frame after.
    EXPECT_TRUE(TrackerUpdate(t, Record(STAT_MOVE_FORWARD, -90.0f, 2237), STAT_MOVE_FORWARD));
    EXPECT_NEAR(t.pose.y, 550.0f, 0.01f);
    TrackerUpdate(t, Record(STAT_MOVE_STOP, -90.0f, 3474), STAT_MOVE_FORWARD);
    EXPECT_NEAR(t.pose.x, 100.0f, 0.01f);
    EXPECT_NEAR(t.pose.y, 1050.0f, 0.01f);

    // A turn moves only the heading; a backward run goes against it.
    TrackerUpdate(t, Record(STAT_MOVE_TURNLEFT, -180.0f, 3474), 0);
    EXPECT_FLOAT_EQ(t.pose.theta, 180.0f);
    TrackerUpdate(t, Record(STAT_MOVE_BACKWARD, -180.0f, 3474 + 247), STAT_MOVE_BACKWARD);
    EXPECT_NEAR(t.pose.x, 100.0f + 247 / 2.474f, 0.01f);
    EXPECT_NEAR(t.pose.y, 1050.0f, 0.01f);

    // Without a run of ours, counts in a STOP frame move nothing.
    EXPECT_FALSE(TrackerUpdate(t, Record(STAT_MOVE_STOP, -180.0f, 5000), 0));
}

TEST(GotoNames, EveryToolNamesStatesTheSameWay) {
    EXPECT_STREQ(ExecStateName(ME_STATE_Done), "ME_STATE_Done");
    EXPECT_EQ(ExecStateText(ME_STATE_ABORT2), "ME_STATE_ABORT2 (drop)");
    EXPECT_EQ(ExecStateText(0x42), "ME_STATE_unknown (66)");
    EXPECT_STREQ(MotionStateName(STAT_MOVE_TURNRIGHT), "STAT_MOVE_TURNRIGHT");
    EXPECT_STREQ(GotoOutcomeName(GOTO_TimedOut), "timed_out");
}

// The test plays the node: it owns the shared record, its semaphore and the control socket
// (in a folder of its own), answers the loop's commands through the record and reads what the
// loop sends. A child process named level0_node keeps the status channel's heartbeat, as the
// node's loop does.
class GotoRun : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveNodeChannels();
        char tmpl[] = "/tmp/goto_run_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("RUNTIME_DIRECTORY", m_dir.c_str(), 1);
        StartControl();
        StartHeartbeat();
        const int fd = shm_open(shm_msg01, O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, sizeof(Robot_msg_node01_t)), 0);
        void* p =
            mmap(nullptr, sizeof(Robot_msg_node01_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        m_rec = static_cast<Robot_msg_node01_t*>(p);
        m_sem = sem_open(sem_msg01, O_CREAT | O_EXCL, 0644, 1);
        ASSERT_NE(m_sem, SEM_FAILED);
    }

    void TearDown() override {
        StopControl();
        StopHeartbeat();
        if (m_rec != nullptr) munmap(m_rec, sizeof(Robot_msg_node01_t));
        if (m_sem != SEM_FAILED) sem_close(m_sem);
        m_rec = nullptr;
        m_sem = SEM_FAILED;
        RemoveNodeChannels();
        if (!m_dir.empty()) {
            unlink((m_dir + "/control").c_str());
            rmdir(m_dir.c_str());
            m_dir.clear();
        }
    }

    // The node's side of the control socket: every request answered "ok", the motion commands
    // kept for Receive.
    void StartControl() {
        m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_listen, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control", m_dir.c_str());
        ASSERT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(m_listen, 4), 0);
        m_stop_fd = eventfd(0, EFD_CLOEXEC);
        m_server = std::thread([this] { Serve(); });
    }

    void Serve() {
        std::vector<int> conns;
        for (;;) {
            std::vector<pollfd> fds = {{m_stop_fd, POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (int c : conns) fds.push_back(pollfd{c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) break;
            if (fds[1].revents != 0) {
                conns.push_back(accept(m_listen, nullptr, nullptr));
                Answer(conns.back(), 0);  // the welcome
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                ControlRequest_t r{};
                if (recv(fds[i].fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
                    close(fds[i].fd);
                    conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
                    break;
                }
                Answer(fds[i].fd, r.seq);
                if (r.type == CTRL_Motion) {
                    std::lock_guard<std::mutex> hold(m_lock);
                    m_sent.push_back(r.cmd);
                    m_cv.notify_all();
                }
            }
        }
        for (int c : conns) close(c);
    }

    static void Answer(int fd, uint32_t seq) {
        ControlReply_t reply{};
        reply.magic = CONTROL_MAGIC;
        reply.version = CONTROL_VERSION;
        reply.type = CTRL_Reply;
        reply.seq = seq;
        reply.result = CONTROL_Ok;
        send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
    }

    void StopControl() {
        if (!m_server.joinable()) return;
        const uint64_t one = 1;
        if (write(m_stop_fd, &one, sizeof one) != sizeof one) return;
        m_server.join();
        close(m_stop_fd);
        close(m_listen);
    }

    void StartHeartbeat() {
        m_heart = fork();
        ASSERT_GE(m_heart, 0);
        if (m_heart == 0) {
            prctl(PR_SET_NAME, "level0_node");
            NodeStatus_t* shared = nullptr;
            if (NodeStatus_Create(shm_status01, "/dev/null", &shared) != 0) _exit(1);
            NodeStatus_t st;
            NodeStatus_Load(shared, st);
            st.link_state = LINK_Up;
            st.queue_ready = 1;
            st.pose_x_mm = 250;
            st.pose_y_mm = -40;
            for (;;) {
                st.heartbeat_ns = MonotonicNs();
                NodeStatus_Store(shared, st);
                usleep(10000);
            }
        }
        std::string why;
        NodeStatus_t st;
        for (int i = 0; i < 500 && !NodeIsRunning(shm_status01, st, why); ++i) usleep(10000);
        ASSERT_TRUE(NodeIsRunning(shm_status01, st, why)) << why;
    }

    void StopHeartbeat() {
        if (m_heart <= 0) return;
        kill(m_heart, SIGKILL);
        waitpid(m_heart, nullptr, 0);
        m_heart = -1;
    }

    void Publish(const Robot_msg_node01_t& r) {
        sem_wait(m_sem);
        std::memcpy(m_rec, &r, sizeof r);
        sem_post(m_sem);
    }

    // The next command the loop sends, within `timeout_s`; false when none came.
    bool Receive(MCB_t& out, double timeout_s) {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_cv.wait_for(hold, std::chrono::duration<double>(timeout_s),
                           [this] { return !m_sent.empty(); }))
            return false;
        out = m_sent.front();
        m_sent.pop_front();
        return true;
    }

    pid_t m_heart = -1;
    Robot_msg_node01_t* m_rec = nullptr;
    sem_t* m_sem = SEM_FAILED;
    std::string m_dir;
    int m_listen = -1;
    int m_stop_fd = -1;
    std::thread m_server;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<MCB_t> m_sent;
};

// A run that ends early after its first command leaves no robot driving: cancelled from
// another thread, stopped by a controller abort, out of time, or its node gone, the next
// command on the queue is a stop.
TEST_F(GotoRun, EndsEarlyWithAStopPosted) {
    struct Case {
        const char* what;
        uint8_t answer;  // the execution state the controller reports for the run
        bool cancel;     // the caller cancels while the run is under way
        bool node_dies;  // the node's process ends while the run is under way
        double timeout_s;
        int outcome;
        const char* says;
    };
    const Case cases[] = {
        {"cancelled", ME_STATE_Running, true, false, 30, GOTO_Cancelled, "cancelled during #501"},
        {"aborted", ME_STATE_ABORT2, false, false, 30, GOTO_Aborted,
         "aborted for a drop at (250.0, -40.0): #501 ended with ME_STATE_ABORT2 (drop)"},
        {"timed out", ME_STATE_Running, false, false, 1.5, GOTO_TimedOut, "timed out after 1.5 s"},
        {"node gone", ME_STATE_Running, false, true, 30, GOTO_NodeDown, "is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MCB_t drain{};
        while (Receive(drain, 0)) {
        }
        Robot_msg_node01_t r = Record(STAT_MOVE_STOP, 0.0f, 0);
        r.RobotMotionRes.serialnum = 500;
        r.RobotMotionRes.state = ME_STATE_Done;
        Publish(r);

        std::atomic<bool> cancel{false};
        std::vector<int> events;
        GotoParams p;
        p.goals = {pose_t{1250, -40, 0}};  // straight ahead of the node's pose
        p.timeout_s = c.timeout_s;
        p.cancel = &cancel;
        p.progress = [&events](const GotoEvent& ev) { events.push_back(ev.kind); };
        GotoResult res;
        std::thread loop([&] { RunGoto(p, res); });

        MCB_t run{};
        ASSERT_TRUE(Receive(run, 5));
        EXPECT_EQ(run.cmd_move, CMD_MOVE_Forward);
        EXPECT_EQ(run.serialnum, 501);  // numbered past what the record shows
        r.RobotState.State = STAT_MOVE_FORWARD;
        r.RobotMotionRes.serialnum = run.serialnum;
        r.RobotMotionRes.state = c.answer;
        Publish(r);
        if (c.cancel) {
            usleep(200000);
            cancel.store(true);
        }
        if (c.node_dies) {
            usleep(200000);
            StopHeartbeat();
        }
        MCB_t stop{};
        ASSERT_TRUE(Receive(stop, 5));
        loop.join();
        EXPECT_EQ(stop.cmd_move, CMD_MOVE_Stop);
        EXPECT_EQ(stop.serialnum, 502);
        EXPECT_EQ(res.outcome, c.outcome) << res.message;
        EXPECT_NE(res.message.find(c.says), std::string::npos) << res.message;
        EXPECT_TRUE(res.stop_posted);
        EXPECT_FLOAT_EQ(res.start.x, 250.0f);
        EXPECT_FLOAT_EQ(res.start.y, -40.0f);
        EXPECT_EQ(res.commands, 1);
        EXPECT_FALSE(res.reached[0]);
        EXPECT_EQ(res.aborted, c.answer == ME_STATE_ABORT2);
        EXPECT_EQ(res.abort_state, res.aborted ? ME_STATE_ABORT2 : 0);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), GOTO_EV_Started);
        EXPECT_EQ(events.back(), GOTO_EV_StopPosted);
    }
}

// Nothing sent, nothing to stop: a run that cannot begin says why and sends no command.
TEST_F(GotoRun, PostsNothingWhenItCannotBegin) {
    // All zero: no status frame yet, within the run's time.
    GotoParams p;
    p.goals = {pose_t{100, 0, 0}};
    p.timeout_s = 0.3;
    GotoResult res;
    EXPECT_EQ(RunGoto(p, res), GOTO_NodeDown);
    EXPECT_NE(res.message.find("no status frame"), std::string::npos) << res.message;
    MCB_t cmd{};
    EXPECT_FALSE(Receive(cmd, 0));

    TearDown();
    EXPECT_EQ(RunGoto(p, res), GOTO_NodeDown);
    EXPECT_NE(res.message.find("the node is not running"), std::string::npos) << res.message;
    EXPECT_FALSE(res.stop_posted);
}

}  // namespace
