#include "LevelZeroNode.h"

#include "CommanderWatch.h"
#include "DeadReckon.h"
#include "FlightRecorder.h"
#include "LinkSupervisor.h"
#include "NodeSignals.h"
#include "ReportLimiter.h"
#include "logmodule.h"

#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

CRobot CCRobot;

uint16_t MotionSerialNum = 1000;
MCB_t cmd_motion = {0, 0, 0, 0, 0, 0, 0};
CommandTally g_CommandTally;

namespace {

// The final stop waits this long for a frame in progress, and then as long for the sender
// thread's last statistics.
const int STOP_SEND_WAIT_MS = 2000;
const double STOP_SENDER_WAIT_S = 2.0;

std::string g_LogDir = "./logs";

// Set by the stop action, read by every flow: the main loop leaves its loop, the sender thread
// and the signal worker take no more commands.
std::atomic<int> g_StopSignal{0};
// The sender thread's queue once created (READY=1 waits for it; the stop wakes the thread
// through it), and whether the thread wrote its last statistics.
std::atomic<int> g_CommandQueue{-1};
std::atomic<bool> g_SenderDone{false};
// Posted once the node has logged the sender thread's creation: the thread's first steps (a
// queue that cannot be made ends the process) must not overtake that line.
sem_t g_SenderGo;
static_assert(sizeof(mqd_t) == sizeof(int), "the queue descriptor is kept in an atomic int");

using level0::MOTION_SIGNALS;
const int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void AddSignals(sigset_t& set, const int* begin, const int* end) {
    for (const int* p = begin; p != end; ++p) sigaddset(&set, *p);
}

// The signals that go to the signal worker.
sigset_t WorkerSignals() {
    sigset_t set;
    sigemptyset(&set);
    AddSignals(set, std::begin(MOTION_SIGNALS), std::end(MOTION_SIGNALS));
    // Those the node has no command for: their default action would end the node, so they
    // take the signal path and are reported there.
    int others[NODE_SIGNALS_MAX];
    AddSignals(set, others, others + SignalsWithoutHandler(others));
    return set;
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    AddSignals(set, std::begin(STOP_SIGNALS), std::end(STOP_SIGNALS));
    return set;
}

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

std::string StopText(int signum) {
    return "Level-0 Stop: Received Signal " + std::to_string(signum) + " (" +
           StopSignalName(signum) + "), Commands No Longer Taken!";
}

// Receives per poll at most: enough for a line at full rate with polls far apart, and a bound,
// so that a stream without end cannot hold the loop.
const int MAX_FRAMES_PER_POLL = 16;

// Run times on the monotonic clock, the one the status channel's times are on.
double NowSeconds() {
    return level0::MonotonicSeconds();
}
using level0::MonotonicSeconds;

// What the signal action hands to the signal worker through the self-pipe. Smaller than
// PIPE_BUF, so every write and read moves one whole record.
struct MotionSignal {
    int signum;
    pid_t sender;
    int value;
};

std::atomic<int> g_signal_pipe_write{-1};
std::atomic<uint32_t> g_signals_lost{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal action needs lock-free atomics");
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the signal action needs lock-free atomics");

bool ReadWhole(int fd, void* data, size_t len) {
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Where the report lines of signals beyond the limit go.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

void* pThread_SignalWorker(void* argv) {
    BlockNodeSignals();
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(argv));
    uint32_t lost_reported = 0;
    NullBuffer null_buffer;
    std::ostream held_back(&null_buffer);
    ReportLimiter limiter;
    ReportLimiter_Reset(limiter, MonotonicSeconds());
    MotionSignal sig;
    for (;;) {
        // While report lines are held back, the wait is bounded so that their summary also
        // comes when the flood has ended.
        if (limiter.suppressed > 0) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 1000) == 0) {
                const ReportDecision d = ReportLimiter_Idle(limiter, MonotonicSeconds());
                if (d.summary_count > 0) WriteReportSummary(std::cout, d, limiter);
                continue;
            }
        }
        if (!ReadWhole(fd, &sig, sizeof sig)) break;
        if (g_StopSignal.load() != 0) continue;  // a stopping node takes no more commands
        const ReportDecision d = ReportLimiter_Take(limiter, MonotonicSeconds());
        if (d.summary_count > 0) WriteReportSummary(std::cout, d, limiter);
        std::ostream& out = d.write ? std::cout : held_back;
        FlightRecorder_SignalCommand(sig.signum, sig.sender, sig.value);
        uint32_t lost = g_signals_lost.load();
        if (lost != lost_reported) {
            out << "Lost " << lost - lost_reported << " Motion Signals: the signal queue was full!"
                << std::endl;
            lost_reported = lost;
        }
        ProcessMotionSignal(sig.signum, sig.sender, sig.value, CCRobot, out);
    }
    return nullptr;
}

