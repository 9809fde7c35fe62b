// The watch of the Level-1 process: the rule for "the robot stands", the table, and the watch
// itself on real child processes.
#include "CommanderWatch.h"

#include "COM_Protocol.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Both conditions must hold: the last command was a stop, and the reported state is 0 or
// STAT_MOVE_STOP. A stop followed by a state that still says forward gives false, and so does an
// error state.
TEST(CommanderWatch, RobotStandsOnlyAfterAStopAndWithoutReportedMotion) {
    struct Case {
        uint8_t last_move, state;
        bool standing;
    };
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

// A second add of pid 100 returns true but leaves the count at 1, so a caller cannot tell a repeat
// from a new entry by the result. Only a full table refuses.
TEST(CommanderWatch, TableHoldsEachCommanderOnceAndUpToItsSize) {
    CommanderWatch w;
    std::memset(&w, 0, sizeof w);
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{100, COMMANDER_Level1, -1, false}));
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{100, COMMANDER_Level1, -1, false}));
    EXPECT_EQ(w.count, 1) << "the same commander twice is one";
    // The pids start at 200 to stay clear of the 100 already held. The loop ends because each new
    // pid raises the count; an add that returned true without storing would keep it going.
    for (int pid = 200; w.count < COMMANDERS_MAX; ++pid)
        ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{pid, COMMANDER_Level1, -1, false}));
    EXPECT_FALSE(CommanderWatch_Add(w, WatchedCommander{999, COMMANDER_Level1, -1, false}));
}

// The watcher may block for ever only while every process it watches can wake it.
TEST(CommanderWatch, WaitsWithoutEndOnlyWhenEveryoneHasAPidfd) {
    CommanderWatch w;
    std::memset(&w, 0, sizeof w);
    EXPECT_EQ(CommanderWatch_WaitMs(w), -1) << "nobody watched: only the stop wakes it";
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{100, COMMANDER_Level1, 7, true}));
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{101, COMMANDER_Level1, 8, false}));
    EXPECT_EQ(CommanderWatch_WaitMs(w), -1);
    ASSERT_TRUE(CommanderWatch_Add(w, WatchedCommander{102, COMMANDER_Level1, -1, false}));
    EXPECT_EQ(CommanderWatch_WaitMs(w), COMMANDER_FALLBACK_MS);
    // Entry 2 is pid 102, the one that forced the timeout. With a descriptor there and none in
    // entry 0, the timeout must still come back, so every entry counts and not just the last.
    w.entries[2].pidfd = 9;
    w.entries[0].pidfd = -1;
    EXPECT_EQ(CommanderWatch_WaitMs(w), COMMANDER_FALLBACK_MS) << "a parent without pidfd";
}

// ---- On real processes ----

pid_t Sleeper() {
    // The child must never return into the test program, or it would run the remaining tests a
    // second time. The loop calls pause again if a handled signal ends it.
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// Polls before it looks at the clock, so even a short timeout gets one poll. A result of 0 means
// that the time ran out.
int PollFor(CommanderWatch& w, CommanderDeath (&dead)[COMMANDERS_MAX], int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int n = 0;
    while ((n = CommanderWatch_Poll(w, dead)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return n;
}

// Reaping matters: a killed child keeps its pid as a zombie until waitpid collects it.
void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(CommanderWatchProcess, DeathOfLevel1IsSeenOnce) {
    const pid_t level1 = Sleeper();
    ASSERT_GT(level1, 0);
    CommanderWatch w;
    std::string note;
    CommanderWatch_Start(w, level1, note);
    EXPECT_EQ(note, "");
    CommanderDeath dead[COMMANDERS_MAX];
    EXPECT_EQ(CommanderWatch_Poll(w, dead), 0) << "alive";
    // A killed process is reported while it is still a zombie, before it is reaped.
    kill(level1, SIGKILL);
    ASSERT_EQ(PollFor(w, dead, 2000), 1);
    EXPECT_EQ(dead[0].pid, level1);
    EXPECT_EQ(dead[0].kind, COMMANDER_Level1);
    waitpid(level1, nullptr, 0);
    // Polling goes on after the reaping, so neither the old death nor the vanished pid may be
    // reported again.
    EXPECT_EQ(PollFor(w, dead, 200), 0) << "each death once";
}

TEST(CommanderWatchProcess, Level1GoneAtStartIsSaidAndNotWatched) {
    const pid_t gone = Sleeper();
    ASSERT_GT(gone, 0);
    KillAndReap(gone);
    CommanderWatch w;
    std::string note;
    CommanderWatch_Start(w, gone, note);
    EXPECT_EQ(note,
              "Level-1 Process " + std::to_string(gone) + " Not Found at Start: Not Watched!");
    EXPECT_EQ(w.count, 0);
}

}  // namespace
