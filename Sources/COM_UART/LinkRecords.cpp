/*
 * Gives names to motion and execution state codes and writes the link's records as readable text.
 * Two static tables tie the known codes to their words, and Lookup serves both the name functions
 * and the stream operators, with a fallback entry for codes a table lacks. The std::ostream
 * operators hold all the formatting; the std::ofstream ones, made by a macro at the end, pass
 * through them, so wording is changed in one place.
 */
#include "LinkRecords.h"

#include "COM_Protocol.h"

#include <cstddef>

namespace {

// Each code with the protocol's name and the record's text form; a missing text is written
// as the unknown state's.
struct StateWords {
    uint8_t code;
    const char* name;
    const char* text;
};

const StateWords MOTION_STATES[] = {
    {STAT_MOVE_STOP, "STAT_MOVE_STOP", "State: STOP"},
    {STAT_MOVE_FORWARD, "STAT_MOVE_FORWARD", "State: Forward"},
    {STAT_MOVE_BACKWARD, "STAT_MOVE_BACKWARD", "State: Backward"},
    {STAT_MOVE_TURNLEFT, "STAT_MOVE_TURNLEFT", "State: Turnleft"},
    {STAT_MOVE_TURNRIGHT, "STAT_MOVE_TURNRIGHT", "State: Turnright"},
    {STAT_MOVE_ERROR, "STAT_MOVE_ERROR", nullptr},
};
// The 0 is a filler: Lookup hands this entry back without comparing its code, so it makes no claim
// about code 0.
const StateWords UNKNOWN_MOTION_STATE = {0, "STAT_MOVE_unknown", nullptr};

const StateWords EXEC_STATES[] = {
    {ME_STATE_Init, "ME_STATE_Init", "Execute State: Init"},
    {ME_STATE_Running, "ME_STATE_Running", "Execute State: Running"},
    {ME_STATE_Done, "ME_STATE_Done", "Execute State: Done"},
    {ME_STATE_ABORT1, "ME_STATE_ABORT1", "Execute State: Abort For New Command"},
    {ME_STATE_ABORT2, "ME_STATE_ABORT2", "Execute State: Abort For Drop"},
    {ME_STATE_ABORT3, "ME_STATE_ABORT3", "Execute State: Abort For Suspend"},
    {ME_STATE_ABORT4, "ME_STATE_ABORT4", "Execute State: Abort For Compact"},
};
const StateWords UNKNOWN_EXEC_STATE = {0, "ME_STATE_unknown", nullptr};

template <size_t N>
const StateWords& Lookup(const StateWords (&table)[N], const StateWords& unknown, uint8_t code) {
    // Compares by value, so the codes need not be sorted or consecutive; of two entries with one
    // code the first wins. The tables and fallbacks are static, so the names handed out stay valid
    // for the whole run.
    for (const StateWords& w : table)
        if (w.code == code) return w;
    return unknown;
}

}  // namespace

const char* MotionStateName(uint8_t state) {
    return Lookup(MOTION_STATES, UNKNOWN_MOTION_STATE, state).name;
}

const char* ExecStateName(uint8_t state) {
    return Lookup(EXEC_STATES, UNKNOWN_EXEC_STATE, state).name;
}

// Each record is written once, to std::ostream; the ofstream overloads only hand the file
// stream back so that file-stream insertions can follow in the same expression.

std::ostream& operator<<(std::ostream& os, const pose_t& t) {
    // No line end or flush follows, so a pose can stand within a longer line.
    os << "(" << t.x << ", " << t.y << ", " << t.theta << ")";
    return os;
}

std::ostream& operator<<(std::ostream& os, const sensor_info& t) {
    // The masked flags are written unshifted: Compact reads 0/64/128/192.
    os << "Robot Sensor Data: "
       << "\n\tIMU7011 Angle: " << t.IMU7011_Angle
       << "\n\tIMU7011 Angle Rate:" << t.IMU7011_AngleRate << "\n\tGP2Y0A(L, R): " << t.GP2Y0A_Left
       << "--" << t.GP2Y0A_Right << "\n\tHall Total: " << t.Hall_Left_Total << "--"
       << t.Hall_Right_Total << "\n\tDrop: " << static_cast<unsigned>(t.SEN1 & SEN1_DROP)
       << "\n\tCompact: " << static_cast<unsigned>(t.SEN1 & SEN1_COMPACT)
       << "\n\tSuspend: " << static_cast<unsigned>(t.SEN1 & SEN1_SUSPEND) << std::endl;
    return os;
}