// The pipe and its reader exist before the action is installed, so no signal finds
// nobody to take it.
int StartSignalWorker() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return -1;
    // Room for a long burst; the default capacity is kept when the system refuses.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    pthread_t worker;
    int rc = pthread_create(&worker, nullptr, pThread_SignalWorker,
                            reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])));
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    pthread_detach(worker);
    g_signal_pipe_write.store(fds[1]);
    return 0;
}

// A command that was not written because the port is away: counted, and warned about by the
// main loop at most once a second.
void TallyPortAway(bool from_signal, uint16_t serial) {
    TallyCommand(g_CommandTally, from_signal, false, serial);
    g_CommandTally.not_sent_port_away.fetch_add(1, std::memory_order_relaxed);
}

void WriteLinkMessages(log_t& log, const LinkStep& step) {
    for (int i = 0; i < step.count; ++i) {
        const LinkMessage& m = step.messages[i];
        log.fs(m.level) << m.text << std::endl;
        if (!m.stderr_text.empty()) std::cerr << m.stderr_text << std::endl;
    }
}

// The link's part of one poll: what the supervisor makes of it is logged, and the port closed
// or reopened as it says.
void KeepLink(LinkSupervisor& link, CRobot& robot, uint32_t good_frames, log_t& log,
              NodePose& pose) {
    LinkPoll poll;
    poll.now = MonotonicSeconds();
    poll.good_frames = good_frames;
    poll.loss = PortLoss{PORT_Usable, 0};
    if (link.state != LINK_PortLost)
        poll.loss = robot.m_UART1.CheckPort(LinkPathCheckDue(link, poll.now));
    poll.cmds_port_away = g_CommandTally.not_sent_port_away.load(std::memory_order_relaxed);
    const LinkStep step = LinkSupervise(link, poll);
    WriteLinkMessages(log, step);
    if (step.action == LINK_ClosePort) robot.ClosePort();
    if (step.action == LINK_ReopenPort) {
        const bool back = robot.ReopenPort() == 0;
        // CMD_SYS_Init puts the controller's robot back at the origin.
        if (back) NodePoseReset(pose);
        WriteLinkMessages(log, LinkReopened(link, MonotonicSeconds(), back));
    }
}

}  // namespace

void Handler_Signals_Main(int signum, siginfo_t* info, void* oldact) {
    (void)oldact;
    int saved_errno = errno;
    MotionSignal sig;
    sig.signum = signum;
    sig.sender = info ? info->si_pid : 0;
    sig.value = info ? info->si_value.sival_int : 0;
    int fd = g_signal_pipe_write.load();
    if (fd < 0 || write(fd, &sig, sizeof sig) != static_cast<ssize_t>(sizeof sig)) {
        g_signals_lost.fetch_add(1);
    }
    errno = saved_errno;
}

MCB_t GetCmdMotion() {
    MCB_t cmd;
    cmd.serialnum = 1000;
    cmd.priority = 0;
    cmd.cmd_move = CMD_MOVE_Forward;
    cmd.SetSpeed = 400;
    cmd.SetDis = 0;
    cmd.SetAngSpeed = 0;
    cmd.SetAngle = 0;
    return cmd;
}

