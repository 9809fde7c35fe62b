// Start-up of the Level-0 node as the robot program runs it:
//   level0_node [--port PATH] [--log-dir DIR] [--log-max-mb N] [--record DIR]
//               [--record-max-mb N] [--no-record] [--help] [--version] [LEVEL1_PID]
#include "FlightRecorder.h"
#include "LevelZeroNode.h"
#include "NodeService.h"
#include "logmodule.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// A signal of the robot's vocabulary that comes before its action is installed must wait for
// it, not end the process. The loader runs the executable's pre-initialisers before any
// library's constructor and before main, so this is the earliest the binary itself can block;
// what comes before it (exec and loading the libraries) only a launcher can close, by blocking
// the signals before the exec: the mask is inherited through it.
void BlockSignalsAtLoad(int, char**, char**) {
    BlockNodeSignals();
}
__attribute__((section(".preinit_array"),
               used)) void (*const g_block_at_load)(int, char**, char**) = BlockSignalsAtLoad;

}  // namespace

int main(int argc, char** argv) {
    // A standard output whose reader has gone must cost a report line, not the node.
    signal(SIGPIPE, SIG_IGN);
    KeepStandardDescriptorsOpen();

    NodeOptions opts;
    std::string error;
    switch (ParseNodeCommandLine(std::vector<std::string>(argv + 1, argv + argc), opts, error)) {
        case NODE_CMD_Help:
            WriteNodeHelp(std::cout, UART1_NAME_str);
            return 0;
        case NODE_CMD_Version:
            std::cout << "level0_node " << NodeVersion() << std::endl;
            return 0;
        case NODE_CMD_Usage:
            std::cerr << "level0_node: " << error << "\n" << NodeUsageLine() << std::endl;
            return 2;
        case NODE_CMD_Run:
            break;
    }

    if (!opts.port.empty()) CCRobot.SetPortName(opts.port);
    SetNodeLogDir(opts.log_dir);
    log_SetSizeCap(static_cast<uint64_t>(opts.log_max_mb) << 20);
    std::cout << "level0_node " << NodeVersion() << ": port " << CCRobot.PortName() << ", pid "
              << getpid() << ", logs in " << opts.log_dir << " (at most " << opts.log_max_mb
              << " MB)";
    if (opts.record_max_mb > 0) {
        std::cout << ", recording in " << opts.record_dir << " (at most " << opts.record_max_mb
                  << " MB)";
    }
    std::cout << std::endl;
    // Before the port opens, so that the recording begins with the opening and the init frame.
    if (opts.record_max_mb > 0) {
        const RecorderSettings recording = {
            opts.record_dir, static_cast<uint64_t>(opts.record_max_mb) << 20,
            std::string("level0_node ") + NodeVersion(), CCRobot.PortName()};
        FlightRecorder_Start(recording, CCRobot.m_UART1);
    }

    const int result = P_COM_Node0(opts.L1_pid);
    FlightRecorder_Stop();
    // Threads may still run (the signal worker always, the sender thread after a failed
    // start): _exit keeps static destructors from closing the port under them.
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    _exit(result == 0 ? 0 : -1);
}
