// The whole stack on one machine: level0_node on the build's serial link with motion_sim or the
// test itself as the controller, and l0ctl as the Level-1 process and as a user at a terminal.
#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LinkFrames.h"
#include "NodeProbe.h"
#include "NodeStatus.h"
#include "PtyPeer.h"
#include "ScriptedController.h"
#include "Robot_Defines_IPC.h"
#include "TestSupport.h"

namespace {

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

// The test as the motion controller on a pseudo-terminal linked where the node expects its
// port: a motion command is reported running until the next command; a stop is done at once.
class PtyController : public ScriptedController {
public:
    PtyController() : ScriptedController(RunUntilNextCommand) {}
    bool Start() { return ScriptedController::Start(ROBOT_SERIAL_PORT); }
};

class L0ctlStack : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/l0ctl_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_children.SetDir(m_dir);
        RemoveNodeChannels();
    }

    void TearDown() override {
        m_children.KillAll();
        RemoveNodeChannels();
        unlink(ROBOT_SERIAL_PORT);  // only if a killed simulator left its link
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    pid_t Spawn(std::vector<std::string> args, const std::string& out) {
        return m_children.Spawn(std::move(args), out);
    }

    int Wait(pid_t pid, double timeout_s) { return m_children.Wait(pid, timeout_s); }

    // A node on the test's controller, ready when its status says it runs and its queue is up.
    pid_t StartNode(const std::string& log) {
        const pid_t node = Spawn({LEVEL0_NODE_EXE}, m_dir + "/" + log);
        EXPECT_TRUE(WaitUntil([] { return NodeRunning() && QueueUp(); }, 10));
        return node;
    }

    // args[0] in its own session with `tty` as its controlling terminal and standard streams.
    pid_t SpawnOnTerminal(std::vector<std::string> args, const std::string& tty) {
        SpawnOptions opt;
        opt.tty = tty;
        return m_children.Spawn(std::move(args), opt);
    }

    // Runs l0ctl with `args` to its end; its exit status, its output in `out`.
    int Run(std::vector<std::string> args, std::string& out) {
        args.insert(args.begin(), L0CTL_PATH);
        const pid_t ctl = Spawn(args, m_dir + "/run.out");
        const int rc = Wait(ctl, 20);
        out = ReadFile(m_dir + "/run.out");
        return rc;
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
    ChildProcesses m_children;
};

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
    const pid_t node = StartNode("node.out");
    std::string out;

    // Polls `l0ctl watch --once` until its text holds `want`.
    auto watch_until = [&](const std::string& want) {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(Run({"watch", "--once"}, out), 0) << out;
            if (out.find(want) != std::string::npos) return true;
            usleep(100000);
        }
        ADD_FAILURE() << "never saw " << want << " in:\n" << out;
        return false;
    };

    EXPECT_EQ(Run({"send", "forward", "100", "--serial", "4242"}, out), 0) << out;
    EXPECT_NE(out.find("posted #4242 forward"), std::string::npos);
    watch_until("last command    #4242 ME_STATE_Done");
    EXPECT_NE(out.find("level0_node pid " + std::to_string(node) + " | link up"), std::string::npos)
        << out;

    // To the node the status channel names, and to the same node by --pid.
    EXPECT_EQ(Run({"signal", "turn", "-30"}, out), 0) << out;
    EXPECT_NE(out.find("to process " + std::to_string(node)), std::string::npos) << out;
    // The node numbers signal commands from 1001.
    watch_until("last command    #1001 ME_STATE_Done");
    EXPECT_EQ(Run({"signal", "turn", "30", "--pid", std::to_string(node)}, out), 0) << out;
    watch_until("last command    #1002 ME_STATE_Done");

    // status: the words, and JSON that says the same.
    EXPECT_EQ(Run({"status"}, out), 0) << out;
    EXPECT_NE(out.find("node:          running, pid " + std::to_string(node)), std::string::npos)
        << out;
    EXPECT_NE(out.find("commands:      3 sent (1 from the queue, 2 from signals)"),
              std::string::npos)
        << out;
    EXPECT_EQ(Run({"status", "--json"}, out), 0) << out;
    EXPECT_EQ(
        out.rfind("{\"running\": true, \"reason\": null, \"pid\": " + std::to_string(node), 0), 0u)
        << out;
    EXPECT_NE(out.find("\"link\": \"up\""), std::string::npos) << out;
}