std::ostream& operator<<(std::ostream& os, const Hall_Encoder_Cnt_t& t) {
    os << "Hall Data( L - R ): ( " << t.cntL << " - " << t.cntR << " )." << std::endl;
    return os;
}

std::ostream& operator<<(std::ostream& os, const MPU6050_t& t) {
    os << "MPU Data( Y-R-P ): ( " << t.AngY << "-" << t.AngR << "-" << t.AngP << " )." << std::endl;
    return os;
}

std::ostream& operator<<(std::ostream& os, const Motion_State_t& t) {
    const char* text = Lookup(MOTION_STATES, UNKNOWN_MOTION_STATE, t.State).text;
    // STAT_MOVE_ERROR has a name but no text, so it prints the same words here as a code the table
    // lacks; MotionStateName still tells the two apart.
    os << "Motion State: \n\t" << (text ? text : "State: Unknown State") << "\n\tSpeed: " << t.Speed
       << "\n\tAngSpeed: " << t.AngSpeed << "\n\tAccel: " << t.Accel << std::endl;
    return os;
}

std::ostream& operator<<(std::ostream& os, const Motion_Execute_Res_t& t) {
    os << "Serial Number: " << t.serialnum << "\t\t";
    // An unknown state ends the text after the tabs, without a line end.
    if (const char* text = Lookup(EXEC_STATES, UNKNOWN_EXEC_STATE, t.state).text)
        os << text << std::endl;
    return os;
}

// The casts make priority and cmd_move print as numbers; a stream writes a byte-sized field as a
// character.
std::ostream& operator<<(std::ostream& os, const Motion_Control_Block_t& t) {
    // Parameters in the order speed, angular speed, distance, angle (not record order).
    os << "Motion Control Block Details: "
       << "\n\tSerial Number: " << t.serialnum
       << "\n\tPriority: " << static_cast<unsigned>(t.priority)
       << "\n\tMotion Command: " << static_cast<unsigned>(t.cmd_move)
       << "\n\tParameter Speed: " << t.SetSpeed << "\n\tParameter Angle Speed: " << t.SetAngSpeed
       << "\n\tParameter Distance: " << t.SetDis << "\n\tParameter Angle: " << t.SetAngle
       << std::endl;
    return os;
}

// The rate rests on cnt_correct and cnt_error alone: 3 correct and 1 broken give 0.75, printed as
// 75%. cnt_recv is shown but takes no part in it.
std::ostream& operator<<(std::ostream& os, const UART_Stat_Info_t& t) {
    // Single precision throughout; 0 correct and 0 broken give 0/0, a NaN, as it stands.
    const float rate = static_cast<float>(t.cnt_correct) /
                       static_cast<float>(t.cnt_correct + t.cnt_error) * 100.0f;
    os << "UART Communication Statistics Details: "
       << "\n\tCorrectRate: " << rate << "%"
       << "\n\tFrame Received: " << t.cnt_recv << "\n\tFrame Sent: " << t.cnt_send
       << "\n\tFrame Sent Count:"
       << "\n\t\t" << std::endl;
    return os;
}

// The cast picks the std::ostream operator; without it the statement would choose this same
// std::ofstream one and recurse without end.
#define LINKRECORDS_FILE_FORM(T)                               \
    std::ofstream& operator<<(std::ofstream& os, const T& t) { \
        static_cast<std::ostream&>(os) << t;                   \
        return os;                                             \
    }
// Each type listed needs its own std::ostream operator. One left off could still be written to a
// file, but the expression would then be a plain std::ostream, and file-stream calls such as
// close() could not follow.
LINKRECORDS_FILE_FORM(pose_t)
LINKRECORDS_FILE_FORM(sensor_info)
LINKRECORDS_FILE_FORM(Hall_Encoder_Cnt_t)
LINKRECORDS_FILE_FORM(MPU6050_t)
LINKRECORDS_FILE_FORM(Motion_State_t)
LINKRECORDS_FILE_FORM(Motion_Execute_Res_t)
LINKRECORDS_FILE_FORM(Motion_Control_Block_t)
LINKRECORDS_FILE_FORM(UART_Stat_Info_t)
#undef LINKRECORDS_FILE_FORM
