// Includes what a Level-1 program included before the channel library existed and uses the
// record, the channel names and the status reader the way it did.
#include "LevelZeroNode.h"
#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"

#include <cstdio>
#include <cstring>
#include <string>

int main() {
    int faults = 0;
    Robot_msg_node01_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.RobotMotionRes.serialnum = 7;
    if (sizeof rec != 48 || std::strcmp(shm_msg01, "/shm_node01") != 0 ||
        std::strcmp(sem_msg01, "sem_node01") != 0 || std::strcmp(MQ_Command, "/MQ_Command") != 0) {
        std::puts("record or channel names differ");
        ++faults;
    }
    NodeStatus_t st;
    std::string err;
    if (NodeStatus_Read("/robot_level0_package_no_such_status", st, err) != NODE_STATUS_NoObject ||
        MonotonicNs() <= 0) {
        std::puts("status reader or clock differ");
        ++faults;
    }
    std::printf("level-1 program of old: %s\n", faults == 0 ? "ok" : "FAILED");
    return faults == 0 ? 0 : 1;
}
