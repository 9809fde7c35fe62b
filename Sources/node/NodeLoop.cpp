// The node's main loop: every whole frame the line holds is decoded, stored in the robot object
// and published; the link is supervised, the status published and the statistics logged.
#include "NodeParts.h"

#include "CommanderWatch.h"
#include "FlightRecorder.h"

#include <unistd.h>

#include <cstring>
#include <iostream>

namespace level0 {
namespace node {
namespace {

// Receives per poll at most: enough for a line at full rate with polls far apart, and a bound,
// so that a stream without end cannot hold the loop.
const int MAX_FRAMES_PER_POLL = 16;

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

void RunNodeLoop(NodeLoop& L) {
    log_t& log = *L.log;
    sensor_info sensor_data;
    MotionStat_t motion_stat;
    MotionRes_t motion_res;
    std::memset(&sensor_data, 0, sizeof sensor_data);
    std::memset(&motion_stat, 0, sizeof motion_stat);
    std::memset(&motion_res, 0, sizeof motion_res);
    // Unsigned: an int would overflow after some months of running.
    uint32_t tickCNT = 0;
    while (g_StopSignal.load() == 0) {
        // Every whole frame already received, not one per poll: the controller may send
        // faster than the loop polls.
        const uint32_t good_before = L.counters.cnt_CorrectFrame;
        for (int n = 0; L.link.state != LINK_PortLost && n < MAX_FRAMES_PER_POLL; ++n) {
            int result = CCRobot.m_UART1.Recv(sensor_data, motion_stat, motion_res);
            switch (result) {
                case 0:
                    CCRobot.SetSensors(sensor_data);
                    CCRobot.SetMotionState(motion_stat);
                    CCRobot.SetMotionRes(motion_res);
                    NodePoseUpdate(L.pose, sensor_data, motion_stat);
                    L.status.local.last_frame_ns = MonotonicNs();
                    LogPublishResult(
                        log, PublishRecord(L.record.mutex, L.record.msg, sensor_data, motion_stat,
                                           motion_res, L.record.lock, NowSeconds()));
                    ++L.counters.cnt_CorrectFrame;
                    break;
                case 1:
                    if (n == 0) ++L.counters.cnt_Err_EmptyFrame;
                    break;
                case -1:
                    log.fs(WARNING) << "Received UART Frame Broken!" << std::endl;
                    ++L.counters.cnt_Err_BrokenFrame;
                    break;
                default:
                    ++L.counters.cnt_Err_Unknown;
                    log.fs(FATAL) << "This Line Should Never be Output!" << std::endl;
                    break;
            }
            if (result == 1) break;
        }
        L.counters.cnt_TotalFrame = L.counters.cnt_CorrectFrame + L.counters.cnt_Err_BrokenFrame;
        KeepLink(L.link, CCRobot, L.counters.cnt_CorrectFrame - good_before, log, L.pose);
        L.status.local.link_state = L.link.state;
        L.status.local.reconnections = L.link.reconnections;
        L.status.local.queue_ready = g_CommandQueue.load() >= 0 ? 1 : 0;
        PublishNodeStatus(L.status, L.counters, g_CommandTally, CCRobot, L.pose);
        CommanderWatcher_Log(*L.commanders, log);
        FlightRecorder_LogFailure(log);
        usleep(5000);
        const double Total_Runtime = NowSeconds() - L.start_runtime;
        ++tickCNT;
        if (tickCNT % LINK_STATISTICS_POLLS == 0) {
            std::ofstream& os = log.fs(INFO);
            WriteLinkStatistics(os, L.counters, Total_Runtime, CCRobot.PortName().c_str());
            os << std::endl;
        }
        ServiceNotifier_Tick(L.notifier, g_CommandQueue.load() >= 0, NowSeconds());
    }
}

}  // namespace node
}  // namespace level0
