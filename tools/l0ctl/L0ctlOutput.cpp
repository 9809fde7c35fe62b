/*
 * Turns snapshots of the node, and single commands and poses, into text for people or JSON for
 * programs. The status and watch writers only read a NodeView and the optional record, and write
 * to the stream they are given. The view's flags decide how much of it may be shown: have_status
 * guards st, have_control guards ctl, and running separates live values from what an ended node
 * left behind. The status writers hand their last part to the control writers, which also report a
 * foreign object when nothing else could be read. The JSON helpers append members to an object
 * their caller opened and will close.
 */
#include "L0ctlOutput.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "COM_Protocol.h"
#include "GotoLoop.h"
#include "SensorText.h"
#include "StateJson.h"
#include "ToolUnits.h"

namespace {

// Serves both for differences of monotonic stamps, which become ages, and for realtime stamps,
// which become Unix times. A double cannot hold each nanosecond of a Unix time, but the error
// stays far below the three decimals printed.
double Seconds(int64_t ns) {
    return static_cast<double>(ns) * 1e-9;
}

// Valid only with have_status set. The start stamp and both possible end stamps must come from the
// same clock, the monotonic one that now_ns uses, or the difference means nothing.
double UptimeS(const NodeView& v) {
    // A node that is not running stopped aging at its last heartbeat.
    const int64_t until = v.running ? v.now_ns : v.st.heartbeat_ns;
    return Seconds(until - v.st.start_monotonic_ns);
}

// The share of `part` in `whole` in percent; NaN for 0 of 0.
double Percent(uint32_t part, uint64_t whole) {
    // Multiplying by 100.0 first makes the arithmetic floating point, so 3 of 4 gives 75 and not
    // 0. The text writer avoids the NaN by testing for zero frames itself; the JSON writer passes
    // it on to JsonNumber.
    return whole == 0 ? NAN : 100.0 * part / static_cast<double>(whole);
}

}  // namespace

// SetDis is in encoder ticks and is divided down to millimetres; SetAngle is in hundredths of a
// degree, so 4500 reads as "45.00 deg". The direction comes from cmd_move alone, and the field
// that does not belong to the motion is ignored.
std::string DescribeCommand(const MCB_t& cmd) {
    switch (cmd.cmd_move) {
        case CMD_MOVE_Forward:
            return "forward " + FixedDecimals(cmd.SetDis / TICKS_PER_MM, 1) + " mm";
        case CMD_MOVE_Backward:
            return "backward " + FixedDecimals(cmd.SetDis / TICKS_PER_MM, 1) + " mm";
        case CMD_MOVE_TurnLeft:
            return "turn left " + FixedDecimals(cmd.SetAngle / 100.0, 2) + " deg";
        case CMD_MOVE_TurnRight:
            return "turn right " + FixedDecimals(cmd.SetAngle / 100.0, 2) + " deg";
        case CMD_MOVE_Stop:
            return "stop";
        // A motion code without a case above is shown by its number, so the function returns a
        // usable text for whatever the command holds.
        default:
            return "motion " + std::to_string(cmd.cmd_move);
    }
}

std::string PoseText(const pose_t& p) {
    return "(" + FixedDecimals(p.x, 1) + ", " + FixedDecimals(p.y, 1) + ", " +
           FixedDecimals(p.theta, 1) + ")";
}

namespace {

// Keeps the raw reading beside the converted one, so that a reader can still see what the sensor
// delivered when RangeText gives words or a rounded value.
std::string DistanceText(uint16_t raw) {
    return RangeText(raw) + " (raw " + std::to_string(raw) + ")";
}

// The sensors' lines of status.
void WriteSensorLines(std::ostream& os, const sensors_t& s) {
    // "0x" and two digits need five bytes with the terminator. The size passed to snprintf keeps a
    // wider value from running past the buffer.
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(s.SEN1));
    os << "distance:      left " << DistanceText(s.GP2Y0A_Left) << ", right "
       << DistanceText(s.GP2Y0A_Right) << "\n";
    os << "safety:        " << Sen1Text(s.SEN1) << " (SEN1 " << hex << ")\n";
}

