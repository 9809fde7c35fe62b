// Records exchanged by every module of the robot program. Several of them leave the
// process raw (shared memory, message queue), so their layout is an inter-process
// format: the static_asserts below pin it on every target the code is built for.
#ifndef LINKRECORDS_H
#define LINKRECORDS_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ostream>

struct pose_t {
    float x;
    float y;
    float theta;  // degrees, counter-clockwise positive
};

typedef struct sensors_t {
    float IMU7011_Angle;
    float IMU7011_AngleRate;
    uint16_t GP2Y0A_Left;
    uint16_t GP2Y0A_Right;
    uint8_t SEN1;  // SEN1_DROP, SEN1_SUSPEND, SEN1_COMPACT bits
    uint8_t SEN2;
    uint32_t Hall_Left_Total;
    uint32_t Hall_Right_Total;
    uint16_t Hall_Left_Delta;
    uint16_t Hall_Right_Delta;
} sensor_info;

typedef struct Hall_Encoder_Cnt_t {
    uint16_t cntL;
    uint16_t cntR;
} Hall_t;

typedef struct MPU6050_t {
    float AngY;
    float AngR;
    float AngP;
} MPU_t;

typedef struct Motion_State_t {
    uint8_t State;  // STAT_MOVE_ code
    float Speed;
    float AngSpeed;
    float Accel;
} MotionStat_t;

typedef struct Motion_Execute_Res_t {
    uint16_t serialnum;
    uint8_t state;  // ME_STATE_ code
} MotionRes_t;

typedef struct Disance_t {
    uint16_t disL_cnt;
    uint16_t disR_cnt;
} Dis_t;

typedef struct Motion_Control_Block_t {
    uint16_t serialnum;
    uint8_t priority;  // kept in the record, never transmitted
    uint8_t cmd_move;  // CMD_MOVE_ code
    uint16_t SetSpeed;
    uint16_t SetDis;
    uint16_t SetAngSpeed;
    uint16_t SetAngle;  // hundredths of a degree
} MCB_t;

typedef struct UART_Stat_Info_t {
    uint32_t cnt_correct;
    uint32_t cnt_error;
    uint32_t cnt_send;
    uint32_t cnt_recv;
    uint32_t cnt_send_sys;
    uint32_t cnt_send_stop;
    uint32_t cnt_send_forward;
    uint32_t cnt_send_backward;
    uint32_t cnt_send_turnleft;
    uint32_t cnt_send_turnright;
} USI_t;

static_assert(sizeof(float) == 4, "records assume IEEE-754 single precision");

static_assert(sizeof(pose_t) == 12, "pose_t layout");
static_assert(offsetof(pose_t, y) == 4 && offsetof(pose_t, theta) == 8, "pose_t layout");

static_assert(sizeof(sensors_t) == 28, "sensors_t layout");
static_assert(offsetof(sensors_t, IMU7011_AngleRate) == 4, "sensors_t layout");
static_assert(offsetof(sensors_t, GP2Y0A_Left) == 8, "sensors_t layout");
static_assert(offsetof(sensors_t, GP2Y0A_Right) == 10, "sensors_t layout");
static_assert(offsetof(sensors_t, SEN1) == 12, "sensors_t layout");
static_assert(offsetof(sensors_t, SEN2) == 13, "sensors_t layout");
static_assert(offsetof(sensors_t, Hall_Left_Total) == 16, "sensors_t layout");
static_assert(offsetof(sensors_t, Hall_Right_Total) == 20, "sensors_t layout");
static_assert(offsetof(sensors_t, Hall_Left_Delta) == 24, "sensors_t layout");
static_assert(offsetof(sensors_t, Hall_Right_Delta) == 26, "sensors_t layout");

static_assert(sizeof(Hall_Encoder_Cnt_t) == 4, "Hall_Encoder_Cnt_t layout");
static_assert(offsetof(Hall_Encoder_Cnt_t, cntR) == 2, "Hall_Encoder_Cnt_t layout");

