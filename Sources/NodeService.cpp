/*
 * Gathers what the node needs as a program and as a service: its options, its messages to the
 * service manager and the rules for a lock that stays busy. The settings file and the command line
 * use the same setters, so the same limits hold for both, and options read from the file can serve
 * as the base that the command line overrides. ServiceNotifier_Open must run before a notifier is
 * used. The lock functions touch no lock themselves: the caller asks ShmLock_Next for a step,
 * carries it out and reports the outcome to ShmLock_Done.
 */
#include "NodeService.h"

#include "NumberText.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifndef ROBOT_LEVEL0_VERSION
#define ROBOT_LEVEL0_VERSION "unknown"
#endif

namespace {

// "--name VALUE" or "--name=VALUE" at args[i]; moves i past the value. 1 matched, 0 another
// option, -1 matched without a value.
int OptionValue(const std::vector<std::string>& args, size_t& i, const char* name,
                std::string& value) {
    const std::string& a = args[i];
    const size_t n = std::strlen(name);
    if (a.compare(0, n, name) != 0) return 0;
    if (a.size() == n) {
        if (i + 1 >= args.size()) return -1;
        // The next argument is taken as it stands, even with a leading dash: "--port --help" sets
        // the port to "--help".
        value = args[++i];
        return 1;
    }
    // Keeps a longer option from matching a shorter name: for "--record-max-mb" against
    // "--record", a[8] is '-', so the result is 0.
    if (a[n] != '=') return 0;
    value = a.substr(n + 1);
    return 1;
}

bool SetLogMaxMb(const std::string& value, NodeOptions& opts, std::string& error) {
    unsigned long long mb = 0;
    if (ParseDigits(value, NODE_LOG_MAX_MB_LIMIT, mb) != NUMBER_OK || mb == 0) {
        // The text has no subject, because the callers put the option or setting in front:
        // "--log-max-mb takes a whole number...".
        error = "takes a whole number of megabytes from 1 to " +
                std::to_string(NODE_LOG_MAX_MB_LIMIT) + ", not '" + value + "'";
        return false;
    }
    opts.log_max_mb = static_cast<uint32_t>(mb);
    return true;
}

// 0 turns the recorder off, as --no-record does.
bool SetRecordMaxMb(const std::string& value, NodeOptions& opts, std::string& error) {
    unsigned long long mb = 0;
    if (ParseDigits(value, NODE_LOG_MAX_MB_LIMIT, mb) != NUMBER_OK) {
        error = "takes a whole number of megabytes from 0 (no recording) to " +
                std::to_string(NODE_LOG_MAX_MB_LIMIT) + ", not '" + value + "'";
        return false;
    }
    opts.record_max_mb = static_cast<uint32_t>(mb);
    return true;
}

bool SetLevel1Pid(const std::string& value, NodeOptions& opts, std::string& error) {
    unsigned long long pid = 0;
    // INT_MAX keeps the number within what a pid_t holds. 0 is accepted and equals the default.
    if (ParseDigits(value, INT_MAX, pid) != NUMBER_OK) {
        error = "LEVEL1_PID is a process id, not '" + value + "'";
        return false;
    }
    opts.L1_pid = static_cast<pid_t>(pid);
    return true;
}

std::string Trimmed(const std::string& text) {
    // '\r' is among the blanks because getline removes only '\n'; a file with Windows line ends
    // would otherwise leave it on each value.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

const char* NodeVersion() {
    return ROBOT_LEVEL0_VERSION;
}

const char* NodeUsageLine() {
    return "usage: level0_node [--config FILE] [--port PATH] [--wait-port] [--log-dir DIR] "
           "[--log-max-mb N] [--record DIR] [--record-max-mb N] [--no-record] [--help] "
           "[--version] [LEVEL1_PID]";
}

// Worked out on request rather than stored, so a log directory changed later takes the default
// recordings folder with it.
std::string NodeRecordDir(const NodeOptions& opts) {
    return opts.record_dir.empty() ? opts.log_dir + "/recordings" : opts.record_dir;
}

void WriteNodeHelp(std::ostream& os, const char* default_port) {
    os << NodeUsageLine() << "\n"
       << "The Level-0 node: the serial link to the motion controller on one side, /MQ_Command,\n"
       << "/shm_node01 with sem_node01 and the motion signals 39-41 on the other.\n"
       << "  --config FILE    settings of the robot (PORT, LEVEL1_PID, LOG_DIR, LOG_MAX_MB,\n"
       << "                   RECORD_DIR, RECORD_MAX_MB); the other options override them\n"
       << "  --port PATH      serial port of the motion controller (default " << default_port
       << ")\n"
       << "  --wait-port      a port missing at start is waited for, not an exit (the service)\n"
       << "  --log-dir DIR    directory of the node's two logs (default ./logs)\n"
       << "  --log-max-mb N   cap of all the node's log files together, in MB (default "
       << NODE_LOG_MAX_MB_DEFAULT << ")\n"
       << "  --record DIR     directory of the flight recorder's pcapng files of the serial line\n"
       << "                   (default: recordings in the log directory)\n"
       << "  --record-max-mb N  cap of all the recordings together, in MB (default "
       << NODE_RECORD_MAX_MB_DEFAULT << "; 0: none)\n"
       << "  --no-record      no flight recorder\n"
       << "  --help           this text\n"
       << "  --version        the version\n"
       << "  LEVEL1_PID       process id of the Level-1 process, passed on (default 0)\n"
       << "SIGTERM, SIGINT and SIGHUP stop the node in order: a stop command to the controller,\n"
       << "the final statistics in the logs, exit status 0.\n";
}

NodeOptions DefaultNodeOptions() {
    NodeOptions opts;
    opts.log_dir = "./logs";
    opts.log_max_mb = NODE_LOG_MAX_MB_DEFAULT;
    opts.L1_pid = 0;
    opts.wait_port = false;
    opts.record_max_mb = NODE_RECORD_MAX_MB_DEFAULT;
    return opts;
}

// Goes through the arguments once, from left to right, so of two settings of one option the last
// wins. On NODE_CMD_Usage `error` says why, and `opts` may already hold the arguments before the
// bad one.
NodeCommand ParseNodeCommandLine(const std::vector<std::string>& args, NodeOptions& opts,
                                 std::string& error, const NodeOptions* base) {
    opts = base != nullptr ? *base : DefaultNodeOptions();
    bool have_pid = false;
    bool options_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // `a` stays bound to the option itself when OptionValue moves i on to the value, so the
        // name can still be taken from it below.
        const std::string& a = args[i];
        // A lone "-" and everything after "--" count as plain arguments, that is as LEVEL1_PID.
        if (!options_end && a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                options_end = true;
                continue;
            }
            // Help and version return at once, so later arguments are not checked, while a mistake
            // before them is still reported.
            if (a == "--help" || a == "-h") return NODE_CMD_Help;
            if (a == "--version") return NODE_CMD_Version;
            if (a == "--wait-port") {
                opts.wait_port = true;
                continue;
            }
            if (a == "--no-record") {
                // A size of 0 is what means no recorder, so a later --record-max-mb above 0 turns
                // it on again.
                opts.record_max_mb = 0;
                continue;
            }
            std::string value;
            int m;
            // The chain stops at the first option that matches, and also at -1, so `m` tells a
            // missing value from no match at all.
            if ((m = OptionValue(args, i, "--config", value)) != 0 ||
                (m = OptionValue(args, i, "--port", value)) != 0 ||
                (m = OptionValue(args, i, "--log-dir", value)) != 0 ||
                (m = OptionValue(args, i, "--log-max-mb", value)) != 0 ||
                (m = OptionValue(args, i, "--record-max-mb", value)) != 0 ||
                (m = OptionValue(args, i, "--record", value)) != 0) {
                // Cuts "--port=/dev/x" to "--port"; without '=' find gives npos and the whole
                // argument is the name.
                const std::string name = a.substr(0, a.find('='));
                // An empty value is refused as well, so "--port=" does not quietly clear a port
                // taken from the base.
                if (m < 0 || value.empty()) {
                    error = "option " + name + " needs a value";
                    return NODE_CMD_Usage;
                }
                if (name == "--config") {
                    opts.config = value;
                } else if (name == "--port") {
                    opts.port = value;
                } else if (name == "--log-dir") {
                    opts.log_dir = value;
                } else if (name == "--record") {
                    opts.record_dir = value;
                } else if (name == "--record-max-mb") {
                    if (!SetRecordMaxMb(value, opts, error)) {
                        error = name + " " + error;
                        return NODE_CMD_Usage;
                    }
                } else if (!SetLogMaxMb(value, opts, error)) {
                    error = "--log-max-mb " + error;
                    return NODE_CMD_Usage;
                }
                continue;
            }
            error = "unknown option '" + a + "'";
            return NODE_CMD_Usage;
        }
        // Only a pid given on the command line counts here, so one argument may override the pid
        // of the base.
        if (have_pid) {
            error = "unexpected argument '" + a + "'";
            return NODE_CMD_Usage;
        }
        if (!SetLevel1Pid(a, opts, error)) return NODE_CMD_Usage;
        have_pid = true;
    }
    return NODE_CMD_Run;
}