// The foreign-object warning comes before the have_control test because it does not depend on ctl:
// the control object may be unreadable while there is still something to warn about. Below the
// test, ctl is valid.
void WriteControlText(std::ostream& os, const NodeView& v) {
    if (!v.foreign.empty()) os << "warning:       " << v.foreign << "\n";
    if (!v.have_control) return;
    const NodeControl_t& c = v.ctl;
    os << "driver:        " << NodeDriverText(c) << "\n";
    os << "estop:         " << (c.estop_latched ? NodeEstopText(c) : "not latched") << "\n";
    os << "refused:       " << c.refused_driven << " commands (another drives), " << c.refused_estop
       << " (latched), " << c.refused_connections << " connections; " << c.dropped_rate
       << " commands replaced by newer ones on a busy line\n";
    os << "recorder:      " << RecorderRunStateName(c.recorder_state);
    // The name is a fixed-size array that may be filled to its last byte without a terminator.
    // strnlen stops at the array's end, where a plain conversion from a C string could read on.
    const std::string file(c.recorder_file, strnlen(c.recorder_file, sizeof c.recorder_file));
    // The byte count is printed only while recording, and the error text only when stopped, where
    // the file name is added if there is one. In the remaining states the state name stands alone.
    if (c.recorder_state == RECORDER_Recording) {
        os << ", " << file << ", " << c.recorder_bytes << " bytes";
    } else if (c.recorder_state == RECORDER_Stopped) {
        os << " (" << std::strerror(c.recorder_errno) << ")";
        if (!file.empty()) os << " at " << file;
    }
    os << "\n";
}

}  // namespace

// Works through three cases: no status copy, which ends early with the reason; a copy from a node
// that has ended; and a running node. The last two share the lines below, with the wording for
// port, uptime and counters unchanged, so only the node and link lines tell them apart.
void WriteStatusText(std::ostream& os, const NodeView& v, const Robot_msg_node01_t* rec) {
    if (!v.have_status) {
        os << "node:          not running (" << v.reason << ")\n";
        // This early return skips WriteControlText, which would otherwise print the warning, so it
        // has to be written here too.
        if (!v.foreign.empty()) os << "warning:       " << v.foreign << "\n";
        return;
    }
    const NodeStatus_t& st = v.st;
    // What a node that is gone left in its status is history: its link is no longer up, and
    // the age of its last heartbeat says when it went.
    const char* ended = st.link_state == LINK_Stopped ? "stopped" : "dead";
    if (v.running) {
        os << "node:          running, pid " << st.pid << "\n";
    } else {
        os << "node:          " << ended << ", pid " << st.pid << ", last heartbeat "
           << FixedDecimals(Seconds(v.now_ns - st.heartbeat_ns), 1) << " s ago (" << v.reason
           << ")\n";
    }
    os << "port:          " << st.port << "\n";
    os << "uptime:        " << FixedDecimals(UptimeS(v), 1) << " s\n";
    os << "link:          "
       << (v.running ? NodeLinkStateName(st.link_state) : std::string("none, the node is ") + ended)
       << "\n";
    // The cast makes the addition 64 bits wide, so the total cannot wrap at 32 bits and push the
    // percentages above 100.
    const uint64_t frames = static_cast<uint64_t>(st.frames_good) + st.frames_broken;
    // A negative rate stands for "unknown" and prints as a dash. A rate of 0 is a real measurement
    // and prints as "0.0 good/s".
    os << "frames:        "
       << (v.frames_per_s >= 0 ? FixedDecimals(v.frames_per_s, 1) + " good/s"
                               : std::string("- good/s"));
    // Without this test the two shares would be 0 of 0, and Percent would return NaN for both.
    if (frames == 0)
        os << ", none received yet";
    else
        os << ", good " << FixedDecimals(Percent(st.frames_good, frames), 1) << " %, broken "
           << FixedDecimals(Percent(st.frames_broken, frames), 1) << " % of " << frames;
    os << " (" << st.frames_empty << " silent heartbeats, " << st.noise_bytes << " noise bytes)\n";
    os << "reconnections: " << st.reconnections << "\n";
    // A stamp of 0 means that no frame has arrived. Subtracting it would print the whole value of
    // the monotonic clock as the frame's age.
    os << "last frame:    "
       << (st.last_frame_ns == 0
               ? std::string("none yet")
               : FixedDecimals(Seconds(v.now_ns - st.last_frame_ns), 2) + " s ago")
       << "\n";
    os << "commands:      " << st.cmds_sent_queue + st.cmds_sent_signal << " sent ("
       << st.cmds_sent_queue << " from the queue, " << st.cmds_sent_signal << " from signals), "
       << st.cmds_not_sent << " not sent";
    // The serial number is shown only once a command has gone out by either way; before that it
    // refers to nothing.
    if (st.cmds_sent_queue + st.cmds_sent_signal > 0) os << ", last #" << st.last_serial;
    os << "\n";
    os << "pose:          x " << FixedDecimals(st.pose_x_mm, 1) << " mm, y "
       << FixedDecimals(st.pose_y_mm, 1) << " mm, heading " << FixedDecimals(st.pose_heading_deg, 2)
       << " deg\n";
    if (rec != nullptr) WriteSensorLines(os, rec->RobotSensor);
    WriteControlText(os, v);
}

