// The Level-0 node's start: its configuration, the robot object, and P_COM_Node0, which makes
// the channels and starts the flows of control in order, then runs the loop until a stop.
#include "LevelZeroNode.h"

#include "NodeControlWriter.h"
#include "node/NodeParts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

CRobot CCRobot;

namespace level0 {
namespace node {

std::atomic<int> g_CommandQueue{-1};
std::atomic<bool> g_SenderDone{false};
sem_t g_SenderGo;
static_assert(sizeof(mqd_t) == sizeof(int), "the queue descriptor is kept in an atomic int");

double NowSeconds() {
    return MonotonicSeconds();
}

int StartFailed(log_t& log, const std::string& log_text, const char* perror_text) {
    const int saved_errno = errno;
    log.fs(ERROR) << log_text << std::endl;
    errno = saved_errno;
    perror(perror_text);
    return -1;
}

namespace {

NodeConfig g_Config = DefaultNodeConfig();

// A port that could not be opened at start: one line on standard error that says what to
// check. With the wait asked for, it goes to the log too, the port counts as away and the start
// goes on; the link supervisor then reopens it as it would a lost one. True when waiting.
bool WaitForPortAtStart(log_t& log) {
    const PortOpenResult& open = CCRobot.m_UART1.LastOpen();
    if (open.step != PORT_OPEN_Open) return false;
    const std::string text =
        MissingPortText(CCRobot.PortName(), open.err, CurrentNodeConfig().wait_port);
    std::cerr << text << std::endl;
    if (!CurrentNodeConfig().wait_port) return false;
    log.fs(WARNING) << text << std::endl;
    CCRobot.ClosePort();
    return true;
}

}  // namespace
}  // namespace node
}  // namespace level0

using namespace level0::node;

NodeConfig DefaultNodeConfig() {
    NodeConfig c;
    c.log_dir = "./logs";
    c.wait_port = false;
    return c;
}

void SetNodeConfig(const NodeConfig& config) {
    g_Config = config;
}

const NodeConfig& CurrentNodeConfig() {
    return g_Config;
}

int P_COM_Node0(pid_t L1_pid) {
    log_t log(g_Config.log_dir + "/COM_UART" + time_filename_str(), "Command Update Module");
    if (InstallStopSignals() != 0)
        return StartFailed(log,
                           "Failed to Install the Stop Signals, program will exit with code 255.",
                           "Error-Level-0: Install Stop Signals Failed!");
    // Before the port and every channel: a start among another user's objects ends here.
    if (PrepareRuntime(log) != 0) return -1;

    bool port_away_at_start = false;
    if (CCRobot.cmd_SystemInit() != 0 && !(port_away_at_start = WaitForPortAtStart(log))) {
        const PortOpenResult& open = CCRobot.m_UART1.LastOpen();
        if (open.step == PORT_OPEN_Busy) {
            log.fs(ERROR) << PortInUseText(CCRobot.PortName(), open.holder)
                          << ", program will exit with code 255." << std::endl;
        }
        log.fs(ERROR) << "Failed to initialize the system, program will exit with code -1."
                      << std::endl;
        return -1;
    }
    if (!port_away_at_start)
        log.fs(INFO) << "Level-0 Init: System(STM 32) Initialized!" << std::endl;

    std::memset(&cmd_motion, 0, sizeof cmd_motion);

    // Without it the loop still runs, on its heartbeat alone.
    if (OpenLoopWake() < 0)
        log.fs(WARNING) << "Level-0 Init: No Wake-Up Descriptor, the Loop Runs on Its Heartbeat!"
                        << std::endl;
    // A change of who drives is stored in the status too, which wakes its sleepers.
    NodeControlWriter_SetWake(WakeNodeLoop);
    const int pacing = CCRobot.StartPacing(PaceListener{PaceWritten, PaceDropped});
    if (pacing != 0) {
        errno = pacing;
        return StartFailed(log,
                           "Failed to Start the Line's Pacer, program will exit with code 255.",
                           "Error-Level-0: Failed to Start the Line's Pacer");
    }
    pthread_t sender;
    sem_init(&g_SenderGo, 0, 0);
    const int rc = pthread_create(&sender, nullptr, pThread_SendCommand, nullptr);
    if (rc != 0) {
        errno = rc;
        return StartFailed(log,
                           "Failed To Create pThread_SendCommand, Program will exit with code -1.",
                           "Error-Level-0: Failed To Create pThread_SendCommand");
    }
    log.fs(INFO) << "Level-0 Init: pThread_SendCommand created!" << std::endl;
    sem_post(&g_SenderGo);

    NodeLoop L;
    std::memset(&L.counters, 0, sizeof L.counters);
    L.log = &log;
    if (MakeRecordChannel(log) != 0) return -1;
    if (OpenStatusChannel(log, L.status) != 0) return -1;
    if (NodeControlWriter_Open() != 0)
        return StartFailed(log,
                           "Failed to create the control object " shm_control01
                           ", program will exit with code 255.",
                           "Error-Level-0: Failed to Create the control object " shm_control01);
    if (StartControlServer(log, CCRobot) != 0) return -1;
    NodePoseReset(L.pose);  // cmd_SystemInit sent CMD_SYS_Init
    if (InstallMotionSignals(log) != 0) return -1;
    if (MapRecordChannel(log, L.record) != 0) return -1;
    log.fs(INFO) << "Level-0 Init: Variables Initialized!" << std::endl;
    log.fs(INFO) << "Communication thread at level-0 is working..." << std::endl;

    ServiceNotifier_Open(L.notifier);
    L.start_runtime = NowSeconds();
    const double link_start = static_cast<double>(L.status.local.start_monotonic_ns) * 1e-9;
    if (port_away_at_start) {
        LinkSupervisorStartAway(L.link, CCRobot.PortName(), link_start);
    } else {
        LinkSupervisorStart(L.link, CCRobot.PortName(), link_start);
    }
    // The robot stops when the process that commands it dies.
    CommanderWatcher commanders;
    std::string watch_note;
    CommanderWatcher_Start(commanders, L1_pid, CCRobot, watch_note);
    if (!watch_note.empty()) log.fs(WARNING) << watch_note << std::endl;
    L.commanders = &commanders;

    if (StartStopWatch(log) != 0)
        log.fs(WARNING) << "Level-0 Init: No Stop Watch, a Stuck Loop Would Keep a Stop Waiting!"
                        << std::endl;
    RunNodeLoop(L);

    StopControlServer();
    CommanderWatcher_Stop(commanders, log);
    ControlServer_Log(log);
    const int rc_stop = NodeOrderlyStop(log, sender, L.counters, NowSeconds() - L.start_runtime,
                                        L.status, L.pose, L.notifier);
    CCRobot.StopPacing();
    return rc_stop;
}