// Changes only the options named in the file and leaves the others as the caller passed them. A
// repeated key takes its last value. At a bad line reading stops, and the lines before it have
// already taken effect.
NodeCommand ReadNodeConfig(std::istream& in, NodeOptions& opts, std::string& error) {
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        // Only the first '=' parts key from value, so a value may contain more of them.
        const size_t eq = text.find('=');
        const std::string where = "line " + std::to_string(number) + ": ";
        if (eq == std::string::npos || eq == 0) {
            error = where + "expected KEY=value, not '" + text + "'";
            return NODE_CMD_Usage;
        }
        const std::string key = Trimmed(text.substr(0, eq));
        std::string value = Trimmed(text.substr(eq + 1));
        // One pair of matching quotes is removed and the inside is not trimmed again, so quotes
        // keep outer blanks. The size test leaves a lone quote as it is.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // The other services' settings in the same file: the bridge's, l0ros's, l0view's.
        if (key == "BROKER" || key == "ROBOT_NAME" || key == "ROS_DOMAIN_ID" ||
            key == "CYCLONEDDS_URI" || key == "VIEW_OPTIONS")
            continue;
        // An unknown key is an error with its line number, so a misspelt one such as LOGDIR does
        // not leave the default in force unnoticed.
        if (key != "PORT" && key != "LEVEL1_PID" && key != "LOG_DIR" && key != "LOG_MAX_MB" &&
            key != "RECORD_DIR" && key != "RECORD_MAX_MB") {
            error = where + "unknown setting " + key;
            return NODE_CMD_Usage;
        }
        // An empty value leaves the option as it was. The test follows the key check, so an
        // unknown key is reported even without a value.
        if (value.empty()) continue;
        bool good = true;
        if (key == "PORT") {
            opts.port = value;
        } else if (key == "LOG_DIR") {
            opts.log_dir = value;
        } else if (key == "LOG_MAX_MB") {
            good = SetLogMaxMb(value, opts, error);
        } else if (key == "RECORD_DIR") {
            opts.record_dir = value;
        } else if (key == "RECORD_MAX_MB") {
            good = SetRecordMaxMb(value, opts, error);
        } else {
            good = SetLevel1Pid(value, opts, error);
        }
        if (!good) {
            error = where + key + " " + error;
            return NODE_CMD_Usage;
        }
    }
    return NODE_CMD_Run;
}

