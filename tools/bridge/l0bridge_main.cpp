// l0bridge: the Level-0 node on an MQTT broker. Publishes the robot's state, takes commands
// from the network, checks each before anything reaches the node, and keeps its broker
// connection through broker restarts. `l0bridge fleet` is the view of many such robots.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "BridgeCore.h"
#include "BridgeNode.h"
#include "BridgeWake.h"
#include "COM_Protocol.h"
#include "FleetView.h"
#include "GotoLoop.h"
#include "MqttSession.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnStop(int) {
    g_stop = 1;
}

const char* USAGE =
    "usage: l0bridge [--broker HOST[:PORT]] [--prefix P] [--robot R] [--rate HZ]\n"
    "                [--max-cmd-rate N] [--max-age S]\n"
    "                [--tls-ca FILE [--tls-cert FILE --tls-key FILE]]\n"
    "                [--username U [--password-file FILE]] [--allow-insecure-password]\n"
    "       l0bridge fleet ... (l0bridge fleet --help)\n"
    "Puts the node of this machine on an MQTT broker (default localhost:1883): state on\n"
    "P/R/state (default robots/<host name>/state) at HZ (default 10), P/R/online, commands on\n"
    "P/R/cmd with their results on P/R/cmd/result. At most N commands a second (default 20;\n"
    "stop always passes). A command older than S seconds (default 2, by its sent_at) or\n"
    "retained by the broker is refused. The password comes from FILE or the environment\n"
    "variable L0BRIDGE_PASSWORD, never from the command line, and is sent only over TLS unless\n"
    "--allow-insecure-password is given. docs/MQTT.md has the topics and JSON.\n";

int64_t NowNs() {
    return MonotonicNs();
}

std::string HostRobotName() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "robot";
    std::string s = host;
    for (char& c : s)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) <= ' ') c = '_';
    return s.substr(0, 64);
}

class Bridge {
public:
    Bridge(const BridgeOptions& opt, const std::string& robot)
        : m_opt(opt),
          m_robot(robot),
          m_topics(MakeTopics(opt.prefix, robot)),
          // A burst of one second's commands, and at least one command.
          m_limiter(MakeRateLimiter(opt.max_cmd_rate, std::max(1.0, opt.max_cmd_rate), NowNs())),
          m_serial(static_cast<uint16_t>(getpid() * 7u)) {
        std::ostringstream os;
        os << opt.max_cmd_rate;
        m_rate_text = os.str();
    }

    ~Bridge() { EndGoto(); }

    int Run(MqttSession& mqtt);
    void OnCommand(const mosquitto_message& msg, const MqttReceived& info);
    void OnConnected();
    void OnPublished(int mid, int reason);

private:
    void Refuse(const BridgeCommand& cmd, const std::string& error);
    void Accept(const BridgeCommand& cmd);
    void Result(const std::string& payload);
    void PublishState(int64_t now_ns);
    void FlushResults();
    void EndGoto();
    void CollectGoto();
    void PublishGotoDone();  // joins the goto's thread
    void StartGoto(const BridgeCommand& cmd);
    void RefuseRetained(const mosquitto_message& msg);
    void LookAtNode();
    bool PostAwaited(const MCB_t& cmd, std::string& error);

    BridgeOptions m_opt;
    std::string m_robot;
    BridgeTopics m_topics;
    RateLimiter m_limiter;
    uint16_t m_serial;
    std::string m_rate_text;
    MqttSession* m_mqtt = nullptr;
    BridgeNode m_node;
    uint64_t m_seq = 0;
    bool m_state_now = false;  // something changed: publish at once

    // The last time the socket from the broker was seen empty: what is read later cannot have
    // waited unread longer than since then. A stopped or starved bridge leaves it far behind.
    int64_t m_drained_ns = 0;
    // A command had waited unread beyond the age limit: once the socket is read empty, the
    // connection is made anew, so that the broker drops whatever it still holds for us.
    bool m_backlog = false;
    std::vector<int> m_clear_mids;  // empty retained publishes that clear a retained command

