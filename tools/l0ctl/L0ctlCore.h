// The parts of l0ctl that need no channel: argument checking, command building, the texts of
// `status` and `watch` (words and JSON), the keys of `teleop` and the plot of `goto`.
// l0ctl_main.cpp does the I/O around them.
#ifndef L0CTLCORE_H
#define L0CTLCORE_H

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "GotoLoop.h"
#include "NodeRecord.h"
#include "LinkRecords.h"
#include "NodeStatus.h"

// Exit codes of the tool.
constexpr int L0CTL_OK = 0;
constexpr int L0CTL_FAIL = 1;           // the request could not be carried out
constexpr int L0CTL_USAGE = 2;          // bad command line
constexpr int L0CTL_INTERRUPTED = 130;  // ended by Ctrl-C, as a shell reports it

// Largest amounts that fit the 16-bit command fields.
constexpr double L0CTL_MAX_DISTANCE_MM = 26489.0;  // 26489 x 2.474 <= 65535
constexpr double L0CTL_MAX_ANGLE_DEG = 655.35;
// Settings of a command when --speed is not given: those of the generator.
constexpr uint16_t L0CTL_DEFAULT_SPEED = 800;
constexpr uint16_t L0CTL_DEFAULT_ANG_SPEED = 800;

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

// `goto X Y THETA [X Y THETA ...] [--plot FILE.svg] [--true-track FILE] [--timeout S]
// [--pose-file FILE]`: the aims are visited in order.
struct GotoRequest {
    std::vector<pose_t> aims;
    std::string plot;
    std::string true_track;  // the simulator's true path, drawn on the plot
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

// "forward 120.0 mm", "turn left 45.00 deg", "stop" for a command.
std::string DescribeCommand(const MCB_t& cmd);

// "(120.0, -3.5, 45.0)": millimetres, millimetres, degrees.
std::string PoseText(const pose_t& p);

// What a tool knows of the node at one moment.
struct NodeView {
    bool have_status;    // a copy of the status channel was read (`st` is valid)
    bool running;        // NodeIsRunning
    std::string reason;  // why not, when not running
    NodeStatus_t st;
    int64_t now_ns;           // CLOCK_MONOTONIC
    int64_t now_realtime_ns;  // CLOCK_REALTIME, for timestamps
    double frames_per_s;      // good frames per second lately; negative when unknown
};

// `l0ctl status`: words, one "name: value" line each; or one JSON object.
void WriteStatusText(std::ostream& os, const NodeView& v);
void WriteStatusJson(std::ostream& os, const NodeView& v);

// One update of `l0ctl watch`: the node's record with units and names, under a header.
void WriteWatchText(std::ostream& os, const NodeView& v, const Robot_msg_node01_t& rec);
// One JSON Lines object; `rec` is null when the node is not running.
void WriteWatchJson(std::ostream& os, const NodeView& v, const Robot_msg_node01_t* rec);

// Keys of `teleop`.
enum TeleopKey {
    KEY_None = 0,  // nothing whole yet, or a key without a meaning
    KEY_Forward,
    KEY_Backward,
    KEY_Left,
    KEY_Right,
    KEY_Stop,
    KEY_Quit,
};

// The first key in `buf` (`len` bytes): arrows as their escape sequences, WASD in either case,
// space, q. `used` is how many bytes it took; 0 when `buf` ends inside an escape sequence.
int DecodeTeleopKey(const char* buf, size_t len, size_t& used);

// The command of a key (not KEY_Quit or KEY_None).
MCB_t TeleopCommand(int key, const TeleopRequest& req, uint16_t serial);

// A true path "t_s x_mm y_mm heading_deg" per line; blank lines and lines starting with '#'
// are skipped. false with `err` naming the first bad line.
bool ReadTrueTrack(std::istream& in, std::vector<pose_t>& out, std::string& err);

// The plot of a goto: axes with millimetre ticks and grid at equal scale, the dead-reckoned
// path with its direction, start and end, the goals numbered and marked reached or not, an
// abort where it happened, the final errors, and the true path when given.
void WriteGotoSvg(std::ostream& os, const std::vector<pose_t>& goals, const GotoResult& res,
                  const std::vector<pose_t>& true_track);

#endif
