// The motion controller played by a test or a harness on a pseudo-terminal linked where the
// node expects its port: a thread streams status frames and takes the node's command frames.
#ifndef SCRIPTEDCONTROLLER_H
#define SCRIPTEDCONTROLLER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkFrames.h"
#include "PtyPeer.h"

class ScriptedController {
public:
    // What the next status frames report.
    struct Report {
        MotionStat_t state;
        MotionRes_t res;
    };
    // Called for each whole command frame, with the realtime of its arrival; it may change the
    // report. It runs on the controller's thread under its lock.
    using OnCommand = std::function<void(const CommandFrame&, int64_t realtime_ns, Report&)>;

    // A frame every `period_s`; without `on_command` the report stays as it is set.
    explicit ScriptedController(OnCommand on_command = nullptr, double period_s = 0.02);
    ~ScriptedController();
    ScriptedController(const ScriptedController&) = delete;
    ScriptedController& operator=(const ScriptedController&) = delete;

    // Links `link` (replacing what is there) to the pty and starts streaming.
    bool Start(const std::string& link);
    // Ends the thread and removes the link.
    void Stop();

    void SetReport(const Report& r);
    // The motion command frames received so far (init, sleep and shut frames left out).
    std::vector<MCB_t> Commands();
    bool WaitForCommands(size_t n, double timeout_s);

private:
    void Run();

    PtyPeer m_peer;
    OnCommand m_on_command;
    double m_period_s;
    std::string m_link;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    std::mutex m_mutex;
    std::vector<MCB_t> m_cmds;
    Report m_report{{STAT_MOVE_STOP, 0, 0, 0}, {0, ME_STATE_Init}};
};

// A motion command is reported running, as a forward run, until the next command; a stop is
// done at once.
void RunUntilNextCommand(const CommandFrame& cf, int64_t realtime_ns,
                         ScriptedController::Report& r);

#endif
