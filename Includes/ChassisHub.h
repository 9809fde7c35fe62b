// The robot object: the serial link plus the latest known state of the robot.
#ifndef CHASSISHUB_H
#define CHASSISHUB_H

#include "LinePacer.h"
#include "NodeClock.h"
#include "SerialLink.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>

// The build passes ROBOT_SERIAL_PORT so that a host build can run against a pty link.
#ifndef ROBOT_SERIAL_PORT
#define ROBOT_SERIAL_PORT "/dev/ttySAC1"
#endif
#define UART1_NAME_str ROBOT_SERIAL_PORT

typedef struct Point_t {
    float x;
    float y;
} point_t;

static_assert(sizeof(Point_t) == 8, "Point_t layout");
static_assert(offsetof(Point_t, y) == 4, "Point_t layout");

// Result of cmd_Motion and the system commands while the port is away after it was lost:
// nothing is written and nothing printed.
constexpr int ROBOT_PORT_AWAY = 1;
// Result of cmd_MotionPaced: the line is busy, the command waits for it.
constexpr int ROBOT_CMD_WAITING = 2;

// What the pacer tells its starter, outside the send lock: a command that waited was written
// (`result` as cmd_Motion's), or a waiting one was replaced by a newer one and never written.
struct PaceListener {
    void (*written)(const PacedCommand& c, int result);
    void (*dropped)(uint8_t origin);
};

// Every frame goes out under m_mutex_UART1_send so that two senders never mix bytes;
// each cached record has a lock of its own and no operation holds two locks.
class CRobot {
public:
    CRobot();
    ~CRobot();

    CRobot(const CRobot&) = delete;
    CRobot& operator=(const CRobot&) = delete;

    int Init();
    int cmd_SystemInit();
    int cmd_SystemSleep();
    int cmd_SystemShut();
    int cmd_Motion(MCB_t cmd_motion);

    // The line's pace (LinePacer.h). Before StartPacing, cmd_MotionPaced writes at once as
    // cmd_Motion does. After it, a command that finds the line busy waits for the pacer thread,
    // which writes it under the send lock when the line is free: ROBOT_CMD_WAITING. A motion
    // that comes while another waits replaces it (the listener hears of both). 0 on start, or
    // an errno.
    int StartPacing(const PaceListener& listener);
    void StopPacing();
    int cmd_MotionPaced(const MCB_t& cmd, uint8_t origin);
    // Whether a command waits for the line.
    bool CommandsWaiting();

    // Keeping the link after a loss, under the send lock so that no frame goes out on a
    // descriptor being closed or half made. ClosePort closes the lost port; ReopenPort opens
    // it again and sends CMD_SYS_Init, the controller may have restarted (0 back, -1 still
    // away, nothing printed unless the init frame cannot be written).
    void ClosePort();
    int ReopenPort();

    // Sends one last motion command after any frame in progress, then refuses every later
    // frame (-1, nothing written), so that a node's final stop is the last frame on the line.
    // Waits at most `wait_ms` for the send lock: a line that stays blocked must not hold up
    // the node's end. 0 sent, -1 not sent.
    int cmd_MotionLast(MCB_t cmd_motion, int wait_ms);

    // cmd_MotionLast for a signal handler of a dying process: the send lock is only tried
    // (a thread interrupted while holding it would never give it back), for at most `wait_ms`,
    // and the frame goes out without blocking. 0 sent, -1 not.
    int cmd_MotionLastInSignal(const MCB_t& cmd_motion, int wait_ms);

    // The motion of the last command written to the line (CMD_MOVE_Stop before any).
    uint8_t LastMoveSent() const { return m_last_move_sent.load(std::memory_order_relaxed); }
    // The serial number of the last motion command written. Stored under the send lock, so it
    // follows the order of the frames on the line, whichever thread wrote them.
    uint16_t LastSerialSent() const {
        return static_cast<uint16_t>(m_last_serial_sent.load(std::memory_order_relaxed));
    }

    // The port that Init opens: UART1_NAME_str unless set. Set before Init, while no other
    // thread uses the object.
    void SetPortName(const std::string& port);
    const std::string& PortName() const;

    void SetvPose(pose_t vPose);
    pose_t GetvPose();
    void SetimuPose(pose_t imuPose);
    pose_t GetimuPose();
    void SetSensors(sensor_info sensor_info);
    sensor_info GetSensors();
    void SetMotionState(MotionStat_t motion_state);
    MotionStat_t GetMotionState();
    void SetMotionRes(MotionRes_t motion_res);
    MotionRes_t GetMotionRes();

    // Only the node's main loop receives, so Recv on this member needs no lock.
    COM_UART m_UART1;
    pthread_mutex_t m_mutex_UART1_send;

private:
    int _system(unsigned char cmd_sys, const char* failure_text);

    pose_t m_vPose;
    pthread_mutex_t m_mutex_vPose;
    pose_t m_imuPose;
    pthread_mutex_t m_mutex_imuPose;
    sensor_info m_info_sensors;
    pthread_mutex_t m_mutex_info_sensors;
    MotionStat_t m_info_MotionState;
    pthread_mutex_t m_mutex_info_motionstate;
    MotionRes_t m_info_MotionRes;
    pthread_mutex_t m_mutex_info_motionres;

    static void* PacerMain(void* self);
    int WriteMotionLocked(const MCB_t& cmd);  // under m_mutex_UART1_send

    PaceQueue m_pace;            // guarded by m_mutex_UART1_send
    bool m_pacing;               // guarded by m_mutex_UART1_send
    bool m_pacer_stop;           // guarded by m_mutex_UART1_send
    pthread_cond_t m_pace_cond;  // on CLOCK_MONOTONIC, with m_mutex_UART1_send
    pthread_t m_pacer;
    PaceListener m_listener;

    std::string m_port_name;
    bool m_send_closed;  // guarded by m_mutex_UART1_send
    bool m_port_away;    // guarded by m_mutex_UART1_send
    std::atomic<uint8_t> m_last_move_sent;
    std::atomic<uint32_t> m_last_serial_sent;
};

#endif