int ProcessMotionSignal(int signum, pid_t sender, int motionParameter, CRobot& robot,
                        std::ostream& out) {
    MotionSerialNum = static_cast<uint16_t>(MotionSerialNum + 1);
    cmd_motion.serialnum = MotionSerialNum;
    cmd_motion.SetSpeed = 800;

    char line[128];
    snprintf(line, sizeof line, "Received Signal %d from process %d with parameter %d \n ", signum,
             static_cast<int>(sender), motionParameter);
    out << line;
    out << "Serial Number: " << MotionSerialNum << std::endl;

    // 64 bits: the magnitude of the most negative int does not fit an int.
    long long magnitude = llabs(static_cast<long long>(motionParameter));
    switch (signum) {
        case SIG_CMD_MOTION_FORWARD: {
            // Double precision, then toward zero: a magnitude of 3 gives 7.
            long long dis = static_cast<long long>(2.5 * static_cast<double>(magnitude));
            if (dis > 0xFFFF) {
                out << "Parameter " << motionParameter << " of Signal " << signum
                    << " Is Out of Range, Command Not Sent!" << std::endl;
                return 2;
            }
            cmd_motion.cmd_move = motionParameter > 0 ? CMD_MOVE_Forward : CMD_MOVE_Backward;
            cmd_motion.SetDis = static_cast<uint16_t>(dis);
            break;
        }
        case SIG_CMD_MOTION_TURNLEFT: {
            long long angle = 100 * magnitude;
            if (angle > 0xFFFF) {
                out << "Parameter " << motionParameter << " of Signal " << signum
                    << " Is Out of Range, Command Not Sent!" << std::endl;
                return 2;
            }
            cmd_motion.cmd_move = motionParameter > 0 ? CMD_MOVE_TurnLeft : CMD_MOVE_TurnRight;
            cmd_motion.SetAngle = static_cast<uint16_t>(angle);
            break;
        }
        case SIG_CMD_MOTION_STOP:
            cmd_motion.cmd_move = CMD_MOVE_Stop;
            break;
        default:
            snprintf(line, sizeof line, "Received Signal %d Has No Handlers!\n", signum);
            out << line << std::flush;
            return 1;
    }

    const int sent = robot.cmd_Motion(cmd_motion);
    if (sent == ROBOT_PORT_AWAY) {
        TallyPortAway(true, cmd_motion.serialnum);
        return -1;
    }
    if (sent != 0) {
        TallyCommand(g_CommandTally, true, false, cmd_motion.serialnum);
        out << "Failed to Send the Motion Command: " << std::endl;
        return -1;
    }
    TallyCommand(g_CommandTally, true, true, cmd_motion.serialnum);
    return 0;
}

void CountCommand(CommandCounters& c, uint8_t cmd_move) {
    switch (cmd_move) {
        case CMD_MOVE_Stop:
            ++c.cnt_cmdStop;
            break;
        case CMD_MOVE_Forward:
            ++c.cnt_cmdForward;
            break;
        case CMD_MOVE_Backward:
            ++c.cnt_cmdBackward;
            break;
        case CMD_MOVE_TurnLeft:
            ++c.cnt_cmdTurnleft;
            break;
        case CMD_MOVE_TurnRight:
            ++c.cnt_cmdTurnright;
            break;
        default:
            ++c.cnt_cmdUnknown;
            break;
    }
    ++c.cnt_cmdTotal;
}

void WriteCommandStatistics(std::ostream& os, const CommandCounters& c, double runtime) {
    os << "Command statistics information:"
       << "\n\t Total CMD count   : " << c.cnt_cmdTotal
       << "\n\t Send CMD Frequency: " << c.cnt_cmdTotal / runtime
       << "\n\t Stop Command      : " << c.cnt_cmdStop << "("
       << StatisticsRate(c.cnt_cmdStop, c.cnt_cmdTotal) << "%)"
       << "\n\t Forward command   : " << c.cnt_cmdForward << "("
       << StatisticsRate(c.cnt_cmdForward, c.cnt_cmdTotal) << "%)"
       << "\n\t Backward command  : " << c.cnt_cmdBackward << "("
       << StatisticsRate(c.cnt_cmdBackward, c.cnt_cmdTotal) << "%)"
       << "\n\t Turn left command : " << c.cnt_cmdTurnleft << "("
       << StatisticsRate(c.cnt_cmdTurnleft, c.cnt_cmdTotal) << "%)"
       << "\n\t Turn right command: " << c.cnt_cmdTurnright << "("
       << StatisticsRate(c.cnt_cmdTurnright, c.cnt_cmdTotal) << "%)"
       << "\n\t Unknown command   : " << c.cnt_cmdUnknown << "("
       << StatisticsRate(c.cnt_cmdUnknown, c.cnt_cmdTotal) << "%)"
       << "\n\t Read MQ Error     : " << c.cnt_ErrMQRecv << "\n\n";
}