namespace {

// Reads a fixed-size text field up to its terminator, or up to len bytes when there is none. Pass
// the size of the array itself, as the callers do with sizeof.
std::string CField(const char* text, size_t len) {
    return std::string(text, strnlen(text, len));
}

// Each member starts with a comma, so this may only be called inside an open object that already
// has a member, and the caller must write the closing brace. If there is neither a foreign object
// nor control data it writes nothing, which still leaves valid JSON.
void WriteControlJson(std::ostream& os, const NodeView& v) {
    if (!v.foreign.empty()) os << ", \"foreign_object\": " << JsonString(v.foreign);
    if (!v.have_control) return;
    const NodeControl_t& c = v.ctl;
    os << ", \"driver\": ";
    // Without a driver the member stays present as null, so a reader can tell "nobody drives" from
    // "control could not be read", where the key is absent.
    if (c.driver_class == DRIVER_None) {
        os << "null";
    } else {
        os << "{\"pid\": " << c.driver_pid
           << ", \"name\": " << JsonString(CField(c.driver_name, sizeof c.driver_name))
           << ", \"class\": " << JsonString(DriverClassName(c.driver_class))
           << ", \"since\": " << JsonNumber(Seconds(c.driver_since_realtime_ns), 3) << "}";
    }
    // The estop object has the same three keys in both states; "by" and "since" turn to null when
    // nothing is latched. The text opened here ends with "by", and one of the two branches must
    // supply its value and close the object.
    os << ", \"estop\": {\"latched\": " << (c.estop_latched ? "true" : "false") << ", \"by\": ";
    if (c.estop_latched) {
        os << "{\"pid\": " << c.estop_by_pid
           << ", \"name\": " << JsonString(CField(c.estop_by_name, sizeof c.estop_by_name))
           << "}, \"since\": " << JsonNumber(Seconds(c.estop_since_realtime_ns), 3) << "}";
    } else {
        os << "null, \"since\": null}";
    }
    os << ", \"refused\": {\"driven\": " << c.refused_driven << ", \"estop\": " << c.refused_estop
       << ", \"connections\": " << c.refused_connections << "}"
       << ", \"dropped_rate\": " << c.dropped_rate << ", \"takeovers\": " << c.takeovers
       << ", \"commander_stops\": " << c.commander_stops << ", \"connections\": " << c.connections;
    // The error number is written as it stands, and "why" holds its text only when the number is
    // not 0. Otherwise strerror would describe a success as if it were a cause.
    os << ", \"recorder\": {\"state\": " << JsonString(RecorderRunStateName(c.recorder_state))
       << ", \"file\": " << JsonString(CField(c.recorder_file, sizeof c.recorder_file))
       << ", \"bytes\": " << c.recorder_bytes << ", \"errno\": " << c.recorder_errno
       << ", \"why\": "
       << (c.recorder_errno != 0 ? JsonString(std::strerror(c.recorder_errno))
                                 : std::string("null"))
       << "}";
}

}  // namespace

