// What the node's parts share with each other and nobody else: the flags between its flows of
// control, the signal sets, and the one way a start-up step reports its failure.
#ifndef NODEPARTS_H
#define NODEPARTS_H

#include "CommanderWatch.h"
#include "LevelZeroNode.h"
#include "LinkSupervisor.h"
#include "logmodule.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <string>

namespace level0 {
namespace node {

// Set by the stop action, read by every flow: the main loop leaves its loop, the sender thread
// and the signal worker take no more commands.
extern std::atomic<int> g_StopSignal;
// The sender thread's queue once created (READY=1 waits for it; the stop wakes the thread
// through it), and whether the thread wrote its last statistics.
extern std::atomic<int> g_CommandQueue;
extern std::atomic<bool> g_SenderDone;
// Posted once the node has logged the sender thread's creation: the thread's first steps (a
// queue that cannot be made ends the process) must not overtake that line.
extern sem_t g_SenderGo;

// Run times on the monotonic clock, the one the status channel's times are on.
double NowSeconds();

void AddSignals(sigset_t& set, const int* begin, const int* end);
// The signals that go to the signal worker, and those that stop the node.
sigset_t WorkerSignals();
sigset_t StopSignals();
std::string StopText(int signum);

// A start-up step failed: its line in the log at ERROR and `perror_text` with errno's text on
// standard error. Returns -1, the start's result.
int StartFailed(log_t& log, const std::string& log_text, const char* perror_text);

// ---- command intake
// The signal worker and the motion signals' actions; the signals that came early are taken
// once this returns 0.
int InstallMotionSignals(log_t& log);
// A command refused because the port is away: counted for the status channel.
void TallyPortAway(bool from_signal);

// ---- who may move the robot
// The pacer's report of a command that waited (its tally), and of one replaced (dropped_rate).
void PaceWritten(const PacedCommand& c, int result);
void PaceDropped(uint8_t origin);
// Result of SendAnonymous and SendAdmitted beside the robot's: the rule refused the command.
constexpr int ROBOT_CMD_REFUSED = 3;

// What the control object counts, from every thread; the main loop publishes them.
struct ControlCounters {
    std::atomic<uint32_t> refused_driven;
    std::atomic<uint32_t> refused_estop;
    std::atomic<uint32_t> refused_connections;
    std::atomic<uint32_t> dropped_rate;
    std::atomic<uint32_t> takeovers;
    std::atomic<uint32_t> commander_stops;
};
extern ControlCounters g_ControlCounters;

// A command of the queue or a signal, which carries no identity: handed to the robot (paced)
// when no connection drives and no latch holds, else refused (ROBOT_CMD_REFUSED, counted, `why`
// in words); a stop always goes. Otherwise cmd_MotionPaced's result.
int SendAnonymous(CRobot& robot, const MCB_t& cmd, uint8_t origin, std::string& why);
// A command a connection had admitted by the rule: refused only when a latch came since.
int SendAdmitted(CRobot& robot, const MCB_t& cmd, uint8_t origin, std::string& why);
// A motion signal that a control connection sent: it goes the signal path's way (its serial
// numbers, its report lines) without a second look by the rule. 0, or -1 when the worker's
// queue is full.
int QueueAdmittedSignal(int signum, pid_t sender, int value);

// Before any channel: refuses objects of another user, makes the runtime folder and takes up
// a latch left by an earlier run. -1 after the reason went to the log and standard error.
int PrepareRuntime(log_t& log);
// The control socket and its thread; -1 after StartFailed.
int StartControlServer(log_t& log, CRobot& robot);
void StopControlServer();
// The main loop's steps: the server's lines to the log (and standard error), the counters to
// the control object.
void ControlServer_Log(log_t& log);
void PublishControlCounters();

// ---- the stop
int InstallStopSignals();
// What the node does once a stop signal ended its loop: the controller is told to stop, the
// sender thread writes its last statistics, the main loop its own, and the status channel
// says "stopped". The channels stay.
// Started before the loop runs: when the loop has not come round to the orderly stop within
// STOP_LOOP_BOUND_MS of a stop signal (something outside holds it in a call), the stop frame goes
// out from this thread and the process ends, both logged aside from the loop's log.
int StartStopWatch(log_t& log);
// The process status of a stop that the stop watch had to finish.
constexpr int NODE_STALLED_STOP_EXIT = 1;

int NodeOrderlyStop(log_t& log, pthread_t sender, const LinkCounters& counters, double runtime,
                    NodeStatusChannel& status, const NodePose& pose, ServiceNotifier& notifier);

// ---- record publisher
// The shared record and its semaphore as the node writes them.
struct RecordChannel {
    Robot_msg_node01_t* msg;
    sem_t* mutex;
    ShmLockPolicy lock;
};
// Makes the record object and its semaphore afresh; -1 after StartFailed.
int MakeRecordChannel(log_t& log);
// Maps the record for writing and opens its semaphore; -1 after StartFailed.
int MapRecordChannel(log_t& log, RecordChannel& ch);

// ---- status publisher
// Makes the status object for the robot's port; -1 after StartFailed.
int OpenStatusChannel(log_t& log, NodeStatusChannel& ch);

// ---- the loop
struct NodeLoop {
    log_t* log;
    RecordChannel record;
    NodeStatusChannel status;
    NodePose pose;
    LinkCounters counters;
    LinkSupervisor link;
    ServiceNotifier notifier;
    CommanderWatcher* commanders;
    double start_runtime;
};
// The loop's wake-up (an eventfd): a stop and the sender's queue coming up do not wait for the
// heartbeat. WakeNodeLoop is async-signal-safe; before OpenLoopWake it does nothing.
int OpenLoopWake();
void WakeNodeLoop();
// Waits on the line and publishes until a stop signal comes.
void RunNodeLoop(NodeLoop& loop);

}  // namespace node
}  // namespace level0

#endif