// Must run before the node opens anything else. With one of the numbers 0 to 2 free, the next file
// or socket opened would get it, and output meant for the terminal would go there.
void KeepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd` itself: the lower ones are open by now.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) close(null_fd);
    }
}

// Accepts a path ("/run/x") or an abstract name ("@x") and works out the address length, which the
// kernel uses to tell where an abstract name ends. On Linux, where sun_path starts at byte 2,
// "/run/x" gives 2 + 6 + 1 = 9 and "@x" gives 2 + 2 = 4.
bool NotifyAddress(const std::string& text, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // There must be at least one character after the '/' or '@'. A text that fills sun_path
    // exactly is allowed and goes without a terminator.
    if (text.size() < 2 || text.size() > sizeof addr.sun_path) return false;
    if (text[0] != '/' && text[0] != '@') return false;
    std::memcpy(addr.sun_path, text.data(), text.size());
    size_t path_len = text.size();
    if (text[0] == '@') {
        addr.sun_path[0] = '\0';  // abstract: the name's bytes count, no terminator
    } else if (path_len < sizeof addr.sun_path) {
        ++path_len;  // the terminator of a path
    }
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_len);
    return true;
}

// Returns the seconds between pings, or 0 for none: 30000000 microseconds gives 15.
double WatchdogPingInterval(const char* watchdog_usec, const char* watchdog_pid, pid_t self) {
    if (watchdog_usec == nullptr) return 0;
    unsigned long long usec = 0;
    if (ParseDigits(watchdog_usec, ULLONG_MAX / 10, usec) != NUMBER_OK || usec == 0) return 0;
    // Environment variables pass to child processes, so the pid tells whether the watchdog is
    // meant for this one. Without a pid the period applies to whoever reads it.
    if (watchdog_pid != nullptr && *watchdog_pid != '\0') {
        unsigned long long pid = 0;
        if (ParseDigits(watchdog_pid, INT_MAX, pid) != NUMBER_OK || static_cast<pid_t>(pid) != self)
            return 0;
    }
    // Half the period, so that one late poll never makes the manager give up on the node.
    return static_cast<double>(usec) / 2e6;
}

void ServiceNotifier_Open(ServiceNotifier& n) {
    std::memset(&n, 0, sizeof n);
    // After the memset fd would be 0, which is a valid descriptor; -1 is the value that makes Send
    // and Tick do nothing.
    n.fd = -1;
    const char* socket_text = getenv("NOTIFY_SOCKET");
    if (socket_text == nullptr || !NotifyAddress(socket_text, n.addr, n.addr_len)) return;
    n.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (n.fd < 0) return;
    n.ping_interval =
        WatchdogPingInterval(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
}

// Returns 0 also when there is no manager to tell, so -1 always means a message that was not sent
// whole.
int ServiceNotifier_Send(const ServiceNotifier& n, const char* state) {
    if (n.fd < 0) return 0;
    // MSG_DONTWAIT: when the manager's socket is full the message is lost rather than the caller
    // held up.
    ssize_t sent = sendto(n.fd, state, std::strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&n.addr), n.addr_len);
    return sent == static_cast<ssize_t>(std::strlen(state)) ? 0 : -1;
}

// Meant to be called again and again with a steadily rising `now` in seconds. READY=1 goes out
// once, on the first call with `ready` set, and no ping is sent before it.
void ServiceNotifier_Tick(ServiceNotifier& n, bool ready, double now) {
    if (n.fd < 0) return;
    if (!n.ready_sent) {
        if (!ready) return;
        ServiceNotifier_Send(n, "READY=1");
        n.ready_sent = true;
        n.last_ping = now;
        return;
    }
    // Pings go out only from these calls, so a loop that hangs also stops them. With an interval
    // of 15 and the last ping at 100, the next goes out on the first call at 115 or later.
    if (n.ping_interval > 0 && now - n.last_ping >= n.ping_interval) {
        ServiceNotifier_Send(n, "WATCHDOG=1");
        n.last_ping = now;
    }
}

void ShmLock_Reset(ShmLockPolicy& p) {
    p.busy = false;
    p.busy_since = 0;
    p.overridden = false;
}

// Only decides and changes nothing: a lock not known to be busy is waited for, a busy one is
// tried, and one busy for SHM_LOCK_OVERRIDE_S or longer is overridden.
ShmLockStep ShmLock_Next(const ShmLockPolicy& p, double now) {
    if (!p.busy) return SHM_LOCK_Wait;
    if (now - p.busy_since >= SHM_LOCK_OVERRIDE_S) return SHM_LOCK_Override;
    return SHM_LOCK_Try;
}

// `step` must be the one ShmLock_Next gave and `taken` tells whether the lock was had. An event
// marks a change only: the first failure gives SHM_LOCK_BusyBegan, further ones SHM_LOCK_None, and
// the first success after them SHM_LOCK_FreeAgain.
ShmLockEvent ShmLock_Done(ShmLockPolicy& p, ShmLockStep step, bool taken, double now) {
    ShmLockEvent event = SHM_LOCK_None;
    if (step == SHM_LOCK_Override) {
        // Stays set until ShmLock_Reset, even after the lock is free again.
        p.overridden = true;
        event = SHM_LOCK_HolderOverridden;
        // Posted once; should a live reader have taken that token at once, the count of
        // SHM_LOCK_OVERRIDE_S starts afresh instead of posting at every poll.
        p.busy_since = now;
    } else if (taken && p.busy) {
        event = SHM_LOCK_FreeAgain;
    } else if (!taken && !p.busy) {
        event = SHM_LOCK_BusyBegan;
        // Set at the first failure only, so the time to an override runs from the start of the
        // busy spell and not from the latest try.
        p.busy_since = now;
    }
    p.busy = !taken;
    return event;
}
