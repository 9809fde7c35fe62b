/*
 * Builds JSON text by hand on a stream. The small formatters turn a string, a number or a raw
 * range into one JSON value, and the two Write functions string those values into members.
 * WriteStateMembers calls WriteRangeMembers inside its sensors object.
 */
#include "StateJson.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "COM_Protocol.h"
#include "IrRanger.h"
#include "LinkRecords.h"
#include "SensorText.h"

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character below 0x20.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string FixedDecimals(double v, int digits) {
    std::ostringstream os;
    // Adding 0 turns -0.0 into 0.0 for display.
    os << std::fixed << std::setprecision(digits) << v + 0.0;
    return os.str();
}

std::string JsonNumber(double v, int digits) {
    // JSON has no literal for NaN or infinity.
    return std::isfinite(v) ? FixedDecimals(v, digits) : "null";
}

namespace {

const char* Bool(bool b) {
    return b ? "true" : "false";
}

std::string RangeCm(uint16_t raw) {
    double cm = 0;
    return IrCmFromRaw(raw, cm) == IR_InRange ? JsonNumber(cm, 1) : "null";
}

}  // namespace

void WriteRangeMembers(std::ostream& os, const sensors_t& s) {
    os << "\"ir_left_raw\": " << s.GP2Y0A_Left << ", \"ir_left_cm\": " << RangeCm(s.GP2Y0A_Left)
       << ", \"ir_right_raw\": " << s.GP2Y0A_Right
       << ", \"ir_right_cm\": " << RangeCm(s.GP2Y0A_Right) << ", \"conditions\": [";
    const std::vector<std::string> names = Sen1Names(s.SEN1);
    // The separator goes before each name but the first, so an empty list gives [].
    for (size_t i = 0; i < names.size(); ++i) os << (i == 0 ? "" : ", ") << JsonString(names[i]);
    os << "]";
}

void WriteStateMembers(std::ostream& os, const NodeStatus_t* status,
                       const Robot_msg_node01_t* record) {
    os << "\"pose\": ";
    if (status == nullptr)
        os << "null";
    else
        os << "{\"x_mm\": " << JsonNumber(status->pose_x_mm, 1)
           << ", \"y_mm\": " << JsonNumber(status->pose_y_mm, 1)
           << ", \"heading_deg\": " << JsonNumber(status->pose_heading_deg, 2) << "}";
    if (record == nullptr) {
        // The pose is already written, so returning here still leaves all three members present.
        os << ", \"motion\": null, \"sensors\": null";
        return;
    }
    const sensors_t& s = record->RobotSensor;
    os << ", \"motion\": {\"state\": " << JsonString(MotionStateName(record->RobotState.State))
       << ", \"serial\": " << record->RobotMotionRes.serialnum
       << ", \"exec\": " << JsonString(ExecStateName(record->RobotMotionRes.state)) << "}"
       << ", \"sensors\": {\"gyro_angle_deg\": " << JsonNumber(s.IMU7011_Angle, 2)
       << ", \"gyro_rate_deg_s\": " << JsonNumber(s.IMU7011_AngleRate, 2) << ", ";
    // WriteRangeMembers writes no separator at either end, so the text before it ends in a comma
    // and the text after it begins with one.
    WriteRangeMembers(os, s);
    // Each boolean is true when at least one bit of its mask is set. The flag bytes are cast
    // because a stream prints a byte as a character.
    os << ", \"hall_left_ticks\": " << s.Hall_Left_Total
       << ", \"hall_right_ticks\": " << s.Hall_Right_Total
       << ", \"drop\": " << Bool((s.SEN1 & SEN1_DROP) != 0)
       << ", \"suspend\": " << Bool((s.SEN1 & SEN1_SUSPEND) != 0)
       << ", \"compact\": " << Bool((s.SEN1 & SEN1_COMPACT) != 0)
       << ", \"sen1\": " << static_cast<unsigned>(s.SEN1)
       << ", \"sen2\": " << static_cast<unsigned>(s.SEN2) << "}";
}
