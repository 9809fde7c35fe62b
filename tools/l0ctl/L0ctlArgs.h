// l0ctl's command lines: each subcommand's arguments checked into a request or a command
// record, with the tool's exit codes and the limits of the command fields.
#ifndef L0CTLARGS_H
#define L0CTLARGS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LinkRecords.h"

// Exit codes of the tool.
constexpr int L0CTL_OK = 0;
constexpr int L0CTL_FAIL = 1;           // the request could not be carried out
constexpr int L0CTL_USAGE = 2;          // bad command line
constexpr int L0CTL_ABORTED = 3;        // goto: the controller aborted a command (a drop, ...)
constexpr int L0CTL_INTERRUPTED = 130;  // ended by Ctrl-C, as a shell reports it

// Largest amounts that fit the 16-bit command fields.
constexpr double L0CTL_MAX_DISTANCE_MM = 26489.0;  // 26489 x 2.474 <= 65535
constexpr double L0CTL_MAX_ANGLE_DEG = 655.35;
// Settings of a command when --speed is not given: those of the generator.
constexpr uint16_t L0CTL_DEFAULT_SPEED = 800;
constexpr uint16_t L0CTL_DEFAULT_ANG_SPEED = 800;
// The fastest --speed l0ctl asks of the controller, in ticks/s: 1 m/s, about three times the
// default. A typo such as 5000 would otherwise drive a small robot at twice that.
constexpr uint16_t L0CTL_MAX_SPEED = 2474;

// Command fields of a run of `mm` millimetres and of a turn of `deg` degrees, truncated toward
// zero as the generator converts. The caller keeps the amounts within the limits above.
uint16_t DistanceField(double mm);
uint16_t AngleField(double deg);

// `send forward|backward|left|right AMOUNT | stop  [--speed N] [--serial N]`.
// `default_serial` is used without --serial. L0CTL_OK with `out` set, or L0CTL_USAGE with `err`.
int ParseSendArgs(const std::vector<std::string>& args, uint16_t default_serial, MCB_t& out,
                  std::string& err);

// A command record with the generator's speeds and scales: `amount` in millimetres for a run,
// degrees for a turn, unused for a stop.
MCB_t MakeCommand(uint8_t cmd_move, double amount, uint16_t serial);

// `signal forward|turn VALUE | stop  [--pid PID]`: the signal number, its value and the pid
// (0: the node's, from its status channel).
struct SignalRequest {
    int signum;
    int value;
    pid_t pid;
};
int ParseSignalArgs(const std::vector<std::string>& args, SignalRequest& out, std::string& err);

// `goto X Y THETA [X Y THETA ...] [--plot FILE.svg] [--true-track FILE] [--world FILE] [--timeout S]
// [--pose-file FILE]`: the aims are visited in order.
struct GotoRequest {
    std::vector<pose_t> aims;
    std::string plot;
    std::string true_track;  // the simulator's true path, drawn on the plot
    std::string world;       // the simulator's world (motion_sim --world), drawn on the plot
    double timeout_s;
    std::string pose_file;  // start pose read from it when present; final pose written to it
};
int ParseGotoArgs(const std::vector<std::string>& args, GotoRequest& out, std::string& err);

// `watch [--once] [--json]` and `status [--json]`.
struct WatchRequest {
    bool once;
    bool json;
};
int ParseWatchArgs(const std::vector<std::string>& args, WatchRequest& out, std::string& err);
int ParseStatusArgs(const std::vector<std::string>& args, bool& json, std::string& err);

// `teleop [--step-mm MM] [--step-deg DEG] [--speed N]`.
struct TeleopRequest {
    double step_mm;
    double step_deg;
    uint16_t speed;
};
int ParseTeleopArgs(const std::vector<std::string>& args, TeleopRequest& out, std::string& err);

#endif
