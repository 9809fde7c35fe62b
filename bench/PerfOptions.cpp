/*
 * Turns the command line into a Config. ParseArgs overwrites the defaults already in `cfg` option
 * by option, then checks the whole set once at the end, so options that depend on each other can
 * come in either order. Usage goes to stdout for --help and to stderr before a false return. After
 * false, `cfg` may hold some of the new values.
 */
#include "PerfOptions.h"

#include <getopt.h>

#include <cstdlib>
#include <iostream>

namespace perf {

// The defaults quoted here are typed by hand and repeat those in Config, such as 60 for --seconds
// and 3000 for --commands, so a change to one needs the other. A new option in ParseArgs needs its
// line here too.
void Usage(std::ostream& os) {
    os << "usage: perf_harness [options]\n"
          "Measures level0_node: status-frame delivery from motion_sim, command latency from\n"
          "the queue and from signals beside perf_forwarder, staleness of the shared record,\n"
          "CPU and memory. Never run it beside other level0_node processes (the test suite):\n"
          "the channel names are the same.\n\n"
          "  --seconds S       length of each delivery run (default 60)\n"
          "  --idle-seconds S  length of the idle CPU window (default 10)\n"
          "  --commands N      queue commands per program (default 3000)\n"
          "  --signals N       signals per program (default 3000)\n"
          "  --frames N        status frames for the staleness (default 2000)\n"
          "  --rate-seconds S  length of each stream at 250 and 384 frames/s (default 10)\n"
          "  --recoveries N    drop-outs of the controller to recover from (default 10)\n"
          "  --node PATH, --sim PATH, --forwarder PATH   the programs (default: this build's)\n"
          "  --port PATH       the node's serial port link (default: this build's)\n"
          "  --keep            keep the working files of a failed run\n"
          "  --l0ros PATH      l0ros, whose odometry is timed beside a plain DDS publisher\n"
          "                    (default: this build's, when it has one)\n"
          "  --ros-only        only l0ros's measurement\n"
          "  --recorder-seconds S  each run of the flight recorder's CPU comparison (default 20)\n"
          "  --recorder-pairs N    runs without and with the recorder, in turns (default 3)\n"
          "  --recorder-only   only the flight recorder's price\n";
}

bool ParseArgs(int argc, char** argv, Config& cfg) {
    // The last column is the code getopt_long returns for the switch below, not a short option:
    // the empty option string in the call accepts none, so -s is refused. Each code must be
    // unique, hence the capitals where r, p and o are taken. The row of zeros ends the table.
    static const option opts[] = {{"seconds", required_argument, nullptr, 's'},
                                  {"idle-seconds", required_argument, nullptr, 'i'},
                                  {"commands", required_argument, nullptr, 'c'},
                                  {"signals", required_argument, nullptr, 'g'},
                                  {"frames", required_argument, nullptr, 'f'},
                                  {"rate-seconds", required_argument, nullptr, 'r'},
                                  {"recoveries", required_argument, nullptr, 'v'},
                                  {"node", required_argument, nullptr, 'n'},
                                  {"sim", required_argument, nullptr, 'm'},
                                  {"forwarder", required_argument, nullptr, 'w'},
                                  {"port", required_argument, nullptr, 'p'},
                                  {"keep", no_argument, nullptr, 'k'},
                                  {"l0ros", required_argument, nullptr, 'l'},
                                  {"ros-only", no_argument, nullptr, 'o'},
                                  {"recorder-seconds", required_argument, nullptr, 'R'},
                                  {"recorder-pairs", required_argument, nullptr, 'P'},
                                  {"recorder-only", no_argument, nullptr, 'O'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int ch;
    // An option given twice keeps its last value: --frames 10 --frames 20 leaves 20.
    while ((ch = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (ch) {
            case 's':
                // atof and atoi give 0 for text that does not start with a number, so --seconds
                // abc becomes 0 and fails the minimum of 2 below.
                cfg.seconds = std::atof(optarg);
                break;
            case 'i':
                cfg.idle_seconds = std::atof(optarg);
                break;
            case 'c':
                cfg.commands = std::atoi(optarg);
                break;
            case 'g':
                cfg.signals = std::atoi(optarg);
                break;
            case 'f':
                cfg.frames = std::atoi(optarg);
                break;
            case 'r':
                cfg.rate_seconds = std::atof(optarg);
                break;
            case 'v':
                cfg.recoveries = std::atoi(optarg);
                break;
            case 'n':
                cfg.node = optarg;
                break;
            case 'm':
                cfg.sim = optarg;
                break;
            case 'w':
                cfg.forwarder = optarg;
                break;
            case 'p':
                cfg.port = optarg;
                break;
            case 'k':
                cfg.keep = true;
                break;
            case 'l':
                cfg.l0ros = optarg;
                break;
            case 'o':
                cfg.ros_only = true;
                break;
            case 'R':
                cfg.recorder_seconds = std::atof(optarg);
                break;
            case 'P':
                cfg.recorder_pairs = std::atoi(optarg);
                break;
            case 'O':
                cfg.recorder_only = true;
                break;
            case 'h':
                // Help is acted on at once: options after it are not read, and values before it
                // are not checked.
                Usage(std::cout);
                std::exit(0);
            default:
                // getopt_long returns '?' for an unknown option, a missing value or an ambiguous
                // abbreviation such as --rec, which fits --recoveries and the --recorder options.
                Usage(std::cerr);
                return false;
        }
    }
    // optind stops at the first argument that is no option, so a stray word makes it differ from
    // argc. The minimums are inclusive: --seconds 2 passes, 1.9 does not. --ros-only needs a path
    // to l0ros, which is empty by default in a build without it, and excludes --recorder-only.
    if (optind != argc || cfg.seconds < 2 || cfg.idle_seconds < 1 || cfg.commands < 1 ||
        cfg.signals < 1 || cfg.frames < 1 || cfg.rate_seconds < 1 || cfg.recoveries < 1 ||
        cfg.recorder_seconds < 2 || cfg.recorder_pairs < 1 || (cfg.ros_only && cfg.l0ros.empty()) ||
        (cfg.ros_only && cfg.recorder_only)) {
        Usage(std::cerr);
        return false;
    }
    return true;
}

}  // namespace perf
