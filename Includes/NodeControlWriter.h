// The node's side of its control object: one local copy, changed by any of the node's threads
// in turn under a lock of this process, stored after each change. The recorder, the control
// server and the main loop write through here.
#ifndef NODECONTROLWRITER_H
#define NODECONTROLWRITER_H

#include <cstdint>
#include <functional>
#include <string>

#include "NodeControl.h"

// Creates the object (shm_control01) afresh with what was set before; later changes are stored
// as they happen. 0, or -1 with errno.
int NodeControlWriter_Open();

// Changes the local copy under the lock and stores it (once the object is open), then calls
// the wake set by NodeControlWriter_SetWake outside the lock.
void NodeControlWriter_Update(const std::function<void(NodeControl_t&)>& change);

// A copy of the local state.
NodeControl_t NodeControlWriter_Get();

// Called after every store: the node wakes its main loop, whose status store wakes the readers
// that sleep on the status object.
void NodeControlWriter_SetWake(void (*wake)());

// The flight recorder's state as readers see it; `file` the recording written now.
void NodeControl_SetRecorder(uint32_t state, int err, uint64_t bytes, const std::string& file);

#endif
