/*
 * Checks how the node reads its command line and settings file, talks to a service manager, guards
 * its standard descriptors and decides how to take a shared lock. Most tests walk a table of cases
 * in one loop, with a trace that names the failing row. The settings tests read the file first and
 * parse the arguments over its result, and that order gives the command line the last word. The
 * notifier and lock tests carry one object through ordered steps with made-up times, so a row
 * depends on those before it. Environment variables are shared by the whole process, so the
 * notifier tests set or clear what they need before opening.
 */
#include "NodeService.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(NodeCommandLine, OptionsPidAndMistakes) {
    // The columns from port to pid are compared only for NODE_CMD_Run rows; in help, version and
    // usage rows they are fillers.
    struct Case {
        std::vector<std::string> args;
        NodeCommand command;
        const char* port;
        const char* log_dir;
        uint32_t mb;
        pid_t pid;
        const char* error;  // part of the message, for NODE_CMD_Usage
    };
    // Parsing goes left to right and stops at --help or --version, so what follows them is not
    // judged. The megabyte limit is pinned from both sides: 1048576 passes, 1048577 does not.
    // 2147483648 is one more than a signed 32-bit pid can hold. A leading dash makes "-7" an
    // option, yet "-5" after --log-max-mb is taken as that option's value and refused as a number.
    const Case cases[] = {
        // The bare call of the robot's start-up.
        {{}, NODE_CMD_Run, "", "./logs", 64, 0, ""},
        {{"4242"}, NODE_CMD_Run, "", "./logs", 64, 4242, ""},
        {{"--port", "/dev/ttyUSB0", "--log-dir", "/var/log/l0", "--log-max-mb", "8", "17"},
         NODE_CMD_Run,
         "/dev/ttyUSB0",
         "/var/log/l0",
         8,
         17,
         ""},
        {{"--port=/dev/pts/3", "--log-max-mb=1048576"},
         NODE_CMD_Run,
         "/dev/pts/3",
         "./logs",
         1048576,
         0,
         ""},
        {{"--", "99"}, NODE_CMD_Run, "", "./logs", 64, 99, ""},
        {{"--help", "--bogus"}, NODE_CMD_Help, "", "./logs", 64, 0, ""},
        {{"-h"}, NODE_CMD_Help, "", "./logs", 64, 0, ""},
        {{"--version", "junk"}, NODE_CMD_Version, "", "./logs", 64, 0, ""},
        // A mistake before --help is still a mistake.
        {{"--bogus", "--help"}, NODE_CMD_Usage, "", "./logs", 64, 0, "unknown option '--bogus'"},
        {{"--portx"}, NODE_CMD_Usage, "", "./logs", 64, 0, "unknown option '--portx'"},
        {{"--port"}, NODE_CMD_Usage, "", "./logs", 64, 0, "--port needs a value"},
        {{"--log-dir="}, NODE_CMD_Usage, "", "./logs", 64, 0, "--log-dir needs a value"},
        {{"--log-max-mb", "0"}, NODE_CMD_Usage, "", "./logs", 64, 0, "not '0'"},
        {{"--log-max-mb", "1048577"}, NODE_CMD_Usage, "", "./logs", 64, 0, "not '1048577'"},
        {{"--log-max-mb", "-5"}, NODE_CMD_Usage, "", "./logs", 64, 0, "not '-5'"},
        {{"--log-max-mb", "8MB"}, NODE_CMD_Usage, "", "./logs", 64, 0, "not '8MB'"},
        {{"12x"}, NODE_CMD_Usage, "", "./logs", 64, 0, "not '12x'"},
        {{"2147483648"}, NODE_CMD_Usage, "", "./logs", 64, 0, "not '2147483648'"},
        {{"-7"}, NODE_CMD_Usage, "", "./logs", 64, 0, "unknown option '-7'"},
        {{"1", "2"}, NODE_CMD_Usage, "", "./logs", 64, 0, "unexpected argument '2'"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // Left unset on purpose of the check: without a settings argument the parser must fill in
        // the defaults itself, as the row with no arguments expects "./logs" and 64.
        NodeOptions opts;
        std::string error;
        // A wrong command ends the test here, because the columns to compare next depend on which
        // command came back.
        ASSERT_EQ(ParseNodeCommandLine(c.args, opts, error), c.command) << error;
        if (c.command == NODE_CMD_Usage) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        if (c.command != NODE_CMD_Run) continue;
        EXPECT_EQ(opts.port, c.port);
        EXPECT_EQ(opts.log_dir, c.log_dir);
        EXPECT_EQ(opts.log_max_mb, c.mb);
        EXPECT_EQ(opts.L1_pid, c.pid);
    }
}

