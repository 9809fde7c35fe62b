// Stops the robot when its Level-1 process (LEVEL1_PID) dies: the node sends one stop command,
// if the robot was not standing already, says so on standard error and in its log, and runs on.
// Commanders that connect to the node are watched through their connection instead (the
// control server): a closed socket is their death.
#ifndef COMMANDERWATCH_H
#define COMMANDERWATCH_H

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CRobot;
class log_t;

// Whether the robot can be taken for standing: the last command written was a stop and the
// controller does not report a motion (`reported_state` 0: no frame yet).
bool RobotStanding(uint8_t last_move_sent, uint8_t reported_state);

enum CommanderKind { COMMANDER_Level1 = 0 };

constexpr int COMMANDERS_MAX = 16;

struct WatchedCommander {
    pid_t pid;
    int kind;        // CommanderKind
    int pidfd;       // readable once the process ended; -1: watched by polling instead
    bool is_parent;  // the node's parent: watched through getppid() when there is no pidfd
};

struct CommanderWatch {
    WatchedCommander entries[COMMANDERS_MAX];
    int count;
};

// The table alone, for the node's rules: adds a commander (the same pid and kind only once),
// false when the table is full.
bool CommanderWatch_Add(CommanderWatch& w, const WatchedCommander& c);

// Starts watching `level1` (0: none). `note` gets a line for the log when it could not be set
// up (the node runs on without it).
void CommanderWatch_Start(CommanderWatch& w, pid_t level1, std::string& note);

struct CommanderDeath {
    pid_t pid;
    int kind;
};

// Looks, without waiting, whether a watched process has ended. Writes those that did to `dead`
// (and forgets them), returns how many.
int CommanderWatch_Poll(CommanderWatch& w, CommanderDeath (&dead)[COMMANDERS_MAX]);

// How long the watcher may wait in poll(): for ever (-1) while every watched process has a
// pidfd, else COMMANDER_FALLBACK_MS, the period at which the others are looked at.
constexpr int COMMANDER_FALLBACK_MS = 5;
int CommanderWatch_WaitMs(const CommanderWatch& w);

// The watcher thread: it blocks on the pidfds and a wake-up descriptor, and sends the stop the
// moment a commander dies, under the robot's send lock as every sender.
// The log is not shared between threads: the report lines wait here for the main loop, which
// writes them to the log and to standard error.
struct CommanderWatcher {
    CommanderWatch table{};  // the thread's alone while it runs
    CRobot* robot = nullptr;
    int wake_fd = -1;  // eventfd: the thread ends when it becomes readable
    bool running = false;
    pthread_t thread{};
    pthread_mutex_t lines_lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<std::string> lines;  // for the log, guarded by lines_lock
};

// CommanderWatch_Start, then the thread. `note` as there, plus a line when the thread could not
// be started (the node runs on without the watch).
void CommanderWatcher_Start(CommanderWatcher& cw, pid_t level1, CRobot& robot, std::string& note);

// The main loop's step: writes the lines the watcher left to `log` and standard error.
void CommanderWatcher_Log(CommanderWatcher& cw, log_t& log);

// Ends and joins the thread, then writes what is left to `log`.
void CommanderWatcher_Stop(CommanderWatcher& cw, log_t& log);

#endif
