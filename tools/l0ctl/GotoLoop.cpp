/*
 * Drives the robot through a list of goals, one command at a time. RunGoto checks the node, opens
 * the record, takes control and fixes the start pose; then, for each goal, it computes a command
 * from the tracked pose, posts it and polls the record until that command ends. PoseTracker
 * follows the wheel ticks and the gyro meanwhile, so the next command starts from where the robot
 * got to. Loop holds what these steps share, and the outcome variable decides whether the run goes
 * on or ends with a stop.
 */
#include "GotoLoop.h"

#include <unistd.h>

#include <cstring>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "DeadReckon.h"
#include "NodeChannels.h"
#include "NodeControlClient.h"
#include "NodeStatus.h"
#include "PathStepper.h"
#include "SensorText.h"
#include "StateJson.h"
#include "ToolUnits.h"

using level0::MonotonicSeconds;
using level0::NodeControlClient;
using level0::NodeRecord;
using level0::NodeTakesCommands;

namespace {

// How long a posted command may go unseen in the shared record: the record outlives the node,
// so silence is how a dead node shows.
constexpr double NO_ANSWER_S = 3.0;
// Commands tried per goal before the loop gives up on it.
constexpr int MAX_COMMANDS_PER_GOAL = 40;
// Time given to the stop that ends a run early, past the run's own deadline.
constexpr double STOP_POST_S = 1.0;
// How often a run asks whether the node still takes commands.
constexpr double LIVENESS_EVERY_S = 0.2;

std::string PoseText(const pose_t& p) {
    std::ostringstream os;
    // Adding 0 turns -0.0 into 0.0 for display.
    os << std::fixed << std::setprecision(1) << "(" << p.x + 0.0f << ", " << p.y + 0.0f << ", "
       << p.theta + 0.0f << ")";
    return os.str();
}

// The motion state that a straight run should show in the record, which TrackerUpdate falls back
// on; 0 for a turn or a stop, where there is no such fallback.
uint8_t RunMotion(const MCB_t& cmd) {
    switch (cmd.cmd_move) {
        case CMD_MOVE_Forward:
            return STAT_MOVE_FORWARD;
        case CMD_MOVE_Backward:
            return STAT_MOVE_BACKWARD;
        default:
            return 0;
    }
}

// The loop's state between its steps; RunGoto keeps the control flow.
struct Loop {
    const GotoParams& p;
    GotoResult& res;
    NodeRecord rec;
    NodeControlClient own;
    // Bound to the caller's client when one is given, otherwise to `own`, so the rest of the loop
    // need not know which it uses.
    NodeControlClient& ctl;
    PoseTracker tracker{};
    Robot_msg_node01_t r{};
    uint16_t serial = 0;
    double deadline = 0;

    std::string taken;  // who took the robot, in the node's words; empty while nobody did

    Loop(const GotoParams& params, GotoResult& result)
        : p(params), res(result), ctl(params.control != nullptr ? *params.control : own) {
        // The caller's counter is read here and written back by the destructor. Since that runs on
        // every return of RunGoto, numbering continues from one run to the next even after an
        // early failure.
        if (p.serial != nullptr) serial = *p.serial;
    }
    ~Loop() {
        if (p.serial != nullptr) *p.serial = serial;
    }

    // Notices of the node: another commander took the robot, or the latch was set.
    void TakeNotices() {
        ControlReply_t n;
        // Empties the queue of messages; when several notices qualify, the last one's text stays.
        while (ctl.Receive(n) == 1) {
            if (n.type != CTRL_Notice) continue;
            if (n.result == NOTICE_TakenOver || n.result == NOTICE_Latched)
                taken = std::string(n.text, strnlen(n.text, sizeof n.text));
        }
    }

    void Emit(int kind, size_t goal, const MCB_t* cmd = nullptr, uint8_t exec_state = 0) {
        if (!p.progress) return;
        GotoEvent ev{};
        ev.kind = kind;
        ev.goal = goal;
        ev.pose = tracker.pose;
        if (cmd != nullptr) ev.cmd = *cmd;
        ev.exec_state = exec_state;
        p.progress(ev);
    }

    bool Cancelled() const { return p.cancel != nullptr && p.cancel->load(); }

    int End(int outcome, const std::string& message) {
        res.outcome = outcome;
        res.message = message;
        return outcome;
    }

    // A fresh look at the record; the pose follows it.
    void Look(uint8_t run, size_t goal) {
        // When the semaphore stays taken the pose is left alone; the next look catches up, because
        // the tick totals are cumulative.
        if (!rec.Read(r)) return;
        if (TrackerUpdate(tracker, r, run)) {
            res.path.push_back(tracker.pose);
            Emit(GOTO_EV_Pose, goal);
        }
    }

