// The node's command intake: commands posted to the queue, taken by the sender thread, and
// motion signals, queued by their action for the signal worker. Both send through CCRobot and
// count what they sent for the status channel.
#include "NodeParts.h"

#include "FlightRecorder.h"
#include "NodeSignals.h"
#include "ReportLimiter.h"

#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <vector>

uint16_t MotionSerialNum = 1000;
MCB_t cmd_motion = {0, 0, 0, 0, 0, 0, 0};
CommandTally g_CommandTally;

namespace level0 {
namespace node {
namespace {

// What the signal action hands to the signal worker through the self-pipe. Smaller than
// PIPE_BUF, so every write and read moves one whole record.
struct MotionSignal {
    int signum;
    pid_t sender;
    int value;
    int admitted;  // 1: sent through a control connection, whose rule let it through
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

sem_t g_WorkerGo;

void* pThread_SignalWorker(void* argv) {
    BlockNodeSignals();
    // The motion signals come to this thread only, and only once their actions are installed:
    // the action's write to the pipe then wakes its own reader, and the main loop is not
    // interrupted by them.
    while (sem_wait(&g_WorkerGo) != 0 && errno == EINTR) {
    }
    sigset_t mine = WorkerSignals();
    pthread_sigmask(SIG_UNBLOCK, &mine, nullptr);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(argv));
    uint32_t lost_reported = 0;
    NullBuffer null_buffer;
    std::ostream held_back(&null_buffer);
    ReportLimiter limiter;
    ReportLimiter_Reset(limiter, MonotonicSeconds());
    MotionSignal sig;
    for (;;) {
        // While report lines are held back, the wait is bounded so that their summary also
        // comes when the flood has ended. The wait is in poll, never in read: a signal that
        // lands while this thread is asleep must run its action then, and ThreadSanitizer
        // defers an action until the thread leaves a blocking read.
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, limiter.suppressed > 0 ? 1000 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            const ReportDecision d = ReportLimiter_Idle(limiter, MonotonicSeconds());
            if (d.summary_count > 0) WriteReportSummary(std::cout, d, limiter);
            continue;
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
        ProcessSignalCommand(sig.signum, sig.sender, sig.value, sig.admitted != 0, CCRobot, out);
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
    sem_init(&g_WorkerGo, 0, 0);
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

}  // namespace

int QueueAdmittedSignal(int signum, pid_t sender, int value) {
    const MotionSignal sig{signum, sender, value, 1};
    const int fd = g_signal_pipe_write.load();
    if (fd < 0 || write(fd, &sig, sizeof sig) != static_cast<ssize_t>(sizeof sig)) {
        g_signals_lost.fetch_add(1);
        return -1;
    }
    return 0;
}

void PaceWritten(const PacedCommand& c, int result) {
    if (c.origin == ORIGIN_Node) return;
    const bool from_signal = c.origin == ORIGIN_Signal;
    if (result == ROBOT_PORT_AWAY)
        TallyPortAway(from_signal);
    else
        TallyCommand(g_CommandTally, from_signal, result == 0);
}

void PaceDropped(uint8_t origin) {
    (void)origin;
    g_ControlCounters.dropped_rate.fetch_add(1, std::memory_order_relaxed);
}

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

// A command that was not written because the port is away: counted, and warned about by the
// main loop at most once a second.
void TallyPortAway(bool from_signal) {
    TallyCommand(g_CommandTally, from_signal, false);
    g_CommandTally.not_sent_port_away.fetch_add(1, std::memory_order_relaxed);
}

int InstallMotionSignals(log_t& log) {
    if (StartSignalWorker() != 0)
        return StartFailed(log,
                           "Failed to Start the Signal Worker, program will exit with code 255.",
                           "Error-Level-0: Install Signal SIG_CMD_MOTION Failed!");
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO;  // no SA_RESTART
    act.sa_sigaction = Handler_Signals_Main;
    for (int signum : MOTION_SIGNALS) {
        if (sigaction(signum, &act, nullptr) != 0)
            return StartFailed(
                log, "Failed to Install Signal SIG_CMD_MOTION, program will exit with code 255.",
                "Error-Level-0: Install Signal SIG_CMD_MOTION Failed!");
        log.fs(INFO) << "Level-0 Init: Installed Signal SIG_CMD_MOTION" << std::endl;
    }
    int others[NODE_SIGNALS_MAX];
    const int other_count = SignalsWithoutHandler(others);
    for (int i = 0; i < other_count; ++i) {
        if (sigaction(others[i], &act, nullptr) != 0)
            return StartFailed(
                log, "Failed to Install Signal SIG_CMD_MOTION, program will exit with code 255.",
                "Error-Level-0: Install Signal SIG_CMD_MOTION Failed!");
    }
    // Those that came before their action are taken now, by the worker.
    sem_post(&g_WorkerGo);
    return 0;
}

}  // namespace node
}  // namespace level0

using namespace level0::node;

void Handler_Signals_Main(int signum, siginfo_t* info, void* oldact) {
    (void)oldact;
    int saved_errno = errno;
    MotionSignal sig;
    sig.signum = signum;
    sig.sender = info ? info->si_pid : 0;
    sig.value = info ? info->si_value.sival_int : 0;
    sig.admitted = 0;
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
    return ProcessSignalCommand(signum, sender, motionParameter, false, robot, out);
}

int ProcessSignalCommand(int signum, pid_t sender, int motionParameter, bool admitted,
                         CRobot& robot, std::ostream& out) {
    MotionSerialNum = static_cast<uint16_t>(MotionSerialNum + 1);
    cmd_motion.serialnum = MotionSerialNum;
    cmd_motion.SetSpeed = 800;

    // The command goes on the line first and is reported after: the report lines are written
    // to a file or a terminal and must not delay the robot.
    enum { Sent, NoHandler, OutOfRange } what = Sent;
    // 64 bits: the magnitude of the most negative int does not fit an int.
    long long magnitude = llabs(static_cast<long long>(motionParameter));
    switch (signum) {
        case SIG_CMD_MOTION_FORWARD: {
            // Double precision, then toward zero: a magnitude of 3 gives 7.
            long long dis = static_cast<long long>(2.5 * static_cast<double>(magnitude));
            if (dis > 0xFFFF) {
                what = OutOfRange;
                break;
            }
            cmd_motion.cmd_move = motionParameter > 0 ? CMD_MOVE_Forward : CMD_MOVE_Backward;
            cmd_motion.SetDis = static_cast<uint16_t>(dis);
            break;
        }
        case SIG_CMD_MOTION_TURNLEFT: {
            long long angle = 100 * magnitude;
            if (angle > 0xFFFF) {
                what = OutOfRange;
                break;
            }
            cmd_motion.cmd_move = motionParameter > 0 ? CMD_MOVE_TurnLeft : CMD_MOVE_TurnRight;
            cmd_motion.SetAngle = static_cast<uint16_t>(angle);
            break;
        }
        case SIG_CMD_MOTION_STOP:
            cmd_motion.cmd_move = CMD_MOVE_Stop;
            break;
        default:
            what = NoHandler;
            break;
    }
    std::string why;
    const int sent = what != Sent ? 0
                     : admitted   ? SendAdmitted(robot, cmd_motion, ORIGIN_Signal, why)
                                  : SendAnonymous(robot, cmd_motion, ORIGIN_Signal, why);

    char line[128];
    snprintf(line, sizeof line, "Received Signal %d from process %d with parameter %d \n ", signum,
             static_cast<int>(sender), motionParameter);
    out << line;
    out << "Serial Number: " << MotionSerialNum << std::endl;
    if (what == OutOfRange) {
        out << "Parameter " << motionParameter << " of Signal " << signum
            << " Is Out of Range, Command Not Sent!" << std::endl;
        return 2;
    }
    if (what == NoHandler) {
        snprintf(line, sizeof line, "Received Signal %d Has No Handlers!\n", signum);
        out << line << std::flush;
        return 1;
    }
    if (sent == ROBOT_CMD_REFUSED) {
        out << "Motion Command Refused: " << why << std::endl;
        return 3;
    }
    // One that waits for the line is counted once it is written.
    if (sent == ROBOT_CMD_WAITING) return 0;
    if (sent == ROBOT_PORT_AWAY) {
        TallyPortAway(true);
        return -1;
    }
    if (sent != 0) {
        TallyCommand(g_CommandTally, true, false);
        out << "Failed to Send the Motion Command: " << std::endl;
        return -1;
    }
    TallyCommand(g_CommandTally, true, true);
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
    std::string why;
    const int sent = SendAnonymous(robot, CommandToSend, ORIGIN_Queue, why);
    if (sent == ROBOT_CMD_REFUSED) {
        // At most one line a second: a refused flood must not fill the log.
        static double next_line = 0;
        static uint32_t held = 0;
        const double now = NowSeconds();
        if (now >= next_line) {
            std::string line = "Command #" + std::to_string(CommandToSend.serialnum) +
                               " From Level-1 Refused: " + why;
            if (held > 0) line += " (and " + std::to_string(held) + " more since the last line)";
            log.fs(WARNING) << line << std::endl;
            next_line = now + 1.0;
            held = 0;
        } else {
            ++held;
        }
    } else if (sent == ROBOT_CMD_WAITING) {
        // counted once written
    } else if (sent == ROBOT_PORT_AWAY) {
        TallyPortAway(false);
    } else if (sent != 0) {
        TallyCommand(g_CommandTally, false, false);
        log.fs(FATAL) << "Failed to Send the Motion Command: " << std::endl;
    } else {
        TallyCommand(g_CommandTally, false, true);
    }
    CountCommand(c, CommandToSend.cmd_move);
}

void TallyCommand(CommandTally& t, bool from_signal, bool sent) {
    if (!sent) {
        t.not_sent.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Release: the serial the robot object stored when it wrote the frame comes with the count.
    (from_signal ? t.sent_signal : t.sent_queue).fetch_add(1, std::memory_order_release);
}

void* pThread_SendCommand(void* argv) {
    (void)argv;
    BlockNodeSignals();
    while (sem_wait(&g_SenderGo) != 0 && errno == EINTR) {
    }
    log_t log(CurrentNodeConfig().log_dir + "/pThread_SendCommand" + time_filename_str(),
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
    WakeNodeLoop();  // the status says ready now, not at the next heartbeat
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
