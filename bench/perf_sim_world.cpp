// perf_sim_world: motion_sim's cost in a world, and its bytes on the line by seed. Writes a
// world of --walls walls (default 200), runs the simulator at 50 frames/s against a reader
// that opens the line as the node does, and prints the simulator's CPU (user + system, in
// percent of one core) standing and driving, beside empty space; then plays the same seed
// twice and another once, and compares the bytes from the first frame on.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LinkFrames.h"
#include "TestSupport.h"

namespace {

struct Options {
    double seconds = 20;
    int walls = 200;
};

// utime + stime of `pid` in clock ticks, from /proc.
long long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atoll(f.c_str());
        if (i == 15) stime = std::atoll(f.c_str());
    }
    return utime + stime;
}

// Short walls off the robot's way (|y| >= 400 along x), from a fixed generator, so that every
// run meets the same world.
void WriteWorld(const std::string& path, int walls) {
    std::ofstream out(path);
    uint32_t s = 12345;
    auto next = [&s](double lo, double hi) {
        s = s * 1664525u + 1013904223u;
        return lo + (hi - lo) * (s >> 8) / double(1u << 24);
    };
    for (int i = 0; i < walls; ++i) {
        const double x = next(-3000, 12000);
        const double y = (i % 2 == 0 ? 1 : -1) * next(400, 3000);
        const double len = next(100, 600);
        const double a = next(0, 3.14159);
        out << "wall " << x << " " << y << " " << x + len * std::cos(a) << " "
            << y + len * std::sin(a) * (y > 0 ? 1 : -1) << "\n";
    }
}

bool WaitForLink(const std::string& link, double timeout_s) {
    const double end = Now() + timeout_s;
    struct stat st {};
    while (Now() < end) {
        if (stat(link.c_str(), &st) == 0) return true;
        usleep(5000);
    }
    return false;
}

// The line as the node reads it; every byte kept.
struct Reader {
    int fd = -1;
    std::vector<unsigned char> bytes;
    bool Open(const std::string& link) {
        fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0;
    }
    void Pump(double seconds) {
        const double end = Now() + seconds;
        unsigned char buf[512];
        while (Now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) bytes.insert(bytes.end(), buf, buf + n);
        }
    }
    void Send(const unsigned char (&frame)[CMD_FRAME_LEN]) {
        if (write(fd, frame, CMD_FRAME_LEN) != CMD_FRAME_LEN) std::perror("perf_sim_world: write");
    }
    ~Reader() {
        if (fd >= 0) close(fd);
    }
};

struct Run {
    double cpu_percent;
    double frames_per_s;
    std::vector<unsigned char> bytes;
};

// One simulator with `args` for `seconds`; `speed` > 0 drives it straight on at that many
// ticks a second, or with `turn` turns it on the spot at 90 degrees a second.
bool RunSim(const std::string& dir, std::vector<std::string> args, double seconds, uint16_t speed,
            Run& out, bool turn = false) {
    const std::string link = dir + "/tty";
    args.insert(args.begin(), {MOTION_SIM_EXE, "--link", link});
    const pid_t sim = SpawnProcess(args, dir, dir + "/sim.out");
    if (sim < 0 || !WaitForLink(link, 5)) return false;
    Reader r;
    if (!r.Open(link)) return false;
    unsigned char frame[CMD_FRAME_LEN];
    uint16_t serial = 1;
    // A turn of 655 degrees lasts 7.3 s: a new one every 5 s keeps it turning.
    auto turn_on = [&] {
        BuildMotionFrame(MotionCommand(serial++, CMD_MOVE_TurnLeft, 0, 65535, 0, 900), frame);
        r.Send(frame);
    };
    if (speed > 0 || turn) {
        BuildSystemFrame(CMD_SYS_Init, frame);
        r.Send(frame);
        if (turn) {
            turn_on();
        } else {
            BuildMotionFrame(MotionCommand(serial++, CMD_MOVE_Forward, 65535, 0, speed), frame);
            r.Send(frame);
        }
    }
    r.Pump(1.0);  // past the start
    const size_t from = r.bytes.size();
    const long long t0 = CpuTicks(sim);
    const double w0 = Now();
    for (double left = seconds; left > 0; left -= 5) {
        r.Pump(std::min(left, 5.0));
        if (turn && left > 5) turn_on();
    }
    const long long t1 = CpuTicks(sim);
    const double w1 = Now();
    out.cpu_percent = 100.0 * (t1 - t0) / sysconf(_SC_CLK_TCK) / (w1 - w0);
    out.frames_per_s = (r.bytes.size() - from) / double(STATUS_FRAME_LEN) / (w1 - w0);
    out.bytes = r.bytes;
    StopProcess(sim);
    unlink(link.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") o.seconds = std::atof(argv[i + 1]);
        if (a == "--walls") o.walls = std::atoi(argv[i + 1]);
    }
    char tmpl[] = "/tmp/perf_sim_world.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    const std::string world = dir + "/walls.world";
    WriteWorld(world, o.walls);

    struct Case {
        const char* what;
        bool world;
        uint16_t speed;
        bool turn;
    };
    const Case cases[] = {
        {"empty space, standing", false, 0, false},
        {"world, standing", true, 0, false},
        {"world, driving at 323 mm/s", true, 800, false},
        {"world, driving at 1 m/s", true, 2474, false},
        {"world, turning at 90 deg/s", true, 0, true},
    };
    std::printf("motion_sim at 50 frames/s, %g s each, world of %d walls\n", o.seconds, o.walls);
    int rc = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (c.world) args = {"--world", world};
        Run r{};
        if (!RunSim(dir, args, o.seconds, c.speed, r, c.turn)) {
            std::printf("  %-30s failed to run\n", c.what);
            rc = 1;
            continue;
        }
        std::printf("  %-30s CPU %5.2f %% of a core, %.1f frames/s\n", c.what, r.cpu_percent,
                    r.frames_per_s);
    }

    // The same seed, the same bytes: the world's jitter and the line's faults all seeded.
    const std::vector<std::string> seeded = {"--world",   world,  "--range-noise", "20",
                                             "--corrupt", "0.05", "--noise",       "0.05"};
    Run a{}, b{}, c{};
    auto with_seed = [&](const char* seed) {
        std::vector<std::string> args = seeded;
        args.insert(args.end(), {"--seed", seed});
        return args;
    };
    if (!RunSim(dir, with_seed("7"), 1.0, 0, a) || !RunSim(dir, with_seed("7"), 1.0, 0, b) ||
        !RunSim(dir, with_seed("8"), 1.0, 0, c)) {
        std::printf("  seeded runs failed\n");
        rc = 1;
    } else {
        const size_t n = std::min({a.bytes.size(), b.bytes.size(), c.bytes.size()});
        const bool same = std::equal(a.bytes.begin(), a.bytes.begin() + n, b.bytes.begin());
        const bool other = !std::equal(a.bytes.begin(), a.bytes.begin() + n, c.bytes.begin());
        std::printf("  seed 7 twice: the first %zu bytes %s; seed 8: %s\n", n,
                    same ? "the same" : "DIFFER", other ? "other bytes" : "THE SAME bytes");
        if (!same || !other) rc = 1;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return rc;
}
