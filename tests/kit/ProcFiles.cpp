/*
 * Turns the text files under /proc into values. ReadFile fetches a file afresh on each call,
 * ProcStatFields and ProcStatusValue cut it up, and the typed readers convert their pieces. A
 * process that ends midway shows up as empty text, which the readers map to their own "missing"
 * result.
 */
#include "ProcFiles.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

std::string ProcPath(pid_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

}  // namespace

std::string ProcComm(pid_t pid) {
    std::string comm = ReadFile(ProcPath(pid, "comm"));
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// The kernel cuts a user process's comm to 15 characters, so a longer `name` must be cut likewise
// to match.
std::vector<pid_t> ProcsNamed(const std::string& name) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        // Entries that are not processes, such as "self", parse to 0 and are skipped.
        if (pid > 0 && ProcComm(pid) == name) found.push_back(pid);
    }
    closedir(d);
    return found;
}

std::vector<std::string> ProcStatFields(pid_t pid) {
    const std::string stat = ReadFile(ProcPath(pid, "stat"));
    std::vector<std::string> fields;
    const size_t close = stat.rfind(')');
    // Skips ") " after the last parenthesis: "7 (a) b) S 1" yields "S", "1". The size check keeps
    // substr from throwing on truncated text.
    if (close == std::string::npos || close + 2 > stat.size()) return fields;
    std::istringstream in(stat.substr(close + 2));
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

std::string ProcStatusValue(pid_t pid, const std::string& key) {
    std::istringstream in(ReadFile(ProcPath(pid, "status")));
    for (std::string line; std::getline(in, line);) {
        // The colon must follow the key directly, so "Sig" does not match "SigBlk:".
        if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() ||
            line[key.size()] != ':')
            continue;
        const size_t start = line.find_first_not_of(" \t", key.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

long ProcStatusKb(pid_t pid, const std::string& key) {
    const std::string v = ProcStatusValue(pid, key);
    // strtol stops at the blank before the unit: "1234 kB" gives 1234.
    return v.empty() ? -1 : std::strtol(v.c_str(), nullptr, 10);
}

uint64_t ProcSignalMask(pid_t pid, const std::string& key) {
    // The mask is hexadecimal without a prefix, and signal n is bit n-1: 0000000000004000 is bit
    // 14, SIGTERM (15).
    return std::strtoull(ProcStatusValue(pid, key).c_str(), nullptr, 16);
}

bool ProcStopped(pid_t pid) {
    const std::vector<std::string> f = ProcStatFields(pid);
    return !f.empty() && f[0] == "T";
}

long ProcCpuTicks(pid_t pid) {
    // utime and stime are fields 14 and 15.
    const std::vector<std::string> f = ProcStatFields(pid);
    // Element 0 is field 3, so fields 14 and 15 are elements 11 and 12, which takes at least 13
    // elements.
    if (f.size() < 13) return -1;
    return std::atol(f[11].c_str()) + std::atol(f[12].c_str());
}

long ProcVoluntarySwitches(pid_t pid) {
    const std::string task_dir = ProcPath(pid, "task");
    DIR* d = opendir(task_dir.c_str());
    if (d == nullptr) return -1;
    long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream in(ReadFile(task_dir + "/" + e->d_name + "/status"));
        std::string line;
        // Matching at position 0 keeps out the "nonvoluntary_ctxt_switches:" line; the count
        // starts after the 24 characters of the key.
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + 24);
    }
    closedir(d);
    return total;
}

double ProcCpuSeconds(pid_t pid) {
    // The scheduler's run time is exact; the ticks are samples, far off for a process that
    // runs a few microseconds at each of 200 wake-ups per second.
    const std::string task_dir = ProcPath(pid, "task");
    if (DIR* d = opendir(task_dir.c_str())) {
        unsigned long long ns = 0;
        bool any = false;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::istringstream in(ReadFile(task_dir + "/" + e->d_name + "/schedstat"));
            unsigned long long run = 0;
            // The first number in schedstat is the thread's time on the CPU in nanoseconds. If no
            // thread yields one, `any` stays false and the ticks are used.
            if (in >> run) {
                ns += run;
                any = true;
            }
        }
        closedir(d);
        if (any) return static_cast<double>(ns) * 1e-9;
    }
    const long ticks = ProcCpuTicks(pid);
    return ticks < 0 ? -1 : static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
