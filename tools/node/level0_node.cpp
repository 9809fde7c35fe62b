// Start-up of the Level-0 node as the robot program runs it: level0_node [Level-1 pid]
#include "LevelZeroNode.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    pid_t L1_pid = argc > 1 ? static_cast<pid_t>(strtol(argv[1], nullptr, 10)) : 0;
    P_COM_Node0(L1_pid);
    // The node only returns on a failed start-up, possibly with the sender thread already
    // running: _exit keeps static destructors from closing the port under it.
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    _exit(-1);
}
