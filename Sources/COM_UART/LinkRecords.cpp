#include "LinkRecords.h"

#include "COM_Protocol.h"

// Each record is written once, to std::ostream; the ofstream overloads only hand the file
// stream back so that file-stream insertions can follow in the same expression.

std::ostream& operator<<(std::ostream& os, const pose_t& t) {
    os << "(" << t.x << ", " << t.y << ", " << t.theta << ")";
    return os;
}

std::ostream& operator<<(std::ostream& os, const sensor_info& t) {
    // The masked flags are written unshifted: Compact reads 0/64/128/192.
    os << "Robot Sensor Data: "
       << "\n\tIMU7011 Angle: " << t.IMU7011_Angle
       << "\n\tIMU7011 Angle Rate:" << t.IMU7011_AngleRate << "\n\tGP2Y0A(L, R): " << t.GP2Y0A_Left
       << "--" << t.GP2Y0A_Right << "\n\tHall Total: " << t.Hall_Left_Total << "--"
       << t.Hall_Right_Total << "\n\tDrop: " << static_cast<unsigned>(t.SEN1 & 0x0F)
       << "\n\tCompact: " << static_cast<unsigned>(t.SEN1 & 0xC0)
       << "\n\tSuspend: " << static_cast<unsigned>(t.SEN1 & 0x30) << std::endl;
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

static const char* MotionStateText(uint8_t state) {
    switch (state) {
        case STAT_MOVE_STOP:
            return "State: STOP";
        case STAT_MOVE_FORWARD:
            return "State: Forward";
        case STAT_MOVE_BACKWARD:
            return "State: Backward";
        case STAT_MOVE_TURNLEFT:
            return "State: Turnleft";
        case STAT_MOVE_TURNRIGHT:
            return "State: Turnright";
        default:
            return "State: Unknown State";
    }
}

std::ostream& operator<<(std::ostream& os, const Motion_State_t& t) {
    os << "Motion State: \n\t" << MotionStateText(t.State) << "\n\tSpeed: " << t.Speed
       << "\n\tAngSpeed: " << t.AngSpeed << "\n\tAccel: " << t.Accel << std::endl;
    return os;
}

static const char* ExecuteStateText(uint8_t state) {
    switch (state) {
        case ME_STATE_Init:
            return "Execute State: Init";
        case ME_STATE_Running:
            return "Execute State: Running";
        case ME_STATE_Done:
            return "Execute State: Done";
        case ME_STATE_ABORT1:
            return "Execute State: Abort For New Command";
        case ME_STATE_ABORT2:
            return "Execute State: Abort For Drop";
        case ME_STATE_ABORT3:
            return "Execute State: Abort For Suspend";
        case ME_STATE_ABORT4:
            return "Execute State: Abort For Compact";
        default:
            return nullptr;
    }
}

std::ostream& operator<<(std::ostream& os, const Motion_Execute_Res_t& t) {
    os << "Serial Number: " << t.serialnum << "\t\t";
    // An unknown state ends the text after the tabs, without a line end.
    if (const char* text = ExecuteStateText(t.state)) os << text << std::endl;
    return os;
}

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

#define LINKRECORDS_FILE_FORM(T)                               \
    std::ofstream& operator<<(std::ofstream& os, const T& t) { \
        static_cast<std::ostream&>(os) << t;                   \
        return os;                                             \
    }
LINKRECORDS_FILE_FORM(pose_t)
LINKRECORDS_FILE_FORM(sensor_info)
LINKRECORDS_FILE_FORM(Hall_Encoder_Cnt_t)
LINKRECORDS_FILE_FORM(MPU6050_t)
LINKRECORDS_FILE_FORM(Motion_State_t)
LINKRECORDS_FILE_FORM(Motion_Execute_Res_t)
LINKRECORDS_FILE_FORM(Motion_Control_Block_t)
LINKRECORDS_FILE_FORM(UART_Stat_Info_t)
#undef LINKRECORDS_FILE_FORM