    Robot_msg_node01_t m_record{};
    bool m_have_record = false;
    BridgeNodeView m_view;  // as the last look found the node: a change of it goes out at once
    Awaited m_awaited;      // the last command posted, until the controller reports on it
    // Declared after the node: it stops its thread, which may wait on the node's mapping,
    // before the node unmaps it.
    StoreBell m_bell;

    std::vector<std::string> m_results;  // results not yet handed to the broker

    // The goto running in its own thread; the main loop alone talks to the broker.
    std::thread m_goto;
    std::string m_goto_id;
    std::atomic<bool> m_goto_cancel{false};
    std::atomic<bool> m_goto_finished{false};
    std::mutex m_goto_mutex;
    std::string m_goto_done;  // the done result, under m_goto_mutex
};

void Bridge::Result(const std::string& payload) {
    m_results.push_back(payload);
    FlushResults();
}

void Bridge::FlushResults() {
    while (m_mqtt != nullptr && !m_results.empty() && m_mqtt->Connected()) {
        if (!m_mqtt->Publish(m_topics.result, m_results.front(), 1, false)) break;
        m_results.erase(m_results.begin());
    }
}

void Bridge::Refuse(const BridgeCommand& cmd, const std::string& error) {
    Result(BuildResultJson(cmd, false, error));
}

void Bridge::Accept(const BridgeCommand& cmd) {
    Result(BuildResultJson(cmd, true, ""));
}

