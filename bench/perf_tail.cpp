// The record's tail, taken apart: status frames written whole to the node's line at random gaps
// of 10 to 30 ms, each timed from write()'s return to the shared record holding it, with a busy
// reader. Beside the whole wait it times its first part, until the bytes are readable on the
// node's side of the pty (a second descriptor there, polled with FIONREAD), which is the
// kernel's own work before the node can see anything. Run twice: the reader looking at the
// mapped record alone, and the reader taking the record's semaphore as clients do.
// With --fifo the node's threads run under SCHED_FIFO 10 (as the unit's documented real-time
// setting does), to tell the scheduler's part from the node's.
//   perf_tail [--fifo] [FRAMES [NODE_ARGUMENT...]]   (in private namespaces: it starts a node)
#include "PerfNode.h"
#include "PerfOptions.h"
#include "PerfPeer.h"
#include "PerfProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Robot_Defines_IPC.h"

namespace {

struct Tail {
    std::vector<double> readable_ms, node_ms, total_ms;
};

void Print(const char* name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    };
    std::printf("  %-34s %5zu %9.3f %9.3f %9.3f %9.3f\n", name, v.size(), at(0.5), at(0.99),
                at(0.999), v.back());
}

}  // namespace

int main(int argc, char** argv) {
    const bool fifo = argc > 1 && std::string(argv[1]) == "--fifo";
    if (fifo) --argc, ++argv;
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    perf::Config cfg;
    perf::PeerRig rig;
    for (int i = 2; i < argc; ++i) rig.node_args.push_back(argv[i]);
    std::string err;
    if (!rig.Open(cfg, err)) {
        std::cerr << "perf_tail: " << err << "\n";
        return 1;
    }
    if (fifo) {
        const std::string tasks = "/proc/" + std::to_string(rig.node.pid) + "/task";
        DIR* d = opendir(tasks.c_str());
        int set = 0;
        while (d != nullptr) {
            const dirent* e = readdir(d);
            if (e == nullptr) break;
            if (e->d_name[0] == '.') continue;
            const sched_param p{10};
            set += sched_setscheduler(std::atoi(e->d_name), SCHED_FIFO, &p) == 0;
        }
        if (d != nullptr) closedir(d);
        std::printf("perf_tail: %d threads of the node under SCHED_FIFO 10\n", set);
    }
    const int observer = open(rig.node_line->slave_name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    const int shm = open(("/dev/shm" + std::string(shm_msg01)).c_str(), O_RDONLY);
    void* map = shm >= 0 ? mmap(nullptr, sizeof(Robot_msg_node01_t), PROT_READ, MAP_SHARED, shm, 0)
                         : MAP_FAILED;
    sem_t* sem = sem_open(sem_msg01, 0);
    if (observer < 0 || map == MAP_FAILED || sem == SEM_FAILED) {
        std::cerr << "perf_tail: cannot open the line's second descriptor, the record or its "
                     "semaphore\n";
        rig.Close(cfg, false);
        return 1;
    }
    const volatile Robot_msg_node01_t* rec = static_cast<const volatile Robot_msg_node01_t*>(map);
    std::uniform_real_distribution<double> gap_s(0.010, 0.030);
    std::ifstream load("/proc/loadavg");
    std::string load_text;
    std::getline(load, load_text);
    std::printf("perf_tail: %d frames per run, gaps 10-30 ms; load average %s\n", frames,
                load_text.c_str());
    std::printf("  %-34s %5s %9s %9s %9s %9s   (ms)\n", "", "n", "median", "p99", "p99.9", "max");
    uint32_t hall = 7000000;
    for (bool with_sem : {false, true}) {
        Tail t;
        for (int i = 0; i < frames; ++i) {
            perf::SleepSeconds(gap_s(rig.rng));
            sensor_info s = {};
            s.Hall_Left_Total = ++hall;
            if (!perf::WriteStatusFrame(rig, s)) {
                std::cerr << "perf_tail: the line took no frame\n";
                rig.Close(cfg, false);
                return 1;
            }
            const double t0 = perf::Now();
            double t_readable = -1, t_seen = -1;
            while (t_seen < 0 && perf::Now() - t0 < 2.0) {
                int pending = 0;
                if (t_readable < 0 && ioctl(observer, FIONREAD, &pending) == 0 && pending > 0)
                    t_readable = perf::Now();
                uint32_t seen;
                if (with_sem) {
                    sem_wait(sem);
                    seen = rec->RobotSensor.Hall_Left_Total;
                    sem_post(sem);
                } else {
                    seen = rec->RobotSensor.Hall_Left_Total;
                }
                if (seen == hall) t_seen = perf::Now();
            }
            if (t_seen < 0) {
                std::cerr << "perf_tail: a frame did not show within 2 s\n";
                rig.Close(cfg, false);
                return 1;
            }
            // The node took the bytes before the second descriptor saw them: readable by then.
            if (t_readable < 0) t_readable = t_seen;
            t.readable_ms.push_back((t_readable - t0) * 1000);
            t.node_ms.push_back((t_seen - t_readable) * 1000);
            t.total_ms.push_back((t_seen - t0) * 1000);
        }
        std::printf("reader %s:\n",
                    with_sem ? "taking sem_node01 as clients do" : "on the mapping alone");
        Print("write -> readable on the node's side", t.readable_ms);
        Print("readable -> record holds it", t.node_ms);
        Print("write -> record holds it", t.total_ms);
    }
    rig.Close(cfg, true);
    return 0;
}