    void PostStop(size_t goal) {
        MCB_t stop{};
        // The stop uses up a number of its own, so its result cannot be taken for that of the
        // command it cuts short.
        stop.serialnum = serial++;
        stop.cmd_move = CMD_MOVE_Stop;
        stop.SetSpeed = 800;
        stop.SetAngSpeed = 800;
        std::string text;
        // The flag and the event follow only a successful post; the stop's own end is not waited
        // for.
        if (ctl.Motion(stop, text, static_cast<int>(STOP_POST_S * 1000)) == CONTROL_Ok) {
            res.stop_posted = true;
            Emit(GOTO_EV_StopPosted, goal, &stop);
        }
    }
};

}  // namespace

std::string ExecStateText(uint8_t state) {
    std::string text = ExecStateName(state);
    switch (state) {
        case ME_STATE_ABORT1:
            return text + " (cut short by a new command)";
        case ME_STATE_ABORT2:
            return text + " (drop)";
        case ME_STATE_ABORT3:
            return text + " (suspend)";
        case ME_STATE_ABORT4:
            return text + " (compact)";
        case ME_STATE_Init:
        case ME_STATE_Running:
        case ME_STATE_Done:
            return text;
        default:
            // The number is added so that a state without a case here can still be identified.
            return text + " (" + std::to_string(state) + ")";
    }
}

// For #12 ended by ABORT2 with SEN1 0x03 at (120, 5), the text begins "aborted for a drop at
// (120.0, 5.0): #12 ended with" and closes with "SEN1 0x03 (drop front-left, drop front-right)". A
// SEN1 of zero leaves the last part out.
std::string AbortMessage(uint16_t serial, uint8_t state, uint8_t sen1, const pose_t& at) {
    const std::string cause = AbortCause(state);
    std::string text = "aborted" + (cause.empty() ? std::string() : " for " + cause) + " at (" +
                       FixedDecimals(at.x, 1) + ", " + FixedDecimals(at.y, 1) + "): #" +
                       std::to_string(serial) + " ended with " + ExecStateText(state);
    if (sen1 != 0) {
        char hex[8];
        snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(sen1));
        text += std::string(", SEN1 ") + hex + " (" + Sen1Text(sen1) + ")";
    }
    return text;
}

const char* GotoOutcomeName(int outcome) {
    switch (outcome) {
        case GOTO_Reached:
            return "reached";
        case GOTO_Cancelled:
            return "cancelled";
        case GOTO_TimedOut:
            return "timed_out";
        case GOTO_Aborted:
            return "aborted";
        case GOTO_NodeDown:
            return "node_down";
        case GOTO_TakenOver:
            return "taken_over";
        // GOTO_Failed comes here, as does a value outside the list.
        default:
            return "failed";
    }
}

void TrackerStart(PoseTracker& t, pose_t start, const Robot_msg_node01_t& rec) {
    t.pose = start;
    // The gyro counts clockwise as positive and the pose the other way, hence the sign. Once a
    // status frame has come, the gyro's heading replaces the one in `start`; only x and y are kept
    // from it.
    if (rec.RobotState.State != 0) t.pose.theta = -rec.RobotSensor.IMU7011_Angle;
    // The current totals are the baseline, so ticks from before the run are not counted as
    // movement.
    t.hall_left = rec.RobotSensor.Hall_Left_Total;
    t.hall_right = rec.RobotSensor.Hall_Right_Total;
}

bool TrackerUpdate(PoseTracker& t, const Robot_msg_node01_t& rec, uint8_t run_motion) {
    const sensor_info& s = rec.RobotSensor;
    uint8_t state = rec.RobotState.State;
    // Ticks can still arrive after the record has left the running state. If a forward run's total
    // goes from 1000 to 1010 while the state already shows standing, those ten ticks are handed on
    // as forward movement.
    if ((s.Hall_Left_Total != t.hall_left || s.Hall_Right_Total != t.hall_right) &&
        state != STAT_MOVE_FORWARD && state != STAT_MOVE_BACKWARD && run_motion != 0)
        state = run_motion;
    return HallOdometryStep(t, state, s.IMU7011_Angle, s.Hall_Left_Total, s.Hall_Right_Total);
}

