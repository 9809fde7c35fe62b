// Start-up of the Level-0 node as the robot program runs it:
//   level0_node [--config FILE] [--port PATH] [--wait-port] [--log-dir DIR] [--log-max-mb N]
//               [--record DIR] [--record-max-mb N] [--no-record] [--help] [--version]
//               [LEVEL1_PID]
#include "FlightRecorder.h"
#include "NodeControlWriter.h"
#include "LevelZeroNode.h"
#include "NodeService.h"
#include "logmodule.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

    const std::vector<std::string> args(argv + 1, argv + argc);
    NodeOptions opts;
    std::string error;
    NodeCommand command = ParseNodeCommandLine(args, opts, error);
    if (command == NODE_CMD_Run && !opts.config.empty()) {
        // The settings first, then the command line again over them: an option always wins.
        std::ifstream in(opts.config);
        NodeOptions settings = DefaultNodeOptions();
        if (!in) {
            std::cerr << "level0_node: cannot read the settings " << opts.config << std::endl;
            return 2;
        }
        if (ReadNodeConfig(in, settings, error) != NODE_CMD_Run) {
            std::cerr << "level0_node: " << opts.config << ": " << error << std::endl;
            return 2;
        }
        command = ParseNodeCommandLine(args, opts, error, &settings);
    }
    switch (command) {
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
    NodeConfig config = DefaultNodeConfig();
    config.log_dir = opts.log_dir;
    config.wait_port = opts.wait_port;
    SetNodeConfig(config);
    // The channels are made for the group of the robot's programs: a umask that takes the
    // group's bits would lock them out.
    umask(umask(0) & ~static_cast<mode_t>(S_IRGRP | S_IWGRP));
    log_SetSizeCap(static_cast<uint64_t>(opts.log_max_mb) << 20);
    const std::string record_dir = NodeRecordDir(opts);
    std::cout << "level0_node " << NodeVersion() << ": port " << CCRobot.PortName() << ", pid "
              << getpid() << ", logs in " << opts.log_dir << " (at most " << opts.log_max_mb
              << " MB)";
    if (opts.record_max_mb > 0) {
        std::cout << ", recording in " << record_dir << " (at most " << opts.record_max_mb
                  << " MB)";
    }
    std::cout << std::endl;
    // Before the port opens, so that the recording begins with the opening and the init frame.
    if (opts.record_max_mb > 0) {
        const RecorderSettings recording = {
            record_dir, static_cast<uint64_t>(opts.record_max_mb) << 20,
            std::string("level0_node ") + NodeVersion(), CCRobot.PortName()};
        const bool recording_now = FlightRecorder_Start(recording, CCRobot.m_UART1) == 0;
        NodeControl_SetRecorder(recording_now ? RECORDER_Recording : RECORDER_Off, 0, 0,
                                recording_now ? record_dir : std::string());
    }

    const int result = P_COM_Node0(opts.L1_pid);
    FlightRecorder_Stop(CCRobot.m_UART1);
    // Threads may still run (the signal worker always, the sender thread after a failed
    // start): _exit keeps static destructors from closing the port under them.
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    _exit(result == 0 ? 0 : -1);
}
