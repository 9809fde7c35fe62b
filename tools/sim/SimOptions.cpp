/*
 * Turns the command line of motion_sim into a SimOptions record and holds the help text. The
 * parser walks the arguments once with getopt_long, range-checks numbers as it stores them and
 * stops at the first bad one. Options that are not given leave their fields as the caller's record
 * had them, so the defaults come from there. The timed lists are sorted and the seed is passed on
 * to the error settings only after the loop, so the record is complete only when the result is 0.
 */
#include "SimOptions.h"

#include <getopt.h>

#include <algorithm>
#include <iostream>

#include "COM_Protocol.h"
#include "NumberText.h"

// ROBOT_SERIAL_PORT is joined to its neighbours at compile time, so it must be a string literal.
// The other defaults and the units are written out by hand and have to be changed here together
// with the code that sets them.
void PrintUsage(std::ostream& os) {
    os << "usage: motion_sim [options]\n"
          "A simulated motion controller on a pseudo-terminal.\n\n"
          "  --link PATH        symbolic link to the pty slave (default " ROBOT_SERIAL_PORT
          ")\n"
          "  --rate HZ          status frames per second (default 50)\n"
          "  --burst N          bytes delivered at once, as a UART FIFO does (default 8)\n"
          "  --no-pacing        write every frame at once instead of at 115200 baud\n"
          "  --corrupt P        flip one bit in a fraction P of the frames\n"
          "  --noise P          stray bytes before a fraction P of the frames\n"
          "  --drop-at S        drop condition S seconds after start (repeatable)\n"
          "  --suspend-at S     suspend condition at S seconds (repeatable)\n"
          "  --compact-at S     compact condition at S seconds (repeatable)\n"
          "  --slip PERCENT     each straight run covers up to PERCENT less than its wheels\n"
          "                     count, drawn per run (default 0)\n"
          "  --drift DEG        the gyro drifts DEG degrees per minute, counter-clockwise\n"
          "                     positive (default 0)\n"
          "  --seed N           seed of the fault injection, the slip and the distance\n"
          "                     jitter (default 1)\n"
          "  --world FILE       walls, boxes, edges and ramps around the robot, which its\n"
          "                     body meets and its distance sensors see (docs/SIMULATOR.md)\n"
          "  --range-noise N    the distance readings jitter by up to N counts (default 0)\n"
          "  --trace PATH       write the true pose and the distance readings \"t x y theta\n"
          "                     left right\" (s, mm, mm, degrees, raw) of every status frame\n"
          "  --pose-file PATH   write the true pose \"x y theta\" (mm, mm, degrees) on exit\n"
          "  --duration S       exit after S seconds (default: run until SIGINT/SIGTERM)\n"
          "  --unplug-at S      close the pty and remove the link at S seconds (repeatable)\n"
          "  --unplug-for S     then come back after S seconds on a new pty at the link, as a\n"
          "                     reset controller waiting for CMD_SYS_Init (default 2; the\n"
          "                     n-th applies to the n-th drop-out, the last to later ones)\n"
          "  --replay FILE      play the bytes a node recorded (its flight recorder's file;\n"
          "                     repeatable, in order) into the line at their recorded times,\n"
          "                     from the node's first frame on, post the commands it took\n"
          "                     from its queue and signals, and at the end compare the frames\n"
          "                     the node sends with those it sent then\n"
          "  --speed X          replay X times as fast (default 1)\n"
          "  --replay-line-only replay the line alone, no commands\n"
          "  --help             this text\n";
}

