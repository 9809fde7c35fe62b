// level0_node under the harness: starting it, reading its log, and its channels as a client
// uses them (the command queue and the shared record under its semaphore).
#ifndef PERFNODE_H
#define PERFNODE_H

#include "NodeChannels.h"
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
// Starts the node in `dir`, with `extra` arguments, and waits until it polls the line and serves
// its queue.
bool StartNode(const Config& cfg, Proc& node, const std::string& dir, std::string& err,
               const std::vector<std::string>& extra = {});

// A queue opened for sending, once it exists (-1 after 10 s).
mqd_t OpenQueue(const char* name);
bool Post(mqd_t mq, const MCB_t& cmd);

// The shared record as every reader takes it, through the channel library, with a second's
// patience for its semaphore.
struct SharedRecord {
    level0::NodeRecord record;

    bool Open() {
        std::string err;
        return record.Open(err);
    }
    void Close() { record.Close(); }
    bool Read(Robot_msg_node01_t& out) { return record.Read(out, 1000); }
};

}  // namespace perf

#endif
