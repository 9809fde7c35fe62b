// The watch of the processes that command the robot: the lease record, the rule for "the
// robot stands", the table, and the watch itself on real child processes and the real queue.
#include "CommanderWatch.h"

#include "COM_Protocol.h"

#include <gtest/gtest.h>

#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Clears the whole message first, so that bytes outside the three named fields are defined when it
// is sent or parsed.
CommandLease_t Lease(uint32_t magic, uint32_t op, int32_t pid) {
    CommandLease_t m;
    std::memset(&m, 0, sizeof m);
    m.magic = magic;
    m.op = op;
    m.pid = pid;
    return m;
}

TEST(CommanderWatch, LeaseMessagesAreCheckedWhole) {
    struct Case {
        CommandLease_t msg;
        long len;
        bool ok;
    };
    // Each refused row breaks one condition: a length below 16, a wrong magic, an op that is
    // neither take nor release, or a pid that is not positive and so names no single process.
    const Case cases[] = {
        {Lease(COMMAND_LEASE_MAGIC, LEASE_Take, 77), 16, true},
        {Lease(COMMAND_LEASE_MAGIC, LEASE_Release, 77), 16, true},
        {Lease(COMMAND_LEASE_MAGIC, LEASE_Take, 77), 15, false},
        {Lease(COMMAND_LEASE_MAGIC, LEASE_Take, 77), 0, false},
        {Lease(COMMAND_LEASE_MAGIC + 1, LEASE_Take, 77), 16, false},
        {Lease(COMMAND_LEASE_MAGIC, 3, 77), 16, false},
        {Lease(COMMAND_LEASE_MAGIC, 0, 77), 16, false},
        {Lease(COMMAND_LEASE_MAGIC, LEASE_Take, 0), 16, false},
        {Lease(COMMAND_LEASE_MAGIC, LEASE_Take, -1), 16, false},
    };
    for (const Case& c : cases) {
        CommandLease_t out;
        EXPECT_EQ(CommandLease_Parse(&c.msg, c.len, out), c.ok)
            << c.msg.magic << " " << c.msg.op << " " << c.msg.pid << " " << c.len;
        // The output is looked at only after a successful parse; nothing is expected of it
        // otherwise.
        if (c.ok) {
            EXPECT_EQ(out.pid, 77);
        }
    }
}

TEST(CommanderWatch, RobotStandsOnlyAfterAStopAndWithoutReportedMotion) {
    struct Case {
        uint8_t last_move, state;
        bool standing;
    };
    // Both halves are needed. A stop command with a forward or error state does not count as
    // standing, and neither does a stop state after a forward command. State 0 counts as no
    // motion.
    const Case cases[] = {
        {CMD_MOVE_Stop, 0, true},
        {CMD_MOVE_Stop, STAT_MOVE_STOP, true},
        {CMD_MOVE_Stop, STAT_MOVE_FORWARD, false},
        {CMD_MOVE_Stop, STAT_MOVE_ERROR, false},
        {CMD_MOVE_Forward, STAT_MOVE_STOP, false},
        {CMD_MOVE_TurnLeft_Free, 0, false},
        {CMD_MOVE_Backward, STAT_MOVE_BACKWARD, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RobotStanding(c.last_move, c.state), c.standing)
            << int(c.last_move) << " " << int(c.state);
}

TEST(CommanderWatch, TableHoldsEachLeaseOnceAndUpToItsSize) {
    CommanderWatch w;
    std::memset(&w, 0, sizeof w);
    // Zero from the memset would be a valid descriptor number, so the absent queue has to be
    // marked with -1.
    w.lease_queue = -1;
    const WatchedCommander level1 = {100, COMMANDER_Level1, -1, false};
    ASSERT_TRUE(CommanderWatch_Add(w, level1));
    // Same pid but another kind, so this is a second entry. The repeat on the next line is
    // accepted without adding a third.
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{100, COMMANDER_Lease, -1, false}));
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{100, COMMANDER_Lease, -1, false}));
    EXPECT_EQ(w.count, 2) << "the same lease twice is one";
    EXPECT_TRUE(CommanderWatch_RemoveLease(w, 100));
    EXPECT_FALSE(CommanderWatch_RemoveLease(w, 100));
    ASSERT_EQ(w.count, 1);
    EXPECT_EQ(w.entries[0].kind, COMMANDER_Level1) << "a release never ends the Level-1 watch";
    // The pids from 200 up are all new. A repeated pid would be accepted without raising the
    // count, and the loop would not advance.
    for (int pid = 200; w.count < COMMANDERS_MAX; ++pid)
        ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{pid, COMMANDER_Lease, -1, false}));
    // A pid not yet in the table, so the refusal comes from the lack of room.
    EXPECT_FALSE(CommanderWatch_Add(w, WatchedCommander{999, COMMANDER_Lease, -1, false}));
}

// The watcher may block for ever only while every process it watches can wake it.
TEST(CommanderWatch, WaitsWithoutEndOnlyWhenEveryoneHasAPidfd) {
    CommanderWatch w;
    std::memset(&w, 0, sizeof w);
    w.lease_queue = -1;
    EXPECT_EQ(CommanderWatch_WaitMs(w), -1) << "nobody watched: only a lease or the stop wakes it";
    // 7 and 8 are only numbers here; the wait time depends on whether a pidfd is present, and
    // nothing is opened.
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{100, COMMANDER_Level1, 7, true}));
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{101, COMMANDER_Lease, 8, false}));
    EXPECT_EQ(CommanderWatch_WaitMs(w), -1);
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{102, COMMANDER_Lease, -1, false}));
    EXPECT_EQ(CommanderWatch_WaitMs(w), COMMANDER_FALLBACK_MS);
    // Moves the gap from the last entry to the first: one missing pidfd anywhere in the table is
    // enough for the timed wait.
    w.entries[2].pidfd = 9;
    w.entries[0].pidfd = -1;
    EXPECT_EQ(CommanderWatch_WaitMs(w), COMMANDER_FALLBACK_MS) << "a parent without pidfd";
}

