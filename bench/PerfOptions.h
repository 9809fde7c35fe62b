// The harness's command line: which programs, which port link, how long and how many.
#ifndef PERFOPTIONS_H
#define PERFOPTIONS_H

#include <ostream>
#include <string>

namespace perf {

struct Config {
    std::string node = LEVEL0_NODE_EXE;
    std::string sim = MOTION_SIM_EXE;
    std::string forwarder = PERF_FORWARDER_EXE;
    std::string port = ROBOT_SERIAL_PORT;
#ifdef L0ROS_EXE
    std::string l0ros = L0ROS_EXE;
#else
    std::string l0ros;  // this build has no l0ros
#endif
    bool ros_only = false;         // only l0ros's measurement
    bool recorder_only = false;    // only the flight recorder's price
    double recorder_seconds = 20;  // each run of the recorder's CPU comparison
    int recorder_pairs = 3;        // runs without and with it, in turns
    double seconds = 60;
    double idle_seconds = 10;
    int commands = 3000;
    int signals = 3000;
    int frames = 2000;
    double rate_seconds = 10;
    int recoveries = 10;
    bool keep = false;
};

void Usage(std::ostream& os);
// False, after the usage on stderr, for an unknown option or a value out of range; --help
// prints the usage and exits.
bool ParseArgs(int argc, char** argv, Config& cfg);

}  // namespace perf

#endif
