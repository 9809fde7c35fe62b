// motion_sim's command line: the options with their defaults, and their checking.
#ifndef SIMOPTIONS_H
#define SIMOPTIONS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "SimModel.h"

// The build's serial port: where the node looks for the controller.
#ifndef ROBOT_SERIAL_PORT
#define ROBOT_SERIAL_PORT "/dev/ttySAC1"
#endif

struct SimOptions {
    std::string link = ROBOT_SERIAL_PORT;
    double rate = 50.0;
    long burst = 8;
    bool pacing = true;
    double corrupt = 0.0;
    double noise = 0.0;
    std::vector<std::pair<double, uint8_t>> conditions;  // time, ME_STATE_ABORT2..4
    unsigned long seed = 1;
    SimErrors errors{};  // seeded with `seed`
    std::string world_file;  // empty: empty space
    std::string pose_file;
    std::string trace_file;
    double duration = 0.0;
    std::vector<double> unplug_at;    // the controller drops off the line at these times
    std::vector<double> unplug_for;   // for so long: the n-th for the n-th, the last for the rest
    std::vector<std::string> replay;  // recordings to play instead of the model
    double speed = 1.0;               // of the replay
    bool replay_commands = true;      // the replay also posts the recorded commands to the node
};

void PrintUsage(std::ostream& os);
// 0 to run, 1 after --help, 2 on a bad command line (the reason on standard error).
int ParseOptions(int argc, char** argv, SimOptions& o);

#endif
