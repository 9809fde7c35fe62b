/*
 * Holds the node's private copy of the control object and publishes it whole after each change.
 * One mutex guards the copy and the shared mapping, so changes from several threads follow one
 * another. Changes made before NodeControlWriter_Open are kept and go out when it creates the
 * object.
 */
#include "NodeControlWriter.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
NodeControl_t g_local{};            // guarded by g_lock
NodeControl_t* g_shared = nullptr;  // guarded by g_lock
std::atomic<void (*)()> g_wake{nullptr};

}  // namespace

int NodeControlWriter_Open() {
    pthread_mutex_lock(&g_lock);
    g_local.magic = NODE_CONTROL_MAGIC;
    g_local.version = NODE_CONTROL_VERSION;
    g_local.size = sizeof(NodeControl_t);
    g_local.node_pid = static_cast<int32_t>(getpid());
    NodeControl_t* mapped = nullptr;
    const int rc = NodeControl_Create(shm_control01, g_local, &mapped);
    // If creation fails, g_shared keeps its value; while it is null, updates reach only the
    // private copy.
    if (rc == 0) g_shared = mapped;
    pthread_mutex_unlock(&g_lock);
    return rc;
}

void NodeControlWriter_Update(const std::function<void(NodeControl_t&)>& change) {
    pthread_mutex_lock(&g_lock);
    // `change` runs with g_lock held, so it must not call NodeControlWriter_Update or
    // NodeControlWriter_Get: the mutex is not recursive.
    change(g_local);
    if (g_shared != nullptr) NodeControl_Store(g_shared, g_local);
    pthread_mutex_unlock(&g_lock);
    // Called after the unlock, so the wake function may itself read the copy.
    void (*wake)() = g_wake.load();
    if (wake != nullptr) wake();
}

NodeControl_t NodeControlWriter_Get() {
    pthread_mutex_lock(&g_lock);
    const NodeControl_t copy = g_local;
    pthread_mutex_unlock(&g_lock);
    return copy;
}

void NodeControlWriter_SetWake(void (*wake)()) {
    g_wake.store(wake);
}

void NodeControl_SetRecorder(uint32_t state, int err, uint64_t bytes, const std::string& file) {
    NodeControlWriter_Update([&](NodeControl_t& c) {
        c.recorder_state = state;
        c.recorder_errno = err;
        c.recorder_bytes = bytes;
        snprintf(c.recorder_file, sizeof c.recorder_file, "%s", file.c_str());
    });
}
