/*
 * Gives tests a clock, a file listing, motion commands, a clean slate of IPC objects, and control
 * over child processes. SpawnProcess forks and prepares the child, WaitExit polls for its end and
 * StopProcess forces it. ChildProcesses builds on these three and tracks the pids it has not yet
 * reaped, so that KillAll can end what is left.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <string>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"

double Now() {
    timespec ts{};
    // The monotonic clock keeps deadlines right when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::vector<std::string> FilesIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name.rfind(prefix, 0) == 0)
            names.push_back(dir + "/" + name);
    }
    closedir(d);
    // readdir returns names in no particular order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

MCB_t MotionCommand(uint16_t serial, uint8_t move, uint16_t dis, uint16_t angle, uint16_t speed,
                    uint16_t ang_speed) {
    MCB_t c{};
    c.serialnum = serial;
    c.cmd_move = move;
    c.SetDis = dis;
    c.SetAngle = angle;
    c.SetSpeed = speed;
    c.SetAngSpeed = ang_speed;
    return c;
}

void RemoveNodeChannels() {
    mq_unlink(MQ_Command);
    shm_unlink("/shm_node01_control");
    // A latch a test left in the runtime folder would refuse the next test's commands.
    const char* env = getenv("RUNTIME_DIRECTORY");
    const std::string run = env != nullptr && env[0] != '\0' ? env : "/dev/shm/level0";
    // The files go first because rmdir removes only an empty folder. Results are ignored, so names
    // that do not exist do no harm.
    for (const char* name : {"/estop", "/estop.new", "/control"}) unlink((run + name).c_str());
    rmdir(run.c_str());
    shm_unlink(shm_msg01);
    sem_unlink(sem_msg01);
    shm_unlink(shm_status01);
}

pid_t SpawnProcess(std::vector<std::string> args, const SpawnOptions& opt) {
    std::vector<char*> argv;
    // argv points into the strings of `args`, which therefore must stay unchanged until execv.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // The parent returns here, with -1 if fork failed. Everything below runs in the child, which
    // leaves by execv or _exit: 126 when a setup step fails, 127 when exec fails or the parent is
    // already gone.
    if (pid != 0) return pid;
    if (opt.deathsig != 0) {
        prctl(PR_SET_PDEATHSIG, opt.deathsig);
        // The parent may have ended before the request was in place.
        if (getppid() != parent) _exit(127);
    }
    if (!opt.tty.empty()) {
        // Only a session leader without a controlling terminal can acquire one, so setsid must
        // precede TIOCSCTTY.
        setsid();
        const int fd = open(opt.tty.c_str(), O_RDWR);
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(126);
        for (int std_fd = 0; std_fd < 3; ++std_fd) dup2(fd, std_fd);
    }
    if (!opt.dir.empty() && chdir(opt.dir.c_str()) != 0) _exit(126);
    // Done after the terminal setup, so a given input replaces the terminal as stdin.
    if (opt.in >= 0 && dup2(opt.in, 0) < 0) _exit(126);
    if (!opt.out.empty() && opt.tty.empty()) {
        const int out = open(opt.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Without a separate error file both streams share one descriptor and thus one file
        // offset, so neither overwrites the other.
        const int err =
            opt.err.empty() ? out : open(opt.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
    }
    // A blocked-signal mask survives fork and exec, so the new program would otherwise inherit the
    // caller's.
    if (opt.unblock_signals) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (opt.before_exec) opt.before_exec();
    // execv does not search PATH, and a relative path is resolved after the chdir above.
    execv(opt.exe.empty() ? argv[0] : opt.exe.c_str(), argv.data());
    _exit(127);
}

pid_t SpawnProcess(std::vector<std::string> args, const std::string& dir, const std::string& out) {
    SpawnOptions opt;
    opt.dir = dir;
    opt.out = out;
    return SpawnProcess(std::move(args), opt);
}

int WaitExit(pid_t pid, double timeout_s) {
    const double end = Now() + timeout_s;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137. This
        // call also reaps the child, so its status can be collected just once.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || Now() >= end) return -1;
        usleep(5000);
    }
}

int StopProcess(pid_t pid, int sig, double grace_s) {
    kill(pid, sig);
    const int code = WaitExit(pid, grace_s);
    if (code >= 0) return code;
    // SIGKILL cannot be caught or blocked, so the wait below needs no timeout.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t ChildProcesses::Spawn(std::vector<std::string> args, const std::string& out) {
    SpawnOptions opt;
    opt.out = out;
    return Spawn(std::move(args), opt);
}

pid_t ChildProcesses::Spawn(std::vector<std::string> args, SpawnOptions opt) {
    if (opt.dir.empty()) opt.dir = m_dir;
    const pid_t pid = SpawnProcess(std::move(args), opt);
    // A failed fork returns -1, which must not enter the list: kill(-1) would signal every process
    // it may.
    if (pid > 0) m_pids.push_back(pid);
    return pid;
}

int ChildProcesses::Wait(pid_t pid, double timeout_s) {
    const int code = WaitExit(pid, timeout_s);
    // A reaped pid can be reused by the system, so it leaves the list; after a timeout it stays
    // for KillAll.
    if (code >= 0) m_pids.erase(std::remove(m_pids.begin(), m_pids.end(), pid), m_pids.end());
    return code;
}

int ChildProcesses::Stop(pid_t pid, int sig, double grace_s) {
    m_pids.erase(std::remove(m_pids.begin(), m_pids.end(), pid), m_pids.end());
    return StopProcess(pid, sig, grace_s);
}

void ChildProcesses::KillAll() {
    for (pid_t pid : m_pids) StopProcess(pid, SIGKILL);
    m_pids.clear();
}
