/*
 * Serialises commands to the STM32 over one serial link and shares the latest poses, sensor values
 * and motion reports between threads. Commands take m_mutex_UART1_send, then test m_send_closed
 * and m_port_away before touching the link. ClosePort sets m_port_away and ReopenPort clears it
 * once the init command has gone out, while m_send_closed, set by the two last-motion calls, is
 * not cleared here again. Each record has its own mutex and is copied whole, so a reader gets no
 * half-written record, though two getters may return values of different moments.
 */
#include "ChassisHub.h"

#include "LinkFrames.h"

#include <time.h>

#include <cstring>
#include <iostream>

// The locks are made usable here rather than in Init: Init may run while another flow
// already uses the object, and re-initialising a mutex that someone holds is undefined.
CRobot::CRobot()
    : m_mutex_UART1_send(PTHREAD_MUTEX_INITIALIZER),
      m_mutex_vPose(PTHREAD_MUTEX_INITIALIZER),
      m_mutex_imuPose(PTHREAD_MUTEX_INITIALIZER),
      m_mutex_info_sensors(PTHREAD_MUTEX_INITIALIZER),
      m_mutex_info_motionstate(PTHREAD_MUTEX_INITIALIZER),
      m_mutex_info_motionres(PTHREAD_MUTEX_INITIALIZER),
      m_port_name(UART1_NAME_str),
      m_send_closed(false),
      m_port_away(false),
      m_last_move_sent(CMD_MOVE_Stop),
      m_last_serial_sent(0) {}

CRobot::~CRobot() {}

int CRobot::Init() {
    // A failed open returns before the records are touched, so they keep their old values.
    // m_port_away is left as it is: after ClosePort it takes ReopenPort to let commands through
    // again.
    if (m_UART1.COM_UART_Init(m_port_name) != 0) return -1;

    // Each record is cleared under its own lock: a reader may already be waiting on it.
    pose_t zero_pose;
    std::memset(&zero_pose, 0, sizeof zero_pose);
    sensor_info zero_sensors;
    std::memset(&zero_sensors, 0, sizeof zero_sensors);
    MotionStat_t zero_state;
    std::memset(&zero_state, 0, sizeof zero_state);
    MotionRes_t zero_res;
    std::memset(&zero_res, 0, sizeof zero_res);
    SetvPose(zero_pose);
    SetimuPose(zero_pose);
    SetSensors(zero_sensors);
    SetMotionState(zero_state);
    SetMotionRes(zero_res);
    return 0;
}

int CRobot::cmd_SystemInit() {
    if (Init() != 0) {
        std::cout << "Failed to Initialize the ARM End!" << std::endl;
        return -1;
    }
    return _system(CMD_SYS_Init, "Failed to Initialize the STM32 System!");
}

int CRobot::cmd_SystemSleep() {
    return _system(CMD_SYS_Sleep, "Failed to Sleep the STM32 System!");
}

int CRobot::cmd_SystemShut() {
    return _system(CMD_SYS_Shut, "Failed to Shutdown the STM32 System!");
}

// Reaches the link only at the next Init; ReopenPort goes on with the name the link already holds.
void CRobot::SetPortName(const std::string& port) {
    m_port_name = port;
}

const std::string& CRobot::PortName() const {
    return m_port_name;
}

int CRobot::_system(unsigned char cmd_sys, const char* failure_text) {
    pthread_mutex_lock(&m_mutex_UART1_send);
    int result = 0;
    // Both flags are read under the send lock, so no command slips in once ClosePort has returned.
    // With both set, the closed sender wins and the caller gets -1.
    if (m_send_closed) {
        result = -1;
    } else if (m_port_away) {
        result = ROBOT_PORT_AWAY;
    } else if (m_UART1.COM_System(cmd_sys) != 0) {
        std::cout << failure_text << std::endl;
        result = -1;
    }
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return result;
}

