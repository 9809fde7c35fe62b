// Who may move the robot, as the node enforces it: the control socket where commanders connect
// (the kernel says who they are), the one driving connection, the emergency stop latch kept in
// the runtime folder, and the gate every anonymous command (queue, signals) passes.
#include "NodeParts.h"

#include "CommandAuthority.h"
#include "NodeControlProtocol.h"
#include "NodeControlWriter.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

namespace level0 {
namespace node {

// Lets one connected commander at a time drive the robot and blocks motion while an emergency stop
// is latched. A single server thread polls the control socket and takes a request through Serve
// and Handle to the rule in Authority_Decide, then Apply records a change of driver and the
// command goes to the robot. Commands without a connection enter through SendAnonymous or
// SendAdmitted on the caller's thread and meet the same state under g_auth. Log lines from the
// server thread are queued and written later by ControlServer_Log. PrepareRuntime sets the paths
// and reads the latch, so it must run before StartControlServer; StopControlServer joins the
// thread before it closes the connections.
ControlCounters g_ControlCounters;

namespace {

// Messages taken from one connection per round: a client that floods waits behind the others.
const int REQUESTS_PER_ROUND = 16;

// The one driving connection and the latch; guarded by g_auth, which is held while a command
// the rule let through is handed to the robot, so that no motion decided before a latch is
// written after its stop.
pthread_mutex_t g_auth = PTHREAD_MUTEX_INITIALIZER;
// The other driver fields mean something only while driver_id is not 0, and the latch fields only
// while latched is true. Giving up the drive or the latch clears just that one field and leaves
// the old values behind, so a reader must test it first.
struct Authority {
    int driver_id;  // the connection that drives; 0: none
    uint32_t driver_class;
    pid_t driver_pid;
    uid_t driver_uid;
    char driver_name[NODE_CONTROL_NAME_LEN];
    int64_t driver_since_ns;
    bool latched;
    pid_t latch_pid;
    char latch_name[NODE_CONTROL_NAME_LEN];
    int64_t latch_since_ns;
};
Authority g_state{};  // guarded by g_auth

// PrepareRuntime fills these three paths before the server thread exists and nothing here changes
// them later, so they are read without a lock.
std::string g_runtime_dir;
std::string g_socket_path;
std::string g_latch_path;

// May be taken while g_auth is held, as LogLater is called in the middle of decisions. Do not take
// g_auth while holding this one, or the two orders can deadlock.
pthread_mutex_t g_lines_lock = PTHREAD_MUTEX_INITIALIZER;
struct LogLine {
    log_level_t level;
    std::string text;
    bool to_stderr;
};
std::vector<LogLine> g_lines;  // guarded by g_lines_lock

// Queues the line instead of writing it, so that the server thread does not touch the log or wait
// for a disk while it holds g_auth. The loop is woken after the unlock, so it does not run
// straight into a held lock.
void LogLater(log_level_t level, const std::string& text, bool to_stderr) {
    pthread_mutex_lock(&g_lines_lock);
    g_lines.push_back(LogLine{level, text, to_stderr});
    pthread_mutex_unlock(&g_lines_lock);
    WakeNodeLoop();
}

// The control object from the authority state; under g_auth.
void PublishAuthority() {
    const Authority a = g_state;
    // Fields of an absent driver or latch are published as zeros, because g_state keeps the values
    // of the last one. The names are cleared before the copy so that nothing of a former name
    // remains when there is no driver or latch.
    NodeControlWriter_Update([&a](NodeControl_t& c) {
        c.driver_class = a.driver_id != 0 ? a.driver_class : DRIVER_None;
        c.driver_pid = a.driver_id != 0 ? a.driver_pid : 0;
        c.driver_uid = a.driver_id != 0 ? a.driver_uid : 0;
        c.driver_since_realtime_ns = a.driver_id != 0 ? a.driver_since_ns : 0;
        std::memset(c.driver_name, 0, sizeof c.driver_name);
        if (a.driver_id != 0) std::memcpy(c.driver_name, a.driver_name, sizeof c.driver_name);
        c.estop_latched = a.latched ? 1 : 0;
        c.estop_by_pid = a.latched ? a.latch_pid : 0;
        c.estop_since_realtime_ns = a.latched ? a.latch_since_ns : 0;
        std::memset(c.estop_by_name, 0, sizeof c.estop_by_name);
        if (a.latched) std::memcpy(c.estop_by_name, a.latch_name, sizeof c.estop_by_name);
    });
}

// Puts the state into the record form that NodeDriverText and NodeEstopText take. Unlike
// PublishAuthority it copies pid, time and name even when they are out of date; driver_class and
// estop_latched tell whether they count. Call it under g_auth.
NodeControl_t AuthorityView() {
    NodeControl_t c{};
    c.driver_class = g_state.driver_id != 0 ? g_state.driver_class : DRIVER_None;
    c.driver_pid = g_state.driver_pid;
    c.driver_since_realtime_ns = g_state.driver_since_ns;
    std::memcpy(c.driver_name, g_state.driver_name, sizeof c.driver_name);
    c.estop_latched = g_state.latched ? 1 : 0;
    c.estop_by_pid = g_state.latch_pid;
    c.estop_since_realtime_ns = g_state.latch_since_ns;
    std::memcpy(c.estop_by_name, g_state.latch_name, sizeof c.estop_by_name);
    return c;
}

// Counts two kinds of refusal; others, such as CONTROL_RefusedClass, pass uncounted. It runs after
// g_auth is released and on different threads, hence the atomic additions. Relaxed order is
// enough, as no other data depends on these numbers.
void CountRefusal(int32_t result) {
    if (result == CONTROL_RefusedLatched)
        g_ControlCounters.refused_estop.fetch_add(1, std::memory_order_relaxed);
    else if (result == CONTROL_RefusedDriven)
        g_ControlCounters.refused_driven.fetch_add(1, std::memory_order_relaxed);
}

// The words of a refusal; under g_auth.
std::string RefusalText(int32_t result) {
    const NodeControl_t c = AuthorityView();
    switch (result) {
        case CONTROL_RefusedLatched:
            return NodeEstopText(c);
        case CONTROL_RefusedDriven:
            return NodeDriverText(c);
        case CONTROL_RefusedClass:
            return "only an operator releases the emergency stop (" + NodeEstopText(c) + ")";
        default:
            return ControlResultName(result);
    }
}

// ---- the latch on disk: "PID NAME SINCE_NS", so that it holds across a restart of the node.

void WriteLatchFile() {
    // The text goes to a second file that is then renamed over the real one, so a node that dies
    // halfway leaves the former latch file in place and not half a line.
    const std::string tmp = g_latch_path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << g_state.latch_pid << " " << g_state.latch_name << " " << g_state.latch_since_ns
            << "\n";
        if (!out) {
            LogLater(ERROR,
                     "Cannot Write the Emergency Stop Latch " + g_latch_path + ": " +
                         std::strerror(errno) + "; It Does Not Survive a Restart!",
                     true);
            return;
        }
    }
    // The mode is set before the rename, so the file has it from the moment it appears under its
    // final name.
    chmod(tmp.c_str(), 0640);
    if (rename(tmp.c_str(), g_latch_path.c_str()) != 0)
        LogLater(
            ERROR,
            "Cannot Write the Emergency Stop Latch " + g_latch_path + ": " + std::strerror(errno),
            true);
}

// Changes g_state only after all three fields were read; a missing file or one that does not parse
// returns false and leaves the state as it was. Call it under g_auth.
bool ReadLatchFile() {
    std::ifstream in(g_latch_path);
    long long pid = 0, since = 0;
    std::string name;
    if (!(in >> pid >> name >> since)) return false;
    g_state.latched = true;
    g_state.latch_pid = static_cast<pid_t>(pid);
    snprintf(g_state.latch_name, sizeof g_state.latch_name, "%s", name.c_str());
    g_state.latch_since_ns = since;
    return true;
}

MCB_t NodeStopCommand() {
    // Serial number 0, as the node's own final stop: no commander takes its result for one of
    // its commands.
    MCB_t cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cmd_move = CMD_MOVE_Stop;
    return cmd;
}

// ---- the connections, the server thread's alone.

struct Connection {
    int fd;
    // Identifies the connection for as long as it lives, while its place in Server::conns can
    // change when another one closes. Numbers count up from 1, which keeps 0 free for "no driver"
    // in Authority::driver_id.
    int id;
    pid_t pid;
    uid_t uid;
    gid_t gid;
    char name[NODE_CONTROL_NAME_LEN];
    uint32_t cls;  // DRIVER_None until its hello
    uint32_t replies_dropped;
};

// The live connections fill conns[0] to conns[count - 1] without gaps. While the server thread
// runs, conns, count and next_id belong to it and need no lock; StartControlServer sets up before
// the thread is created and StopControlServer cleans up after the join. The robot is borrowed and
// must outlive the thread.
struct Server {
    CRobot* robot;
    int listen_fd;
    int wake_fd;
    pthread_t thread;
    bool running;
    Connection conns[CONTROL_CONNECTIONS_MAX];
    int count;
    int next_id;
};
Server g_server{};

std::string Who(const Connection& c) {
    return std::string(c.name) + " (pid " + std::to_string(c.pid) + ", " + DriverClassName(c.cls) +
           ")";
}

// getgrgid may return a pointer into storage that the next call overwrites, so the name is copied
// into a string at once. A group without an entry is shown by its number; UserName works the same
// way.
std::string GroupName(gid_t gid) {
    const struct group* g = getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid) {
    const struct passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// The name is a label for texts and records; admission rests on the credentials in PeerAllowed. A
// process that has already gone gives an empty name, and pid 1234 is then shown as "pid1234". The
// whole array is zeroed first because later code copies it at full size.
void ProcessName(pid_t pid, char (&out)[NODE_CONTROL_NAME_LEN]) {
    std::memset(out, 0, sizeof out);
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    if (name.empty()) name = "pid" + std::to_string(pid);
    snprintf(out, sizeof out, "%s", name.c_str());
}

// Never waits: a reply the client does not read is dropped for it and counted.
void SendRecord(Connection& c, uint16_t type, uint32_t seq, int32_t result,
                const std::string& text) {
    // Zeroing the record first keeps leftover stack bytes, padding included, from reaching the
    // client. Text that is too long is cut and still ends in a zero byte.
    ControlReply_t r;
    std::memset(&r, 0, sizeof r);
    r.magic = CONTROL_MAGIC;
    r.version = CONTROL_VERSION;
    r.type = type;
    r.seq = seq;
    r.result = result;
    snprintf(r.text, sizeof r.text, "%s", text.c_str());
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end the
    // node. A failed send does not close the connection here: Serve or the poll flags find that
    // out.
    if (send(c.fd, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r))
        ++c.replies_dropped;
}

void Reply(Connection& c, uint32_t seq, int32_t result, const std::string& text) {
    SendRecord(c, CTRL_Reply, seq, result, text);
}

// Connections that have not said hello are passed over. The commander that caused the notice
// receives it too, ahead of the reply to its own request, and sequence number 0 marks it as no
// answer to a request.
void NoticeAll(int32_t notice, const std::string& text) {
    for (int i = 0; i < g_server.count; ++i)
        if (g_server.conns[i].cls != DRIVER_None)
            SendRecord(g_server.conns[i], CTRL_Notice, 0, notice, text);
}

// The pointer holds until a connection closes, since CloseConnection moves entries. Null means
// that no live connection has this id.
Connection* ById(int id) {
    for (int i = 0; i < g_server.count; ++i)
        if (g_server.conns[i].id == id) return &g_server.conns[i];
    return nullptr;
}

// The asker becomes the driver; under g_auth.
void BecomeDriver(const Connection& c) {
    g_state.driver_id = c.id;
    g_state.driver_class = c.cls;
    g_state.driver_pid = c.pid;
    g_state.driver_uid = c.uid;
    std::memcpy(g_state.driver_name, c.name, sizeof g_state.driver_name);
    g_state.driver_since_ns = RealtimeNs();
}

// The rule's decision applied to the driver; under g_auth. True when the driver changed.
bool Apply(Connection& c, const AuthorityDecision& d) {
    if (d.verdict == VERDICT_Refuse) return false;
    if (d.verdict == VERDICT_TakeOver) {
        // The old connection and its description must be taken before BecomeDriver overwrites
        // g_state; afterwards both would name the new driver. The notice to the old driver is
        // built after the change, so its driver text shows the new one.
        Connection* old = ById(g_state.driver_id);
        const std::string from = std::string(g_state.driver_name) + " (pid " +
                                 std::to_string(g_state.driver_pid) + ", " +
                                 DriverClassName(g_state.driver_class) + ")";
        BecomeDriver(c);
        g_ControlCounters.takeovers.fetch_add(1, std::memory_order_relaxed);
        if (old != nullptr)
            SendRecord(*old, CTRL_Notice, 0, NOTICE_TakenOver,
                       "taken over by " + Who(c) + ": " + NodeDriverText(AuthorityView()));
        LogLater(WARNING, "Commander " + Who(c) + " Took the Robot From " + from, false);
        return true;
    }
    if (d.asker_drives && g_state.driver_id != c.id) {
        BecomeDriver(c);
        return true;
    }
    // Clearing the id is enough to free the drive, because readers treat the remaining driver
    // fields as void while it is 0.
    if (!d.asker_drives && g_state.driver_id == c.id) {
        g_state.driver_id = 0;
        return true;
    }
    return false;
}

AuthorityAsk AskOf(const Connection& c, int action) {
    return AuthorityAsk{g_state.driver_id != 0 ? g_state.driver_class : DRIVER_None, c.cls,
                        g_state.driver_id == c.id, action, g_state.latched};
}

// A command that waits for the line counts as CONTROL_Ok, since it has been accepted and is still
// to be written. The two outcomes reported as CONTROL_NotSent are a lost port and a failed line.
std::string SendResultText(int sent, int32_t& result) {
    result = CONTROL_Ok;
    switch (sent) {
        case 0:
            return "sent";
        case ROBOT_CMD_WAITING:
            return "waits for the line";
        case ROBOT_PORT_AWAY:
            result = CONTROL_NotSent;
            return "not sent: the node has lost its serial port";
        default:
            result = CONTROL_NotSent;
            return "not sent: the line failed";
    }
}

void Latch(const Connection& c) {
    // Under g_auth.
    if (!g_state.latched) {
        // A repeated emergency stop keeps the name and time of the first one and leaves the file
        // alone. If A latches and B presses later, the latch still names A.
        g_state.latched = true;
        g_state.latch_pid = c.pid;
        std::memcpy(g_state.latch_name, c.name, sizeof g_state.latch_name);
        g_state.latch_since_ns = RealtimeNs();
        WriteLatchFile();
    }
    // The stop is handed over on a repeated request as well, in case the robot moves although the
    // latch is set. g_auth is still held, so no motion passing the gates here can get in between.
    g_server.robot->cmd_MotionPaced(NodeStopCommand(), ORIGIN_Node);
}

void Handle(Connection& c, const ControlRequest_t& r) {
    if (r.type == CTRL_Hello) {
        // The class is chosen once and stays for the life of the connection. A second hello is
        // refused, so a commander must connect again to change from autonomy to operator.
        if (c.cls != DRIVER_None || (r.arg != DRIVER_Autonomy && r.arg != DRIVER_Operator)) {
            Reply(c, r.seq, CONTROL_BadRequest, "one hello, with the class autonomy or operator");
            return;
        }
        c.cls = r.arg;
        pthread_mutex_lock(&g_auth);
        const std::string state =
            NodeDriverText(AuthorityView()) + "; " + NodeEstopText(AuthorityView());
        pthread_mutex_unlock(&g_auth);
        Reply(c, r.seq, CONTROL_Ok,
              std::string("connected as ") + DriverClassName(c.cls) + "; " + state);
        return;
    }
    if (c.cls == DRIVER_None) {
        Reply(c, r.seq, CONTROL_BadRequest, "say hello first");
        return;
    }
    // Stays -1 for a request type the switch does not know, which is then answered as a bad
    // request before any lock is taken.
    int action = -1;
    bool signal_ok = true;
    switch (r.type) {
        case CTRL_Motion:
            // A stop sent as a motion command is put to the rule as ACT_Stop, so it can be judged
            // differently from a command that moves the robot. The signal case below makes the
            // same split.
            action = r.cmd.cmd_move == CMD_MOVE_Stop ? ACT_Stop : ACT_Motion;
            break;
        case CTRL_Take:
            action = r.arg != 0 ? ACT_TakeOver : ACT_Take;
            break;
        case CTRL_Release:
            action = ACT_Release;
            break;
        case CTRL_Estop:
            action = ACT_Estop;
            break;
        case CTRL_EstopRelease:
            action = ACT_EstopRelease;
            break;
        case CTRL_Signal:
            signal_ok = r.arg == SIG_CMD_MOTION_FORWARD || r.arg == SIG_CMD_MOTION_TURNLEFT ||
                        r.arg == SIG_CMD_MOTION_STOP;
            action = r.arg == SIG_CMD_MOTION_STOP ? ACT_Stop : ACT_Motion;
            break;
        default:
            break;
    }
    if (action < 0 || !signal_ok) {
        Reply(c, r.seq, CONTROL_BadRequest, "no such request");
        return;
    }
    pthread_mutex_lock(&g_auth);
    // The lock is held from this decision until the command has been handed over and the state
    // published. Releasing it in between would let another thread latch or send on the strength of
    // a state that no longer holds.
    const AuthorityDecision d = Authority_Decide(AskOf(c, action));
    if (d.verdict == VERDICT_Refuse) {
        // The words are made before the unlock so that they name the driver or latch that caused
        // this refusal, not one that came after it.
        const std::string why = RefusalText(d.result);
        pthread_mutex_unlock(&g_auth);
        CountRefusal(d.result);
        Reply(c, r.seq, d.result, why);
        WakeNodeLoop();
        return;
    }
    bool changed = Apply(c, d);
    int32_t result = CONTROL_Ok;
    std::string text = "done";
    switch (r.type) {
        case CTRL_Motion: {
            const int sent = g_server.robot->cmd_MotionPaced(r.cmd, ORIGIN_Control);
            // One that waits is counted once written.
            if (sent != ROBOT_CMD_WAITING) PaceWritten(PacedCommand{r.cmd, ORIGIN_Control}, sent);
            text = SendResultText(sent, result);
        } break;
        case CTRL_Signal:
            // The signal path numbers and reports it as it does a signal; `c` admitted it.
            text = QueueAdmittedSignal(static_cast<int>(r.arg), c.pid, r.value) == 0
                       ? "signal queued"
                       : "signal lost: the signal queue was full";
            break;
        case CTRL_Take:
            text = NodeDriverText(AuthorityView());
            break;
        case CTRL_Release:
            text = "released";
            break;
        case CTRL_Estop: {
            // Read before Latch sets the flag. Just the first stop is logged and announced to the
            // other commanders; a repeated one is answered and published without a second notice.
            const bool was = g_state.latched;
            Latch(c);
            changed = true;
            text = NodeEstopText(AuthorityView());
            if (!was) {
                LogLater(WARNING,
                         "Emergency Stop Latched by " + Who(c) +
                             ": Stop Command Sent "
                             "to the STM32, Every Motion Refused Until It Is Released!",
                         true);
                NoticeAll(NOTICE_Latched, text);
            }
            break;
        }
        case CTRL_EstopRelease:
            if (g_state.latched) {
                // The description is taken while the latch is still set, because the log line
                // tells which latch was released. Removing the file as well keeps the latch from
                // coming back at the next start.
                const std::string was = NodeEstopText(AuthorityView());
                g_state.latched = false;
                unlink(g_latch_path.c_str());
                changed = true;
                LogLater(WARNING, "Emergency Stop Released by " + Who(c) + " (" + was + ")", true);
                NoticeAll(NOTICE_LatchReleased, "emergency stop released by " + Who(c));
                text = "released";
            } else {
                text = "no emergency stop latched";
            }
            break;
        default:
            break;
    }
    if (changed) PublishAuthority();
    pthread_mutex_unlock(&g_auth);
    Reply(c, r.seq, result, text);
}

void CloseConnection(int i) {
    // A copy is needed because the next step overwrites the slot. The last entry fills the gap:
    // with four connections, closing index 1 moves index 3 there and count becomes 3. Closing the
    // last one copies it onto itself.
    Connection c = g_server.conns[i];
    close(c.fd);
    g_server.conns[i] = g_server.conns[--g_server.count];
    NodeControlWriter_Update([](NodeControl_t& ctl) { ctl.connections = g_server.count; });
    if (c.replies_dropped > 0)
        LogLater(WARNING,
                 "Control Connection of " + Who(c) + " Closed; " +
                     std::to_string(c.replies_dropped) + " Replies It Did Not Read Were Dropped",
                 false);
    pthread_mutex_lock(&g_auth);
    // A connection that does not drive leaves without any effect on the robot. An emergency stop
    // it latched stays in force, since the latch does not depend on the connection.
    if (g_state.driver_id != c.id) {
        pthread_mutex_unlock(&g_auth);
        return;
    }
    g_state.driver_id = 0;
    CRobot& robot = *g_server.robot;
    std::string text = "Driving Commander " + Who(c) + " Ended";
    // The stop is skipped only when nothing waits for the line and the robot stands. Waiting
    // commands are checked too, because one of them could set a standing robot moving after its
    // commander has gone.
    if (!robot.CommandsWaiting() &&
        RobotStanding(robot.LastMoveSent(), robot.GetMotionState().State)) {
        text += ": the Robot Stands, No Stop Needed.";
    } else {
        const int sent = robot.cmd_MotionPaced(NodeStopCommand(), ORIGIN_Node);
        g_ControlCounters.commander_stops.fetch_add(1, std::memory_order_relaxed);
        text += sent == 0 || sent == ROBOT_CMD_WAITING
                    ? ": Stop Command Sent to the STM32!"
                    : ": Failed to Send the Stop Command to the STM32!";
    }
    PublishAuthority();
    pthread_mutex_unlock(&g_auth);
    LogLater(WARNING, text, true);
}

// Lets in root, the node's own user and members of the node's group. The primary group comes with
// the credentials; further groups must be asked of the kernel. If that query fails, for instance
// because more than 256 groups do not fit, the peer is refused.
bool PeerAllowed(int fd, const ucred& cred) {
    if (cred.uid == 0 || cred.uid == geteuid() || cred.gid == getegid()) return true;
    gid_t groups[256];
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    // The call leaves in len the bytes it filled in, so 12 bytes with a four-byte gid_t mean three
    // groups to compare.
    for (size_t i = 0; i < len / sizeof(gid_t); ++i)
        if (groups[i] == getegid()) return true;
    return false;
}

void Accept() {
    // Takes all clients that wait. The listening socket does not block, so accept4 fails once the
    // queue is empty and the loop ends.
    for (;;) {
        const int fd = accept4(g_server.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        Connection c{};
        c.fd = fd;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            close(fd);
            continue;
        }
        c.pid = cred.pid;
        c.uid = cred.uid;
        c.gid = cred.gid;
        ProcessName(c.pid, c.name);
        std::string refusal;
        int32_t why = CONTROL_Ok;
        // Permission is checked before room, so a user outside the group is told to join it even
        // when the table is full. Either refusal is sent before the close, so the client can read
        // the reason.
        if (!PeerAllowed(fd, cred)) {
            why = CONTROL_RefusedPeer;
            refusal = "user " + UserName(c.uid) + " (uid " + std::to_string(c.uid) +
                      ") is not of the node's group " + GroupName(getegid()) + ": join it";
        } else if (g_server.count >= CONTROL_CONNECTIONS_MAX) {
            why = CONTROL_RefusedFull;
            refusal = "the node serves at most " + std::to_string(CONTROL_CONNECTIONS_MAX) +
                      " control connections; all are in use";
        }
        if (why != CONTROL_Ok) {
            Reply(c, 0, why, refusal);
            close(fd);
            g_ControlCounters.refused_connections.fetch_add(1, std::memory_order_relaxed);
            LogLater(WARNING,
                     "Control Connection From " + std::string(c.name) + " (pid " +
                         std::to_string(c.pid) + ", uid " + std::to_string(c.uid) +
                         ") Refused: " + refusal,
                     false);
            continue;
        }
        c.id = ++g_server.next_id;
        // The client waits for this word before its hello, so that a refusal, sent in its
        // place, is never lost under a request the node did not read.
        Reply(c, 0, CONTROL_Ok, "welcome");
        // Stored after the welcome was sent, so a drop counted in that send is copied along with
        // the connection.
        g_server.conns[g_server.count++] = c;
        NodeControlWriter_Update([](NodeControl_t& ctl) { ctl.connections = g_server.count; });
    }
}

// Reads what waits on connection `i`, a bounded number of requests; false when it ended.
bool Serve(int i) {
    for (int n = 0; n < REQUESTS_PER_ROUND; ++n) {
        ControlRequest_t r;
        const ssize_t got = recv(g_server.conns[i].fd, &r, sizeof r, MSG_DONTWAIT);
        if (got == 0) return false;
        // EAGAIN means the queue is empty and the connection goes on; another error ends it.
        // Requests left after a full round keep the socket readable, so the next poll returns at
        // once and serves them.
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        if (got != static_cast<ssize_t>(sizeof r) || r.magic != CONTROL_MAGIC ||
            r.version != CONTROL_VERSION) {
            // A short record leaves the rest of r unset, so its sequence number is echoed only
            // when at least 12 bytes arrived and is 0 otherwise. The connection stays open after a
            // malformed record.
            Reply(g_server.conns[i], got >= 12 ? r.seq : 0, CONTROL_BadRequest,
                  "not a control request of version " + std::to_string(CONTROL_VERSION));
            continue;
        }
        Handle(g_server.conns[i], r);
    }
    return true;
}

void* ServerMain(void*) {
    for (;;) {
        pollfd fds[2 + CONTROL_CONNECTIONS_MAX];
        fds[0] = pollfd{g_server.wake_fd, POLLIN, 0};
        fds[1] = pollfd{g_server.listen_fd, POLLIN, 0};
        const int count = g_server.count;
        // The list is built anew in each round because connections come, go and change places;
        // fds[2 + i] belongs to conns[i] at this point.
        for (int i = 0; i < count; ++i) fds[2 + i] = pollfd{g_server.conns[i].fd, POLLIN, 0};
        const int rc = poll(fds, static_cast<nfds_t>(2 + count), -1);
        if (rc < 0) {
            // The short sleep keeps a lasting poll error from turning the loop into a busy one.
            if (errno != EINTR) usleep(1000);
            continue;
        }
        // The wake descriptor is written for shutdown. The thread leaves its connections open for
        // StopControlServer to close after the join.
        if (fds[0].revents != 0) return nullptr;
        // Backwards: closing one moves the last into its place.
        for (int i = count - 1; i >= 0; --i) {
            if (fds[2 + i].revents == 0) continue;
            // Serve runs before the hangup flags are looked at, so requests a client sent just
            // before it left are still handled, up to the limit of one round.
            if (!Serve(i) || (fds[2 + i].revents & (POLLHUP | POLLERR)) != 0) CloseConnection(i);
        }
        // New clients are taken last: added earlier, one could be moved into a freed slot and be
        // matched with another connection's poll result.
        if (fds[1].revents & POLLIN) Accept();
    }
}

}  // namespace

int SendAnonymous(CRobot& robot, const MCB_t& cmd, uint8_t origin, std::string& why) {
    pthread_mutex_lock(&g_auth);
    // An anonymous sender has no class and does not drive, and the decision is not passed to
    // Apply, so a command sent this way leaves the driver as it is. `why` is written only on a
    // refusal.
    const AuthorityAsk ask{g_state.driver_id != 0 ? g_state.driver_class : DRIVER_None, DRIVER_None,
                           false, cmd.cmd_move == CMD_MOVE_Stop ? ACT_Stop : ACT_Motion,
                           g_state.latched};
    const AuthorityDecision d = Authority_Decide(ask);
    if (d.verdict == VERDICT_Refuse) {
        why = RefusalText(d.result);
        pthread_mutex_unlock(&g_auth);
        CountRefusal(d.result);
        WakeNodeLoop();
        return ROBOT_CMD_REFUSED;
    }
    const int sent = robot.cmd_MotionPaced(cmd, origin);
    pthread_mutex_unlock(&g_auth);
    return sent;
}

int SendAdmitted(CRobot& robot, const MCB_t& cmd, uint8_t origin, std::string& why) {
    pthread_mutex_lock(&g_auth);
    // Checks the latch alone and not who drives. A latch set after a command was admitted still
    // holds that command back here, while a stop passes even when latched.
    if (g_state.latched && cmd.cmd_move != CMD_MOVE_Stop) {
        why = RefusalText(CONTROL_RefusedLatched);
        pthread_mutex_unlock(&g_auth);
        CountRefusal(CONTROL_RefusedLatched);
        WakeNodeLoop();
        return ROBOT_CMD_REFUSED;
    }
    const int sent = robot.cmd_MotionPaced(cmd, origin);
    pthread_mutex_unlock(&g_auth);
    return sent;
}

int PrepareRuntime(log_t& log) {
    std::string text;
    if (!NodeChannelsOwnedBy(geteuid(), text)) {
        log.fs(ERROR) << text << ", program will exit with code 255." << std::endl;
        std::cerr << "Error-Level-0: " << text << std::endl;
        return -1;
    }
    g_runtime_dir = NodeRuntimeDir();
    g_socket_path = g_runtime_dir + "/" NODE_CONTROL_SOCKET_NAME;
    g_latch_path = g_runtime_dir + "/" NODE_ESTOP_FILE_NAME;
    if (mkdir(g_runtime_dir.c_str(), 0750) != 0 && errno != EEXIST) {
        // Kept because writing to the log can change errno before the second message is made.
        const int e = errno;
        log.fs(ERROR) << "Cannot Make the Runtime Folder " << g_runtime_dir << ": "
                      << std::strerror(e) << ", program will exit with code 255." << std::endl;
        std::cerr << "Error-Level-0: Cannot Make the Runtime Folder " << g_runtime_dir << ": "
                  << std::strerror(e) << std::endl;
        return -1;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link in the folder's place is refused even when
    // it points to a directory.
    if (lstat(g_runtime_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log.fs(ERROR) << "The Runtime Folder " << g_runtime_dir
                      << " Is No Folder, program will exit with code 255." << std::endl;
        std::cerr << "Error-Level-0: The Runtime Folder " << g_runtime_dir
                  << " Is No Folder: remove it" << std::endl;
        return -1;
    }
    // The mode is corrected only on a folder this user owns; one owned by someone else is used as
    // it is.
    if (st.st_uid == geteuid()) chmod(g_runtime_dir.c_str(), 0750);
    pthread_mutex_lock(&g_auth);
    // With the latch read before the socket exists, the first commander to connect already meets
    // it.
    const bool latched = ReadLatchFile();
    if (latched) PublishAuthority();
    const std::string latch_text = NodeEstopText(AuthorityView());
    pthread_mutex_unlock(&g_auth);
    if (latched) {
        log.fs(WARNING) << "Level-0 Init: " << latch_text
                        << " Before This Start: It Holds Until an Operator Releases It"
                        << std::endl;
        std::cerr << "Warning-Level-0: " << latch_text
                  << " before this start: it holds until an operator releases it (l0ctl estop "
                     "--release)"
                  << std::endl;
    }
    return 0;
}

int StartControlServer(log_t& log, CRobot& robot) {
    g_server.robot = &robot;
    g_server.count = 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte: with the 108 bytes of Linux, 107 characters
    // fit and 108 do not.
    if (g_socket_path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return StartFailed(
            log,
            "Failed to Create the Control Socket " + g_socket_path +
                ", program will exit with code 255.",
            ("Error-Level-0: Failed to Create the Control Socket " + g_socket_path).c_str());
    }
    std::memcpy(addr.sun_path, g_socket_path.c_str(), g_socket_path.size() + 1);
    // A socket file left by a run that was killed would make bind fail with "address in use".
    unlink(g_socket_path.c_str());
    // SOCK_SEQPACKET keeps the borders between messages, so one recv in Serve yields one request
    // and no partial ones have to be joined.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The mode is set between bind and listen, so no client can connect before the file has it.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(g_socket_path.c_str(), 0660) != 0 || listen(fd, CONTROL_CONNECTIONS_MAX) != 0) {
        const int e = errno;
        if (fd >= 0) close(fd);
        errno = e;
        return StartFailed(
            log,
            "Failed to Create the Control Socket " + g_socket_path +
                ", program will exit with code 255.",
            ("Error-Level-0: Failed to Create the Control Socket " + g_socket_path).c_str());
    }
    // The group's members connect; the node's own group whatever the folder's.
    if (chown(g_socket_path.c_str(), static_cast<uid_t>(-1), getegid()) != 0) {
    }
    g_server.listen_fd = fd;
    g_server.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    NodeControlWriter_Update([](NodeControl_t& c) {
        snprintf(c.control_socket, sizeof c.control_socket, "%s", g_socket_path.c_str());
    });
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator. Blocking all signals around pthread_create
    // leaves them to the other threads, and the caller gets its own mask back right after.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&g_server.thread, nullptr, ServerMain, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        // pthread_create returns its error and does not set errno, so it is put there as on the
        // other failure paths.
        errno = rc;
        return StartFailed(log,
                           "Failed to Start the Control Server, program will exit with code 255.",
                           "Error-Level-0: Failed to Start the Control Server");
    }
    g_server.running = true;
    log.fs(INFO) << "Level-0 Init: Control Socket " << g_socket_path << " Listening" << std::endl;
    return 0;
}

void StopControlServer() {
    // Makes the call harmless when the server did not start or was stopped before.
    if (!g_server.running) return;
    const uint64_t one = 1;
    if (write(g_server.wake_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    }
    pthread_join(g_server.thread, nullptr);
    g_server.running = false;
    // Closed directly and not through CloseConnection, so no stop command is sent and no dropped
    // replies are logged for them.
    for (int i = 0; i < g_server.count; ++i) close(g_server.conns[i].fd);
    g_server.count = 0;
    close(g_server.listen_fd);
    close(g_server.wake_fd);
    unlink(g_socket_path.c_str());
    pthread_mutex_lock(&g_auth);
    // Only the driver is cleared. A latch remains in the published state and on disk, where the
    // next start finds it.
    g_state.driver_id = 0;
    PublishAuthority();
    pthread_mutex_unlock(&g_auth);
}

void ControlServer_Log(log_t& log) {
    std::vector<LogLine> lines;
    pthread_mutex_lock(&g_lines_lock);
    // Swapping takes the whole queue in one step, so the slow writing below runs without the lock
    // and LogLater does not wait for it. Call this on the thread that owns the log.
    lines.swap(g_lines);
    pthread_mutex_unlock(&g_lines_lock);
    for (const LogLine& l : lines) {
        log.fs(l.level) << l.text << std::endl;
        if (l.to_stderr)
            std::cerr << (l.level >= ERROR ? "Error-Level-0: " : "Warning-Level-0: ") << l.text
                      << std::endl;
    }
}

void PublishControlCounters() {
    // Starting from all ones makes the first call publish even when the counters are all zero. The
    // array has no lock, so keep the calls on one thread.
    static uint32_t last[6] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    const uint32_t now[6] = {
        g_ControlCounters.refused_driven.load(std::memory_order_relaxed),
        g_ControlCounters.refused_estop.load(std::memory_order_relaxed),
        g_ControlCounters.refused_connections.load(std::memory_order_relaxed),
        g_ControlCounters.dropped_rate.load(std::memory_order_relaxed),
        g_ControlCounters.takeovers.load(std::memory_order_relaxed),
        g_ControlCounters.commander_stops.load(std::memory_order_relaxed),
    };
    // Without a change the shared record is left alone. The order of the values in `now` must
    // match the indices used in the update below.
    if (std::memcmp(now, last, sizeof now) == 0) return;
    std::memcpy(last, now, sizeof now);
    NodeControlWriter_Update([&now](NodeControl_t& c) {
        c.refused_driven = now[0];
        c.refused_estop = now[1];
        c.refused_connections = now[2];
        c.dropped_rate = now[3];
        c.takeovers = now[4];
        c.commander_stops = now[5];
    });
}

}  // namespace node
}  // namespace level0