int RunGoto(const GotoParams& p, GotoResult& res) {
    res = GotoResult{};
    res.reached.assign(p.goals.size(), false);
    // Must come after the reset of `res`, since Loop keeps a reference to it.
    Loop L(p, res);
    std::string err;
    NodeStatus_t st{};
    // Asked before the record is opened, because a record left by a dead node would open just as
    // well.
    if (!NodeTakesCommands(st, err)) return L.End(GOTO_NodeDown, err);
    if (!L.rec.Open(err)) return L.End(GOTO_NodeDown, err);
    const int connected = L.ctl.Connected() ? CONTROL_Ok : L.ctl.Connect(p.driver_class, err);
    // A negative result means the node could not be reached, any other failure that it answered
    // with a refusal. The same split applies to Take below.
    if (connected != CONTROL_Ok) return L.End(connected < 0 ? GOTO_NodeDown : GOTO_Failed, err);
    // Refused now rather than after the first look at the record.
    std::string text;
    const int took = L.ctl.Take(false, text);
    if (took != CONTROL_Ok)
        return L.End(took < 0 ? GOTO_NodeDown : GOTO_Failed, "refused: " + text);
    // The clock starts once control is taken, so connecting does not use up the run's time.
    L.deadline = MonotonicSeconds() + p.timeout_s;

    // Until the first status frame the record is all zero.
    while (L.rec.Read(L.r) && L.r.RobotState.State == 0 && MonotonicSeconds() < L.deadline &&
           !L.Cancelled())
        usleep(10000);
    // Tested before the state, so that a cancel during the wait is not reported as a missing
    // controller.
    if (L.Cancelled()) return L.End(GOTO_Cancelled, "cancelled");
    if (L.r.RobotState.State == 0)
        return L.End(GOTO_NodeDown, std::string("no status frame in ") + shm_msg01 +
                                        ": is the controller (or motion_sim) on the node's "
                                        "serial port?");
    pose_t start = p.start;
    // The status is read again because the wait above may have lasted a while and the pose may
    // have changed.
    if (!p.start_given) {
        // The node's own dead reckoning, as of now.
        if (!NodeTakesCommands(st, err)) return L.End(GOTO_NodeDown, err);
        start = pose_t{static_cast<float>(st.pose_x_mm), static_cast<float>(st.pose_y_mm),
                       static_cast<float>(st.pose_heading_deg)};
    }
    TrackerStart(L.tracker, start, L.r);
    // Taken from the tracker and not from `start`, whose heading the gyro may have replaced.
    res.start = res.end = L.tracker.pose;
    res.path.push_back(L.tracker.pose);
    // One entry for the start and one after each posted command: three commands give four stops.
    res.stops.push_back(L.tracker.pose);
    // Our own numbering, past what the record shows: a new run must not mistake the result of
    // an earlier run's command for its own.
    L.serial =
        p.serial != nullptr ? *p.serial : static_cast<uint16_t>(L.r.RobotMotionRes.serialnum + 1);
    L.Emit(GOTO_EV_Started, 0);

    int outcome = GOTO_Reached;
    std::string message;
    size_t goal = 0;
    for (; goal < p.goals.size() && outcome == GOTO_Reached; ++goal) {
        const pose_t aim = p.goals[goal];
        L.Emit(GOTO_EV_GoalBegun, goal);
        for (int step = 0; step < MAX_COMMANDS_PER_GOAL; ++step) {
            // Checked before a command is computed, so a goal that the robot already stands on
            // costs none.
            if (Is_PoseEqual(L.tracker.pose, aim)) {
                res.reached[goal] = true;
                break;
            }
            if (L.Cancelled()) {
                outcome = GOTO_Cancelled;
                message = "cancelled";
                break;
            }
            pose_t mid{};
            int flag = 0;
            // Computed afresh from the tracked pose at each step, so what one command missed the
            // next can make up for.
            MCB_t cmd = GetMotionCommand(L.tracker.pose, aim, mid, &flag);
            if (flag == 0) {
                outcome = GOTO_Failed;
                message = "no command from " + PoseText(L.tracker.pose) + " to " + PoseText(aim);
                break;
            }
            cmd.serialnum = L.serial++;
            const int sent = L.ctl.Motion(cmd, text);
            if (sent != CONTROL_Ok) {
                // Fetched before the outcome is chosen: a refusal because somebody else took the
                // robot is then reported as a takeover, in the node's words.
                L.TakeNotices();
                outcome = sent < 0                  ? GOTO_NodeDown
                          : sent == CONTROL_NotSent ? GOTO_NodeDown
                          : !L.taken.empty()        ? GOTO_TakenOver
                                                    : GOTO_Failed;
                message = outcome == GOTO_TakenOver
                              ? L.taken
                              : "#" + std::to_string(cmd.serialnum) + " refused: " + text;
                break;
            }
            // A count above zero is also what allows the closing stop after the loop.
            ++res.commands;
            L.Emit(GOTO_EV_CommandPosted, goal, &cmd);
            const uint8_t run = RunMotion(cmd);
            uint8_t state = 0;
            bool answered = false, silent = false, down = false;
            const double posted = MonotonicSeconds();
            double asked = posted;
            // Polls about every 2 ms. `state` becomes non-zero only when this command has ended;
            // the other ways out leave it 0 and are told apart below.
            for (;;) {
                if (L.Cancelled()) break;
                L.TakeNotices();
                if (!L.taken.empty()) break;
                if (MonotonicSeconds() - asked > LIVENESS_EVERY_S) {
                    asked = MonotonicSeconds();
                    // Sets `down` and leaves the reason in `err`, which the message below uses.
                    if ((down = !NodeTakesCommands(st, err))) break;
                }
                L.Look(run, goal);
                const MotionRes_t& mr = L.r.RobotMotionRes;
                // Stays true once the number has been seen, so a long run is not taken for
                // silence; from then on the deadline and the liveness check limit the wait.
                answered = answered || mr.serialnum == cmd.serialnum;
                // The number must match, since the record keeps the previous result until the new
                // command shows up: #41 done says nothing about #42.
                if (mr.serialnum == cmd.serialnum && mr.state != ME_STATE_Running &&
                    mr.state != ME_STATE_Init) {
                    state = mr.state;
                    break;
                }
                const double now = MonotonicSeconds();
                silent = !answered && now - posted > NO_ANSWER_S;
                if (silent || now > L.deadline) break;
                usleep(2000);
            }
            res.stops.push_back(L.tracker.pose);
            if (state != 0) L.Emit(GOTO_EV_CommandEnded, goal, &cmd, state);
            // An abort may be the work of another commander whose notice came after the last
            // check; fetching it now lets the takeover be named as the cause.
            if (state != 0 && state != ME_STATE_Done) L.TakeNotices();
            // The order matters, since several of these can hold at once and the first one names
            // the outcome. A command that is done matches none of them and leaves the outcome at
            // reached.
            if (L.Cancelled()) {
                outcome = GOTO_Cancelled;
                message = "cancelled during #" + std::to_string(cmd.serialnum);
            } else if (!L.taken.empty()) {
                outcome = GOTO_TakenOver;
                message = "#" + std::to_string(cmd.serialnum) + " cut short: " + L.taken;
            } else if (down) {
                outcome = GOTO_NodeDown;
                message = err + " (during #" + std::to_string(cmd.serialnum) + ")";
            } else if (silent) {
                outcome = GOTO_NodeDown;
                message = "no answer to #" + std::to_string(cmd.serialnum) + " within " +
                          std::to_string(static_cast<int>(NO_ANSWER_S)) +
                          " s: is the node running, with the controller (or motion_sim) on its "
                          "serial port?";
            } else if (state == 0) {
                // With the earlier cases ruled out, no end state means that the deadline passed.
                char secs[32];
                snprintf(secs, sizeof secs, "%g", p.timeout_s);
                outcome = GOTO_TimedOut;
                message = std::string("timed out after ") + secs + " s waiting for #" +
                          std::to_string(cmd.serialnum) + " (record: #" +
                          std::to_string(L.r.RobotMotionRes.serialnum) + " " +
                          ExecStateText(L.r.RobotMotionRes.state) + ")";
            } else if (state != ME_STATE_Done) {
                outcome = GOTO_Aborted;
                res.aborted = true;
                res.abort_state = state;
                res.abort_pose = L.tracker.pose;
                // Comes from the same copy of the record as the end state, so the flags belong to
                // that moment.
                res.abort_sen1 = L.r.RobotSensor.SEN1;
                message = AbortMessage(cmd.serialnum, state, res.abort_sen1, L.tracker.pose);
            }
            if (outcome != GOTO_Reached) break;
        }
        if (outcome != GOTO_Reached) break;
        if (!res.reached[goal]) {
            outcome = GOTO_Failed;
            // Goals are counted from 1 in the message but from 0 in the events and in `reached`.
            message = "goal " + std::to_string(goal + 1) + " not reached after " +
                      std::to_string(MAX_COMMANDS_PER_GOAL) + " commands";
            break;
        }
        L.Emit(GOTO_EV_GoalReached, goal);
    }
    // After a takeover a stop would halt the other commander's motion, and before the first
    // command this run has set nothing moving. `goal` still points at the goal that failed,
    // because the breaks skip the increment.
    if (outcome != GOTO_Reached && outcome != GOTO_TakenOver && res.commands > 0)
        L.PostStop(goal < p.goals.size() ? goal : p.goals.size() - 1);
    // Control is given up only after the stop has been tried.
    L.ctl.Release(text);
    res.end = L.tracker.pose;
    return L.End(outcome, message);
}