// A process with another name is never signalled, even when asked for by its pid.
TEST_F(L0ctlStack, SignalRefusesAPidThatIsNoNode) {
    Spawn({MOTION_SIM_PATH}, m_dir + "/sim.out");
    ASSERT_TRUE(WaitFor(LinkUp, 5));
    StartNode("node.out");
    const pid_t bystander = Spawn({"/bin/sleep", "30"}, m_dir + "/sleep.out");
    ASSERT_GT(bystander, 0);
    std::string out;
    for (const std::string& pid : {std::to_string(bystander), std::string("1")}) {
        EXPECT_EQ(Run({"signal", "stop", "--pid", pid}, out), 1) << out;
        EXPECT_NE(out.find("process " + pid + " is not a running level0_node; nothing sent"),
                  std::string::npos)
            << out;
    }
    // Signal 41 would have ended it.
    EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0);
}

// A killed node: every tool says so and refuses to act, until a new node runs; watch --json
// follows the restart and goes on with the new pid.
TEST_F(L0ctlStack, DeadAndRestartedNodesAreToldApart) {
    PtyController controller;
    ASSERT_TRUE(controller.Start());
    const pid_t first = StartNode("node1.out");
    const pid_t watch =
        Spawn({L0CTL_PATH, "watch", "--json"}, m_dir + "/watch.out");  // runs until SIGINT
    auto watched = [&](const std::string& what) {
        return WaitUntil(
            [&] { return ReadFile(m_dir + "/watch.out").find(what) != std::string::npos; }, 10);
    };
    const std::string first_live = "\"running\": true, \"pid\": " + std::to_string(first) + ",";
    ASSERT_TRUE(watched(first_live)) << ReadFile(m_dir + "/watch.out");

    kill(first, SIGKILL);
    Wait(first, 5);
    const std::string gone = "the node's pid " + std::to_string(first) + " is gone";
    const std::vector<std::vector<std::string>> refused = {{"status"},
                                                           {"send", "stop"},
                                                           {"signal", "stop"},
                                                           {"goto", "100", "0", "0"},
                                                           {"watch", "--once"}};
    std::string out;
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(Run(args, out), 1) << out;
        EXPECT_NE(out.find(gone), std::string::npos) << out;
    }
    EXPECT_EQ(Run({"status", "--json"}, out), 1);
    EXPECT_EQ(out.rfind("{\"running\": false, \"reason\": \"" + gone + "\"", 0), 0u) << out;
    ASSERT_TRUE(watched("\"running\": false, \"reason\": \"" + gone + "\""))
        << ReadFile(m_dir + "/watch.out");
    // Nothing reached the line after the kill.
    EXPECT_TRUE(controller.Commands().empty());

    const pid_t second = StartNode("node2.out");
    ASSERT_TRUE(watched("\"running\": true, \"pid\": " + std::to_string(second) + ","))
        << ReadFile(m_dir + "/watch.out");
    EXPECT_EQ(Run({"send", "stop"}, out), 0) << out;
    EXPECT_TRUE(controller.WaitForCommands(1, 5));

    kill(watch, SIGINT);
    EXPECT_EQ(Wait(watch, 5), 130);
    // One object per line, each stamped.
    std::istringstream lines(ReadFile(m_dir + "/watch.out"));
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("{\"t\": ", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
}

