// The Level-0 communication node: bridges the serial link to the motion controller and
// the channels through which the other processes of the robot program meet it.
#ifndef LEVELZERONODE_H
#define LEVELZERONODE_H

#include "ChassisHub.h"
#include "DeadReckon.h"
#include "LinkStatistics.h"
#include "MyHeader.h"
#include "NodeChannels.h"
#include "NodeRecord.h"
#include "NodeService.h"
#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

class log_t;

// The one robot object of the program.
extern CRobot CCRobot;

// State of the signal command path: the serial number of the last signal command and
// the command record that successive signals keep changing.
extern uint16_t MotionSerialNum;
extern MCB_t cmd_motion;

// Entry of the node. Returns -1 when a start-up step fails, 0 after an orderly stop
// (SIGTERM, SIGINT or SIGHUP).
int P_COM_Node0(pid_t L1_pid);

// How P_COM_Node0 runs; set before it starts (its signature, fixed for the robot program,
// has room for the Level-1 pid only).
struct NodeConfig {
    std::string log_dir;  // where the node writes its two logs
    // A port that cannot be opened at start is waited for as a lost one (the node comes up with
    // its channels and the link away) instead of ending the start.
    bool wait_port;
};
// "./logs", no wait.
NodeConfig DefaultNodeConfig();
void SetNodeConfig(const NodeConfig& config);
const NodeConfig& CurrentNodeConfig();

// Blocks in the calling thread every signal whose action P_COM_Node0 installs. The program
// calls it first thing, so that a signal that comes before its action waits for it instead of
// ending the process; threads started later inherit the mask, and P_COM_Node0 unblocks the
// signals in its own thread once their actions are in place.
void BlockNodeSignals();

// The stop signal that ended the main loop, 0 while the node runs. The action of the stop
// signals only records the first one; the main loop does the rest.
int NodeStopSignal();
void RequestNodeStop(int signum);

// The last frame a stopping node sends: a stop with serial number 0, which no higher level
// uses for its own commands, so none takes its result for one of theirs.
MCB_t FinalStopCommand();

// Thread entry: forwards the commands posted to MQ_Command to the controller.
void* pThread_SendCommand(void* argv);

// Action of the motion signals. It only queues the signal for the node's signal worker,
// which does the reporting and sending outside the signal context.
void Handler_Signals_Main(int signum, siginfo_t* info, void* oldact);

MCB_t GetCmdMotion();

// The work for one motion signal, in the order of arrival: serial number, report lines on
// `out`, command through `robot`. 0 sent, 1 no motion signal, 2 parameter out of range
// (nothing sent), 3 refused (another commander drives, or the emergency stop is latched:
// "Motion Command Refused: ..." on `out`), -1 the send failed.
int ProcessMotionSignal(int signum, pid_t sender, int motionParameter, CRobot& robot,
                        std::ostream& out);
// The same for a signal a control connection sent: `admitted` by the rule already.
int ProcessSignalCommand(int signum, pid_t sender, int motionParameter, bool admitted,
                         CRobot& robot, std::ostream& out);

// The main loop's statistics block for the build's port.
inline void WriteLinkStatistics(std::ostream& os, const LinkCounters& c, double runtime) {
    WriteLinkStatistics(os, c, runtime, UART1_NAME_str);
}

struct CommandCounters {
    uint32_t cnt_cmdStop;
    uint32_t cnt_cmdForward;
    uint32_t cnt_cmdBackward;
    uint32_t cnt_cmdTurnleft;
    uint32_t cnt_cmdTurnright;
    uint32_t cnt_cmdUnknown;  // the _Free variants included
    uint32_t cnt_cmdTotal;
    uint32_t cnt_ErrMQRecv;  // failed receives and messages too short to hold a command
};

void CountCommand(CommandCounters& c, uint8_t cmd_move);

// The sender thread's statistics block, without the final end of line.
void WriteCommandStatistics(std::ostream& os, const CommandCounters& c, double runtime);

// One receive attempt of the sender thread: `len` as mq_receive returned it (negative
// with errno set on failure). Sends the command in the first 12 bytes, counts and logs.
void HandleCommandMessage(const char* buff, long len, CRobot& robot, CommandCounters& c,
                          log_t& log);

struct PublishResult {
    bool written;
    ShmLockEvent event;
    double busy_for;             // seconds the semaphore had been taken, for SHM_LOCK_FreeAgain
    unsigned late_posts_undone;  // tokens a former holder posted after the node posted for it
};

// Copies the three records into the shared record while holding `mutex`, taken as `policy`
// says at time `now` (seconds): a reader that died holding it must not stop the node, and one
// that holds it for a copy must not be disturbed.
PublishResult PublishRecord(sem_t* mutex, Robot_msg_node01_t* msg_ptr,
                            const sensor_info& sensor_data, const MotionStat_t& motion_stat,
                            const MotionRes_t& motion_res, ShmLockPolicy& policy, double now);

// The log lines for what a publish changed; nothing for a plain write or a skip in a spell.
void LogPublishResult(log_t& log, const PublishResult& r);

// Commands the node wrote to the line, or could not write, for its status channel. The sender
// thread and the signal worker count; the main loop publishes.
struct CommandTally {
    std::atomic<uint32_t> sent_queue;
    std::atomic<uint32_t> sent_signal;
    std::atomic<uint32_t> not_sent;
    std::atomic<uint32_t> not_sent_port_away;  // of not_sent: refused while the port was away
};
extern CommandTally g_CommandTally;

// Counts one command: written (`sent`) or not, from a signal or from the queue.
void TallyCommand(CommandTally& t, bool from_signal, bool sent);

// The node's side of its status channel: `local` is filled by the loop, `shared` is the mapped
// object. A null `shared` (the channel could not be made) makes publishing a no-op.
struct NodeStatusChannel {
    NodeStatus_t* shared;
    NodeStatus_t local;
};

// Fills `local` from the loop's counters, the command tally, the last command `robot` wrote and
// the pose, and publishes it.
void PublishNodeStatus(NodeStatusChannel& ch, const LinkCounters& link, const CommandTally& cmds,
                       const CRobot& robot, const NodePose& pose);

#endif
