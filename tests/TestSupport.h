// Small helpers shared by the tests that run processes and read their output.
#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <mqueue.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <string>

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
    shm_unlink(shm_msg01);
    sem_unlink(sem_msg01);
}

#endif