// The recorder is on unless turned off, beside the logs unless placed elsewhere; the settings
// file sets it as the command line does, and the command line wins.
TEST(NodeCommandLine, RecordingOptionsAndSettings) {
    // The dir column is what NodeRecordDir works out, not a stored option; dir and mb are compared
    // only when the command is NODE_CMD_Run.
    struct Case {
        std::string settings;
        std::vector<std::string> args;
        NodeCommand command;
        const char* dir;
        uint32_t mb;
        const char* error;
    };
    // --no-record acts as a limit of 0 and the later option wins: "--record-max-mb 3 --no-record"
    // gives 0, the reverse order gives 3. The directory follows the log directory unless one is
    // named, and --record keeps its value even when --log-dir comes after it. An empty RECORD_DIR=
    // counts as not set, while --record= on the command line is a mistake.
    const Case cases[] = {
        {"", {}, NODE_CMD_Run, "./logs/recordings", 16, ""},
        {"", {"--log-dir", "/var/log/l0"}, NODE_CMD_Run, "/var/log/l0/recordings", 16, ""},
        {"",
         {"--record", "/data/rec", "--log-dir", "/var/log/l0"},
         NODE_CMD_Run,
         "/data/rec",
         16,
         ""},
        {"", {"--record=/data/rec", "--record-max-mb=200"}, NODE_CMD_Run, "/data/rec", 200, ""},
        {"", {"--record-max-mb", "3", "--no-record"}, NODE_CMD_Run, "./logs/recordings", 0, ""},
        {"", {"--no-record", "--record-max-mb", "3"}, NODE_CMD_Run, "./logs/recordings", 3, ""},
        {"", {"--record-max-mb", "0"}, NODE_CMD_Run, "./logs/recordings", 0, ""},
        {"LOG_DIR=/var/log/x\nRECORD_MAX_MB=\"64\"\n",
         {},
         NODE_CMD_Run,
         "/var/log/x/recordings",
         64,
         ""},
        {"RECORD_DIR=/data/r\nRECORD_MAX_MB=0\n", {}, NODE_CMD_Run, "/data/r", 0, ""},
        {"RECORD_DIR=/data/r\nRECORD_MAX_MB=0\n",
         {"--record", "/x", "--record-max-mb", "2"},
         NODE_CMD_Run,
         "/x",
         2,
         ""},
        {"RECORD_DIR=\n", {}, NODE_CMD_Run, "./logs/recordings", 16, ""},
        {"", {"--record"}, NODE_CMD_Usage, "", 0, "--record needs a value"},
        {"", {"--record="}, NODE_CMD_Usage, "", 0, "--record needs a value"},
        {"",
         {"--record-max-mb", "1048577"},
         NODE_CMD_Usage,
         "",
         0,
         "--record-max-mb takes a whole number of megabytes from 0 (no recording)"},
        {"", {"--record-max-mb", "-1"}, NODE_CMD_Usage, "", 0, "not '-1'"},
        {"", {"--recording"}, NODE_CMD_Usage, "", 0, "unknown option '--recording'"},
        {"", {"--no-record=1"}, NODE_CMD_Usage, "", 0, "unknown option '--no-record=1'"},
        {"RECORD_MAX_MB=lots\n", {}, NODE_CMD_Usage, "", 0, "line 1: RECORD_MAX_MB takes"},
        {"RECORDING=1\n", {}, NODE_CMD_Usage, "", 0, "line 1: unknown setting RECORDING"},
    };
    for (const Case& c : cases) {
        std::string joined = c.settings + "| ";
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // Settings that the text does not name must keep these defaults: an empty text still ends
        // with 16 MB for recordings and 64 MB for logs.
        NodeOptions settings = DefaultNodeOptions();
        std::istringstream in(c.settings);
        std::string error;
        NodeCommand command = ReadNodeConfig(in, settings, error);
        NodeOptions opts = settings;
        // Arguments are parsed only after a good settings text, so a message about the file is not
        // overwritten. Passing the settings makes them the base in place of the built-in defaults;
        // with no arguments, RECORD_MAX_MB=0 from the file must still stand.
        if (command == NODE_CMD_Run) command = ParseNodeCommandLine(c.args, opts, error, &settings);
        ASSERT_EQ(command, c.command) << error;
        if (command == NODE_CMD_Usage) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(NodeRecordDir(opts), c.dir);
        EXPECT_EQ(opts.record_max_mb, c.mb);
        // No row sets the log limit, so a change here would mean that a recording option had
        // spilled into it.
        EXPECT_EQ(opts.log_max_mb, 64u);
    }
}

