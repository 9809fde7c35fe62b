// What process tests ask of a running node from outside: its status, whether it runs, a
// command posted to its queue, and a wait for a condition on those.
#ifndef NODEPROBE_H
#define NODEPROBE_H

#include <unistd.h>

#include "LinkRecords.h"
#include "NodeStatus.h"
#include "TestSupport.h"

// Polls `ready` every 10 ms for up to `timeout_s`; its last answer.
template <typename Pred>
bool WaitUntil(Pred ready, double timeout_s) {
    const double end = Now() + timeout_s;
    while (Now() < end) {
        if (ready()) return true;
        usleep(10000);
    }
    return ready();
}

// The node's status object now; all zero when it cannot be read.
NodeStatus_t NodeStatusNow();

// Whether the status object says the node runs.
bool NodeRunning();

// Posts `cmd` to the node's command queue without waiting; false when the queue is missing or
// full.
bool PostToNode(const MCB_t& cmd);

#endif
