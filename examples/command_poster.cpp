// A Level-1 command poster: one motion command on the node's queue, or the same as a motion
// signal to the node's process.
//   command_poster forward|backward|left|right|stop [AMOUNT] [--signal]
// AMOUNT: SetDis for forward and backward, hundredths of a degree for the turns.
#include "COM_Protocol.h"
#include "NodeChannels.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns the arguments into both forms of one motion, an MCB_t and a signal number with a value,
// then delivers just one of them. Bad usage exits with 2 before the node is looked at; a node that
// takes no commands or a failed delivery exits with 1.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr, "usage: command_poster forward|backward|left|right|stop [AMOUNT] [--signal]\n");
        return 2;
    }
    const std::string move = argv[1];
    const int amount = argc > 2 ? std::atoi(argv[2]) : 0;
    // The flag is recognised only as the third argument, so even a stop needs an amount before it:
    // stop 0 --signal.
    const bool by_signal = argc > 3 && std::strcmp(argv[3], "--signal") == 0;

    MCB_t cmd{};
    // The cast keeps the low 16 bits of the pid: 70000 becomes 4464.
    cmd.serialnum = static_cast<uint16_t>(getpid());
    cmd.SetSpeed = 800;
    // A stop keeps these defaults.
    int signum = SIG_CMD_MOTION_STOP, value = 0;  // the signal carries the amount in its units
    if (move == "forward" || move == "backward") {
        cmd.cmd_move = move == "forward" ? CMD_MOVE_Forward : CMD_MOVE_Backward;
        cmd.SetDis = static_cast<uint16_t>(amount);
        signum = SIG_CMD_MOTION_FORWARD;
        // The sign carries the direction and the fraction is dropped: backward 250 gives -100.
        value = static_cast<int>(amount / 2.5) * (move == "forward" ? 1 : -1);
    } else if (move == "left" || move == "right") {
        cmd.cmd_move = move == "left" ? CMD_MOVE_TurnLeft : CMD_MOVE_TurnRight;
        cmd.SetAngle = static_cast<uint16_t>(amount);
        signum = SIG_CMD_MOTION_TURNLEFT;
        // Integer division leaves whole degrees: right 9050 gives -90, while SetAngle keeps 9050.
        value = amount / 100 * (move == "left" ? 1 : -1);
    } else if (move == "stop") {
        cmd.cmd_move = CMD_MOVE_Stop;
    } else {
        std::fprintf(stderr, "command_poster: unknown motion %s\n", move.c_str());
        return 2;
    }

    NodeStatus_t st;
    std::string err;
    // Must precede the signal branch, which takes its target pid from st.
    if (!level0::NodeTakesCommands(st, err)) {
        std::fprintf(stderr, "command_poster: %s\n", err.c_str());
        return 1;
    }
    if (by_signal) {
        if (!level0::SignalNode(st.pid, signum, value, err)) {
            std::fprintf(stderr, "command_poster: %s\n", err.c_str());
            return 1;
        }
        std::printf("signal %d with value %d sent to node %d\n", signum, value,
                    static_cast<int>(st.pid));
        return 0;
    }
    mqd_t mq;
    // PostCommand runs only once the queue is open, with a time one second ahead on the monotonic
    // clock.
    bool posted = level0::OpenCommandQueue(mq, err) &&
                  level0::PostCommand(mq, cmd, level0::MonotonicSeconds() + 1.0, err);
    if (mq != static_cast<mqd_t>(-1)) mq_close(mq);
    if (!posted) {
        std::fprintf(stderr, "command_poster: %s\n", err.c_str());
        return 1;
    }
    std::printf("posted command #%u\n", static_cast<unsigned>(cmd.serialnum));
    return 0;
}