// "running" opens the object without a comma, and what follows brings its own. "reason" is present
// in both cases, null for a running node, so its key can be relied on.
void WriteStatusJson(std::ostream& os, const NodeView& v, const Robot_msg_node01_t* rec) {
    os << "{\"running\": " << (v.running ? "true" : "false");
    os << ", \"reason\": " << (v.running ? std::string("null") : JsonString(v.reason));
    // Without a status copy st must not be read, so the object ends after the control members,
    // which are valid on their own flag.
    if (!v.have_status) {
        WriteControlJson(os, v);
        os << "}\n";
        return;
    }
    const NodeStatus_t& st = v.st;
    const uint64_t frames = static_cast<uint64_t>(st.frames_good) + st.frames_broken;
    os << ", \"pid\": " << st.pid << ", \"port\": " << JsonString(st.port)
       << ", \"link\": " << JsonString(NodeLinkStateName(st.link_state))
       << ", \"layout_version\": " << st.version
       << ", \"started_unix_s\": " << JsonNumber(Seconds(st.start_realtime_ns), 3)
       << ", \"uptime_s\": " << JsonNumber(UptimeS(v), 3) << ", \"last_frame_age_s\": "
       << (st.last_frame_ns == 0 ? std::string("null")
                                 : JsonNumber(Seconds(v.now_ns - st.last_frame_ns), 3))
       << ", \"frames_per_s\": " << (v.frames_per_s >= 0 ? JsonNumber(v.frames_per_s, 1) : "null")
       << ", \"frames_good\": " << st.frames_good << ", \"frames_broken\": " << st.frames_broken
       << ", \"frames_empty\": " << st.frames_empty << ", \"noise_bytes\": " << st.noise_bytes
       << ", \"good_pct\": " << JsonNumber(Percent(st.frames_good, frames), 2)
       << ", \"broken_pct\": " << JsonNumber(Percent(st.frames_broken, frames), 2)
       << ", \"reconnections\": " << st.reconnections
       << ", \"commands\": {\"sent_queue\": " << st.cmds_sent_queue
       << ", \"sent_signal\": " << st.cmds_sent_signal << ", \"not_sent\": " << st.cmds_not_sent
       << ", \"last_serial\": " << st.last_serial << "}"
       << ", \"pose\": {\"x_mm\": " << JsonNumber(st.pose_x_mm, 1)
       << ", \"y_mm\": " << JsonNumber(st.pose_y_mm, 1)
       << ", \"heading_deg\": " << JsonNumber(st.pose_heading_deg, 2) << "}";
    // WriteRangeMembers comes straight after the brace and before a comma, so it has to write at
    // least one member with no comma at either end. The cast makes sen1 print as a number, since a
    // byte type would go out as a character.
    if (rec != nullptr) {
        os << ", \"sensors\": {";
        WriteRangeMembers(os, rec->RobotSensor);
        os << ", \"sen1\": " << static_cast<unsigned>(rec->RobotSensor.SEN1) << "}";
    }
    WriteControlJson(os, v);
    os << "}\n";
}

namespace {

const char* YesNo(bool b) {
    return b ? "yes" : "no";
}

struct SafetyFlags {
    bool drop, suspend, compact;
};

// Each flag is its own bit test, so several can be true at once. Comparing with 0 gives a plain
// bool whatever the position of the bit.
SafetyFlags Flags(uint8_t sen1) {
    return SafetyFlags{(sen1 & SEN1_DROP) != 0, (sen1 & SEN1_SUSPEND) != 0,
                       (sen1 & SEN1_COMPACT) != 0};
}

// The mask keeps two hex digits at most, so the result has four characters, such as "0x05" for 5,
// and fits the buffer.
std::string Hex2(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
    return b;
}

}  // namespace