void Bridge::OnConnected() {
    // Retain-as-published shows the sender's retain flag on live messages too; no-local keeps
    // the bridge's own clearing publishes from coming back.
    m_mqtt->Subscribe(m_topics.cmd, 1, MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
    m_mqtt->Publish(m_topics.online, "true", 1, true);
    m_state_now = true;
    FlushResults();
}

void Bridge::OnPublished(int mid, int reason) {
    const auto it = std::find(m_clear_mids.begin(), m_clear_mids.end(), mid);
    if (it == m_clear_mids.end()) return;
    m_clear_mids.erase(it);
    if (reason >= 128)
        std::cerr << "l0bridge: the broker refused to clear the retained command on "
                  << m_topics.cmd << " (" << mosquitto_reason_string(reason)
                  << "); it will be refused again on every connect until it is cleared\n";
}

// A retained command would run again at every connect of every bridge to come: it never runs.
void Bridge::RefuseRetained(const mosquitto_message& msg) {
    // An empty retained message is itself a clearing one.
    if (msg.payloadlen == 0) return;
    BridgeCommand cmd;
    std::string error;
    ParseCommand(static_cast<const uint8_t*>(msg.payload), static_cast<size_t>(msg.payloadlen), cmd,
                 error);
    int mid = 0;
    const bool cleared = m_mqtt->Publish(m_topics.cmd, "", 1, true, &mid);
    if (cleared) {
        m_clear_mids.push_back(mid);
        if (m_clear_mids.size() > 64) m_clear_mids.erase(m_clear_mids.begin());
    }
    Refuse(cmd, std::string("retained: commands must be published without the retain flag; ") +
                    (cleared ? "the retained copy was cleared" : "it could not be cleared"));
}

void Bridge::OnCommand(const mosquitto_message& msg, const MqttReceived& info) {
    if (msg.retain) return RefuseRetained(msg);
    BridgeCommand cmd;
    std::string error;
    const bool valid = ParseCommand(static_cast<const uint8_t*>(msg.payload),
                                    static_cast<size_t>(msg.payloadlen), cmd, error);
    // A stop always passes: a flood must never keep the robot from being stopped.
    const bool stopping = valid && (cmd.kind == BRIDGE_CMD_Stop || cmd.kind == BRIDGE_CMD_Estop);
    if (!stopping && !RateAllow(m_limiter, NowNs()))
        return Refuse(cmd, "too many commands: more than " + m_rate_text + " per second");
    if (!valid) return Refuse(cmd, error);
    const double unread_s = (NowNs() - m_drained_ns) * 1e-9;
    if (unread_s > m_opt.max_age_s) m_backlog = true;
    const CommandTiming timing{RealtimeNs() / 1000000, m_opt.max_age_s, info.has_expiry,
                               info.expiry_s, unread_s};
    // A late stop still only stops the robot.
    if (!stopping && !CommandIsFresh(cmd, timing, error)) return Refuse(cmd, error);
    m_node.Look(m_bell);
    if (!m_node.Alive()) return Refuse(cmd, "the node is not running: " + m_node.Reason());
    if (cmd.kind == BRIDGE_CMD_Estop || cmd.kind == BRIDGE_CMD_Release) {
        // The node's own latch: a goto running is ended by its refusals.
        if (cmd.kind == BRIDGE_CMD_Estop) m_goto_cancel = true;
        const bool done =
            cmd.kind == BRIDGE_CMD_Estop ? m_node.Estop(error) : m_node.EstopRelease(error);
        m_state_now = true;
        return done ? Accept(cmd) : Refuse(cmd, error);
    }
    if (m_node.Status().link_state != LINK_Up)
        return Refuse(cmd, std::string("the node's link is ") +
                               NodeLinkStateName(m_node.Status().link_state) + ", not up");
    if (cmd.kind == BRIDGE_CMD_Stop) {
        m_goto_cancel = true;
        MCB_t stop = cmd.move;
        stop.serialnum = m_serial++;
        if (!PostAwaited(stop, error)) return Refuse(cmd, error);
        return Accept(cmd);
    }
    if (m_goto.joinable()) return Refuse(cmd, "goto " + m_goto_id + " is running; send stop first");
    if (cmd.kind == BRIDGE_CMD_Goto) {
        // The goto's loop opens the queue at once and takes a missing one for a dead node.
        if (!m_node.QueueReady(error)) return Refuse(cmd, error);
        // The goto drives on a connection of its own, as an autonomous commander too.
        m_node.ReleaseDrive();
        return StartGoto(cmd);
    }
    MCB_t move = cmd.move;
    move.serialnum = m_serial++;
    if (!PostAwaited(move, error)) return Refuse(cmd, error);
    Accept(cmd);
}

bool Bridge::PostAwaited(const MCB_t& cmd, std::string& error) {
    if (!m_node.Post(cmd, error)) return false;
    m_awaited = Awaited{true, cmd.serialnum, NowNs() + BRIDGE_REPORT_WAIT_NS};
    return true;
}

void Bridge::StartGoto(const BridgeCommand& cmd) {
    m_goto_cancel = false;
    m_goto_finished = false;
    m_goto_id = cmd.id;
    Accept(cmd);
    m_state_now = true;
    const pose_t aim = cmd.aim;
    const std::string id = cmd.id;
    // The loop of `l0ctl goto`, which waits on the controller for each command: a thread of
    // its own, so that the broker is served meanwhile. It hands back only its done message.
    m_goto = std::thread([this, aim, id] {
        GotoParams params;
        params.goals = {aim};
        params.timeout_s = BRIDGE_GOTO_TIMEOUT_S;
        params.cancel = &m_goto_cancel;
        GotoResult result;
        RunGoto(params, result);
        const bool reached = result.outcome == GOTO_Reached;
        std::string why;
        if (!reached) {
            why = GotoOutcomeName(result.outcome);
            if (!result.message.empty()) why += ": " + result.message;
        }
        {
            std::lock_guard<std::mutex> lock(m_goto_mutex);
            m_goto_done = BuildGotoDoneJson(id, reached, result.end, why);
        }
        m_goto_finished = true;
        m_bell.Ring();
    });
}

void Bridge::CollectGoto() {
    if (!m_goto.joinable() || !m_goto_finished) return;
    PublishGotoDone();
}

void Bridge::PublishGotoDone() {
    m_goto.join();
    std::string done;
    {
        std::lock_guard<std::mutex> lock(m_goto_mutex);
        done.swap(m_goto_done);
    }
    m_goto_id.clear();
    if (!done.empty()) Result(done);
    m_state_now = true;
}

void Bridge::EndGoto() {
    if (!m_goto.joinable()) return;
    m_goto_cancel = true;
    PublishGotoDone();
}

void Bridge::PublishState(int64_t now_ns) {
    (void)now_ns;
    StateInput in{};
    in.robot = m_robot;
    in.seq = ++m_seq;
    in.realtime_ns = RealtimeNs();
    in.node_alive = m_node.Alive();
    in.node_reason = m_node.Reason();
    in.have_status = m_node.HaveStatus();
    in.status = m_node.Status();
    in.have_record = m_have_record && m_node.Alive();
    in.have_control = m_node.HaveControl();
    in.control = m_node.Control();
    in.record = m_record;
    in.goto_id = m_goto_id;
    m_mqtt->Publish(m_topics.state, BuildStateJson(in), 0, true);
}

void Bridge::LookAtNode() {
    m_node.Look(m_bell);
    Robot_msg_node01_t rec{};
    if (m_node.Alive() && m_node.ReadRecord(rec) && rec.RobotState.State != 0) {
        m_record = rec;
        m_have_record = true;
    } else if (!m_node.Alive()) {
        m_have_record = false;
    }
    BridgeNodeView now;
    now.alive = m_node.Alive();
    now.link = m_node.HaveStatus() ? m_node.Status().link_state : 0xFFFFFFFE;
    now.have_record = m_have_record;
    now.serial = m_record.RobotMotionRes.serialnum;
    now.exec = m_record.RobotMotionRes.state;
    if (IsNews(m_view, now)) m_state_now = true;
    m_view = now;
}

int Bridge::Run(MqttSession& mqtt) {
    m_mqtt = &mqtt;
    const int64_t state_period = static_cast<int64_t>(1e9 / m_opt.rate_hz);
    // A command without sent_at or expiry is judged by how long it may have waited unread,
    // which a sleep bounds from above: sleeps stay well inside the age limit.
    const int max_sleep_ms = std::max(1, static_cast<int>(m_opt.max_age_s * 1000 / 4));
    int64_t next_state = 0, next_look = 0;
    bool rang = true;
    m_drained_ns = NowNs();
    while (!g_stop && !mqtt.GaveUp()) {
        mqtt.ConnectIfDue();
        int64_t now = NowNs();
        const bool state_due = mqtt.Connected() && now >= next_state;
        // The pose as fresh as the motion state beside it.
        if (rang || state_due || now >= next_look) {
            LookAtNode();
            next_look = now + BRIDGE_LOOK_PERIOD_NS;
        }
        m_awaited.active = StillAwaited(m_awaited, m_view, now);
        CollectGoto();
        if (mqtt.Connected() && (m_state_now || state_due)) {
            PublishState(now);
            next_state = NextStateNs(next_state, now, state_period, m_state_now);
            m_state_now = false;
        }
        WakeInput in{};
        in.now_ns = now;
        in.next_state_ns = next_state;
        in.connected = mqtt.Connected();
        in.next_try_ns = mqtt.NextTryNs();
        in.next_look_ns = next_look;
        in.motion_running = m_have_record && m_view.exec == ME_STATE_Running;
        in.awaiting = m_awaited.active;
        in.goto_running = m_goto.joinable();
        const WakePlan plan = PlanWake(in);
        m_bell.Watch(plan.follow_stores ? m_node.Map() : nullptr, m_node.SeenSeq());

        pollfd fds[2];
        nfds_t n = 0;
        const int mqtt_fd = mqtt.PollFd();
        if (mqtt_fd >= 0) fds[n++] = pollfd{mqtt_fd, mqtt.PollEvents(), 0};
        if (m_bell.Fd() >= 0) fds[n++] = pollfd{m_bell.Fd(), POLLIN, 0};
        if (poll(fds, n, std::min(plan.timeout_ms, max_sleep_ms)) <= 0)
            for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
        const int64_t woke = NowNs();
        short mqtt_events = 0;
        rang = false;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].fd == mqtt_fd) mqtt_events = fds[i].revents;
            if (fds[i].fd == m_bell.Fd() && fds[i].revents != 0) {
                m_bell.Drain();
                rang = true;
            }
        }
        const bool input = (mqtt_events & (POLLIN | POLLHUP | POLLERR)) != 0;
        mqtt.Handle(mqtt_events);
        // The last moment the socket from the broker was seen empty: the poll's wake without
        // input, else a look after the read.
        if (!input || !mqtt.InputPending()) {
            m_drained_ns = input ? NowNs() : woke;
            if (m_backlog) {
                m_backlog = false;
                mqtt.Reconnect(
                    "commands had waited unread beyond the age limit: connecting afresh, so "
                    "that the broker drops what it still holds for this bridge");
            }
        }
    }
    EndGoto();
    return mqtt.GaveUp() ? BRIDGE_BAD_CERTIFICATE : BRIDGE_OK;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!args.empty() && args[0] == "fleet")
        return RunFleet(std::vector<std::string>(args.begin() + 1, args.end()), &g_stop);
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") return std::cout << USAGE, BRIDGE_OK;
        if (a == "--version") return std::cout << "l0bridge 1.0\n", BRIDGE_OK;
    }
    BridgeOptions opt;
    std::string err;
    if (ParseBridgeArgs(args, opt, err) != BRIDGE_OK) {
        std::cerr << "l0bridge: " << err << "\n" << USAGE;
        return BRIDGE_USAGE;
    }
    const std::string robot = opt.robot.empty() ? HostRobotName() : opt.robot;
    MqttSettings settings;
    settings.host = opt.host;
    settings.port = opt.port;
    settings.client_id = "l0bridge-" + robot + "-" + std::to_string(getpid());
    settings.tls_ca = opt.tls_ca;
    settings.tls_cert = opt.tls_cert;
    settings.tls_key = opt.tls_key;
    settings.username = opt.username;
    if (!ReadPassword(opt.password_file, settings.password, err)) {
        std::cerr << "l0bridge: " << err << "\n";
        return BRIDGE_FAIL;
    }
    if (opt.username.empty()) settings.password.clear();
    std::string warning;
    if (CheckPasswordTransport(!settings.password.empty(), !opt.tls_ca.empty(),
                               opt.allow_insecure_password, warning) != BRIDGE_OK) {
        std::cerr << "l0bridge: " << warning << "\n";
        return BRIDGE_USAGE;
    }
    if (!warning.empty()) std::cerr << "l0bridge: " << warning << "\n";
    const BridgeTopics topics = MakeTopics(opt.prefix, robot);
    settings.will_topic = topics.online;
    settings.will_payload = "false";

    Bridge bridge(opt, robot);
    MqttSession mqtt;
    mqtt.on_connected = [&] { bridge.OnConnected(); };
    mqtt.on_message = [&](const mosquitto_message& m, const MqttReceived& info) {
        if (topics.cmd == m.topic) bridge.OnCommand(m, info);
    };
    mqtt.on_published = [&](int mid, int reason) { bridge.OnPublished(mid, reason); };
    if (!mqtt.Setup(settings, err)) {
        std::cerr << "l0bridge: " << err << "\n";
        return BRIDGE_FAIL;
    }
    std::cerr << "l0bridge: robot " << robot << " on " << opt.host << ":" << opt.port << " under "
              << opt.prefix << "/" << robot << "/\n";
    const int rc = bridge.Run(mqtt);
    // An orderly stop says so itself; the broker's will covers every other end.
    mqtt.PublishAndFlush(topics.online, "false", 1, true, 2.0);
    mqtt.Disconnect();
    std::cerr << "l0bridge: stopped\n";
    return rc;
}