int CRobot::cmd_Motion(MCB_t cmd_motion) {
    pthread_mutex_lock(&m_mutex_UART1_send);
    int result = 0;
    if (m_send_closed) {
        result = -1;
    } else if (m_port_away) {
        result = ROBOT_PORT_AWAY;
    } else if (m_UART1.COM_Motion(cmd_motion) != 0) {
        std::cout << "Failed to Send the Motion Command: " << std::endl;
        result = -1;
    } else {
        // Recorded only after the frame went out, so a failed send leaves the previous command on
        // record. The two relaxed stores are independent: a reader without the lock may see the
        // new move beside the old serial number.
        m_last_move_sent.store(cmd_motion.cmd_move, std::memory_order_relaxed);
        m_last_serial_sent.store(cmd_motion.serialnum, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return result;
}

void CRobot::ClosePort() {
    pthread_mutex_lock(&m_mutex_UART1_send);
    m_UART1.COM_UART_Close();
    m_port_away = true;
    pthread_mutex_unlock(&m_mutex_UART1_send);
}

int CRobot::ReopenPort() {
    pthread_mutex_lock(&m_mutex_UART1_send);
    int result = -1;
    if (!m_send_closed && m_UART1.COM_UART_Reopen() == 0) {
        // Sent through the link directly, since _system would lock the same mutex again and hang.
        // The port counts as back only if this command goes out; otherwise it is closed again and
        // m_port_away keeps its value.
        if (m_UART1.COM_System(CMD_SYS_Init) == 0) {
            m_port_away = false;
            result = 0;
        } else {
            m_UART1.COM_UART_Close();
        }
    }
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return result;
}

int CRobot::cmd_MotionLast(MCB_t cmd_motion, int wait_ms) {
    // pthread_mutex_timedlock measures its deadline on the realtime clock. On a timeout the call
    // returns -1 with m_send_closed untouched, so other senders go on.
    const timespec deadline = RealtimeDeadline(wait_ms);
    if (pthread_mutex_timedlock(&m_mutex_UART1_send, &deadline) != 0) return -1;
    int result = -1;
    // With the port away there is no line to send it on.
    if (!m_send_closed && !m_port_away) {
        result = m_UART1.COM_Motion(cmd_motion) == 0 ? 0 : -1;
        if (result != 0) std::cout << "Failed to Send the Motion Command: " << std::endl;
        if (result == 0) {
            m_last_move_sent.store(cmd_motion.cmd_move, std::memory_order_relaxed);
            m_last_serial_sent.store(cmd_motion.serialnum, std::memory_order_relaxed);
        }
    }
    // Set whether or not the send worked, so that no later command can follow the last one.
    m_send_closed = true;
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return result;
}

int CRobot::cmd_MotionLastInSignal(const MCB_t& cmd_motion, int wait_ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    // Carries into the seconds, as tv_nsec must stay below one second. With wait_ms 1500 at 10 s
    // and 700000000 ns, the sums are 11 s and 1200000000 ns, which become 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // trylock is no async-signal-safe call by the letter, but on a plain mutex it is one atomic
    // exchange that never waits; the lock itself is what keeps the stop from cutting into a
    // frame another thread is writing.
    while (pthread_mutex_trylock(&m_mutex_UART1_send) != 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            return -1;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    int result = -1;
    if (!m_send_closed && !m_port_away) {
        unsigned char frame[CMD_FRAME_LEN];
        // Built on the stack and written by WriteFrameInSignal, which avoids the perror and
        // observer calls on COM_Motion's path. The write shares the deadline of the lock wait.
        BuildMotionFrame(cmd_motion, frame);
        result = m_UART1.WriteFrameInSignal(frame, sizeof frame, deadline);
    }
    m_send_closed = true;
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return result;
}

namespace {

// T has to be trivially copyable, since the bytes are copied without a constructor or assignment
// running.
template <typename T>
void StoreLocked(pthread_mutex_t& mutex, T& field, const T& value) {
    pthread_mutex_lock(&mutex);
    std::memcpy(&field, &value, sizeof field);  // whole record, padding included
    pthread_mutex_unlock(&mutex);
}

template <typename T>
T LoadLocked(pthread_mutex_t& mutex, const T& field) {
    T value;
    pthread_mutex_lock(&mutex);
    std::memcpy(&value, &field, sizeof value);
    pthread_mutex_unlock(&mutex);
    return value;
}

}  // namespace

void CRobot::SetvPose(pose_t vPose) {
    StoreLocked(m_mutex_vPose, m_vPose, vPose);
}
pose_t CRobot::GetvPose() {
    return LoadLocked(m_mutex_vPose, m_vPose);
}
void CRobot::SetimuPose(pose_t imuPose) {
    StoreLocked(m_mutex_imuPose, m_imuPose, imuPose);
}
pose_t CRobot::GetimuPose() {
    return LoadLocked(m_mutex_imuPose, m_imuPose);
}
void CRobot::SetSensors(sensor_info sensor_info) {
    StoreLocked(m_mutex_info_sensors, m_info_sensors, sensor_info);
}
sensor_info CRobot::GetSensors() {
    return LoadLocked(m_mutex_info_sensors, m_info_sensors);
}
void CRobot::SetMotionState(MotionStat_t motion_state) {
    StoreLocked(m_mutex_info_motionstate, m_info_MotionState, motion_state);
}
MotionStat_t CRobot::GetMotionState() {
    return LoadLocked(m_mutex_info_motionstate, m_info_MotionState);
}
void CRobot::SetMotionRes(MotionRes_t motion_res) {
    StoreLocked(m_mutex_info_motionres, m_info_MotionRes, motion_res);
}
MotionRes_t CRobot::GetMotionRes() {
    return LoadLocked(m_mutex_info_motionres, m_info_MotionRes);
}