// Takes the record by reference and reads v.st without testing have_status, so the caller must
// have both before calling. WriteWatchJson is the one that copes with a missing record.
void WriteWatchText(std::ostream& os, const NodeView& v, const Robot_msg_node01_t& rec) {
    const NodeStatus_t& st = v.st;
    const sensors_t& s = rec.RobotSensor;
    os << "level0_node pid " << st.pid << " | link " << NodeLinkStateName(st.link_state)
       << " | record age "
       << (st.last_frame_ns == 0 ? std::string("- (no frame yet)")
                                 : FixedDecimals(Seconds(v.now_ns - st.last_frame_ns), 2) + " s")
       << "\n";
    const SafetyFlags f = Flags(s.SEN1);
    // The gyro's sign is opposite to the heading's: an angle of 30.00 prints as heading -30.00.
    // Both are shown so that the record can be compared with the node's pose, whose heading comes
    // further down.
    os << "  heading         " << FixedDecimals(-s.IMU7011_Angle, 2) << " deg  (gyro "
       << FixedDecimals(s.IMU7011_Angle, 2)
       << " deg; heading = -gyro, counter-clockwise positive)\n"
       << "  gyro rate       " << FixedDecimals(s.IMU7011_AngleRate, 2) << " deg/s\n"
       << "  distance L / R  " << s.GP2Y0A_Left << " / " << s.GP2Y0A_Right << " raw ("
       << RangeText(s.GP2Y0A_Left) << " / " << RangeText(s.GP2Y0A_Right) << ")\n"
       << "  drop            " << YesNo(f.drop) << "\n"
       << "  suspend         " << YesNo(f.suspend) << "\n"
       << "  compact         " << YesNo(f.compact) << "  (SEN1 " << Hex2(s.SEN1) << ", SEN2 "
       << Hex2(s.SEN2) << ")\n"
       << "  safety          " << Sen1Text(s.SEN1) << "\n"
       << "  wheels L / R    " << s.Hall_Left_Total << " / " << s.Hall_Right_Total << " ticks ("
       << FixedDecimals(s.Hall_Left_Total / TICKS_PER_MM, 1) << " / "
       << FixedDecimals(s.Hall_Right_Total / TICKS_PER_MM, 1) << " mm)\n"
       << "  motion          " << MotionStateName(rec.RobotState.State) << "\n"
       << "  last command    #" << rec.RobotMotionRes.serialnum << " "
       << ExecStateText(rec.RobotMotionRes.state) << "\n"
       << "  pose (node)     x " << FixedDecimals(st.pose_x_mm, 1) << " mm, y "
       << FixedDecimals(st.pose_y_mm, 1) << " mm, heading " << FixedDecimals(st.pose_heading_deg, 2)
       << " deg\n";
}

// Writes one complete object on one line in each path, as a JSON Lines reader needs. Time and
// running state come first; a node that is not running adds its reason, and its pid if a status
// was read.
void WriteWatchJson(std::ostream& os, const NodeView& v, const Robot_msg_node01_t* rec) {
    const NodeStatus_t& st = v.st;
    os << "{\"t\": " << JsonNumber(Seconds(v.now_realtime_ns), 3)
       << ", \"running\": " << (v.running ? "true" : "false");
    if (!v.running) {
        os << ", \"reason\": " << JsonString(v.reason);
        if (v.have_status) os << ", \"pid\": " << st.pid;
    }
    // A running node without a record also ends here, with only "t" and "running". Past this point
    // rec is not null and the pid has not been written yet, so the key cannot appear twice.
    if (!v.running || rec == nullptr) {
        os << "}\n";
        return;
    }
    os << ", \"pid\": " << st.pid << ", \"link\": " << JsonString(NodeLinkStateName(st.link_state))
       << ", \"record_age_s\": "
       << (st.last_frame_ns == 0 ? std::string("null")
                                 : JsonNumber(Seconds(v.now_ns - st.last_frame_ns), 3))
       << ", ";
    // The text before this ends in a comma and a space, so WriteStateMembers must begin with a
    // member and may not leave the list empty.
    WriteStateMembers(os, &st, rec);
    os << "}\n";
}
