// perf_forwarder QUEUE PORT: the least a command forwarder can do, the baseline of the node's
// command latency. It receives 12-byte commands from its own queue and writes each as a
// command frame to PORT; a second thread takes the motion signals with sigwaitinfo and writes
// a frame for each. Nothing else: no statistics, no logs, no shared record.
#include "LinkFrames.h"
#include "Robot_Defines_IPC.h"

#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int g_port = -1;

sigset_t MotionSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIG_CMD_MOTION_FORWARD);
    sigaddset(&set, SIG_CMD_MOTION_TURNLEFT);
    sigaddset(&set, SIG_CMD_MOTION_STOP);
    return set;
}

// One write per frame: a terminal write of 16 bytes is never interleaved with another
// writer's, so the two threads need no lock.
void SendFrame(const MCB_t& cmd) {
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(cmd, frame);
    if (write(g_port, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
        perror("perf_forwarder: write");
}

void* SignalThread(void*) {
    const sigset_t set = MotionSignals();
    uint16_t serial = 0;
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&set, &info);
        if (sig < 0) continue;
        const int value = info.si_value.sival_int;
        MCB_t cmd = {};
        cmd.serialnum = ++serial;
        cmd.SetSpeed = 800;
        if (sig == SIG_CMD_MOTION_FORWARD) {
            cmd.cmd_move = value > 0 ? CMD_MOVE_Forward : CMD_MOVE_Backward;
            cmd.SetDis = static_cast<uint16_t>(2.5 * std::abs(value));
        } else if (sig == SIG_CMD_MOTION_TURNLEFT) {
            cmd.cmd_move = value > 0 ? CMD_MOVE_TurnLeft : CMD_MOVE_TurnRight;
            cmd.SetAngle = static_cast<uint16_t>(100 * std::abs(value));
        } else {
            cmd.cmd_move = CMD_MOVE_Stop;
        }
        SendFrame(cmd);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || argv[1][0] != '/') {
        fprintf(stderr, "usage: perf_forwarder /QUEUE_NAME PORT\n");
        return 2;
    }
    // Blocked before any thread exists, so that only sigwaitinfo ever takes them.
    const sigset_t set = MotionSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    g_port = open(argv[2], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g_port < 0) {
        perror("perf_forwarder: open port");
        return 1;
    }
    termios t;
    if (tcgetattr(g_port, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(g_port, TCSANOW, &t);
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, SignalThread, nullptr) != 0) {
        perror("perf_forwarder: pthread_create");
        return 1;
    }
    // The queue comes last: once it exists, the forwarder is ready.
    mq_unlink(argv[1]);
    const mqd_t mq = mq_open(argv[1], O_RDONLY | O_CREAT, 0600, nullptr);
    mq_attr attr;
    if (mq == static_cast<mqd_t>(-1) || mq_getattr(mq, &attr) != 0) {
        perror("perf_forwarder: mq_open");
        return 1;
    }
    std::vector<char> buf(static_cast<size_t>(attr.mq_msgsize));
    for (;;) {
        const ssize_t len = mq_receive(mq, buf.data(), buf.size(), nullptr);
        if (len < static_cast<ssize_t>(sizeof(MCB_t))) continue;
        MCB_t cmd;
        std::memcpy(&cmd, buf.data(), sizeof cmd);
        SendFrame(cmd);
    }
}