// Ctrl-C in the middle of a long run: the next frame on the line is a stop, and the shell sees
// 130.
TEST_F(L0ctlStack, GotoInterruptedStopsTheRobot) {
    PtyController controller;
    ASSERT_TRUE(controller.Start());
    StartNode("node.out");
    const pid_t ctl =
        Spawn({L0CTL_PATH, "goto", "3000", "0", "0", "--timeout", "30"}, m_dir + "/l0ctl.out");
    ASSERT_TRUE(controller.WaitForCommands(1, 10)) << ReadFile(m_dir + "/l0ctl.out");
    EXPECT_EQ(controller.Commands()[0].cmd_move, CMD_MOVE_Forward);
    usleep(300000);  // well into the run
    ASSERT_EQ(controller.Commands().size(), 1u);
    kill(ctl, SIGINT);
    EXPECT_EQ(Wait(ctl, 10), 130) << ReadFile(m_dir + "/l0ctl.out");
    ASSERT_TRUE(controller.WaitForCommands(2, 5));
    const std::vector<MCB_t> cmds = controller.Commands();
    EXPECT_EQ(cmds[1].cmd_move, CMD_MOVE_Stop);
    EXPECT_EQ(cmds.size(), 2u);
    EXPECT_NE(ReadFile(m_dir + "/l0ctl.out").find("interrupted; stop posted"), std::string::npos);
}

// SIGKILL in the middle of a long run: l0ctl can post nothing, but it held a lease, so the
// node sends the stop.
TEST_F(L0ctlStack, GotoKilledStopsTheRobot) {
    PtyController controller;
    ASSERT_TRUE(controller.Start());
    StartNode("node.out");
    const pid_t ctl =
        Spawn({L0CTL_PATH, "goto", "3000", "0", "0", "--timeout", "30"}, m_dir + "/l0ctl.out");
    ASSERT_TRUE(controller.WaitForCommands(1, 10)) << ReadFile(m_dir + "/l0ctl.out");
    EXPECT_EQ(controller.Commands()[0].cmd_move, CMD_MOVE_Forward);
    usleep(300000);  // well into the run
    ASSERT_EQ(controller.Commands().size(), 1u);
    const double killed_at = Now();
    kill(ctl, SIGKILL);
    EXPECT_EQ(Wait(ctl, 10), 128 + SIGKILL);
    ASSERT_TRUE(controller.WaitForCommands(2, 5)) << ReadFile(m_dir + "/node.out");
    const double latency = Now() - killed_at;
    RecordProperty("stop_latency_us", static_cast<int>(latency * 1e6));
    EXPECT_LT(latency, 0.5);
    usleep(300000);
    const std::vector<MCB_t> cmds = controller.Commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].cmd_move, CMD_MOVE_Stop);
    EXPECT_EQ(cmds[1].serialnum, 0);
    EXPECT_NE(ReadFile(m_dir + "/node.out")
                  .find("Warning-Level-0: Driving Commander l0ctl (pid " + std::to_string(ctl) +
                        ", operator) Ended: Stop Command Sent to the STM32!\n"),
              std::string::npos)
        << ReadFile(m_dir + "/node.out");
}

// The second goto starts from where the first one left the robot, as the node reckons it.
TEST_F(L0ctlStack, TwoGotosInARowEndWhereTheSecondAims) {
    const std::string pose = m_dir + "/true_pose.txt", track = m_dir + "/track.txt";
    const pid_t sim =
        Spawn({MOTION_SIM_PATH, "--pose-file", pose, "--trace", track}, m_dir + "/sim.out");
    ASSERT_TRUE(WaitFor(LinkUp, 5));
    StartNode("node.out");
    std::string out;
    ASSERT_EQ(Run({"goto", "300", "0", "0", "--timeout", "30"}, out), 0) << out;
    const std::string plot = m_dir + "/second.svg";
    ASSERT_EQ(
        Run({"goto", "300", "300", "90", "--timeout", "30", "--plot", plot, "--true-track", track},
            out),
        0)
        << out;
    // The simulator's track, read while it runs, is drawn and measured against.
    const std::string svg = ReadFile(plot);
    EXPECT_NE(svg.find("class=\"true-track\""), std::string::npos);
    const size_t true_end = svg.find("true end: x ");
    ASSERT_NE(true_end, std::string::npos);
    EXPECT_NEAR(std::strtod(svg.c_str() + true_end + 12, nullptr), 300.0, 10.0);
    EXPECT_EQ(out.find("start (0.0, 0.0"), std::string::npos) << out;
    kill(sim, SIGTERM);
    EXPECT_EQ(Wait(sim, 5), 0);
    float x = 0, y = 0, theta = 0;
    std::istringstream(ReadFile(pose)) >> x >> y >> theta;
    EXPECT_NEAR(x, 300.0f, 10.0f);
    EXPECT_NEAR(y, 300.0f, 10.0f);
    EXPECT_NEAR(theta, 90.0f, 1.0f);
}

