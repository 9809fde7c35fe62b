/*
 * Reads the node's shared status and posts raw command structs to its queue, reducing failures to
 * a plain result without the error text.
 */
#include "NodeProbe.h"

#include <mqueue.h>

#include <cstring>
#include <string>

#include "NodeChannels.h"

NodeStatus_t NodeStatusNow() {
    NodeStatus_t st;
    std::memset(&st, 0, sizeof st);
    std::string err;
    NodeStatus_Read(shm_status01, st, err);
    return st;
}

bool NodeRunning() {
    NodeStatus_t st;
    std::string why;
    return NodeIsRunning(shm_status01, st, why);
}

bool PostToNode(const MCB_t& cmd) {
    mqd_t mq;
    std::string err;
    if (!level0::OpenCommandQueue(mq, err)) return false;
    const bool ok = mq_send(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0) == 0;
    // Closed whether or not the send worked.
    mq_close(mq);
    return ok;
}
