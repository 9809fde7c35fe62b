// A Level-1 reader of the node's shared record: ten looks a second, each one whole update
// copied under the record's semaphore, attaching again whenever the node has restarted.
//   record_reader [LOOKS]   (default 50)
#include "NodeChannels.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const int looks = argc > 1 ? std::atoi(argv[1]) : 50;
    level0::NodeClient node;
    for (int i = 0; i < looks; ++i) {
        if (i > 0) usleep(100000);
        NodeStatus_t st;
        std::string why;
        if (!node.Follow(st, why)) {
            std::printf("node not running: %s\n", why.c_str());
            continue;
        }
        Robot_msg_node01_t rec;
        if (!node.ReadRecord(rec)) {
            std::printf("record busy, looking again\n");
            continue;
        }
        std::printf(
            "node %d: motion state 0x%02x, command #%u in state 0x%02x, "
            "heading %.2f deg, wheels %u/%u\n",
            static_cast<int>(st.pid), rec.RobotState.State,
            static_cast<unsigned>(rec.RobotMotionRes.serialnum), rec.RobotMotionRes.state,
            rec.RobotSensor.IMU7011_Angle, static_cast<unsigned>(rec.RobotSensor.Hall_Left_Total),
            static_cast<unsigned>(rec.RobotSensor.Hall_Right_Total));
    }
    return 0;
}