// A goal beyond a table's edge: the simulated robot stops at the edge by itself, goto says so
// and exits 3 without another try, and status shows the drop and the distances; a goal back on
// the table is driven again.
TEST_F(L0ctlStack, GotoStopsAtAnAbortAndSaysWhy) {
    const std::string world = m_dir + "/table.world", pose = m_dir + "/true_pose.txt";
    std::ofstream(world) << "edge -500 -500 1000 -500 1000 500 -500 500\n"
                            "wall 1500 -500 1500 500\n";
    const pid_t sim =
        Spawn({MOTION_SIM_PATH, "--world", world, "--pose-file", pose}, m_dir + "/sim.out");
    ASSERT_TRUE(WaitFor(LinkUp, 5));
    StartNode("node.out");
    std::string out;
    ASSERT_EQ(Run({"goto", "1400", "0", "0", "--timeout", "30"}, out), 3) << out;
    EXPECT_NE(out.find("l0ctl: aborted for a drop at (930."), std::string::npos) << out;
    EXPECT_NE(out.find("ended with ME_STATE_ABORT2 (drop), SEN1 0x03 (drop front-left, drop "
                       "front-right)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("-> ME_STATE_ABORT2 (drop)"), std::string::npos) << out;
    EXPECT_EQ(out.find("  #2 "), std::string::npos) << out;  // no second try into the edge
    EXPECT_NE(out.find("posted #2 stop"), std::string::npos) << out;
    ASSERT_EQ(Run({"status"}, out), 0) << out;
    // The wall at 1500: 490 mm ahead of the sensors' mounts, along rays 15 degrees off.
    EXPECT_NE(out.find("distance:      left 50.7 cm (raw 754), right 50.7 cm"), std::string::npos)
        << out;
    EXPECT_NE(out.find("safety:        drop front-left, drop front-right (SEN1 0x03)"),
              std::string::npos)
        << out;
    ASSERT_EQ(Run({"goto", "600", "0", "0", "--timeout", "30"}, out), 0) << out;
    EXPECT_NE(out.find("backward"), std::string::npos) << out;
    kill(sim, SIGTERM);
    EXPECT_EQ(Wait(sim, 5), 0);
    float x = 0, y = 0, theta = 0;
    std::istringstream(ReadFile(pose)) >> x >> y >> theta;
    EXPECT_NEAR(x, 600.0f, 5.0f);
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// teleop on a pseudo-terminal: keys become frames on the line; however it ends, a stop is the
// last frame and the terminal is as it was.
TEST_F(L0ctlStack, TeleopDrivesFromTheKeyboardAndCleansUp) {
    PtyController controller;
    ASSERT_TRUE(controller.Start());
    const pid_t node = StartNode("node.out");
    struct Case {
        const char* how;
        const char* end_keys;  // written to the terminal; empty: `end_signal` instead
        int end_signal;
        int status;
    };
    const Case cases[] = {
        {"q", "q", 0, 0},
        {"Ctrl-C", "\003", 0, 130},
        {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
        {"node gone", "", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        PtyPeer term;
        ASSERT_TRUE(term.ok());
        termios before{};
        ASSERT_EQ(tcgetattr(term.slave, &before), 0);
        const pid_t ctl =
            SpawnOnTerminal({L0CTL_PATH, "teleop", "--step-mm", "100"}, term.slave_name);
        std::vector<unsigned char> shown;
        auto screen = [&] { return std::string(shown.begin(), shown.end()); };
        auto shows = [&](const std::string& what) {
            return WaitUntil(
                [&] {
                    term.ReadInto(shown, shown.size() + 1, 10);
                    return screen().find(what) != std::string::npos;
                },
                10);
        };
        ASSERT_TRUE(shows("space stops; q quits")) << screen();
        termios raw{};
        ASSERT_EQ(tcgetattr(term.slave, &raw), 0);
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
        ASSERT_TRUE(shows("x 0.0 y 0.0 mm")) << screen();  // the node's pose, live
        // Each refresh overwrites one line: none may reach a terminal's 80th column.
        const std::string drawn = screen();
        for (size_t at = drawn.find("\r\033[K"); at != std::string::npos;
             at = drawn.find("\r\033[K", at + 1)) {
            const size_t from = at + 4;
            const size_t end = drawn.find_first_of("\r\n", from);
            if (end == std::string::npos) break;  // still being drawn
            EXPECT_LE(end - from, 79u) << drawn.substr(from, end - from);
        }

        const size_t seen = controller.Commands().size();
        const unsigned char keys[] = {'w', 0x1B, '[', 'D', ' '};
        ASSERT_TRUE(term.Write(keys, sizeof keys));
        ASSERT_TRUE(controller.WaitForCommands(seen + 3, 5));
        std::vector<MCB_t> cmds = controller.Commands();
        EXPECT_EQ(cmds[seen].cmd_move, CMD_MOVE_Forward);
        EXPECT_EQ(cmds[seen].SetDis, 247);
        EXPECT_EQ(cmds[seen + 1].cmd_move, CMD_MOVE_TurnLeft);
        EXPECT_EQ(cmds[seen + 1].SetAngle, 1500);
        EXPECT_EQ(cmds[seen + 2].cmd_move, CMD_MOVE_Stop);

        if (std::strlen(c.end_keys) > 0)
            ASSERT_TRUE(term.Write(reinterpret_cast<const unsigned char*>(c.end_keys),
                                   std::strlen(c.end_keys)));
        else if (c.end_signal != 0)
            kill(ctl, c.end_signal);
        else
            kill(node, SIGKILL);
        // Its last words go to the terminal, which is read until it has ended.
        int status = -1;
        WaitUntil(
            [&] {
                term.ReadInto(shown, shown.size() + 1, 10);
                return (status = Wait(ctl, 0)) != -1;
            },
            10);
        EXPECT_EQ(status, c.status) << screen();
        termios after{};
        ASSERT_EQ(tcgetattr(term.slave, &after), 0);
        EXPECT_TRUE(SameSettings(before, after));
        if (c.end_signal == 0 && std::strlen(c.end_keys) == 0) {
            EXPECT_NE(screen().find("is gone"), std::string::npos) << screen();
        } else {
            ASSERT_TRUE(controller.WaitForCommands(seen + 4, 5));
            EXPECT_EQ(controller.Commands()[seen + 3].cmd_move, CMD_MOVE_Stop);
        }
    }
}

TEST_F(L0ctlStack, SaysSoWhenTheNodeIsNotRunning) {
    const std::vector<std::vector<std::string>> cases = {
        {"status"},          {"send", "forward", "100"}, {"signal", "stop"},
        {"watch", "--once"}, {"goto", "100", "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        std::string out;
        EXPECT_EQ(Run(c, out), 1) << out;
        EXPECT_NE(out.find("not running"), std::string::npos) << out;
        EXPECT_NE(out.find("no status object " shm_status01), std::string::npos) << out;
    }
}

TEST_F(L0ctlStack, UsageErrorsGiveTwoAndOneUsageLine) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"fly"},
        {"send", "forward", "99999"},
        {"send", "stop", "5"},
        {"goto", "1", "2"},
        {"watch", "--twice"},
        {"status", "now"},
        {"signal", "turn", "1000"},
        {"teleop", "--step-mm", "x"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Run(c, out), 2) << out;
        // The reason, then the one usage line.
        EXPECT_EQ(out.rfind("l0ctl: ", 0), 0u) << out;
        const size_t usage = out.find("\nusage: l0ctl");
        ASSERT_NE(usage, std::string::npos) << out;
        EXPECT_EQ(out.find('\n', usage + 1), out.size() - 1) << out;
    }
    for (const char* sub : {"status", "watch", "send", "signal", "goto", "teleop"}) {
        std::string out;
        EXPECT_EQ(Run({sub, "--help"}, out), 0);
        EXPECT_EQ(out.rfind(std::string("usage: l0ctl ") + sub, 0), 0u) << out;
    }
    std::string out;
    EXPECT_EQ(Run({"--version"}, out), 0);
    EXPECT_EQ(out.rfind("l0ctl 0.", 0), 0u) << out;
}

}  // namespace
