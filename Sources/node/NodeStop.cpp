// The node's stop: the signals that ask for it, the signal mask every thread of the node keeps,
// and the orderly end that leaves the robot standing still.
#include "NodeParts.h"

#include "NodeSignals.h"

#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

namespace level0 {
namespace node {

std::atomic<int> g_StopSignal{0};

namespace {

// How long the loop has to come round to the orderly stop after a stop signal before the stop
// watch sends the stop frame itself and ends the process; and how long that frame may wait for
// a frame in progress.
const int STOP_LOOP_BOUND_MS = 400;
const int STOP_WATCH_SEND_WAIT_MS = 300;

sem_t g_StopRung;  // posted by every stop signal; the stop watch waits on it
std::atomic<bool> g_StopRungReady{false};
std::atomic<bool> g_OrderlyStopBegun{false};

// The final stop waits this long for a frame in progress, and then as long for the sender
// thread's last statistics.
const int STOP_SEND_WAIT_MS = 2000;
const double STOP_SENDER_WAIT_S = 2.0;

const int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void Handler_Signals_Stop(int signum) {
    RequestNodeStop(signum);
}

const char* StopSignalName(int signum) {
    switch (signum) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

}  // namespace

std::string StopText(int signum) {
    return "Level-0 Stop: Received Signal " + std::to_string(signum) + " (" +
           StopSignalName(signum) + "), Commands No Longer Taken!";
}

void AddSignals(sigset_t& set, const int* begin, const int* end) {
    for (const int* p = begin; p != end; ++p) sigaddset(&set, *p);
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    AddSignals(set, std::begin(STOP_SIGNALS), std::end(STOP_SIGNALS));
    return set;
}

// Restart: a stop that comes during start-up must not cut the init frame's write short.
int InstallStopSignals() {
    if (sem_init(&g_StopRung, 0, 0) != 0) return -1;
    g_StopRungReady.store(true);
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    act.sa_handler = Handler_Signals_Stop;
    for (int signum : STOP_SIGNALS) {
        if (sigaction(signum, &act, nullptr) != 0) return -1;
    }
    if (InstallFatalSignalStop(CCRobot) != 0) return -1;
    sigset_t set = StopSignals();
    AddOutsideFatalSignals(set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return 0;
}

namespace {

// Wakes the sender thread from its wait on the queue with an empty message; it sees the stop
// and leaves. Without a queue yet, it sees the stop before it first waits.
void WakeSender() {
    const int q = g_CommandQueue.load();
    if (q < 0) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // A full queue needs no wake and must not block the stop.
    mq_timedsend(static_cast<mqd_t>(q), "", 0, 0, &now);
}

// Standard error may be the very pipe or socket that holds the loop: written without waiting.
void WriteWithoutWaiting(int fd, const std::string& text) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    ssize_t n = 0;
    if (S_ISSOCK(st.st_mode)) {
        n = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (S_ISFIFO(st.st_mode)) {
        // An open file description of its own, so that O_NONBLOCK does not reach the loop's.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own < 0) return;
        n = write(own, text.data(), text.size());
        close(own);
    } else {
        n = write(fd, text.data(), text.size());
    }
    (void)n;  // nothing more to try on the way out
}

void* pThread_StopWatch(void* arg) {
    const log_t& log = *static_cast<const log_t*>(arg);
    BlockNodeSignals();
    while (g_StopSignal.load() == 0) {
        if (sem_wait(&g_StopRung) != 0 && errno != EINTR) return nullptr;
    }
    const double give_up = MonotonicSeconds() + STOP_LOOP_BOUND_MS / 1000.0;
    while (!g_OrderlyStopBegun.load() && MonotonicSeconds() < give_up) usleep(2000);
    if (g_OrderlyStopBegun.load()) return nullptr;

    const int signum = g_StopSignal.load();
    const bool sent =
        CCRobot.cmd_MotionLastInSignal(FinalStopCommand(), STOP_WATCH_SEND_WAIT_MS) == 0;
    const std::string text =
        "Level-0 Stop: The Main Loop Did Not Come Round Within " +
        std::to_string(STOP_LOOP_BOUND_MS) + " ms of Signal " + std::to_string(signum) + " (" +
        StopSignalName(signum) + "), " +
        (sent ? "Stop Command Sent to the STM32" : "Failed to Send the Stop Command to the STM32") +
        ", Ending Without the Orderly Stop!";
    log.WriteAside(ERROR, text);
    WriteWithoutWaiting(STDERR_FILENO, "Error-Level-0: " + text + "\n");
    // The loop's thread is stuck inside a call: static destructors must not run under it.
    _exit(NODE_STALLED_STOP_EXIT);
}

}  // namespace

int StartStopWatch(log_t& log) {
    if (!g_StopRungReady.load()) return -1;
    pthread_t watch;
    const int rc = pthread_create(&watch, nullptr, pThread_StopWatch, &log);
    if (rc != 0) return -1;
    pthread_detach(watch);
    return 0;
}

int NodeOrderlyStop(log_t& log, pthread_t sender, const LinkCounters& counters, double runtime,
                    NodeStatusChannel& status, const NodePose& pose, ServiceNotifier& notifier) {
    // A second stop signal must not cut the stop frame's write short.
    sigset_t stop_set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    g_OrderlyStopBegun.store(true);
    const int signum = g_StopSignal.load();
    ServiceNotifier_Send(notifier, "STOPPING=1");
    log.fs(INFO) << StopText(signum) << std::endl;
    if (CCRobot.cmd_MotionLast(FinalStopCommand(), STOP_SEND_WAIT_MS) == 0) {
        log.fs(INFO) << "Level-0 Stop: Stop Command Sent to the STM32!" << std::endl;
    } else {
        log.fs(ERROR) << "Level-0 Stop: Failed to Send the Stop Command to the STM32!" << std::endl;
    }

    WakeSender();
    const double give_up = NowSeconds() + STOP_SENDER_WAIT_S;
    while (!g_SenderDone.load() && NowSeconds() < give_up) usleep(5000);
    if (g_SenderDone.load()) {
        pthread_join(sender, nullptr);
    } else {
        log.fs(WARNING) << "Level-0 Stop: pThread_SendCommand Did Not End, "
                           "Its Final Statistics Are Missing!"
                        << std::endl;
        pthread_detach(sender);
    }

    std::ofstream& os = log.fs(INFO);
    WriteLinkStatistics(os, counters, runtime, CCRobot.PortName().c_str());
    os << std::endl;
    status.local.link_state = LINK_Stopped;
    PublishNodeStatus(status, counters, g_CommandTally, CCRobot, pose);
    return 0;
}

}  // namespace node
}  // namespace level0

using namespace level0::node;

// A thread that takes a signal while it writes a frame sees that write fail with EINTR, and
// the command is lost; one that takes it in mq_receive counts a read error. So the threads that
// send block every signal the node handles, and the main loop, which never writes while it
// runs, takes them all.
void BlockNodeSignals() {
    sigset_t set = WorkerSignals();
    AddSignals(set, std::begin(STOP_SIGNALS), std::end(STOP_SIGNALS));
    AddOutsideFatalSignals(set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int NodeStopSignal() {
    return g_StopSignal.load();
}

void RequestNodeStop(int signum) {
    int none = 0;
    g_StopSignal.compare_exchange_strong(none, signum);
    WakeNodeLoop();
    if (g_StopRungReady.load()) sem_post(&g_StopRung);
}

MCB_t FinalStopCommand() {
    MCB_t cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cmd_move = CMD_MOVE_Stop;
    return cmd;
}
