#include "PerfProcStats.h"

#include "PerfProcess.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace perf {

// The scheduler's own run time is exact; user and system ticks are samples, far off for a
// process that runs a few microseconds at each of 200 wake-ups per second.
double CpuSeconds(pid_t pid) {
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(task_dir.c_str())) {
        unsigned long long ns = 0;
        bool any = false;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::istringstream in(ReadFile(task_dir + "/" + e->d_name + "/schedstat"));
            unsigned long long run = 0;
            if (in >> run) {
                ns += run;
                any = true;
            }
        }
        closedir(d);
        if (any) return static_cast<double>(ns) * 1e-9;
    }
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the command name: field 3 (state) onwards; utime is field 14, stime 15.
    for (int field = 3; field <= 15 && (fields >> f); ++field) {
        if (field == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (field == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKb(pid_t pid, const char* key) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

std::string LoadAverage() {
    std::istringstream in(ReadFile("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

MachineInfo Machine() {
    MachineInfo m;
    std::istringstream in(ReadFile("/proc/cpuinfo"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            m.cpu_model = line.substr(line.find(':') + 2);
            break;
        }
    }
    if (m.cpu_model.empty()) m.cpu_model = "unknown CPU";
    m.cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    char date[64];
    const time_t now = time(nullptr);
    tm parts;
    gmtime_r(&now, &parts);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &parts);
    m.date = date;
    m.load_before = LoadAverage();
    return m;
}

}  // namespace perf