TEST(NodeCommandLine, HelpNamesEveryOptionAndTheBuildPort) {
    std::ostringstream os;
    WriteNodeHelp(os, "/dev/ttyXYZ");
    const std::string help = os.str();
    // rfind with position 0 can match only at the very start, so this demands that the help opens
    // with the usage line and a line break.
    EXPECT_EQ(help.rfind(std::string(NodeUsageLine()) + "\n", 0), 0u) << help;
    for (const char* word :
         {"--port", "--log-dir", "--log-max-mb", "--record", "--record-max-mb", "--no-record",
          "--help", "--version", "LEVEL1_PID", "/dev/ttyXYZ", "SIGTERM"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(ServiceManager, NotifyAddressFromTheEnvironmentText) {
    // Exactly as many characters as sun_path holds, to build one path that just fits and one that
    // is a single byte too long.
    const std::string longest(sizeof(sockaddr_un::sun_path), 'p');
    struct Case {
        std::string text;
        bool ok;
        std::string path;  // sun_path bytes that must be sent
        bool abstract;
    };
    // A leading '@' stands for the zero byte of an abstract name. That expected value is given its
    // length, 18, because a plain C string would end at the zero. A path that fills sun_path
    // completely is still accepted, without a terminator; one more byte is refused.
    const Case cases[] = {
        {"/run/systemd/notify", true, "/run/systemd/notify", false},
        {"@/org/robot/notify", true, std::string("\0/org/robot/notify", 18), true},
        {"/" + longest.substr(1), true, "/" + longest.substr(1), false},
        {"", false, "", false},
        {"@", false, "", false},
        {"relative/notify", false, "", false},
        {"/" + longest, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_un addr;
        socklen_t len = 0;
        ASSERT_EQ(NotifyAddress(c.text, addr, len), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(addr.sun_family, AF_UNIX);
        // The address length starts with the bytes before sun_path, 2 on Linux.
        // "/run/systemd/notify" then gives 2 + 19 + 1 = 22, and the abstract name 2 + 18 = 20. For
        // abstract names the length is part of the name, so a counted extra zero would address a
        // different socket.
        const size_t base = offsetof(sockaddr_un, sun_path);
        // A path carries its terminator when there is room; an abstract name has none.
        const size_t expected_len =
            base + c.path.size() + (!c.abstract && c.path.size() < sizeof addr.sun_path);
        EXPECT_EQ(len, expected_len);
        // Compared by byte count, since the name may begin with a zero or fill the array with no
        // terminator.
        EXPECT_EQ(std::string(addr.sun_path, c.path.size()), c.path);
    }
}

TEST(ServiceManager, WatchdogPingsAtHalfThePeriodOnlyForThisProcess) {
    struct Case {
        const char* usec;
        const char* pid;
        double interval;
    };
    // The period is in microseconds and the result in seconds: 5000000 is 5 s, so a ping every 2.5
    // s. A missing or empty pid applies to whoever reads it, while 322 names another process than
    // 321 and gives 0, meaning no pings. Zero, negative or unreadable periods give 0 too.
    const Case cases[] = {
        {"5000000", nullptr, 2.5}, {"5000000", "321", 2.5}, {"5000000", "", 2.5},
        {"5000000", "322", 0},     {nullptr, nullptr, 0},   {"0", nullptr, 0},
        {"5s", nullptr, 0},        {"-1", nullptr, 0},
    };
    for (const Case& c : cases) {
        // A null pointer must not be turned into a std::string, so absent values are shown as a
        // word.
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(none)") + " " + (c.pid ? c.pid : "(none)"));
        EXPECT_DOUBLE_EQ(WatchdogPingInterval(c.usec, c.pid, 321), c.interval);
    }
}

// The manager's end: an abstract datagram socket of a name unique to this process.
struct ManagerSocket {
    // Stays -1 when the socket could not be set up; a test must check it before use, as the
    // constructor has no other way to report failure.
    int fd = -1;
    std::string name;
    ManagerSocket() {
        // The pid keeps test processes running side by side from binding the same name. An
        // abstract name leaves no file behind and goes away when the socket is closed.
        name = "@robot-test-notify-" + std::to_string(getpid());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        socklen_t len;
        if (fd < 0 || !NotifyAddress(name, addr, len) ||
            bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~ManagerSocket() {
        if (fd >= 0) close(fd);
    }
    // Every datagram that arrives within `ms`.
    std::vector<std::string> Drain(int ms) {
        std::vector<std::string> got;
        struct pollfd p = {fd, POLLIN, 0};
        // Only the first wait lasts up to `ms`. After a datagram the wait drops to 0, so the loop
        // takes what is already queued and returns at once: a Drain(2000) that succeeds does not
        // cost two seconds.
        while (poll(&p, 1, ms) > 0) {
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0) break;
            got.emplace_back(buf, static_cast<size_t>(n));
            ms = 0;
        }
        return got;
    }
};

TEST(ServiceManager, ReadyOnceThenWatchdogWhenDue) {
    ManagerSocket manager;
    ASSERT_GE(manager.fd, 0);
    // The environment has to be in place before ServiceNotifier_Open, and is cleared right after
    // it, so the later steps show that the notifier works from what it kept at opening.
    setenv("NOTIFY_SOCKET", manager.name.c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    unsetenv("WATCHDOG_PID");
    ServiceNotifier n;
    ServiceNotifier_Open(n);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_GE(n.fd, 0);
    EXPECT_DOUBLE_EQ(n.ping_interval, 1.0);

    struct Step {
        bool ready;
        double now;
        std::vector<std::string> sent;
    };
    // Pings are counted from the last message, READY included. With an interval of 1.0 s and READY
    // at 12.5, a tick at 13.0 is too early and 13.5 is due; the next is due at 14.5, so 14.4 stays
    // silent.
    const Step steps[] = {
        {false, 10.0, {}},  // start-up not complete: no word, not even a ping
        {false, 12.0, {}}, {true, 12.5, {"READY=1"}},
        {true, 13.0, {}},  {true, 13.5, {"WATCHDOG=1"}},
        {true, 14.4, {}},  {true, 14.5, {"WATCHDOG=1"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        ServiceNotifier_Tick(n, s.ready, s.now);
        // Silence can only be shown by waiting, so empty rows wait a short 20 ms, while rows that
        // expect a message allow 2000 ms for a slow machine.
        EXPECT_EQ(manager.Drain(s.sent.empty() ? 20 : 2000), s.sent);
    }
    EXPECT_EQ(ServiceNotifier_Send(n, "STOPPING=1"), 0);
    EXPECT_EQ(manager.Drain(2000), std::vector<std::string>{"STOPPING=1"});
    close(n.fd);
}

TEST(ServiceManager, WithoutAManagerNothingIsSent) {
    unsetenv("NOTIFY_SOCKET");
    ServiceNotifier n;
    ServiceNotifier_Open(n);
    EXPECT_EQ(n.fd, -1);
    // Having no manager is not an error: sending reports 0, just as a delivered message does.
    EXPECT_EQ(ServiceNotifier_Send(n, "READY=1"), 0);
    ServiceNotifier_Tick(n, true, 1.0);
    // A tick with start-up complete must not record READY as sent when there was no socket to send
    // it on.
    EXPECT_FALSE(n.ready_sent);
}

// A closed standard descriptor is refilled, so the next file the process opens cannot take
// its number and receive the report lines.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
    // The work is done in a child because closing descriptors 0 and 1 here would cut off the test
    // program's own output. The child answers by exit code: 1 for a failed stat, 2 for a
    // descriptor that is not /dev/null, 3 for a number still free.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        close(1);
        KeepStandardDescriptorsOpen();
        struct stat null_sb, sb0, sb1;
        if (stat("/dev/null", &null_sb) != 0 || fstat(0, &sb0) != 0 || fstat(1, &sb1) != 0)
            _exit(1);
        // st_rdev identifies the device behind a special file, so equal values mean that both
        // descriptors really refer to /dev/null.
        if (sb0.st_rdev != null_sb.st_rdev || sb1.st_rdev != null_sb.st_rdev) _exit(2);
        int next = open("/dev/null", O_RDONLY);
        // open returns the lowest free number, so a result above 2 proves that 0, 1 and 2 are all
        // taken. _exit leaves without running the exit handlers or flushing the buffers inherited
        // from the parent.
        _exit(next > 2 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The semaphore rule as a sequence of attempts: (time, whether the attempt got it) and what
// the node must try and log. The times are those of the attempts' starts.
TEST(SharedRecordLock, WaitsOnceThenOnlyTriesAndOverridesAHolderAfterTwoSeconds) {
    struct Attempt {
        double now;
        ShmLockStep step;  // what the rule asks for
        bool taken;        // what the attempt gave
        ShmLockEvent event;
        bool overridden;  // afterwards
    };
    // An override restarts the two-second count: after the one at 8.000, 9.999 is still only a try
    // and 10.000 may override again. An attempt that succeeds through an override reports
    // HolderOverridden, not FreeAgain, and the overridden mark stays set from then on.
    const Attempt attempts[] = {
        // Readers that copy and post: a plain bounded wait each time.
        {0.000, SHM_LOCK_Wait, true, SHM_LOCK_None, false},
        {0.005, SHM_LOCK_Wait, true, SHM_LOCK_None, false},
        // A reader stopped for a second: one bounded wait, then tries, never an override.
        {1.000, SHM_LOCK_Wait, false, SHM_LOCK_BusyBegan, false},
        {1.055, SHM_LOCK_Try, false, SHM_LOCK_None, false},
        {1.900, SHM_LOCK_Try, false, SHM_LOCK_None, false},
        {2.000, SHM_LOCK_Try, true, SHM_LOCK_FreeAgain, false},
        // A reader killed while holding it: tries until two seconds after the first attempt.
        {3.000, SHM_LOCK_Wait, false, SHM_LOCK_BusyBegan, false},
        {4.999, SHM_LOCK_Try, false, SHM_LOCK_None, false},
        {5.000, SHM_LOCK_Override, true, SHM_LOCK_HolderOverridden, true},
        {5.005, SHM_LOCK_Wait, true, SHM_LOCK_None, true},
        // Posted for a holder, but a live reader took the token first: no second post at the
        // next poll, only after another full two seconds.
        {6.000, SHM_LOCK_Wait, false, SHM_LOCK_BusyBegan, true},
        {8.000, SHM_LOCK_Override, false, SHM_LOCK_HolderOverridden, true},
        {8.005, SHM_LOCK_Try, false, SHM_LOCK_None, true},
        {9.999, SHM_LOCK_Try, false, SHM_LOCK_None, true},
        {10.000, SHM_LOCK_Override, true, SHM_LOCK_HolderOverridden, true},
    };
    // One policy object runs through all the rows; resetting it inside the loop would lose the
    // time at which the lock was first found busy.
    ShmLockPolicy p;
    ShmLock_Reset(p);
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.now);
        // Each ShmLock_Next is paired with a ShmLock_Done for the same step and time. A wrong step
        // stops the test, since the rows after it would start from a different state.
        ASSERT_EQ(ShmLock_Next(p, a.now), a.step);
        EXPECT_EQ(ShmLock_Done(p, a.step, a.taken, a.now), a.event);
        EXPECT_EQ(p.overridden, a.overridden);
    }
}

}  // namespace

namespace {

// The settings file as the units share it, then the command line over it.
TEST(NodeSettings, FileThenCommandLine) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
        NodeCommand command;
        const char* port;
        const char* log_dir;
        uint32_t mb;
        pid_t pid;
        const char* error;  // part of the message, for NODE_CMD_Usage
    };
    const Case cases[] = {
        {"# comment\n\nPORT=/dev/robot-controller\nLOG_DIR=/var/log/level0_node\n"
         "LOG_MAX_MB=8\nLEVEL1_PID=77\nBROKER=localhost:1883\nROBOT_NAME=r1\n"
         "ROS_DOMAIN_ID=3\nCYCLONEDDS_URI=file:///etc/robot-level0/cyclonedds.xml\n"
         "VIEW_OPTIONS=\"--listen 0.0.0.0:8765 --allow-teleop\"\n",
         {},
         NODE_CMD_Run,
         "/dev/robot-controller",
         "/var/log/level0_node",
         8,
         77,
         ""},
        // Quotes and blanks as an environment file may have them; empty values keep defaults.
        {"  PORT = \"/dev/ttyUSB0\"\r\nLOG_DIR='/tmp/l'\nLEVEL1_PID=\nLOG_MAX_MB=\n",
         {},
         NODE_CMD_Run,
         "/dev/ttyUSB0",
         "/tmp/l",
         64,
         0,
         ""},
        // The command line wins wherever it stands.
        {"PORT=/dev/a\nLEVEL1_PID=5\n",
         {"--port", "/dev/b", "9"},
         NODE_CMD_Run,
         "/dev/b",
         "./logs",
         64,
         9,
         ""},
        {"PORTS=/dev/a\n",
         {},
         NODE_CMD_Usage,
         "",
         "./logs",
         64,
         0,
         "line 1: unknown setting PORTS"},
        {"\nPORT /dev/a\n", {}, NODE_CMD_Usage, "", "./logs", 64, 0, "line 2: expected KEY=value"},
        {"LOG_MAX_MB=0\n", {}, NODE_CMD_Usage, "", "./logs", 64, 0, "line 1: LOG_MAX_MB"},
        {"LEVEL1_PID=-3\n", {}, NODE_CMD_Usage, "", "./logs", 64, 0, "not '-3'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NodeOptions settings = DefaultNodeOptions();
        std::istringstream in(c.text);
        std::string error;
        NodeCommand command = ReadNodeConfig(in, settings, error);
        NodeOptions opts = settings;
        // The file's values reach the result only where the arguments are silent: LEVEL1_PID=5
        // gives way to the argument 9, but PORT stands when no --port is given.
        if (command == NODE_CMD_Run) command = ParseNodeCommandLine(c.args, opts, error, &settings);
        ASSERT_EQ(command, c.command) << error;
        if (command == NODE_CMD_Usage) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(opts.port, c.port);
        EXPECT_EQ(opts.log_dir, c.log_dir);
        EXPECT_EQ(opts.log_max_mb, c.mb);
        EXPECT_EQ(opts.L1_pid, c.pid);
    }
}

TEST(NodeCommandLine, ConfigAndWaitPortAreTaken) {
    NodeOptions opts;
    std::string error;
    ASSERT_EQ(ParseNodeCommandLine({"--config=/etc/robot-level0/level0.conf", "--wait-port"}, opts,
                                   error),
              NODE_CMD_Run);
    EXPECT_EQ(opts.config, "/etc/robot-level0/level0.conf");
    EXPECT_TRUE(opts.wait_port);
    // Reuses the same options object: a call without settings must start again from the defaults,
    // so neither the config path nor wait_port may survive from the call before.
    ASSERT_EQ(ParseNodeCommandLine({}, opts, error), NODE_CMD_Run);
    EXPECT_FALSE(opts.wait_port);
    EXPECT_EQ(opts.config, "");
}

}  // namespace
