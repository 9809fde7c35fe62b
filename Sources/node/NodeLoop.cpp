// The node's main loop: it sleeps until the line has bytes, a stop or the sender wakes it, or the
// heartbeat is due; every whole frame is decoded, stored in the robot object and published at
// once; the link is supervised, the status published and the statistics logged.
#include "NodeParts.h"

#include "CommanderWatch.h"
#include "FlightRecorder.h"
#include "NodeControlWriter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace level0 {
namespace node {
namespace {

// Frames taken per wake-up at most: a bound, so that a stream without end cannot hold the loop
// away from its supervision; what is left is taken right after without waiting.
const int MAX_FRAMES_PER_WAKE = 64;

// While the port is away its folder is watched, so that a reappearing path is tried at once;
// the supervisor's retry once a second stays as the fallback (a folder that cannot be watched,
// an event missed).
struct PortWatch {
    int fd;
    int wd;
};

void PortWatch_Start(PortWatch& w, const std::string& port) {
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w.wd = -1;
    if (w.fd < 0) return;
    const size_t slash = port.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : port.substr(0, slash);
    w.wd = inotify_add_watch(w.fd, folder.c_str(),
                             IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE);
    if (w.wd < 0) {
        close(w.fd);
        w.fd = -1;
    }
}

void PortWatch_Stop(PortWatch& w) {
    if (w.fd >= 0) close(w.fd);
    w.fd = w.wd = -1;
}

// True when an event came; the events themselves are not read one by one: any change in the
// folder is worth one attempt.
bool PortWatch_Drain(PortWatch& w) {
    if (w.fd < 0) return false;
    bool any = false;
    alignas(inotify_event) char buf[4096];
    while (read(w.fd, buf, sizeof buf) > 0) any = true;
    return any;
}

// The recorder's state in the control object: at once when it starts or stops or changes its
// file, its bytes at most once a second (each store wakes this loop once more).
struct RecorderShown {
    RecorderStatus last;
    double bytes_at;
};

void ShowRecorder(RecorderShown& shown, double now) {
    const RecorderStatus st = FlightRecorder_Status();
    if (st.state == RECORDER_Off && shown.last.state == RECORDER_Off) return;
    const bool changed =
        st.state != shown.last.state || st.err != shown.last.err || st.file != shown.last.file;
    if (!changed && (st.bytes == shown.last.bytes || now - shown.bytes_at < 1.0)) return;
    NodeControl_SetRecorder(st.state, st.err, st.bytes, st.file);
    shown.last = st;
    shown.bytes_at = now;
}

void WriteLinkMessages(log_t& log, const LinkStep& step) {
    for (int i = 0; i < step.count; ++i) {
        const LinkMessage& m = step.messages[i];
        log.fs(m.level) << m.text << std::endl;
        if (!m.stderr_text.empty()) std::cerr << m.stderr_text << std::endl;
    }
}

// A reopening refused because the path names the pseudo-terminal that was lost: said once per
// loss of the port. A path that holds no terminal is waited out quietly, as a missing one is.
void ReportRefusedReopening(log_t& log, const std::string& port, const PortOpenResult& open,
                            bool& reported) {
    if (reported || open.step != PORT_OPEN_Stale) return;
    reported = true;
    const std::string text =
        "Serial Port " + port +
        " Names the Pseudo-Terminal That Was Lost: Another Program Holds It Now, Not "
        "Opened Until the Path Is Made Again!";
    log.fs(WARNING) << text << std::endl;
    std::cerr << "Warning-Level-0: " << text << std::endl;
}

// Settings that another program changed on the line are set again at once; the warning about it
// comes at most once per SETTINGS_WARN_EVERY_S, with the count since the last one.
const double SETTINGS_WARN_EVERY_S = 10.0;

struct SettingsWatch {
    uint64_t reset_since_warning;
    double last_warning;
};

void KeepSettings(SettingsWatch& w, CRobot& robot, const std::string& port, log_t& log,
                  double now) {
    if (robot.m_UART1.KeepSettings() != 1) return;
    ++w.reset_since_warning;
    if (now - w.last_warning < SETTINGS_WARN_EVERY_S) return;
    log.fs(WARNING) << "Serial Port " << port << " Settings Changed by Another Program, Set Again ("
                    << w.reset_since_warning << " Times)!" << std::endl;
    w.reset_since_warning = 0;
    w.last_warning = now;
}

// The link's part of one wake-up: what the supervisor makes of it is logged, and the port
// closed or reopened as it says.
void KeepLink(LinkSupervisor& link, CRobot& robot, uint32_t good_frames, log_t& log, NodePose& pose,
              bool& refusal_reported) {
    LinkPoll poll;
    poll.now = MonotonicSeconds();
    poll.good_frames = good_frames;
    poll.loss = PortLoss{PORT_Usable, 0};
    if (link.state != LINK_PortLost)
        poll.loss = robot.m_UART1.CheckPort(LinkPathCheckDue(link, poll.now));
    poll.cmds_port_away = g_CommandTally.not_sent_port_away.load(std::memory_order_relaxed);
    const LinkStep step = LinkSupervise(link, poll);
    WriteLinkMessages(log, step);
    if (step.action == LINK_ClosePort) {
        robot.ClosePort();
        refusal_reported = false;
    }
    if (step.action == LINK_ReopenPort) {
        const bool back = robot.ReopenPort() == 0;
        if (!back)
            ReportRefusedReopening(log, link.port, robot.m_UART1.LastOpen(), refusal_reported);
        // CMD_SYS_Init puts the controller's robot back at the origin.
        if (back) NodePoseReset(pose);
        WriteLinkMessages(log, LinkReopened(link, MonotonicSeconds(), back));
    }
}

}  // namespace

std::atomic<int> g_LoopWake{-1};

int OpenLoopWake() {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    g_LoopWake.store(fd);
    return fd;
}

void WakeNodeLoop() {
    const int fd = g_LoopWake.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    const int saved_errno = errno;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // a full counter is a wake-up already pending
    errno = saved_errno;
}

void RunNodeLoop(NodeLoop& L) {
    log_t& log = *L.log;
    sensor_info sensor_data;
    MotionStat_t motion_stat;
    MotionRes_t motion_res;
    std::memset(&sensor_data, 0, sizeof sensor_data);
    std::memset(&motion_stat, 0, sizeof motion_stat);
    std::memset(&motion_res, 0, sizeof motion_res);
    PortWatch watch{-1, -1};
    bool refusal_reported = false;
    SettingsWatch settings{0, MonotonicSeconds() - SETTINGS_WARN_EVERY_S};
    FlightRecorder_DeferRings(true);
    RecorderShown recorder_shown{RecorderStatus{RECORDER_Off, 0, 0, ""}, 0.0};
    bool timed_out = false;  // the last wait ended with the heartbeat, nothing to read
    double next_statistics = L.start_runtime + LINK_STATISTICS_PERIOD_S;
    while (g_StopSignal.load() == 0) {
        const uint32_t good_before = L.counters.cnt_CorrectFrame;
        const uint64_t noise_before = CCRobot.m_UART1.NoiseBytes();
        bool any_result = false;
        for (int n = 0; L.link.state != LINK_PortLost && n < MAX_FRAMES_PER_WAKE; ++n) {
            const int result = CCRobot.m_UART1.Recv(sensor_data, motion_stat, motion_res);
            if (result == 1) break;
            any_result = true;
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
                case -1:
                    log.fs(WARNING) << "Received UART Frame Broken!" << std::endl;
                    ++L.counters.cnt_Err_BrokenFrame;
                    break;
                default:
                    ++L.counters.cnt_Err_Unknown;
                    log.fs(FATAL) << "This Line Should Never be Output!" << std::endl;
                    break;
            }
        }
        // The frames are out: now the recorder's writer may wake for their records.
        FlightRecorder_RingIfDue();
        if (timed_out && !any_result && CCRobot.m_UART1.NoiseBytes() == noise_before &&
            L.link.state != LINK_PortLost)
            ++L.counters.cnt_Err_EmptyFrame;
        L.counters.cnt_TotalFrame = L.counters.cnt_CorrectFrame + L.counters.cnt_Err_BrokenFrame;
        if (L.link.state != LINK_PortLost)
            KeepSettings(settings, CCRobot, L.link.port, log, MonotonicSeconds());
        if (PortWatch_Drain(watch)) LinkRetryNow(L.link, MonotonicSeconds());
        KeepLink(L.link, CCRobot, L.counters.cnt_CorrectFrame - good_before, log, L.pose,
                 refusal_reported);
        if (L.link.state == LINK_PortLost && watch.fd < 0) PortWatch_Start(watch, L.link.port);
        if (L.link.state != LINK_PortLost && watch.fd >= 0) PortWatch_Stop(watch);
        L.status.local.link_state = L.link.state;
        L.status.local.reconnections = L.link.reconnections;
        L.status.local.queue_ready = g_CommandQueue.load() >= 0 ? 1 : 0;
        L.status.local.noise_bytes = CCRobot.m_UART1.NoiseBytes();
        PublishControlCounters();
        PublishNodeStatus(L.status, L.counters, g_CommandTally, CCRobot, L.pose);
        CommanderWatcher_Log(*L.commanders, log);
        ControlServer_Log(log);
        FlightRecorder_LogFailure(log);
        ShowRecorder(recorder_shown, MonotonicSeconds());
        const double now = NowSeconds();
        if (now >= next_statistics) {
            while (next_statistics <= now) next_statistics += LINK_STATISTICS_PERIOD_S;
            std::ofstream& os = log.fs(INFO);
            WriteLinkStatistics(os, L.counters, now - L.start_runtime, CCRobot.PortName().c_str());
            os << std::endl;
        }
        ServiceNotifier_Tick(L.notifier, g_CommandQueue.load() >= 0, now);

        // Frames left over by the bound are taken without waiting.
        if (g_StopSignal.load() != 0) break;
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = pollfd{g_LoopWake.load(), POLLIN, 0};
        const int line = watch.fd >= 0 ? watch.fd : CCRobot.m_UART1.PollDescriptor();
        if (line >= 0) fds[count++] = pollfd{line, POLLIN, 0};
        const bool more = L.link.state != LINK_PortLost && CCRobot.m_UART1.HasPending();
        const int woke = poll(fds, count, more ? 0 : NODE_HEARTBEAT_MS);
        timed_out = woke == 0 && !more;
        if (woke > 0 && (fds[0].revents & POLLIN)) {
            uint64_t value;
            ssize_t n = read(fds[0].fd, &value, sizeof value);
            (void)n;
        }
    }
    PortWatch_Stop(watch);
}

}  // namespace node
}  // namespace level0
