// Small helpers shared by the tests that run processes and read their output.
#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "NodeStatus.h"
#include "Robot_Defines_IPC.h"

// Seconds on the monotonic clock.
inline double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The node's channels are global: every test that starts a node removes them afterwards.
inline void RemoveNodeChannels() {
    mq_unlink(MQ_Command);
    mq_unlink("/MQ_Command_Lease");
    shm_unlink(shm_msg01);
    sem_unlink(sem_msg01);
    shm_unlink(shm_status01);
}

// Starts args[0] with the given arguments in `dir` (empty: the current directory), its
// standard output and error both going to `out`. Returns the child's pid, or -1.
inline pid_t SpawnProcess(std::vector<std::string> args, const std::string& dir,
                          const std::string& out) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

#endif
