// The node as a service of the robot: its command line, its messages to the service manager,
// and the rule by which it takes the shared record's semaphore. Pure parts apart from the few
// calls that touch the system, so that each can be tested alone.
#ifndef NODESERVICE_H
#define NODESERVICE_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

// "0.1.0": the project's version.
const char* NodeVersion();

struct NodeOptions {
    std::string port;        // empty: the port the build names
    std::string log_dir;     // where both logs go
    uint32_t log_max_mb;     // cap of all the node's log files together
    pid_t L1_pid;            // passed on to P_COM_Node0; 0 when absent
    bool wait_port;          // a port missing at start is waited for instead of ending the start
    std::string config;      // --config FILE, read by the caller (ReadNodeConfig)
    std::string record_dir;  // the flight recorder's directory; empty: NodeRecordDir's default
    uint32_t record_max_mb;  // cap of all the recordings together; 0: no recording
};

constexpr uint32_t NODE_LOG_MAX_MB_DEFAULT = 64;
// On unless turned off, so that the line's last minutes are there after a fault nobody
// expected: 16 MB hold about 45 minutes of a line at 50 frames/s.
constexpr uint32_t NODE_RECORD_MAX_MB_DEFAULT = 16;

// Where the node records: the directory asked for, else "recordings" in the log directory.
std::string NodeRecordDir(const NodeOptions& opts);
// A terabyte: beyond any board's storage, and its byte count still fits 64 bits with room.
constexpr uint32_t NODE_LOG_MAX_MB_LIMIT = 1u << 20;

enum NodeCommand {
    NODE_CMD_Run = 0,
    NODE_CMD_Help = 1,
    NODE_CMD_Version = 2,
    NODE_CMD_Usage = 3,  // the command line is wrong; `error` says how
};

// The options before any argument is read.
NodeOptions DefaultNodeOptions();

// Reads the arguments after the program name, left to right, over `base` (the defaults when
// null): the first --help or --version decides, unless a wrong argument came before it.
// Options take their value as the next argument or after '='; "--" ends the options.
NodeCommand ParseNodeCommandLine(const std::vector<std::string>& args, NodeOptions& opts,
                                 std::string& error, const NodeOptions* base = nullptr);

// The robot's settings file, the one its services read as an environment file: KEY=value
// lines, '#' comments, a value optionally in double or single quotes. PORT, LEVEL1_PID,
// LOG_DIR, LOG_MAX_MB, RECORD_DIR and RECORD_MAX_MB (0: no recording) set the matching options;
// an empty value keeps the option as it was. The bridge's keys (BROKER, ROBOT_NAME) are let
// through. Any other key, a line without
// '=' or a bad value: NODE_CMD_Usage with `error` naming the line.
NodeCommand ReadNodeConfig(std::istream& in, NodeOptions& opts, std::string& error);

// The one-line synopsis, without an end of line.
const char* NodeUsageLine();
// --help: the synopsis and a line per option; `default_port` is the build's port.
void WriteNodeHelp(std::ostream& os, const char* default_port);

// A start-up that closed one of the descriptors 0 to 2 would let the serial port or a log take
// its number, and every report line would then land on the line or in the log: each closed
// one is opened on /dev/null.
void KeepStandardDescriptorsOpen();

// Where the service manager listens, from the text of $NOTIFY_SOCKET: a path, or a name in the
// abstract namespace written with a leading '@'. false for an empty or over-long text or one
// that is neither.
bool NotifyAddress(const std::string& text, sockaddr_un& addr, socklen_t& len);

// Half the watchdog period the manager asks for ($WATCHDOG_USEC), in seconds, or 0 when there
// is none or it is meant for another process ($WATCHDOG_PID names a different pid).
double WatchdogPingInterval(const char* watchdog_usec, const char* watchdog_pid, pid_t self);

// The node's messages to a service manager: READY=1 once, WATCHDOG=1 while it runs,
// STOPPING=1 at an orderly stop. Without $NOTIFY_SOCKET every call does nothing.
struct ServiceNotifier {
    int fd;  // -1: no manager
    sockaddr_un addr;
    socklen_t addr_len;
    double ping_interval;  // 0: no watchdog
    double last_ping;
    bool ready_sent;
};

// Reads the environment once and opens the datagram socket.
void ServiceNotifier_Open(ServiceNotifier& n);
// One datagram, never blocking. 0 sent or nothing to send to, -1 the send failed.
int ServiceNotifier_Send(const ServiceNotifier& n, const char* state);
// Called every poll of the main loop: READY=1 once `ready` holds, then WATCHDOG=1 whenever a
// ping interval has passed.
void ServiceNotifier_Tick(ServiceNotifier& n, bool ready, double now);

// How the main loop takes "sem_node01". A reader holds it for a copy of 48 bytes, so a
// semaphore that stays taken means a holder that died or stopped in the middle: the node then
// stops waiting for it, keeps polling at full rate, and after SHM_LOCK_OVERRIDE_S posts it
// once for the holder. A late post of that holder would leave two tokens; they are taken back
// before each later write.
constexpr int SHM_LOCK_WAIT_MS = 50;
constexpr double SHM_LOCK_OVERRIDE_S = 2.0;

enum ShmLockStep {
    SHM_LOCK_Wait = 0,      // wait at most SHM_LOCK_WAIT_MS
    SHM_LOCK_Try = 1,       // take it only if it is free now
    SHM_LOCK_Override = 2,  // post once for the holder, then try
};

enum ShmLockEvent {
    SHM_LOCK_None = 0,
    SHM_LOCK_BusyBegan = 1,         // the bounded wait ran out: the node now only tries
    SHM_LOCK_FreeAgain = 2,         // taken again after a busy spell
    SHM_LOCK_HolderOverridden = 3,  // posted once for a holder taken as dead or stuck
};

struct ShmLockPolicy {
    bool busy;          // the last attempt did not get it
    double busy_since;  // start of the first failed attempt of this spell (or of the override)
    bool overridden;    // the node has posted for a holder: late posts must be taken back
};

void ShmLock_Reset(ShmLockPolicy& p);
ShmLockStep ShmLock_Next(const ShmLockPolicy& p, double now);
// Records what the attempt of `step`, begun at `now`, gave.
ShmLockEvent ShmLock_Done(ShmLockPolicy& p, ShmLockStep step, bool taken, double now);

#endif