// ---- On real processes and the real lease queue (run in private IPC namespaces) ----

pid_t Sleeper() {
    const pid_t pid = fork();
    if (pid == 0) {
        // pause() returns after a handled signal, hence the loop; the child ends only by being
        // killed.
        for (;;) pause();
    }
    return pid;
}

// A child that takes a lease (and, with `release`, gives it back) and then waits to be killed.
pid_t LeaseHolder(bool release) {
    // The child writes its byte after posting, so once this function returns the lease messages
    // are already in the queue and the caller's next poll can see them.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        std::string err;
        int rc = CommandLease_Post(LEASE_Take, err);
        if (rc == 0 && release) rc = CommandLease_Post(LEASE_Release, err);
        const char byte = rc == 0 ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // The parent must drop its own write end, or a child that exits without writing would leave
    // the read below blocked instead of at end of file.
    close(ready[1]);
    char byte = 0;
    const bool ok = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
    // After a failed fork the read finds end of file and ok is false, but pid is -1; the test on
    // pid keeps kill() from being called with -1, which addresses all processes it may signal.
    if (!ok && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Polls at least once, even with a timeout of 0, then every 5 ms, because a death may become
// visible a little after kill() returns.
int PollFor(CommanderWatch& w, CommanderDeath (&dead)[COMMANDERS_MAX], int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int n = 0;
    while ((n = CommanderWatch_Poll(w, dead)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return n;
}

// kill() only sends the signal; after waitpid() the process is gone and not even a zombie is left.
void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(CommanderWatchProcess, DeathsOfLevel1AndOfLeaseHoldersAreSeenOnce) {
    const pid_t level1 = Sleeper();
    ASSERT_GT(level1, 0);
    CommanderWatch w;
    std::string note;
    // Must come before the children: Start makes the queue that they post to, and a post without
    // it fails.
    CommanderWatch_Start(w, level1, note);
    EXPECT_EQ(note, "");
    ASSERT_GE(w.lease_queue, 0);
    const pid_t holder = LeaseHolder(false);
    const pid_t released = LeaseHolder(true);
    ASSERT_GT(holder, 0);
    ASSERT_GT(released, 0);

    CommanderDeath dead[COMMANDERS_MAX];
    // This poll takes in two leases and one release, which leaves Level-1 and one holder in the
    // table.
    EXPECT_EQ(CommanderWatch_Poll(w, dead), 0) << "all alive";
    EXPECT_EQ(w.count, 2) << "Level-1 and the holder; the released lease is gone";

    // A killed process is reported while it is still a zombie, before it is reaped.
    kill(holder, SIGKILL);
    ASSERT_EQ(PollFor(w, dead, 2000), 1);
    EXPECT_EQ(dead[0].pid, holder);
    EXPECT_EQ(dead[0].kind, COMMANDER_Lease);
    waitpid(holder, nullptr, 0);
    // Killed before Level-1, so a lease that had outlived its release would show up as a second
    // death in the next poll.
    KillAndReap(released);
    kill(level1, SIGKILL);
    ASSERT_EQ(PollFor(w, dead, 2000), 1) << "the released one is no more watched";
    EXPECT_EQ(dead[0].pid, level1);
    EXPECT_EQ(dead[0].kind, COMMANDER_Level1);
    waitpid(level1, nullptr, 0);
    EXPECT_EQ(PollFor(w, dead, 200), 0) << "each death once";
    // Close and unlink, so that the next test does not inherit the queue or its messages.
    mq_close(static_cast<mqd_t>(w.lease_queue));
    mq_unlink(MQ_CommandLease);
}

TEST(CommanderWatchProcess, LeaseOfAProcessAlreadyGoneCountsAsItsDeath) {
    CommanderWatch w;
    std::string note;
    CommanderWatch_Start(w, 0, note);
    ASSERT_GE(w.lease_queue, 0);
    const pid_t gone = Sleeper();
    ASSERT_GT(gone, 0);
    // Reaped before its lease is posted, so the pid no longer names a process when the watch reads
    // the message.
    KillAndReap(gone);
    mqd_t mq = mq_open(MQ_CommandLease, O_WRONLY);
    ASSERT_NE(mq, static_cast<mqd_t>(-1));
    // Built by hand, since CommandLease_Post takes no pid and could not speak for another process.
    const CommandLease_t msg = Lease(COMMAND_LEASE_MAGIC, LEASE_Take, gone);
    ASSERT_EQ(mq_send(mq, reinterpret_cast<const char*>(&msg), sizeof msg, 0), 0);
    // Five bytes with the terminator, too short for a lease: it must be passed over without adding
    // a death or an entry.
    const char junk[5] = "junk";
    ASSERT_EQ(mq_send(mq, junk, sizeof junk, 0), 0);
    mq_close(mq);
    CommanderDeath dead[COMMANDERS_MAX];
    ASSERT_EQ(CommanderWatch_Poll(w, dead), 1);
    EXPECT_EQ(dead[0].pid, gone);
    EXPECT_EQ(w.count, 0);
    mq_close(static_cast<mqd_t>(w.lease_queue));
    mq_unlink(MQ_CommandLease);
}

TEST(CommanderWatchProcess, NoNodeMeansNoLease) {
    mq_unlink(MQ_CommandLease);
    std::string err;
    EXPECT_EQ(CommandLease_Post(LEASE_Take, err), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(err.find(MQ_CommandLease), std::string::npos) << err;
}

}  // namespace
