// The node's record publisher: the shared record and its semaphore, made afresh at each start,
// and each good frame copied in under the semaphore with the policy that keeps a reader that
// died holding it from stopping the node.
#include "NodeParts.h"

#include <cerrno>
#include <cstring>

namespace level0 {
namespace node {

// Makes the objects but keeps no handle on them: MapRecordChannel opens both again by itself.
// StartFailed adds errno's text to its message, so no other call may come between a failing step
// and its report.
int MakeRecordChannel(log_t& log) {
    const int created = CreateRecordObject();
    if (created == RECORD_CreateFailed)
        return StartFailed(log,
                           "Failed to create shared memory object, program will exit with code -1.",
                           "Error-Level-0: Failed to Create shm_msg01--/shm_node01:");
    if (created != RECORD_Ok)
        return StartFailed(
            log, "Failed to modify the shared memory size, program will exit with code -1.",
            "Error-Level-0: Failed to modify the shared memory size: ");
    sem_t* made = CreateRecordSemaphore();
    if (made == SEM_FAILED)
        return StartFailed(log, "Failed to Open the semaphore",
                           " Error-Level-0: Failed to Open the semaphore--/sem_node01:");
    // Closes this handle alone; the named semaphore stays for later opens.
    sem_close(made);
    log.fs(INFO) << "Level-0 Init: Shared memory object Initialized!" << std::endl;
    return 0;
}

// `ch` is fit for PublishRecord only after a 0: when the semaphore cannot be opened, `ch.msg` is
// already mapped and stays so.
int MapRecordChannel(log_t& log, RecordChannel& ch) {
    const int mapped = MapRecord(true, &ch.msg);
    if (mapped == RECORD_OpenFailed)
        return StartFailed(log, "Failed to open the share memory object /shm_node01",
                           "Error-Level-0: Failed to Open shm_msg01--/shm_node01:");
    if (mapped != RECORD_Ok)
        return StartFailed(log, "Failed to map the share memory object /shm_node01",
                           "Error-Level-0: Failed to Map shm_msg01--/shm_node01:");
    ch.mutex = OpenRecordSemaphore();
    if (ch.mutex == SEM_FAILED)
        return StartFailed(log, "Failed to Open the semaphore",
                           " Error-Level-0: Failed to Open the semaphore--/sem_node01:");
    ShmLock_Reset(ch.lock);
    return 0;
}

}  // namespace node
}  // namespace level0

namespace {

// Takes a token without waiting. A signal's interruption (EINTR) is retried; any other error, such
// as EAGAIN at count 0, means not taken.
bool TakeIfFree(sem_t* mutex) {
    while (sem_trywait(mutex) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

// The policy chooses how to try for the semaphore, and ShmLock_Done turns the outcome into the
// event to log. A frame that finds no token is not kept for later: `written` stays false and the
// next call brings its own data. `now` must be on the clock of `busy_since`, in seconds.
PublishResult PublishRecord(sem_t* mutex, Robot_msg_node01_t* msg_ptr,
                            const sensor_info& sensor_data, const MotionStat_t& motion_stat,
                            const MotionRes_t& motion_res, ShmLockPolicy& policy, double now) {
    PublishResult r = {false, SHM_LOCK_None, 0.0, 0};
    const ShmLockStep step = ShmLock_Next(policy, now);
    bool taken = false;
    switch (step) {
        case SHM_LOCK_Wait:
            taken = level0::SemTakeWithin(mutex, SHM_LOCK_WAIT_MS);
            break;
        case SHM_LOCK_Try:
            taken = TakeIfFree(mutex);
            break;
        // The post stands in for the one the holder never made: the count goes from 0 to 1, and
        // the take brings it back to 0. A waiting reader may get that token first, so `taken` can
        // still be false here.
        case SHM_LOCK_Override:
            sem_post(mutex);
            taken = TakeIfFree(mutex);
            break;
    }
    // Worked out before ShmLock_Done gets the policy, so that it covers the busy spell up to this
    // attempt: busy since 100.0 and now 103.5 gives 3.5.
    if (policy.busy) r.busy_for = now - policy.busy_since;
    r.event = ShmLock_Done(policy, step, taken, now);
    // Leaves without a post: no token was taken, and posting one would let two holders in at once.
    if (!taken) return r;
    // While the node holds it no token may be free; one that is came from a holder that was
    // taken for dead and posted after all.
    if (policy.overridden) {
        while (TakeIfFree(mutex)) ++r.late_posts_undone;
    }
    // All three parts are copied under one hold, so a reader that takes the semaphore never sees
    // parts of two frames.
    std::memcpy(&msg_ptr->RobotSensor, &sensor_data, sizeof sensor_data);
    std::memcpy(&msg_ptr->RobotState, &motion_stat, sizeof motion_stat);
    std::memcpy(&msg_ptr->RobotMotionRes, &motion_res, sizeof motion_res);
    // Gives back the one token held. If a late post had raised the count from 0 to 1, the loop
    // above took it back to 0, and this makes it 1.
    sem_post(mutex);
    r.written = true;
    return r;
}

void LogPublishResult(log_t& log, const PublishResult& r) {
    switch (r.event) {
        case SHM_LOCK_BusyBegan:
            log.fs(WARNING) << "Semaphore sem_node01 Not Free Within " << SHM_LOCK_WAIT_MS
                            << " ms, Shared Record Not Updated Until It Is Free!" << std::endl;
            break;
        case SHM_LOCK_FreeAgain:
            log.fs(INFO) << "Semaphore sem_node01 Free Again After " << r.busy_for
                         << " s, Shared Record Updated!" << std::endl;
            break;
        case SHM_LOCK_HolderOverridden:
            log.fs(WARNING) << "Semaphore sem_node01 Taken For " << r.busy_for
                            << " s: Its Holder Is Dead or Stuck, Semaphore Posted Once!"
                            << std::endl;
            break;
        case SHM_LOCK_None:
            break;
    }
    // Outside the switch, because late posts are counted apart from the event and may come with
    // any of them.
    if (r.late_posts_undone > 0)
        log.fs(WARNING) << "Semaphore sem_node01 Posted Late By a Former Holder: "
                        << r.late_posts_undone << " Token(s) Taken Back, Count Is 1 Again!"
                        << std::endl;
}
