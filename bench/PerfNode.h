// level0_node under the harness: starting it, reading its log, and its channels as a client
// uses them (the command queue and the shared record under its semaphore).
#ifndef PERFNODE_H
#define PERFNODE_H

#include "LevelZeroNode.h"
#include "PerfOptions.h"
#include "PerfProcess.h"

#include <mqueue.h>
#include <semaphore.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace perf {

// Waits up to two minutes for other nodes to end; false, with the reason, if one stays.
bool NoOtherNode(std::string& err);

// The node's log with the given prefix in its working directory ("" while there is none).
std::string NodeLog(const std::string& dir, const std::string& prefix);
// Starts the node in `dir` and waits until it polls the line and serves its queue.
bool StartNode(const Config& cfg, Proc& node, const std::string& dir, std::string& err);

// A queue opened for sending, once it exists (-1 after 10 s).
mqd_t OpenQueue(const char* name);
bool Post(mqd_t mq, const MCB_t& cmd);

struct SharedRecord {
    const Robot_msg_node01_t* rec = nullptr;
    sem_t* sem = SEM_FAILED;

    bool Open();
    void Close();
    // A copy taken as every reader takes it: under the semaphore, released at once.
    bool Read(Robot_msg_node01_t& out);
};

}  // namespace perf

#endif