static_assert(sizeof(MPU6050_t) == 12, "MPU6050_t layout");
static_assert(offsetof(MPU6050_t, AngR) == 4 && offsetof(MPU6050_t, AngP) == 8, "MPU6050_t layout");

static_assert(sizeof(Motion_State_t) == 16, "Motion_State_t layout");
static_assert(offsetof(Motion_State_t, Speed) == 4, "Motion_State_t layout");
static_assert(offsetof(Motion_State_t, AngSpeed) == 8, "Motion_State_t layout");
static_assert(offsetof(Motion_State_t, Accel) == 12, "Motion_State_t layout");

static_assert(sizeof(Motion_Execute_Res_t) == 4, "Motion_Execute_Res_t layout");
static_assert(offsetof(Motion_Execute_Res_t, state) == 2, "Motion_Execute_Res_t layout");

static_assert(sizeof(Disance_t) == 4, "Disance_t layout");
static_assert(offsetof(Disance_t, disR_cnt) == 2, "Disance_t layout");

static_assert(sizeof(Motion_Control_Block_t) == 12, "Motion_Control_Block_t layout");
static_assert(offsetof(Motion_Control_Block_t, priority) == 2, "Motion_Control_Block_t layout");
static_assert(offsetof(Motion_Control_Block_t, cmd_move) == 3, "Motion_Control_Block_t layout");
static_assert(offsetof(Motion_Control_Block_t, SetSpeed) == 4, "Motion_Control_Block_t layout");
static_assert(offsetof(Motion_Control_Block_t, SetDis) == 6, "Motion_Control_Block_t layout");
static_assert(offsetof(Motion_Control_Block_t, SetAngSpeed) == 8, "Motion_Control_Block_t layout");
static_assert(offsetof(Motion_Control_Block_t, SetAngle) == 10, "Motion_Control_Block_t layout");

static_assert(sizeof(UART_Stat_Info_t) == 40, "UART_Stat_Info_t layout");
static_assert(offsetof(UART_Stat_Info_t, cnt_send_turnright) == 36, "UART_Stat_Info_t layout");

// The protocol's own names of a code: "STAT_MOVE_FORWARD", ... and "STAT_MOVE_unknown" for any
// other; "ME_STATE_Done", "ME_STATE_ABORT2", ... and "ME_STATE_unknown". Every tool names the
// states this way.
const char* MotionStateName(uint8_t state);
const char* ExecStateName(uint8_t state);

// Text form for consoles and logs. The ofstream overloads return the file stream so that
// further file-stream insertions can follow in the same expression.
std::ostream& operator<<(std::ostream& os, const pose_t& t);
std::ofstream& operator<<(std::ofstream& os, const pose_t& t);
std::ostream& operator<<(std::ostream& os, const sensor_info& t);
std::ofstream& operator<<(std::ofstream& os, const sensor_info& t);
std::ostream& operator<<(std::ostream& os, const Hall_Encoder_Cnt_t& t);
std::ofstream& operator<<(std::ofstream& os, const Hall_Encoder_Cnt_t& t);
std::ostream& operator<<(std::ostream& os, const MPU6050_t& t);
std::ofstream& operator<<(std::ofstream& os, const MPU6050_t& t);
std::ostream& operator<<(std::ostream& os, const Motion_State_t& t);
std::ofstream& operator<<(std::ofstream& os, const Motion_State_t& t);
std::ostream& operator<<(std::ostream& os, const Motion_Execute_Res_t& t);
std::ofstream& operator<<(std::ofstream& os, const Motion_Execute_Res_t& t);
std::ostream& operator<<(std::ostream& os, const Motion_Control_Block_t& t);
std::ofstream& operator<<(std::ofstream& os, const Motion_Control_Block_t& t);
std::ostream& operator<<(std::ostream& os, const UART_Stat_Info_t& t);
std::ofstream& operator<<(std::ofstream& os, const UART_Stat_Info_t& t);

#endif
