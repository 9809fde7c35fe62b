// Stops the robot when the process that commands it dies. The node watches its Level-1
// process (LEVEL1_PID) and every process that holds a lease on the lease queue: a commander
// such as `l0ctl goto` posts "take" with its pid before its first command and "release" when
// it is done; should it die in between, the node sends one stop command, if the robot was not
// standing already, says so on standard error and in its log, and runs on.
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

// The lease queue, created by the node beside MQ_Command; messages are CommandLease_t.
#define MQ_CommandLease "/MQ_Command_Lease"

constexpr uint32_t COMMAND_LEASE_MAGIC = 0x534C304C;  // "L0LS" in memory order

enum CommandLeaseOp : uint32_t {
    LEASE_Take = 1,     // stop the robot if `pid` dies before it releases
    LEASE_Release = 2,  // `pid` is done commanding
};

// Fixed layout, host byte order.
typedef struct CommandLease_t {
    uint32_t magic;  // COMMAND_LEASE_MAGIC
    uint32_t op;     // CommandLeaseOp
    int32_t pid;     // the commander
    uint32_t reserved;
} CommandLease_t;

static_assert(sizeof(CommandLease_t) == 16, "CommandLease_t layout");
static_assert(offsetof(CommandLease_t, op) == 4, "CommandLease_t layout");
static_assert(offsetof(CommandLease_t, pid) == 8, "CommandLease_t layout");

// ---- The commander's side ----

// Posts `op` for the calling process without blocking. 0, or -1 with `err` saying why (no
// node serves the lease queue: ENOENT in errno).
int CommandLease_Post(CommandLeaseOp op, std::string& err);

// ---- The node's side ----

// Whether `len` bytes at `data` are one well-formed lease message; copies it to `out`.
bool CommandLease_Parse(const void* data, long len, CommandLease_t& out);

// Whether the robot can be taken for standing: the last command written was a stop and the
// controller does not report a motion (`reported_state` 0: no frame yet).
bool RobotStanding(uint8_t last_move_sent, uint8_t reported_state);

enum CommanderKind { COMMANDER_Level1 = 0, COMMANDER_Lease = 1 };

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
    int lease_queue;  // -1: none
};

// The table alone, for the node's rules: adds a commander (the same pid and kind only once),
// false when the table is full; removes the lease of `pid`, false when it held none.
bool CommanderWatch_Add(CommanderWatch& w, const WatchedCommander& c);
bool CommanderWatch_RemoveLease(CommanderWatch& w, pid_t pid);

// Creates the lease queue afresh and starts watching `level1` (0: none). `note` gets a line
// for the log when something could not be set up (the node runs on without it).
void CommanderWatch_Start(CommanderWatch& w, pid_t level1, std::string& note);

struct CommanderDeath {
    pid_t pid;
    int kind;
};

// Takes the lease messages waiting and looks, without waiting, whether a watched process has
// ended. Writes those that did to `dead` (and forgets them), returns how many. A lease taken by
// a process that is already gone counts as ended.
int CommanderWatch_Poll(CommanderWatch& w, CommanderDeath (&dead)[COMMANDERS_MAX]);

// How long the watcher may wait in poll(): for ever (-1) while every watched process has a
// pidfd, else COMMANDER_FALLBACK_MS, the period at which the others are looked at.
constexpr int COMMANDER_FALLBACK_MS = 5;
int CommanderWatch_WaitMs(const CommanderWatch& w);

// The watcher thread: it blocks on the pidfds, the lease queue and a wake-up descriptor, and
// sends the stop the moment a commander dies, under the robot's send lock as every sender.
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
