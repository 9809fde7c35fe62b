/*
 * Plays the controller on one background thread: Start links the pty and launches Run, which takes
 * turns cutting command frames out of the incoming bytes and sending status frames. m_mutex guards
 * the command list and the report, which the caller's thread also touches. Stop sets m_done, which
 * is not set back, so an object serves one Start.
 */
#include "ScriptedController.h"

#include <unistd.h>

#include <algorithm>

#include "COM_Protocol.h"
#include "NodeStatus.h"
#include "TestSupport.h"

ScriptedController::ScriptedController(OnCommand on_command, double period_s)
    : m_on_command(std::move(on_command)), m_period_s(period_s) {}

ScriptedController::~ScriptedController() {
    Stop();
}

bool ScriptedController::Start(const std::string& link) {
    if (!m_peer.ok()) return false;
    // symlink fails when the name exists, so a leftover link has to go first.
    unlink(link.c_str());
    if (symlink(m_peer.slave_name.c_str(), link.c_str()) != 0) return false;
    // Set only once the link is made, so Stop does not remove a path this object did not create.
    m_link = link;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void ScriptedController::Stop() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
    if (!m_link.empty()) unlink(m_link.c_str());
    m_link.clear();
}

void ScriptedController::SetReport(const Report& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report = r;
}

std::vector<MCB_t> ScriptedController::Commands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cmds;
}

bool ScriptedController::WaitForCommands(size_t n, double timeout_s) {
    const double end = Now() + timeout_s;
    // Commands() takes the lock just for its copy, leaving Run free to add commands during the
    // sleep.
    while (Commands().size() < n) {
        if (Now() >= end) return false;
        usleep(5000);
    }
    return true;
}

void ScriptedController::Run() {
    std::vector<unsigned char> in;
    double next_frame = 0;
    while (!m_done) {
        const size_t before = in.size();
        // Returns at the first bytes; the wait bounds how late a status frame can be.
        m_peer.ReadInto(in, in.size() + 1, 5);
        // Frames completed by the same read share this time. Without new bytes less than a whole
        // frame is left over, so the callback does not see the 0.
        const int64_t arrival = in.size() > before ? RealtimeNs() : 0;
        while (in.size() >= CMD_FRAME_LEN) {
            if (!FrameIsValid(in.data(), CMD_FRAME_LEN, Frame_Head_ARM2STM)) {
                in.erase(in.begin());  // not on a frame: look one byte further
                continue;
            }
            unsigned char frame[CMD_FRAME_LEN];
            std::copy(in.begin(), in.begin() + CMD_FRAME_LEN, frame);
            in.erase(in.begin(), in.begin() + CMD_FRAME_LEN);
            CommandFrame cf{};
            DecodeCommandFrame(frame, cf);
            // Held through the callback, which therefore must not call SetReport or Commands: the
            // mutex is not recursive.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (cf.cmd_sys == 0) m_cmds.push_back(cf.cmd_motion);
            if (m_on_command) m_on_command(cf, arrival, m_report);
        }
        if (Now() >= next_frame) {
            // Counted from now, not from the missed time, so a delay is not followed by a burst of
            // frames.
            next_frame = Now() + m_period_s;
            sensor_info s{};
            unsigned char frame[STATUS_FRAME_LEN];
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                EncodeStatusFrame(s, m_report.state, m_report.res, frame);
            }
            m_peer.Write(frame, sizeof frame);  // a node that is gone reads nothing
        }
    }
}

// Init, sleep and shut frames leave the report alone. A move with serial 7 reports 7 as running; a
// stop with serial 8 then reports 8 as done and the motion as stopped.
void RunUntilNextCommand(const CommandFrame& cf, int64_t, ScriptedController::Report& r) {
    if (cf.cmd_sys != 0) return;
    r.res.serialnum = cf.cmd_motion.serialnum;
    const bool stop = cf.cmd_motion.cmd_move == CMD_MOVE_Stop;
    r.res.state = stop ? ME_STATE_Done : ME_STATE_Running;
    r.state.State = stop ? STAT_MOVE_STOP : STAT_MOVE_FORWARD;
}
