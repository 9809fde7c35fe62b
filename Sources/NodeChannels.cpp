// The node's side of its channels: each made and opened in one place.
#include "NodeChannels.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace level0 {

// The deadline is one absolute realtime moment, so a wait taken up again after a signal (EINTR)
// does not start the timeout afresh. A timeout of 0 or less still takes a semaphore that is free.
bool SemTakeWithin(sem_t* sem, int timeout_ms) {
    const timespec deadline = RealtimeDeadline(timeout_ms);
    while (sem_timedwait(sem, &deadline) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

int CreateRecordObject() {
    // Unlinking first lets O_EXCL succeed after a run that left its object behind. A process that
    // still maps the old object keeps that memory and sees nothing of the new one.
    shm_unlink(shm_msg01);
    const int fd = shm_open(shm_msg01, O_RDWR | O_CREAT | O_EXCL, NODE_CHANNEL_MODE);
    if (fd < 0) return RECORD_CreateFailed;
    if (ftruncate(fd, sizeof(Robot_msg_node01_t)) != 0) {
        // close may overwrite errno, and the caller needs the one from ftruncate.
        const int saved = errno;
        close(fd);
        errno = saved;
        return RECORD_SizeFailed;
    }
    close(fd);
    return RECORD_Ok;
}

int MapRecord(bool writable, Robot_msg_node01_t** mapped) {
    const int fd = shm_open(shm_msg01, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, FILE_MODE);
    if (fd < 0) return RECORD_OpenFailed;
    void* p = mmap(nullptr, sizeof(Robot_msg_node01_t),
                   writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid once the descriptor is closed.
    const int saved = errno;
    close(fd);
    if (p == MAP_FAILED) {
        errno = saved;
        return RECORD_MapFailed;
    }
    *mapped = static_cast<Robot_msg_node01_t*>(p);
    return RECORD_Ok;
}

void UnmapRecord(const Robot_msg_node01_t* mapped) {
    if (mapped != nullptr)
        munmap(const_cast<Robot_msg_node01_t*>(mapped), sizeof(Robot_msg_node01_t));
}

sem_t* CreateRecordSemaphore() {
    sem_unlink(sem_msg01);
    // The count starts at 1, so the record is free to the first taker.
    return sem_open(sem_msg01, O_CREAT | O_EXCL, NODE_CHANNEL_MODE, 1);
}

sem_t* OpenRecordSemaphore() {
    return sem_open(sem_msg01, 0);
}

mqd_t CreateCommandQueue() {
    mq_unlink(MQ_Command);
    return mq_open(MQ_Command, O_RDWR | O_CREAT | O_EXCL, NODE_CHANNEL_MODE, nullptr);
}

}  // namespace level0
