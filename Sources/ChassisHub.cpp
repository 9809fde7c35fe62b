/*
 * Drives the serial link to the STM32 and holds the latest pose, sensor and motion records for
 * other threads. Frames are written under m_mutex_UART1_send, which also guards the pace queue and
 * the flags that close the sending side. With pacing on, a motion command is either written by its
 * sender or queued for the pacer thread, which writes it when due and reports the result to the
 * listener. The records have locks of their own, so reading them does not wait for the serial
 * line.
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
      m_last_serial_sent(0) {
    std::memset(&m_pace, 0, sizeof m_pace);
    m_pacing = false;
    m_pacer_stop = false;
    m_listener = PaceListener{nullptr, nullptr};
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Deadlines for this condition are computed from CLOCK_MONOTONIC, so it must wait on the same
    // clock; with the default realtime clock the timed waits would end at the wrong moment.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_pace_cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Does not join the pacer thread, which works on this object through a plain pointer, so
// StopPacing has to run before destruction.
CRobot::~CRobot() {}

int CRobot::Init() {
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

void CRobot::SetPortName(const std::string& port) {
    m_port_name = port;
}

const std::string& CRobot::PortName() const {
    return m_port_name;
}

// m_send_closed is tested before m_port_away, so after the last motion command the caller gets -1
// even with the port away.
int CRobot::_system(unsigned char cmd_sys, const char* failure_text) {
    pthread_mutex_lock(&m_mutex_UART1_send);
    int result = 0;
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

// The caller must hold m_mutex_UART1_send. Only a written frame changes m_last_move_sent,
// m_last_serial_sent and the pace state; a refused or failed command leaves all three as they
// were.
int CRobot::WriteMotionLocked(const MCB_t& cmd_motion) {
    int result = 0;
    if (m_send_closed) {
        result = -1;
    } else if (m_port_away) {
        result = ROBOT_PORT_AWAY;
    } else if (m_UART1.COM_Motion(cmd_motion) != 0) {
        std::cout << "Failed to Send the Motion Command: " << std::endl;
        result = -1;
    } else {
        m_last_move_sent.store(cmd_motion.cmd_move, std::memory_order_relaxed);
        m_last_serial_sent.store(cmd_motion.serialnum, std::memory_order_relaxed);
    }
    if (result == 0) Pace_Written(m_pace, MonotonicNs());
    return result;
}

int CRobot::cmd_Motion(MCB_t cmd_motion) {
    pthread_mutex_lock(&m_mutex_UART1_send);
    const int result = WriteMotionLocked(cmd_motion);
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return result;
}

// Returns 0 once the frame is written and ROBOT_CMD_WAITING when it is queued; the result of a
// queued command comes later through the listener, on the pacer thread.
int CRobot::cmd_MotionPaced(const MCB_t& cmd, uint8_t origin) {
    const PacedCommand c{cmd, origin};
    uint8_t dropped_origins[PACE_WAITING_MAX];
    int dropped = 0;
    int result = 0;
    pthread_mutex_lock(&m_mutex_UART1_send);
    for (;;) {
        const int outcome = m_pacing
                                ? Pace_Submit(m_pace, c, MonotonicNs(), &dropped, dropped_origins)
                                : PACE_WriteNow;
        if (outcome == PACE_WriteNow) {
            result = WriteMotionLocked(cmd);
            break;
        }
        if (outcome == PACE_Waits) {
            // The pacer may be asleep with no deadline or with a later one; the wake-up makes it
            // ask Pace_Due again.
            pthread_cond_broadcast(&m_pace_cond);
            result = ROBOT_CMD_WAITING;
            break;
        }
        // Stops fill the queue: this sender waits for the pacer to write one, as long as the
        // line takes for a frame.
        pthread_cond_broadcast(&m_pace_cond);
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += static_cast<long>(LINE_FRAME_NS);
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&m_pace_cond, &m_mutex_UART1_send, &until);
        // The lock was released during the wait, so both flags are read afresh. Without a pacer
        // nobody empties the queue, hence the direct write; otherwise the loop submits the command
        // again.
        if (m_send_closed || !m_pacing) {
            result = m_send_closed ? -1 : WriteMotionLocked(cmd);
            break;
        }
    }
    pthread_mutex_unlock(&m_mutex_UART1_send);
    // Called after the unlock: the mutex is not recursive, so a listener that sends a command or
    // asks CommandsWaiting would otherwise block on itself.
    if (m_listener.dropped != nullptr)
        for (int i = 0; i < dropped; ++i) m_listener.dropped(dropped_origins[i]);
    return result;
}

bool CRobot::CommandsWaiting() {
    pthread_mutex_lock(&m_mutex_UART1_send);
    const bool any = m_pace.count > 0;
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return any;
}

void* CRobot::PacerMain(void* self) {
    CRobot& r = *static_cast<CRobot*>(self);
    pthread_mutex_lock(&r.m_mutex_UART1_send);
    while (!r.m_pacer_stop) {
        PacedCommand c;
        int64_t wait_ns = 0;
        if (Pace_Due(r.m_pace, MonotonicNs(), c, wait_ns)) {
            const int result = r.WriteMotionLocked(c.cmd);
            pthread_cond_broadcast(&r.m_pace_cond);  // room for a sender waiting on a full queue
            pthread_mutex_unlock(&r.m_mutex_UART1_send);
            if (r.m_listener.written != nullptr) r.m_listener.written(c, result);
            pthread_mutex_lock(&r.m_mutex_UART1_send);
            continue;
        }
        // A negative wait means there is no time to wake at, so the pacer sleeps until a sender,
        // StopPacing or cmd_MotionLast broadcasts.
        if (wait_ns < 0) {
            pthread_cond_wait(&r.m_pace_cond, &r.m_mutex_UART1_send);
            continue;
        }
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        // The sum is made in nanoseconds and split again, so waits longer than a second carry
        // properly too: 5.9 s plus 200,000,000 ns is 6,100,000,000 ns, that is 6 s and 100,000,000
        // ns.
        const int64_t at =
            static_cast<int64_t>(until.tv_sec) * 1000000000LL + until.tv_nsec + wait_ns;
        until.tv_sec = static_cast<time_t>(at / 1000000000LL);
        until.tv_nsec = static_cast<long>(at % 1000000000LL);
        pthread_cond_timedwait(&r.m_pace_cond, &r.m_mutex_UART1_send, &until);
    }
    pthread_mutex_unlock(&r.m_mutex_UART1_send);
    return nullptr;
}

// Returns 0 or the pthread_create error. A call while pacing is on keeps the first listener. The
// thread is created under the lock, so it cannot look at the queue before m_pacing is set.
int CRobot::StartPacing(const PaceListener& listener) {
    pthread_mutex_lock(&m_mutex_UART1_send);
    if (m_pacing) {
        pthread_mutex_unlock(&m_mutex_UART1_send);
        return 0;
    }
    m_listener = listener;
    m_pacer_stop = false;
    const int rc = pthread_create(&m_pacer, nullptr, PacerMain, this);
    m_pacing = rc == 0;
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return rc;
}

// The join comes after the unlock because the pacer needs the mutex to see m_pacer_stop and leave.
// Clearing m_pacing under the lock lets only one caller join, and makes a sender held up by a full
// queue write for itself. Queued commands are not flushed.
void CRobot::StopPacing() {
    pthread_mutex_lock(&m_mutex_UART1_send);
    const bool was = m_pacing;
    m_pacer_stop = true;
    m_pacing = false;
    pthread_cond_broadcast(&m_pace_cond);
    pthread_mutex_unlock(&m_mutex_UART1_send);
    if (was) pthread_join(m_pacer, nullptr);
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
        // The port counts as back only when the init command has also gone out; otherwise it is
        // closed again and m_port_away stays as it was.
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
    // pthread_mutex_timedlock measures against the realtime clock, unlike the condition waits
    // here. On a timeout the function returns before m_send_closed is set, so other senders carry
    // on.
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
    // Set even when the frame failed or the port was away, so no later command can set the robot
    // moving again.
    m_send_closed = true;
    m_pace.count = 0;  // nothing follows the last frame
    pthread_cond_broadcast(&m_pace_cond);
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return result;
}

// Fit for a signal handler: no stream output, no blocking lock, and a frame built on the stack. If
// the interrupted thread itself holds the mutex, trylock keeps failing and the call returns -1 at
// the deadline instead of deadlocking.
int CRobot::cmd_MotionLastInSignal(const MCB_t& cmd_motion, int wait_ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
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
        BuildMotionFrame(cmd_motion, frame);
        result = m_UART1.WriteFrameInSignal(frame, sizeof frame, deadline);
    }
    // No broadcast here, as pthread_cond_broadcast is not async-signal-safe; a sender waiting on a
    // full queue sees the flag when its timed wait ends.
    m_send_closed = true;
    pthread_mutex_unlock(&m_mutex_UART1_send);
    return result;
}

namespace {

// memcpy requires T to be trivially copyable. Copying under the lock keeps a reader from seeing
// half of a new record.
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
