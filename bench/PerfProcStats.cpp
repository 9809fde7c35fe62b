/*
 * Gathers the date, CPU, core count and load for the report's heading, reading /proc afresh on
 * each call.
 */
#include "PerfProcStats.h"

#include "PerfProcess.h"
#include "ProcFiles.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace perf {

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
        // Linux repeats the model for each core, so the first match is enough. Adding 2 skips the
        // colon and the space after it.
        if (line.rfind("model name", 0) == 0) {
            m.cpu_model = line.substr(line.find(':') + 2);
            break;
        }
    }
    // Some architectures have no such line in /proc/cpuinfo.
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
