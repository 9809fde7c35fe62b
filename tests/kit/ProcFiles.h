// What /proc says about a process: its name, state, signal masks, CPU time and memory. The tests
// and the performance harness read the same fields the same way.
#ifndef PROCFILES_H
#define PROCFILES_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The whole of a small file, "" when it cannot be read.
std::string ReadFile(const std::string& path);

// /proc/PID/comm without its newline; "" when the process is gone.
std::string ProcComm(pid_t pid);
// The processes whose comm is `name`.
std::vector<pid_t> ProcsNamed(const std::string& name);
// The fields of /proc/PID/stat from the third (the state) on, so that a command name with
// blanks or parentheses cannot shift them: element 0 is field 3. Empty when gone.
std::vector<std::string> ProcStatFields(pid_t pid);
// The value of a "Key:" line of /proc/PID/status, blanks trimmed; "" when missing.
std::string ProcStatusValue(pid_t pid, const std::string& key);
// A kB line of /proc/PID/status ("VmRSS", "VmHWM"); -1 when missing.
long ProcStatusKb(pid_t pid, const std::string& key);
// A signal mask line of /proc/PID/status ("SigBlk", "SigCgt"); 0 when unreadable.
uint64_t ProcSignalMask(pid_t pid, const std::string& key);
// The process is stopped (state T), as after SIGSTOP.
bool ProcStopped(pid_t pid);
// User and system time of all its threads, in clock ticks; -1 when gone.
long ProcCpuTicks(pid_t pid);
// Voluntary context switches of all its threads: one per wait each woke from; -1 when gone.
long ProcVoluntarySwitches(pid_t pid);
// CPU time of all its threads in seconds, from the scheduler's run times where the kernel
// keeps them, else from the ticks; -1 when gone.
double ProcCpuSeconds(pid_t pid);

#endif