void HandleCommandMessage(const char* buff, long len, CRobot& robot, CommandCounters& c,
                          log_t& log) {
    FlightRecorder_QueueCommand(buff, len);
    if (len < 0) {
        int saved_errno = errno;
        ++c.cnt_ErrMQRecv;
        log.fs(FATAL) << "Failed to Receive Command From Level-1" << std::endl;
        errno = saved_errno;
        perror("Warning-Level-0: Failed to Receive Command From Level-1");
        return;
    }
    if (len < static_cast<long>(sizeof(MCB_t))) {
        ++c.cnt_ErrMQRecv;
        log.fs(WARNING) << "Command From Level-1 Too Short: " << len << " Bytes, Not Sent!"
                        << std::endl;
        return;
    }
    MCB_t CommandToSend;
    std::memcpy(&CommandToSend, buff, sizeof CommandToSend);
    const int sent = robot.cmd_Motion(CommandToSend);
    if (sent == ROBOT_PORT_AWAY) {
        TallyPortAway(false, CommandToSend.serialnum);
    } else if (sent != 0) {
        TallyCommand(g_CommandTally, false, false, CommandToSend.serialnum);
        log.fs(FATAL) << "Failed to Send the Motion Command: " << std::endl;
    } else {
        TallyCommand(g_CommandTally, false, true, CommandToSend.serialnum);
    }
    CountCommand(c, CommandToSend.cmd_move);
}

