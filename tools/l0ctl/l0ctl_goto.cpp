// `l0ctl goto`: the closed loop to each pose in turn, its progress on standard output and the
// plot of the run.
#include <cmath>
#include <fstream>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <iomanip>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include "GotoLoop.h"
#include "L0ctlCli.h"
#include "L0ctlCore.h"
#include "NodeChannels.h"
#include "NodeStatus.h"

using level0::MonotonicSeconds;
using level0::NodeRecord;
using level0::NodeTakesCommands;

namespace {

const char* const SYN_GOTO =
    "usage: l0ctl goto X Y THETA [X Y THETA ...] [--plot FILE.svg [--true-track FILE] "
    "[--world FILE]] [--timeout S] [--pose-file FILE]";
const char* const HELP_GOTO =
    "Drives the robot to each pose in turn (millimetres, millimetres, degrees), as a Level-1\n"
    "process does: dead reckoning from the shared record, GetMotionCommand, one command at a\n"
    "time until the pose matches. It starts from the node's pose, or from --pose-file when\n"
    "that file holds one; the final pose is written to --pose-file. --plot writes an SVG of the\n"
    "run, --true-track adds a true path (lines \"t_s x_mm y_mm heading_deg [left right]\", as\n"
    "motion_sim --trace writes), --world the simulator's world (motion_sim --world) under it.\n"
    "--timeout bounds the whole run (default 60 s). Ctrl-C, the timeout or any failure after\n"
    "the first command posts a stop. Exit 0 when every pose was reached, 3 when the controller\n"
    "aborted a command (a drop, suspend or compact: the robot is not driven on), 130 after\n"
    "Ctrl-C.\n";
// Whether a node runs at this moment, by its status.
bool NodeRunsNow() {
    NodeStatus_t st{};
    std::string why;
    return NodeIsRunning(shm_status01, st, why);
}

// Whether `path` can be created or overwritten, without touching it: its folder exists and
// takes new files, or the file exists and is writable.
bool CanWriteFile(const std::string& path, std::string& err) {
    if (access(path.c_str(), F_OK) == 0) {
        if (access(path.c_str(), W_OK) == 0) return true;
        err = std::strerror(errno);
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) == 0) return true;
    err = dir + ": " + std::strerror(errno);
    return false;
}

// Takes the first three numbers, parted by any white space. False for a missing or short file, and
// then `p` may already be partly overwritten.
bool ReadPoseFile(const std::string& path, pose_t& p) {
    std::ifstream in(path);
    return static_cast<bool>(in >> p.x >> p.y >> p.theta);
}

}  // namespace

int CmdGoto(const std::vector<std::string>& args) {
    if (WantsHelp(args)) return Help(SYN_GOTO, HELP_GOTO);
    GotoRequest req{};
    std::string err;
    if (ParseGotoArgs(args, req, err) != L0CTL_OK) return Usage(err, SYN_GOTO);
    // A plot that cannot be written is found out before the robot moves, not after the route.
    if (!req.plot.empty() && !CanWriteFile(req.plot, err))
        return Fail("cannot write the plot " + req.plot + ": " + err + "; nothing driven");
    SimWorld world{};
    if (!req.world.empty() && LoadWorld(req.world, world, err) != 0)
        return Fail(err + "; nothing driven");
    GotoParams params;
    params.goals = req.aims;
    params.timeout_s = req.timeout_s;
    params.cancel = &g_stop;
    params.start_given = !req.pose_file.empty() && ReadPoseFile(req.pose_file, params.start);
    bool line_open = false;  // a command's line waits for its end
    params.progress = [&req, &line_open](const GotoEvent& ev) {
        switch (ev.kind) {
            case GOTO_EV_Started:
                std::cout << "start " << PoseText(ev.pose) << "\n";
                break;
            case GOTO_EV_GoalBegun:
                std::cout << "goal " << ev.goal + 1 << ": " << PoseText(req.aims[ev.goal]) << "\n";
                break;
            case GOTO_EV_CommandPosted:
                std::cout << "  #" << ev.cmd.serialnum << " " << DescribeCommand(ev.cmd)
                          << std::flush;
                line_open = true;
                break;
            case GOTO_EV_CommandEnded:
                if (ev.exec_state == ME_STATE_Done)
                    std::cout << " -> " << PoseText(ev.pose) << "\n";
                else
                    std::cout << " -> " << ExecStateText(ev.exec_state) << "\n";
                line_open = false;
                break;
            case GOTO_EV_GoalReached:
                std::cout << "reached goal " << ev.goal + 1 << " at " << PoseText(ev.pose) << "\n";
                break;
            case GOTO_EV_StopPosted:
                if (line_open) std::cout << "\n";
                line_open = false;
                std::cout << "posted #" << ev.cmd.serialnum << " stop"
                          << (NodeRunsNow() ? "" : ", but no node is running") << "\n";
                break;
            default:
                break;
        }
    };
    GotoResult res;
    int outcome;
    params.driver_class = g_commander_class;
    outcome = RunGoto(params, res);
    int rc = L0CTL_OK;
    if (outcome != GOTO_Reached) {
        if (line_open) std::cout << "\n";
        std::cout.flush();
        if (outcome == GOTO_Cancelled) {
            Fail("interrupted" + std::string(res.stop_posted ? "; stop posted" : ""));
            rc = SignalExit(g_signal.load());
        } else {
            rc = Fail(res.message);
            // Not to be retried blindly: the robot stands at an edge, a wall or a lift.
            if (outcome == GOTO_Aborted) rc = L0CTL_ABORTED;
        }
    }
    // Files come last and fail on their own: a run that reached its goals still says so.
    auto file_failed = [&rc](const std::string& msg) {
        Fail(msg);
        if (rc == L0CTL_OK) rc = L0CTL_FAIL;
    };
    if (!req.plot.empty() && !res.path.empty()) {
        std::vector<pose_t> truth;
        if (!req.true_track.empty()) {
            std::ifstream in(req.true_track);
            if (!in)
                file_failed("cannot read " + req.true_track + ": " + std::strerror(errno) +
                            "; plotted without it");
            else if (!ReadTrueTrack(in, truth, err))
                file_failed(req.true_track + ": " + err + "; plotted without it");
        }
        std::ofstream svg(req.plot);
        WriteGotoSvg(svg, req.aims, res, truth, req.world.empty() ? nullptr : &world);
        if (!svg) file_failed("cannot write " + req.plot);
    }
    if (!req.pose_file.empty() && !res.path.empty()) {
        std::ofstream pf(req.pose_file);
        pf << std::fixed << std::setprecision(3) << res.end.x << " " << res.end.y << " "
           << res.end.theta << "\n";
        if (!pf) file_failed("cannot write " + req.pose_file);
    }
    return rc;
}

// The terminal of teleop, put back however teleop ends.