// Returns 0 to go on, 1 after --help and 2 after an error, which has then been reported on stderr.
// A repeated option overwrites its field, while the condition, unplug and replay options append.
// getopt_long keeps its position in globals that are not reset here, so this expects to run once
// per process.
int ParseOptions(int argc, char** argv, SimOptions& o) {
    // The codes start at 256 to stay clear of the letters that other options use as codes. The
    // three enums share one switch, so their ranges must not meet: 256 to 261, 300 to 305, 400 and
    // 401.
    enum { OPT_NO_PACING = 256, OPT_DROP, OPT_SUSPEND, OPT_COMPACT, OPT_POSE, OPT_DURATION };
    enum { OPT_SLIP = 300, OPT_DRIFT, OPT_TRACE, OPT_REPLAY, OPT_SPEED, OPT_LINE_ONLY };
    enum { OPT_WORLD = 400, OPT_RANGE_NOISE };
    // The letters are only return codes: the short option string passed below is empty, so -l is
    // not accepted for --link. The row of nulls ends the table for getopt_long.
    static const option longopts[] = {
        {"link", required_argument, nullptr, 'l'},
        {"rate", required_argument, nullptr, 'r'},
        {"burst", required_argument, nullptr, 'b'},
        {"no-pacing", no_argument, nullptr, OPT_NO_PACING},
        {"corrupt", required_argument, nullptr, 'c'},
        {"noise", required_argument, nullptr, 'n'},
        {"drop-at", required_argument, nullptr, OPT_DROP},
        {"suspend-at", required_argument, nullptr, OPT_SUSPEND},
        {"compact-at", required_argument, nullptr, OPT_COMPACT},
        {"seed", required_argument, nullptr, 's'},
        {"pose-file", required_argument, nullptr, OPT_POSE},
        {"duration", required_argument, nullptr, OPT_DURATION},
        {"unplug-at", required_argument, nullptr, 'U'},
        {"unplug-for", required_argument, nullptr, 'F'},
        {"slip", required_argument, nullptr, OPT_SLIP},
        {"drift", required_argument, nullptr, OPT_DRIFT},
        {"trace", required_argument, nullptr, OPT_TRACE},
        {"replay", required_argument, nullptr, OPT_REPLAY},
        {"speed", required_argument, nullptr, OPT_SPEED},
        {"replay-line-only", no_argument, nullptr, OPT_LINE_ONLY},
        {"world", required_argument, nullptr, OPT_WORLD},
        {"range-noise", required_argument, nullptr, OPT_RANGE_NOISE},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, as the default case below prints one.
    opterr = 0;
    int ch;
    int idx = -1;
    while ((ch = getopt_long(argc, argv, "", longopts, &idx)) != -1) {
        double d = 0;
        unsigned long long seed = 0;
        bool ok = true;
        switch (ch) {
            case 'l':
                o.link = optarg;
                ok = !o.link.empty();
                break;
            case 'r':
                ok = ParseReal(optarg, 0.1, 1000.0, o.rate) == NUMBER_OK;
                break;
            case 'b':
                ok = ParseWhole(optarg, 1, 4096, o.burst) == NUMBER_OK;
                break;
            case OPT_NO_PACING:
                o.pacing = false;
                break;
            case 'c':
                ok = ParseReal(optarg, 0.0, 1.0, o.corrupt) == NUMBER_OK;
                break;
            case 'n':
                ok = ParseReal(optarg, 0.0, 1.0, o.noise) == NUMBER_OK;
                break;
            // The option picks the abort state stored beside the time: --suspend-at 5 adds 5 with
            // ME_STATE_ABORT3. These are the states that Sen1BitsOf in SimModel.cpp maps to SEN1
            // bits.
            case OPT_DROP:
            case OPT_SUSPEND:
            case OPT_COMPACT:
                ok = ParseReal(optarg, 0.0, 1e9, d) == NUMBER_OK;
                if (ok) {
                    const uint8_t s = ch == OPT_DROP      ? ME_STATE_ABORT2
                                      : ch == OPT_SUSPEND ? ME_STATE_ABORT3
                                                          : ME_STATE_ABORT4;
                    o.conditions.emplace_back(d, s);
                }
                break;
            case 's':
                // Digits, not a long: a 32-bit long cannot hold every seed.
                ok = ParseDigits(optarg, 0xFFFFFFFFu, seed) == NUMBER_OK;
                // The limit above is 32 bits, which an unsigned long always holds, so the cast
                // loses nothing.
                o.seed = static_cast<unsigned long>(seed);
                break;
            case OPT_POSE:
                o.pose_file = optarg;
                ok = !o.pose_file.empty();
                break;
            case OPT_DURATION:
                ok = ParseReal(optarg, 0.0, 1e9, o.duration) == NUMBER_OK;
                break;
            case 'U':
                ok = ParseReal(optarg, 0.0, 1e9, d) == NUMBER_OK;
                if (ok) o.unplug_at.push_back(d);
                break;
            case 'F':
                ok = ParseReal(optarg, 0.0, 1e9, d) == NUMBER_OK;
                if (ok) o.unplug_for.push_back(d);
                break;
            case OPT_SLIP:
                // At 50 percent a straight run still covers more than half of what its wheels
                // count, since the draw stays below 1.
                ok = ParseReal(optarg, 0.0, 50.0, o.errors.slip_percent) == NUMBER_OK;
                break;
            case OPT_DRIFT:
                // Negative values drift clockwise. At 600 degrees per minute the gyro is 60
                // degrees ahead after 6 seconds.
                ok = ParseReal(optarg, -600.0, 600.0, o.errors.drift_deg_per_min) == NUMBER_OK;
                break;
            case OPT_TRACE:
                o.trace_file = optarg;
                ok = !o.trace_file.empty();
                break;
            case OPT_REPLAY:
                // Files stay in the order given, which is the order of play.
                o.replay.push_back(optarg);
                ok = !o.replay.back().empty();
                break;
            case OPT_SPEED:
                ok = ParseReal(optarg, 0.01, 100.0, o.speed) == NUMBER_OK;
                break;
            case OPT_LINE_ONLY:
                o.replay_commands = false;
                break;
            case OPT_WORLD:
                o.world_file = optarg;
                ok = !o.world_file.empty();
                break;
            case OPT_RANGE_NOISE:
                // The model rounds each jitter to whole counts: 3 gives shifts from -3 to 3.
                ok = ParseReal(optarg, 0.0, 1000.0, o.errors.range_noise) == NUMBER_OK;
                break;
            case 'h':
                PrintUsage(std::cout);
                return 1;
            // optind has already moved past the rejected word, hence the - 1.
            default:
                std::cerr << "motion_sim: unknown option " << argv[optind - 1] << "\n";
                PrintUsage(std::cerr);
                return 2;
        }
        // Every option that can clear ok requires a value, so optarg and idx are both set here.
        if (!ok) {
            std::cerr << "motion_sim: bad value for --" << longopts[idx].name << ": " << optarg
                      << "\n";
            return 2;
        }
        idx = -1;
    }
    // Words that are not options are left over after the loop, and the program takes none.
    if (optind < argc) {
        std::cerr << "motion_sim: unexpected argument " << argv[optind] << "\n";
        PrintUsage(std::cerr);
        return 2;
    }
    // Sorted by time, so --drop-at 9 --suspend-at 4 puts the suspend condition first.
    std::sort(o.conditions.begin(), o.conditions.end());
    // unplug_for stays unsorted because its n-th entry belongs to the n-th drop-out in time. With
    // drop-outs given as 30 and 10 and lengths as 5 and 1, the one at 10 s lasts 5 s.
    std::sort(o.unplug_at.begin(), o.unplug_at.end());
    // Done after the loop so that the default seed also arrives when --seed is absent.
    o.errors.seed = static_cast<uint32_t>(o.seed);
    return 0;
}