namespace {

bool TakeIfFree(sem_t* mutex) {
    while (sem_trywait(mutex) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

PublishResult PublishRecord(sem_t* mutex, Robot_msg_node01_t* msg_ptr,
                            const sensor_info& sensor_data, const MotionStat_t& motion_stat,
                            const MotionRes_t& motion_res, ShmLockPolicy& policy, double now) {
    PublishResult r = {false, SHM_LOCK_None, 0.0, 0};
    const ShmLockStep step = ShmLock_Next(policy, now);
    bool taken = false;
    switch (step) {
        case SHM_LOCK_Wait:
            taken = level0::SemTakeWithin(mutex, SHM_LOCK_WAIT_MS);
            break;
        case SHM_LOCK_Try:
            taken = TakeIfFree(mutex);
            break;
        case SHM_LOCK_Override:
            sem_post(mutex);
            taken = TakeIfFree(mutex);
            break;
    }
    if (policy.busy) r.busy_for = now - policy.busy_since;
    r.event = ShmLock_Done(policy, step, taken, now);
    if (!taken) return r;
    // While the node holds it no token may be free; one that is came from a holder that was
    // taken for dead and posted after all.
    if (policy.overridden) {
        while (TakeIfFree(mutex)) ++r.late_posts_undone;
    }
    std::memcpy(&msg_ptr->RobotSensor, &sensor_data, sizeof sensor_data);
    std::memcpy(&msg_ptr->RobotState, &motion_stat, sizeof motion_stat);
    std::memcpy(&msg_ptr->RobotMotionRes, &motion_res, sizeof motion_res);
    sem_post(mutex);
    r.written = true;
    return r;
}

void LogPublishResult(log_t& log, const PublishResult& r) {
    switch (r.event) {
        case SHM_LOCK_BusyBegan:
            log.fs(WARNING) << "Semaphore sem_node01 Not Free Within " << SHM_LOCK_WAIT_MS
                            << " ms, Shared Record Not Updated Until It Is Free!" << std::endl;
            break;
        case SHM_LOCK_FreeAgain:
            log.fs(INFO) << "Semaphore sem_node01 Free Again After " << r.busy_for
                         << " s, Shared Record Updated!" << std::endl;
            break;
        case SHM_LOCK_HolderOverridden:
            log.fs(WARNING) << "Semaphore sem_node01 Taken For " << r.busy_for
                            << " s: Its Holder Is Dead or Stuck, Semaphore Posted Once!"
                            << std::endl;
            break;
        case SHM_LOCK_None:
            break;
    }
    if (r.late_posts_undone > 0)
        log.fs(WARNING) << "Semaphore sem_node01 Posted Late By a Former Holder: "
                        << r.late_posts_undone << " Token(s) Taken Back, Count Is 1 Again!"
                        << std::endl;
}

void TallyCommand(CommandTally& t, bool from_signal, bool sent, uint16_t serial) {
    if (!sent) {
        t.not_sent.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The serial first, published by the count: a status that shows the count shows its serial.
    t.last_serial.store(serial, std::memory_order_relaxed);
    (from_signal ? t.sent_signal : t.sent_queue).fetch_add(1, std::memory_order_release);
}

void NodePoseReset(NodePose& p) {
    std::memset(&p, 0, sizeof p);
}

void NodePoseUpdate(NodePose& p, const sensor_info& sensor, const MotionStat_t& state) {
    if (!p.have_frame) {
        p.hall_left = sensor.Hall_Left_Total;
        p.hall_right = sensor.Hall_Right_Total;
        p.have_frame = true;
    }
    // The totals wrap like the controller's counters.
    const uint32_t dl = sensor.Hall_Left_Total - p.hall_left;
    const uint32_t dr = sensor.Hall_Right_Total - p.hall_right;
    p.pose =
        ImuPoseUpdate(p.pose, state.State, sensor.IMU7011_Angle,
                      static_cast<float>(dl / TICKS_PER_MM), static_cast<float>(dr / TICKS_PER_MM));
    p.hall_left = sensor.Hall_Left_Total;
    p.hall_right = sensor.Hall_Right_Total;
}

void PublishNodeStatus(NodeStatusChannel& ch, const LinkCounters& link, const CommandTally& cmds,
                       const NodePose& pose) {
    if (ch.shared == nullptr) return;
    NodeStatus_t& st = ch.local;
    st.heartbeat_ns = MonotonicNs();
    st.frames_good = link.cnt_CorrectFrame;
    st.frames_broken = link.cnt_Err_BrokenFrame;
    st.frames_empty = link.cnt_Err_EmptyFrame;
    st.cmds_sent_queue = cmds.sent_queue.load(std::memory_order_acquire);
    st.cmds_sent_signal = cmds.sent_signal.load(std::memory_order_acquire);
    st.cmds_not_sent = cmds.not_sent.load(std::memory_order_relaxed);
    st.last_serial = static_cast<uint16_t>(cmds.last_serial.load(std::memory_order_relaxed));
    st.pose_x_mm = pose.pose.x;
    st.pose_y_mm = pose.pose.y;
    st.pose_heading_deg = pose.pose.theta;
    NodeStatus_Store(ch.shared, st);
}

void* pThread_SendCommand(void* argv) {
    (void)argv;
    BlockNodeSignals();
    while (sem_wait(&g_SenderGo) != 0 && errno == EINTR) {
    }
    log_t log(g_LogDir + "/pThread_SendCommand" + time_filename_str(),
              "UART Send Command By Ostrel ");

    mqd_t mq_cmd = level0::CreateCommandQueue();
    struct mq_attr mqCMD_attr;
    std::memset(&mqCMD_attr, 0, sizeof mqCMD_attr);
    if (mq_cmd == static_cast<mqd_t>(-1) || mq_getattr(mq_cmd, &mqCMD_attr) != 0) {
        perror("Error-Level-0: Failed to Create Message Queue: /MQ_Command");
        // _exit, not exit: static destructors would pull CCRobot and the streams away
        // from the other threads while they still use them.
        std::cout.flush();
        std::cerr.flush();
        fflush(nullptr);
        _exit(-1);
    }
    g_CommandQueue.store(static_cast<int>(mq_cmd));
    log.fs(INFO) << "Init: MQ_Command Created!" << std::endl;

    std::vector<char> buff(static_cast<size_t>(mqCMD_attr.mq_msgsize));
    log.fs(INFO) << "Info-Level-0: pThread_SendCommand Start to Work!" << std::endl;

    CommandCounters counters;
    std::memset(&counters, 0, sizeof counters);
    double Start_Runtime = NowSeconds();
    double Total_Runtime = 0;
    uint32_t tickCNT = 0;
    while (g_StopSignal.load() == 0) {
        unsigned int prio;
        ssize_t len = mq_receive(mq_cmd, buff.data(), buff.size(), &prio);
        if (g_StopSignal.load() != 0) break;  // what came with the stop is not taken
        HandleCommandMessage(buff.data(), static_cast<long>(len), CCRobot, counters, log);
        Total_Runtime = NowSeconds() - Start_Runtime;
        ++tickCNT;
        if (tickCNT % 10 == 0) {
            std::ofstream& os = log.fs(INFO);
            WriteCommandStatistics(os, counters, Total_Runtime);
            os << std::endl;
        }
    }
    log.fs(INFO) << StopText(g_StopSignal.load()) << std::endl;
    std::ofstream& os = log.fs(INFO);
    WriteCommandStatistics(os, counters, NowSeconds() - Start_Runtime);
    os << std::endl;
    g_SenderDone.store(true);
    return nullptr;
}

void SetNodeLogDir(const std::string& dir) {
    g_LogDir = dir;
}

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
}

MCB_t FinalStopCommand() {
    MCB_t cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cmd_move = CMD_MOVE_Stop;
    return cmd;
}

namespace {

// Restart: a stop that comes during start-up must not cut the init frame's write short.
int InstallStopSignals() {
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

// What the node does once a stop signal ended its loop: the controller is told to stop, the
// sender thread writes its last statistics, the main loop its own, and the status channel
// says "stopped". The channels stay.
int NodeOrderlyStop(log_t& log, pthread_t sender, const LinkCounters& counters, double runtime,
                    NodeStatusChannel& status, const NodePose& pose, ServiceNotifier& notifier) {
    // A second stop signal must not cut the stop frame's write short.
    sigset_t stop_set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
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
    PublishNodeStatus(status, counters, g_CommandTally, pose);
    return 0;
}

}  // namespace

int P_COM_Node0(pid_t L1_pid) {
    log_t log(g_LogDir + "/COM_UART" + time_filename_str(), "Command Update Module");
    if (InstallStopSignals() != 0) {
        perror("Error-Level-0: Install Stop Signals Failed!");
        return -1;
    }

    if (CCRobot.cmd_SystemInit() != 0) {
        const PortOpenResult& open = CCRobot.m_UART1.LastOpen();
        if (open.step == PORT_OPEN_Busy) {
            log.fs(ERROR) << PortInUseText(CCRobot.PortName(), open.holder)
                          << ", program will exit with code -1." << std::endl;
        }
        log.fs(ERROR) << "Failed to initialize the system, program will exit with code -1."
                      << std::endl;
        return -1;
    }
    log.fs(INFO) << "Level-0 Init: System(STM 32) Initialized!" << std::endl;

    std::memset(&cmd_motion, 0, sizeof cmd_motion);

    pthread_t m_pid_L0_CommandRecvAndSend;
    sem_init(&g_SenderGo, 0, 0);
    int rc = pthread_create(&m_pid_L0_CommandRecvAndSend, nullptr, pThread_SendCommand, nullptr);
    if (rc != 0) {
        log.fs(ERROR) << "Failed To Create pThread_SendCommand, Program will exit with code -1."
                      << std::endl;
        errno = rc;
        perror("Error-Level-0: Failed To Create pThread_SendCommand");
        return -1;
    }
    log.fs(INFO) << "Level-0 Init: pThread_SendCommand created!" << std::endl;
    sem_post(&g_SenderGo);

    const int created = level0::CreateRecordObject();
    if (created == level0::RECORD_CreateFailed) {
        int saved_errno = errno;
        log.fs(ERROR) << "Failed to create shared memory object, program will exit with code -1."
                      << std::endl;
        errno = saved_errno;
        perror("Error-Level-0: Failed to Create shm_msg01--/shm_node01:");
        return -1;
    }
    if (created != level0::RECORD_Ok) {
        int saved_errno = errno;
        log.fs(ERROR) << "Failed to modify the shared memory size, program will exit with code -1."
                      << std::endl;
        errno = saved_errno;
        perror("Error-Level-0: Failed to modify the shared memory size: ");
        return -1;
    }

    sem_t* mutex = level0::CreateRecordSemaphore();
    if (mutex == SEM_FAILED) {
        log.fs(ERROR) << "Failed to Open the semaphore" << std::endl;
        perror(" Error-Level-0: Failed to Open the semaphore--/sem_node01:");
        return -1;
    }
    sem_close(mutex);
    log.fs(INFO) << "Level-0 Init: Shared memory object Initialized!" << std::endl;

    NodeStatusChannel status;
    std::memset(&status, 0, sizeof status);
    if (NodeStatus_Create(shm_status01, CCRobot.PortName().c_str(), &status.shared) != 0) {
        log.fs(ERROR) << "Failed to create the status object " shm_status01
                         ", program will exit with code -1."
                      << std::endl;
        perror("Error-Level-0: Failed to Create the status object " shm_status01);
        return -1;
    }
    NodeStatus_Load(status.shared, status.local);
    NodePose pose;
    NodePoseReset(pose);  // cmd_SystemInit sent CMD_SYS_Init

    if (StartSignalWorker() != 0) {
        perror("Error-Level-0: Install Signal SIG_CMD_MOTION Failed!");
        return -1;
    }
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO;  // no SA_RESTART
    act.sa_sigaction = Handler_Signals_Main;
    for (int signum : MOTION_SIGNALS) {
        if (sigaction(signum, &act, nullptr) != 0) {
            perror("Error-Level-0: Install Signal SIG_CMD_MOTION Failed!");
            return -1;
        }
        log.fs(INFO) << "Level-0 Init: Installed Signal SIG_CMD_MOTION" << std::endl;
    }
    int others[NODE_SIGNALS_MAX];
    const int other_count = SignalsWithoutHandler(others);
    for (int i = 0; i < other_count; ++i) {
        if (sigaction(others[i], &act, nullptr) != 0) {
            perror("Error-Level-0: Install Signal SIG_CMD_MOTION Failed!");
            return -1;
        }
    }
    sigset_t early = WorkerSignals();  // those that came before their action are taken now
    pthread_sigmask(SIG_UNBLOCK, &early, nullptr);

    sensor_info sensor_data;
    MotionStat_t motion_stat;
    MotionRes_t motion_res;
    std::memset(&sensor_data, 0, sizeof sensor_data);
    std::memset(&motion_stat, 0, sizeof motion_stat);
    std::memset(&motion_res, 0, sizeof motion_res);

    Robot_msg_node01_t* msg_ptr = nullptr;
    const int mapped = level0::MapRecord(true, &msg_ptr);
    if (mapped == level0::RECORD_OpenFailed) {
        int saved_errno = errno;
        log.fs(ERROR) << "Failed to open the share memory object /shm_node01" << std::endl;
        errno = saved_errno;
        perror("Error-Level-0: Failed to Open shm_msg01--/shm_node01:");
        return -1;
    }
    if (mapped != level0::RECORD_Ok) {
        int saved_errno = errno;
        log.fs(ERROR) << "Failed to map the share memory object /shm_node01" << std::endl;
        errno = saved_errno;
        perror("Error-Level-0: Failed to Map shm_msg01--/shm_node01:");
        return -1;
    }

    mutex = level0::OpenRecordSemaphore();
    if (mutex == SEM_FAILED) {
        log.fs(ERROR) << "Failed to Open the semaphore" << std::endl;
        perror(" Error-Level-0: Failed to Open the semaphore--/sem_node01:");
        return -1;
    }
    log.fs(INFO) << "Level-0 Init: Variables Initialized!" << std::endl;
    log.fs(INFO) << "Communication thread at level-0 is working..." << std::endl;

    LinkCounters counters;
    std::memset(&counters, 0, sizeof counters);
    ShmLockPolicy shm_lock;
    ShmLock_Reset(shm_lock);
    ServiceNotifier notifier;
    ServiceNotifier_Open(notifier);
    double Start_Runtime = NowSeconds();
    double Total_Runtime = 0;
    // Unsigned: an int would overflow after some months of running.
    uint32_t tickCNT = 0;
    LinkSupervisor link;
    LinkSupervisorStart(link, CCRobot.PortName(),
                        static_cast<double>(status.local.start_monotonic_ns) * 1e-9);
    // The robot stops when the process that commands it dies.
    CommanderWatcher commanders;
    std::string watch_note;
    CommanderWatcher_Start(commanders, L1_pid, CCRobot, watch_note);
    if (!watch_note.empty()) log.fs(WARNING) << watch_note << std::endl;
    while (g_StopSignal.load() == 0) {
        // Every whole frame already received, not one per poll: the controller may send
        // faster than the loop polls.
        const uint32_t good_before = counters.cnt_CorrectFrame;
        for (int n = 0; link.state != LINK_PortLost && n < MAX_FRAMES_PER_POLL; ++n) {
            int result = CCRobot.m_UART1.Recv(sensor_data, motion_stat, motion_res);
            switch (result) {
                case 0:
                    CCRobot.SetSensors(sensor_data);
                    CCRobot.SetMotionState(motion_stat);
                    CCRobot.SetMotionRes(motion_res);
                    NodePoseUpdate(pose, sensor_data, motion_stat);
                    status.local.last_frame_ns = MonotonicNs();
                    LogPublishResult(log, PublishRecord(mutex, msg_ptr, sensor_data, motion_stat,
                                                        motion_res, shm_lock, NowSeconds()));
                    ++counters.cnt_CorrectFrame;
                    break;
                case 1:
                    if (n == 0) ++counters.cnt_Err_EmptyFrame;
                    break;
                case -1:
                    log.fs(WARNING) << "Received UART Frame Broken!" << std::endl;
                    ++counters.cnt_Err_BrokenFrame;
                    break;
                default:
                    ++counters.cnt_Err_Unknown;
                    log.fs(FATAL) << "This Line Should Never be Output!" << std::endl;
                    break;
            }
            if (result == 1) break;
        }
        counters.cnt_TotalFrame = counters.cnt_CorrectFrame + counters.cnt_Err_BrokenFrame;
        KeepLink(link, CCRobot, counters.cnt_CorrectFrame - good_before, log, pose);
        status.local.link_state = link.state;
        status.local.reconnections = link.reconnections;
        status.local.queue_ready = g_CommandQueue.load() >= 0 ? 1 : 0;
        PublishNodeStatus(status, counters, g_CommandTally, pose);
        CommanderWatcher_Log(commanders, log);
        FlightRecorder_LogFailure(log);
        usleep(5000);
        Total_Runtime = NowSeconds() - Start_Runtime;
        ++tickCNT;
        if (tickCNT % LINK_STATISTICS_POLLS == 0) {
            std::ofstream& os = log.fs(INFO);
            WriteLinkStatistics(os, counters, Total_Runtime, CCRobot.PortName().c_str());
            os << std::endl;
        }
        ServiceNotifier_Tick(notifier, g_CommandQueue.load() >= 0, NowSeconds());
    }
    CommanderWatcher_Stop(commanders, log);
    return NodeOrderlyStop(log, m_pid_L0_CommandRecvAndSend, counters, NowSeconds() - Start_Runtime,
                           status, pose, notifier);
}
