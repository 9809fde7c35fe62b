// The whole stack on one machine: motion_sim on the build's serial link, level0_node, and
// l0ctl as the Level-1 process.
#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Robot_Defines_IPC.h"
#include "TestSupport.h"

namespace {

class L0ctlStack : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/l0ctl_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        RemoveNodeChannels();
    }

    void TearDown() override {
        for (pid_t pid : m_pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        RemoveNodeChannels();
        unlink(ROBOT_SERIAL_PORT);  // only if a killed simulator left its link
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    pid_t Spawn(std::vector<std::string> args, const std::string& out) {
        const pid_t pid = SpawnProcess(std::move(args), m_dir, out);
        if (pid > 0) m_pids.push_back(pid);
        return pid;
    }

    int Wait(pid_t pid, double timeout_s) {
        const double end = Now() + timeout_s;
        while (Now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                m_pids.erase(std::find(m_pids.begin(), m_pids.end(), pid));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

    static bool WaitFor(bool (*ready)(), double timeout_s) {
        const double end = Now() + timeout_s;
        while (Now() < end) {
            if (ready()) return true;
            usleep(20000);
        }
        return false;
    }

    std::string m_dir;
    std::vector<pid_t> m_pids;
};

bool LinkUp() {
    struct stat st {};
    return stat(ROBOT_SERIAL_PORT, &st) == 0;
}

bool QueueUp() {
    const mqd_t mq = mq_open(MQ_Command, O_WRONLY);
    if (mq == static_cast<mqd_t>(-1)) return false;
    mq_close(mq);
    return true;
}

// A clean line, and one that breaks and litters frames: the node drops what fails its check
// and the loop still ends on the goal, its dead reckoning on the simulator's true pose.
TEST_F(L0ctlStack, GotoReachesTheGoalOnTheSimulatedRobot) {
    const std::vector<std::vector<std::string>> lines = {
        {}, {"--corrupt", "0.1", "--noise", "0.1", "--seed", "7"}};
    for (const auto& line : lines) {
        SCOPED_TRACE(line.size());
        RemoveNodeChannels();
        const std::string pose = m_dir + "/true_pose.txt";
        std::vector<std::string> sim_args = {MOTION_SIM_PATH, "--pose-file", pose};
        sim_args.insert(sim_args.end(), line.begin(), line.end());
        const pid_t sim = Spawn(sim_args, m_dir + "/sim.out");
        ASSERT_TRUE(WaitFor(LinkUp, 5));
        const pid_t node = Spawn({LEVEL0_NODE_EXE}, m_dir + "/node.out");
        ASSERT_TRUE(WaitFor(QueueUp, 5));

        const std::string plot = m_dir + "/path.svg", dr = m_dir + "/dr_pose.txt";
        unlink(dr.c_str());
        const pid_t ctl = Spawn({L0CTL_PATH, "goto", "300", "-200", "45", "--plot", plot,
                                 "--pose-file", dr, "--timeout", "40"},
                                m_dir + "/l0ctl.out");
        EXPECT_EQ(Wait(ctl, 60), 0) << ReadFile(m_dir + "/l0ctl.out");
        const std::string out = ReadFile(m_dir + "/l0ctl.out");
        EXPECT_NE(out.find("reached goal 1"), std::string::npos) << out;
        EXPECT_NE(ReadFile(plot).find("<polyline"), std::string::npos);

        kill(node, SIGTERM);
        Wait(node, 5);
        kill(sim, SIGTERM);
        EXPECT_EQ(Wait(sim, 5), 0);
        if (!line.empty()) {
            EXPECT_EQ(ReadFile(m_dir + "/sim.out").find("(corrupted 0,"), std::string::npos);
        }

        // The true pose is at the goal within the generator's tolerances, and the
        // dead-reckoned pose agrees with it.
        float tx = 0, ty = 0, tt = 0, dx = 0, dy = 0, dt = 0;
        std::istringstream(ReadFile(pose)) >> tx >> ty >> tt;
        std::istringstream(ReadFile(dr)) >> dx >> dy >> dt;
        EXPECT_NEAR(tx, 300.0f, 10.0f);
        EXPECT_NEAR(ty, -200.0f, 10.0f);
        EXPECT_NEAR(tt, 45.0f, 1.0f);
        EXPECT_NEAR(dx, tx, 1.0f);
        EXPECT_NEAR(dy, ty, 1.0f);
        EXPECT_NEAR(dt, tt, 0.02f);
    }
}

// send, signal and watch against the running node: what is posted or signalled comes back
// as that serial number's result in the shared record.
TEST_F(L0ctlStack, SendSignalAndWatchReachTheNode) {
    Spawn({MOTION_SIM_PATH}, m_dir + "/sim.out");
    ASSERT_TRUE(WaitFor(LinkUp, 5));
    const pid_t node = Spawn({LEVEL0_NODE_EXE}, m_dir + "/node.out");
    ASSERT_TRUE(WaitFor(QueueUp, 5));
    const std::string out = m_dir + "/out.txt";

    // Polls `l0ctl watch --once` until its text holds `want`.
    auto watch_until = [&](const std::string& want) {
        std::string seen;
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(Wait(Spawn({L0CTL_PATH, "watch", "--once"}, out), 10), 0);
            seen = ReadFile(out);
            if (seen.find(want) != std::string::npos) return true;
            usleep(100000);
        }
        ADD_FAILURE() << "never saw " << want << " in:\n" << seen;
        return false;
    };

    EXPECT_EQ(Wait(Spawn({L0CTL_PATH, "send", "forward", "100", "--serial", "4242"}, out), 10), 0)
        << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("posted #4242 forward"), std::string::npos);
    watch_until("Serial Number: 4242\t\tExecute State: Done");

    EXPECT_EQ(
        Wait(Spawn({L0CTL_PATH, "signal", "turn", "-30", "--pid", std::to_string(node)}, out), 10),
        0)
        << ReadFile(out);
    // The node numbers signal commands from 1001.
    watch_until("Serial Number: 1001\t\tExecute State: Done");
}

TEST_F(L0ctlStack, SaysSoWhenTheNodeIsNotRunning) {
    for (const char* sub : {"send", "watch", "goto"}) {
        SCOPED_TRACE(sub);
        std::vector<std::string> args = {L0CTL_PATH, sub};
        if (std::string(sub) == "send") args.insert(args.end(), {"forward", "100"});
        if (std::string(sub) == "watch") args.push_back("--once");
        if (std::string(sub) == "goto") args.insert(args.end(), {"100", "0", "0"});
        const pid_t ctl = Spawn(args, m_dir + "/out.txt");
        EXPECT_EQ(Wait(ctl, 10), 1);
        const std::string out = ReadFile(m_dir + "/out.txt");
        EXPECT_NE(out.find("the node is not running"), std::string::npos) << out;
        EXPECT_NE(out.find("level0_node"), std::string::npos) << out;
    }
}

TEST_F(L0ctlStack, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"fly"},
        {"send", "forward", "99999"},
        {"goto", "1", "2"},
        {"watch", "--twice"},
        {"signal", "turn", "1000"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {L0CTL_PATH};
        args.insert(args.end(), c.begin(), c.end());
        const pid_t ctl = Spawn(args, m_dir + "/out.txt");
        EXPECT_EQ(Wait(ctl, 10), 2) << ReadFile(m_dir + "/out.txt");
        EXPECT_NE(ReadFile(m_dir + "/out.txt").find("usage: l0ctl"), std::string::npos);
    }
    for (const char* sub : {"send", "signal", "watch", "goto"}) {
        const pid_t ctl = Spawn({L0CTL_PATH, sub, "--help"}, m_dir + "/out.txt");
        EXPECT_EQ(Wait(ctl, 10), 0);
        EXPECT_NE(ReadFile(m_dir + "/out.txt").find(std::string("usage: l0ctl ") + sub),
                  std::string::npos);
    }
}

}  // namespace
