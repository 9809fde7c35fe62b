// The parts of l0ctl that need no channel: argument checking, command building, the pose
// tracker of `goto` and its plot. l0ctl_main.cpp does the I/O around them.
#ifndef L0CTLCORE_H
#define L0CTLCORE_H

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "LevelZeroNode.h"
#include "LinkRecords.h"

// Exit codes of the tool.
constexpr int L0CTL_OK = 0;
constexpr int L0CTL_FAIL = 1;   // the request could not be carried out
constexpr int L0CTL_USAGE = 2;  // bad command line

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

// `send forward|backward|left|right|stop AMOUNT [--speed N] [--serial N]`.
// `default_serial` is used without --serial. L0CTL_OK with `out` set, or L0CTL_USAGE with `err`.
int ParseSendArgs(const std::vector<std::string>& args, uint16_t default_serial, MCB_t& out,
                  std::string& err);

// `signal forward|turn|stop VALUE [--pid PID]`: the signal number, its value and the pid
// (0 when the node is to be found by name).
struct SignalRequest {
    int signum;
    int value;
    pid_t pid;
};
int ParseSignalArgs(const std::vector<std::string>& args, SignalRequest& out, std::string& err);

// `goto X Y THETA [X Y THETA ...] [--plot FILE.svg] [--timeout S] [--pose-file FILE]`: the
// aims are visited in order.
struct GotoRequest {
    std::vector<pose_t> aims;
    std::string plot;
    double timeout_s;
    std::string pose_file;  // start pose read from it when present; final pose written to it
};
int ParseGotoArgs(const std::vector<std::string>& args, GotoRequest& out, std::string& err);

// `watch [--once]`.
int ParseWatchArgs(const std::vector<std::string>& args, bool& once, std::string& err);

// "forward 120.0 mm", "turn left 45.00 deg", "stop" for a command.
std::string DescribeCommand(const MCB_t& cmd);

// SVG of a goto: the dead-reckoned path, the pose after each command and the aims.
void WriteGotoSvg(std::ostream& os, const std::vector<pose_t>& path,
                  const std::vector<pose_t>& stops, const std::vector<pose_t>& aims);

#endif
