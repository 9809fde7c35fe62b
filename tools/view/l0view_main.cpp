// l0view: the node of this machine for Foxglove and Lichtblick, a server of the Foxglove
// WebSocket protocol. Reads the node only through its channels; with --allow-teleop a client
// drives the robot on /cmd_vel. One I/O thread (asio, through websocketpp) does everything; the
// frame bell only wakes it.
#define ASIO_STANDALONE
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NodeControlClient.h"
#include "RosNodeLink.h"
#include "StateJson.h"
#include "TwistDrive.h"
#include "ViewCore.h"
#include "ViewFeed.h"

using level0::MonotonicSeconds;

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;
namespace wsclose = websocketpp::close::status;

// The loop's own chores: queues, drop reports, stalls, the teleop timeout.
constexpr int TICK_MS = 20;
// How often the node's liveness is looked at in full.
constexpr double REFRESH_EVERY_S = 0.1;
// A client that fell behind again after this long without drops is told of in the log again.
constexpr double BEHIND_QUIET_S = 10.0;
// Messages not of a frame carry the latest frame's time while it is younger than this.
constexpr double FRAME_TIME_FOR_S = 0.2;
// Client messages larger than this are no twist and no subscription list.
constexpr size_t MAX_CLIENT_MESSAGE = 64 * 1024;

struct Client {
    uint64_t number = 0;
    std::string peer;
    bool refused = false;               // beyond --max-clients: closed at once
    std::map<uint32_t, uint32_t> subs;  // subscription id -> channel id
    ClientQueue queue;
    uint64_t reported = 0;
    double last_report_s = -1e9;
    double last_drained_s = 0;
    std::map<uint32_t, bool> teleop;  // client channel ids of its /cmd_vel
    std::string last_status;          // the status text sent last, and when
    double last_status_s = -1e9;
};

// The latest message of each channel, for a late subscriber.
struct Latest {
    bool have = false;
    uint64_t stamp_ns = 0;
    std::string json;
};

class View {
public:
    explicit View(const ViewOptions& opt)
        : m_opt(opt),
          m_channels(ViewFeedChannels()),
          m_latest(m_channels.size()),
          m_tick(m_io),
          m_signals(m_io, SIGINT, SIGTERM),
          m_serial(static_cast<uint16_t>(getpid() * 17u)) {}

    bool Open(std::string& err);
    void Run();

private:
    void OnBell();
    void OnTick();
    void Refresh(double now);
    void Stop();

    bool OnValidate(Hdl h);
    void OnOpen(Hdl h);
    void OnClose(Hdl h);
    void OnMessage(Hdl h, Server::message_ptr msg);
    void OnText(Client& c, Hdl h, const std::string& text);
    void OnBinary(Client& c, Hdl h, const std::string& data);

    void Publish(const std::vector<FeedMessage>& msgs, uint64_t stamp_ns);
    void Push(Client& c, QueuedMessage m);
    void Pump(Client& c, Hdl h, double now);
    void SendStatus(Client& c, Hdl h, int level, const std::string& text);
    Client* Find(Hdl h);

    // Teleop: the twist rules of l0ros through the node's command authority. `told`: the
    // client has heard why the twist is refused.
    void OnTwist(Client& c, Hdl h, const TwistIn& t, double now, bool told);
    // Posts through the control connection; `c` (the driver, when a twist asks) may open it.
    bool PostTwistCommand(const MCB_t& cmd, double now, Client* c = nullptr, Hdl h = Hdl());
    void StopDriving(const std::string& why);
    // The robot as an operator of the node's command authority, for the driving client.
    bool TakeRobot(Client& c, Hdl h);
    void WatchControl();
    void OnControl();
    void ReleaseRobot(const std::string& why);
    void DropControl();
    void TellDriver(int level, const std::string& text);
    bool Driving() const { return TwistDriving(m_drive); }

    ViewOptions m_opt;
    std::vector<ViewChannel> m_channels;
    std::vector<Latest> m_latest;
    asio::io_service m_io;
    Server m_server;
    asio::steady_timer m_tick;
    asio::signal_set m_signals;
    std::unique_ptr<FrameBell> m_bell;
    std::atomic<bool> m_bell_pending{false};
    bool m_stopping = false;
    bool m_node_alive = true;  // as last told; a node missing at start is told at once

    RosNodeLink m_node;
    double m_next_refresh = 0;
    uint64_t m_stamp_ns = 0;  // the robot's time: the latest frame's
    ViewFeedState m_feed_state;

    std::map<Hdl, Client, std::owner_less<Hdl>> m_clients;
    uint64_t m_next_number = 1;
    int m_active = 0;  // clients not refused

    // The one client that drives, by its number (0: none).
    uint64_t m_driver = 0;
    level0::NodeControlClient m_control;
    asio::posix::stream_descriptor m_control_sd{m_io};
    uint16_t m_serial;
    TwistDrive m_drive;
};

bool View::Open(std::string& err) {
    websocketpp::lib::error_code ec;
    m_server.clear_access_channels(websocketpp::log::alevel::all);
    // l0view says itself what happens to its clients; the library's words would repeat it.
    m_server.clear_error_channels(websocketpp::log::elevel::all);
    m_server.init_asio(&m_io, ec);
    if (ec) return err = "cannot start asio: " + ec.message(), false;
    m_server.set_reuse_addr(true);
    m_server.set_max_message_size(MAX_CLIENT_MESSAGE);
    // A client that does not finish its handshake or its close soon is dropped.
    m_server.set_open_handshake_timeout(5000);
    m_server.set_close_handshake_timeout(1000);
    // Once the connection is accepted: the socket is open only then.
    m_server.set_tcp_pre_init_handler([this](Hdl h) {
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = m_server.get_con_from_hdl(h, ec);
        if (ec) return;
        asio::error_code e;
        con->get_socket().set_option(asio::ip::tcp::no_delay(true), e);
        // The kernel's own buffer would grow to seconds of messages for a client that falls
        // behind, stale by the time it reads them: kept small, the rest waits in the client's
        // queue, where a newer state replaces an older one.
        con->get_socket().set_option(
            asio::socket_base::send_buffer_size(static_cast<int>(VIEW_SOCKET_SNDBUF)), e);
    });
    m_server.set_validate_handler([this](Hdl h) { return OnValidate(h); });
    m_server.set_open_handler([this](Hdl h) { OnOpen(h); });
    m_server.set_close_handler([this](Hdl h) { OnClose(h); });
    m_server.set_fail_handler([this](Hdl h) { OnClose(h); });
    m_server.set_message_handler([this](Hdl h, Server::message_ptr m) { OnMessage(h, m); });

    const asio::ip::address addr = asio::ip::make_address(m_opt.host, ec);
    if (ec) return err = "--listen " + m_opt.host + ": not an IP address", false;
    m_server.listen(asio::ip::tcp::endpoint(addr, m_opt.port), ec);
    if (ec)
        return err = "cannot listen on " + m_opt.host + ":" + std::to_string(m_opt.port) + ": " +
                     ec.message(),
               false;
    m_server.start_accept(ec);
    if (ec) return err = "cannot accept: " + ec.message(), false;

    m_signals.async_wait([this](const asio::error_code& e, int) {
        if (!e) Stop();
    });
    m_bell.reset(new FrameBell([this] {
        if (!m_bell_pending.exchange(true)) asio::post(m_io, [this] { OnBell(); });
    }));
    m_tick.expires_after(std::chrono::milliseconds(TICK_MS));
    m_tick.async_wait([this](const asio::error_code& e) {
        if (!e) OnTick();
    });
    return true;
}

void View::Run() {
    m_io.run();
    m_bell.reset();
}

void View::Stop() {
    if (m_stopping) return;
    m_stopping = true;
    if (Driving()) StopDriving("l0view stops");
    ReleaseRobot("l0view stops");
    websocketpp::lib::error_code ec;
    m_server.stop_listening(ec);
    m_tick.cancel();
    if (m_clients.empty()) return m_io.stop();
    for (auto& kv : m_clients) m_server.close(kv.first, wsclose::going_away, "l0view stops", ec);
    // A client that reads nothing never finishes its close: l0view does not wait long for it.
    auto deadline = std::make_shared<asio::steady_timer>(m_io);
    deadline->expires_after(std::chrono::milliseconds(1500));
    deadline->async_wait([this, deadline](const asio::error_code&) { m_io.stop(); });
}

Client* View::Find(Hdl h) {
    const auto it = m_clients.find(h);
    return it == m_clients.end() ? nullptr : &it->second;
}

bool View::OnValidate(Hdl h) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = m_server.get_con_from_hdl(h, ec);
    if (ec) return false;
    for (const std::string& p : con->get_requested_subprotocols()) {
        for (const char* ours : VIEW_SUBPROTOCOLS) {
            if (p == ours) {
                con->select_subprotocol(p, ec);
                return !ec;
            }
        }
    }
    con->set_status(websocketpp::http::status_code::bad_request);
    con->set_body(std::string("l0view speaks the subprotocol ") + VIEW_SUBPROTOCOLS[0] + " or " +
                  VIEW_SUBPROTOCOLS[1] + "\n");
    return false;
}

void View::OnOpen(Hdl h) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = m_server.get_con_from_hdl(h, ec);
    if (ec) return;
    Client& c = m_clients[h];
    c.number = m_next_number++;
    c.peer = con->get_remote_endpoint();
    c.last_drained_s = MonotonicSeconds();
    if (m_stopping || m_active >= m_opt.max_clients) {
        c.refused = true;
        const std::string why = TooManyClientsText(m_opt.max_clients);
        std::cerr << "l0view: client " << c.number << " (" << c.peer << ") refused: " << why
                  << "\n";
        m_server.send(h, StatusJson(VIEW_ERROR, why), websocketpp::frame::opcode::text, ec);
        m_server.close(h, wsclose::try_again_later, why, ec);
        return;
    }
    ++m_active;
    std::cerr << "l0view: client " << c.number << " (" << c.peer << ") connected with "
              << con->get_subprotocol() << "\n";
    const std::string session = std::to_string(RealtimeNs());
    m_server.send(h, ServerInfoJson("l0view", m_opt.allow_teleop, session),
                  websocketpp::frame::opcode::text, ec);
    m_server.send(h, AdvertiseJson(m_channels), websocketpp::frame::opcode::text, ec);
    if (m_stamp_ns != 0) Push(c, QueuedMessage{VIEW_KEY_TIME, true, false, TimeFrame(m_stamp_ns)});
    std::string why;
    if (!m_node.Alive())
        Push(c, QueuedMessage{
                    VIEW_KEY_STATUS, false, true,
                    StatusJson(VIEW_WARNING, "the node is not running: " + m_node.Reason())});
    Pump(c, h, MonotonicSeconds());
}

void View::OnClose(Hdl h) {
    const auto it = m_clients.find(h);
    if (it == m_clients.end()) return;
    Client& c = it->second;
    if (!c.refused) {
        --m_active;
        std::cerr << "l0view: client " << c.number << " (" << c.peer << ") disconnected\n";
    }
    if (m_driver == c.number) {
        m_driver = 0;
        if (Driving()) StopDriving("its teleop client disconnected");
        ReleaseRobot("its teleop client disconnected");
    }
    m_clients.erase(it);
    if (m_stopping && m_clients.empty()) m_io.stop();
}

void View::SendStatus(Client& c, Hdl h, int level, const std::string& text) {
    const double now = MonotonicSeconds();
    if (!StatusDue(c.last_status, c.last_status_s, text, now)) return;
    c.last_status = text;
    c.last_status_s = now;
    // Never replaced: each says something of its own. The log's bound holds them.
    Push(c, QueuedMessage{VIEW_KEY_STATUS, false, true, StatusJson(level, text)});
    Pump(c, h, now);
}

void View::OnMessage(Hdl h, Server::message_ptr msg) {
    Client* c = Find(h);
    if (c == nullptr || c->refused) return;
    if (msg->get_opcode() == websocketpp::frame::opcode::text)
        OnText(*c, h, msg->get_payload());
    else
        OnBinary(*c, h, msg->get_payload());
}

void View::OnText(Client& c, Hdl h, const std::string& text) {
    const ClientOp op = ParseClientText(text);
    switch (op.kind) {
        case OP_Malformed:
            return SendStatus(c, h, VIEW_ERROR,
                              (op.op.empty() ? "message" : op.op) + " refused: " + op.why);
        case OP_Other:
            return SendStatus(c, h, VIEW_WARNING, "l0view does not offer " + op.op);
        case OP_Subscribe:
            for (const Subscription& s : op.subscribe) {
                if (s.channel >= m_channels.size()) {
                    SendStatus(c, h, VIEW_ERROR,
                               "subscribe: no channel " + std::to_string(s.channel));
                    continue;
                }
                if (c.subs.count(s.id) != 0) {
                    SendStatus(c, h, VIEW_ERROR,
                               "subscribe: subscription " + std::to_string(s.id) + " is in use");
                    continue;
                }
                bool again = false;
                for (const auto& kv : c.subs) again = again || kv.second == s.channel;
                if (again) {
                    SendStatus(c, h, VIEW_ERROR,
                               "subscribe: channel " + std::to_string(s.channel) +
                                   " is subscribed already");
                    continue;
                }
                c.subs[s.id] = s.channel;
                // A late subscriber sees the channel's state at once, not at its next change.
                const Latest& l = m_latest[s.channel];
                if (l.have)
                    Push(c, QueuedMessage{s.channel, m_channels[s.channel].keep_latest, false,
                                          MessageDataFrame(s.id, l.stamp_ns, l.json)});
            }
            return Pump(c, h, MonotonicSeconds());
        case OP_Unsubscribe:
            for (uint32_t id : op.ids) c.subs.erase(id);
            return;
        case OP_Advertise:
            for (const ClientChannel& ch : op.advertise) {
                if (!m_opt.allow_teleop) {
                    SendStatus(c, h, VIEW_ERROR,
                               "advertise " + ch.topic +
                                   " refused: l0view takes no client messages unless started "
                                   "with --allow-teleop");
                    continue;
                }
                const std::string why = TeleopChannelRefusal(ch);
                if (!why.empty()) {
                    SendStatus(c, h, VIEW_ERROR, "advertise " + ch.topic + " refused: " + why);
                    continue;
                }
                if (m_driver != 0 && m_driver != c.number) {
                    SendStatus(c, h, VIEW_ERROR,
                               "advertise /cmd_vel refused: client " + std::to_string(m_driver) +
                                   " drives the robot");
                    continue;
                }
                m_driver = c.number;
                c.teleop[ch.id] = true;
                std::cerr << "l0view: client " << c.number << " drives on /cmd_vel\n";
            }
            return;
        case OP_Unadvertise:
            for (uint32_t id : op.ids) c.teleop.erase(id);
            if (m_driver == c.number && c.teleop.empty()) {
                m_driver = 0;
                if (Driving()) StopDriving("its teleop client unadvertised /cmd_vel");
                ReleaseRobot("its teleop client unadvertised /cmd_vel");
            }
            return;
    }
}

void View::OnBinary(Client& c, Hdl h, const std::string& data) {
    uint32_t channel = 0;
    std::string payload, why;
    if (!ParseClientBinary(data, channel, payload, why))
        return SendStatus(c, h, VIEW_ERROR, "refused: " + why);
    if (m_driver != c.number || c.teleop.count(channel) == 0)
        return SendStatus(c, h, VIEW_ERROR,
                          "message on client channel " + std::to_string(channel) +
                              " refused: not an advertised /cmd_vel of this client");
    const double now = MonotonicSeconds();
    TwistIn t{};
    if (!ParseTwistJson(payload, t.linear, t.angular, why)) {
        // What was meant is unknown: refused as a twist that is no number, so the robot stops
        // rather than go on with the last one.
        for (int i = 0; i < 3; ++i) t.linear[i] = t.angular[i] = NAN;
        SendStatus(c, h, VIEW_ERROR, "/cmd_vel refused: " + why);
        return OnTwist(c, h, t, now, true);
    }
    OnTwist(c, h, t, now, false);
}

void View::OnTwist(Client& c, Hdl h, const TwistIn& t, double now, bool told) {
    const TwistStep step = TwistDriveOnTwist(m_drive, t, now, m_opt.max_speed, m_opt.max_turn);
    std::string why;
    if (!m_node.TakesCommands(why)) {
        // Never kept for later: the twist is stale when the node is back.
        TwistDriveForget(m_drive);
        return SendStatus(c, h, VIEW_ERROR, "/cmd_vel refused: " + why);
    }
    if (step.decision.verdict == TWIST_Refused && !told)
        SendStatus(c, h, VIEW_ERROR, "/cmd_vel refused: " + step.decision.why);
    if (step.post) PostTwistCommand(step.decision.cmd, now, &c, h);
}

bool View::TakeRobot(Client& c, Hdl h) {
    // Once per drive: the node answers a local socket at once, and the loop waits for it only
    // this long when it does not.
    constexpr int CONTROL_WAIT_MS = 300;
    std::string text;
    if (m_control.Connect(DRIVER_Operator, text, CONTROL_WAIT_MS) != CONTROL_Ok) {
        SendStatus(c, h, VIEW_ERROR, "/cmd_vel refused: " + text);
        return false;
    }
    if (m_control.Take(false, text, CONTROL_WAIT_MS) != CONTROL_Ok) {
        m_control.Close();
        SendStatus(c, h, VIEW_ERROR, "/cmd_vel refused: " + text);
        return false;
    }
    std::cerr << "l0view: client " << c.number << " drives the robot as an operator: " << text
              << "\n";
    WatchControl();
    return true;
}

void View::WatchControl() {
    asio::error_code ec;
    if (!m_control_sd.is_open()) m_control_sd.assign(m_control.Fd(), ec);
    if (ec) return;
    m_control_sd.async_wait(asio::posix::stream_descriptor::wait_read,
                            [this](const asio::error_code& e) {
                                if (!e) OnControl();
                            });
}

void View::OnControl() {
    ControlReply_t r;
    int got = 0;
    while ((got = m_control.Receive(r)) == 1) {
        const std::string text(r.text);
        if (r.type == CTRL_Notice && r.result == NOTICE_TakenOver) {
            // The robot is another's now: nothing of ours to renew or stop.
            TwistDriveForget(m_drive);
            TellDriver(VIEW_WARNING, "/cmd_vel: " + text);
        } else if (r.type == CTRL_Notice) {
            TellDriver(VIEW_WARNING, text);
        } else if (r.result != CONTROL_Ok) {
            if (r.result == CONTROL_RefusedDriven || r.result == CONTROL_RefusedLatched)
                TwistDriveForget(m_drive);
            TellDriver(VIEW_ERROR, "/cmd_vel refused by the node: " + text);
        }
    }
    if (got < 0) {
        std::cerr << "l0view: the node closed the control connection\n";
        TwistDriveForget(m_drive);
        return DropControl();
    }
    WatchControl();
}

void View::DropControl() {
    if (m_control_sd.is_open()) m_control_sd.release();
    m_control.Close();
}

void View::ReleaseRobot(const std::string& why) {
    if (!m_control.Connected()) return;
    uint32_t seq = 0;
    // Closing alone would release it too; said, so the node's log tells it as done, not lost.
    m_control.Send(CTRL_Release, 0, 0, nullptr, seq);
    DropControl();
    TwistDriveForget(m_drive);
    std::cerr << "l0view: released the robot: " << why << "\n";
}

void View::TellDriver(int level, const std::string& text) {
    for (auto& kv : m_clients)
        if (kv.second.number == m_driver) return SendStatus(kv.second, kv.first, level, text);
}

bool View::PostTwistCommand(const MCB_t& cmd, double now, Client* client, Hdl h) {
    // A stop needs no connection of its own: none of ours moves the robot then.
    if (!m_control.Connected() && (client == nullptr || !TakeRobot(*client, h))) return false;
    MCB_t c = cmd;
    c.serialnum = m_serial++;
    uint32_t seq = 0;
    if (!m_control.Send(CTRL_Motion, 0, 0, &c, seq)) {
        std::cerr << "l0view: the node's control connection failed\n";
        DropControl();
        return false;
    }
    TwistDrivePosted(m_drive, cmd, now);
    return true;
}

void View::StopDriving(const std::string& why) {
    if (PostTwistCommand(StopCommand(), MonotonicSeconds()))
        std::cerr << "l0view: stopped the robot: " << why << "\n";
}

void View::Push(Client& c, QueuedMessage m) {
    QueuePush(c.queue, std::move(m));
}

void View::Pump(Client& c, Hdl h, double now) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = m_server.get_con_from_hdl(h, ec);
    if (ec || con->get_state() != websocketpp::session::state::open) return;
    QueuedMessage m;
    while (con->get_buffered_amount() < VIEW_INFLIGHT_BYTES) {
        c.last_drained_s = now;
        if (!QueuePop(c.queue, m)) break;
        con->send(m.data,
                  m.text ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary);
    }
}

void View::Publish(const std::vector<FeedMessage>& msgs, uint64_t stamp_ns) {
    if (msgs.empty()) return;
    // A viewer's time only goes forward.
    const bool advance = stamp_ns > m_stamp_ns;
    if (advance) m_stamp_ns = stamp_ns;
    for (const FeedMessage& fm : msgs) {
        Latest& l = m_latest[fm.channel];
        l.have = true;
        l.stamp_ns = stamp_ns;
        l.json = fm.json;
    }
    const double now = MonotonicSeconds();
    for (auto& kv : m_clients) {
        Client& c = kv.second;
        if (c.refused) continue;
        // Time first: a viewer places what follows on it.
        if (advance) Push(c, QueuedMessage{VIEW_KEY_TIME, true, false, TimeFrame(stamp_ns)});
        for (const auto& sub : c.subs) {
            for (const FeedMessage& fm : msgs) {
                if (fm.channel != sub.second) continue;
                Push(c, QueuedMessage{fm.channel, m_channels[fm.channel].keep_latest, false,
                                      MessageDataFrame(sub.first, stamp_ns, fm.json)});
            }
        }
        Pump(c, kv.first, now);
    }
}

void View::Refresh(double now) {
    if (now < m_next_refresh) return;
    m_node.Refresh();
    m_next_refresh = now + REFRESH_EVERY_S;
    if (m_node.Alive() != m_node_alive) {
        // Every client hears when the node goes and when it is back, once.
        m_node_alive = m_node.Alive();
        const std::string text =
            m_node_alive ? "the node runs again" : "the node is not running: " + m_node.Reason();
        std::cerr << "l0view: " << text << "\n";
        for (auto& kv : m_clients)
            if (!kv.second.refused)
                SendStatus(kv.second, kv.first, m_node_alive ? VIEW_INFO : VIEW_WARNING, text);
    }
    if (m_node.Alive() && m_node.HaveStatus()) {
        // While frames come, the robot's time is the latest one's; without them, the clock's.
        int64_t t = RealtimeNs();
        if (t - static_cast<int64_t>(m_stamp_ns) < FRAME_TIME_FOR_S * 1e9)
            t = static_cast<int64_t>(m_stamp_ns);
        Publish(ViewFeedStatus(m_feed_state, m_node.Status(), t), static_cast<uint64_t>(t));
    }
}

void View::OnBell() {
    m_bell_pending = false;
    if (m_stopping) return;
    Refresh(MonotonicSeconds());
    NodeStatus_t st{};
    Robot_msg_node01_t rec{};
    if (!m_node.NextFrame(st, rec)) return;
    // The frame's arrival on the wall clock: the robot's time for every message and the viewer.
    const int64_t stamp = RealtimeNs() - (MonotonicNs() - st.last_frame_ns);
    Publish(ViewFeedFrame(m_feed_state, st, rec, stamp), static_cast<uint64_t>(stamp));
}

void View::OnTick() {
    const double now = MonotonicSeconds();
    Refresh(now);
    std::vector<Hdl> stalled;
    for (auto& kv : m_clients) {
        Client& c = kv.second;
        if (c.refused) continue;
        const std::string report = DropReport(c.queue.dropped, c.reported, c.last_report_s, now);
        if (!report.empty()) {
            // The server's own log tells when a client starts to fall behind, not each second.
            if (now - c.last_report_s > BEHIND_QUIET_S)
                std::cerr << "l0view: client " << c.number << " (" << c.peer
                          << ") falls behind: messages dropped for it\n";
            Push(c, QueuedMessage{VIEW_KEY_DROPS, true, true, StatusJson(VIEW_WARNING, report)});
            c.reported = c.queue.dropped;
            c.last_report_s = now;
        }
        Pump(c, kv.first, now);
        if (ClientStalled(c.last_drained_s, now, m_opt.stall_s)) stalled.push_back(kv.first);
    }
    for (Hdl h : stalled) {
        Client* c = Find(h);
        std::cerr << "l0view: client " << c->number << " (" << c->peer
                  << ") disconnected: it accepted nothing for " << m_opt.stall_s << " s\n";
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = m_server.get_con_from_hdl(h, ec);
        // Its close frame would wait behind everything it did not read: the socket goes.
        if (!ec) con->terminate(websocketpp::lib::error_code());
    }
    // Silence on /cmd_vel: its sender hangs. One stop, then nothing until it speaks again.
    // A changed twist that came too soon after the last command goes once it may.
    MCB_t waited{};
    if (TwistDriveTakePending(m_drive, now, waited)) PostTwistCommand(waited, now);
    if (TwistDriveTimedOut(m_drive, now, m_opt.cmd_timeout_s)) {
        std::cerr << "l0view: no /cmd_vel for " << m_opt.cmd_timeout_s << " s: stop\n";
        PostTwistCommand(StopCommand(), now);
    }
    // A viewer left open with its teleop panel idle holds the robot no longer than that: the
    // other commanders may drive again.
    if (m_control.Connected() && !Driving() && m_opt.cmd_timeout_s > 0 &&
        now - m_drive.last_twist_s > m_opt.cmd_timeout_s)
        ReleaseRobot("no /cmd_vel for " + FixedDecimals(m_opt.cmd_timeout_s, 1) + " s");
    m_tick.expires_after(std::chrono::milliseconds(TICK_MS));
    m_tick.async_wait([this](const asio::error_code& e) {
        if (!e) OnTick();
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    ViewOptions opt;
    std::string err;
    if (ParseViewArgs(args, opt, err) != VIEW_OK) {
        std::cerr << "l0view: " << err << "\n" << VIEW_USAGE_TEXT;
        return VIEW_USAGE;
    }
    if (opt.help) return std::cout << VIEW_USAGE_TEXT, VIEW_OK;
    if (opt.version) return std::cout << "l0view " << L0VIEW_VERSION << "\n", VIEW_OK;
    // A client that vanishes mid-write must not end the server.
    signal(SIGPIPE, SIG_IGN);
    View view(opt);
    if (!view.Open(err)) {
        std::cerr << "l0view: " << err << "\n";
        return VIEW_FAIL;
    }
    std::cerr << "l0view: listening on " << opt.host << ":" << opt.port
              << (opt.allow_teleop ? ", teleop allowed" : "") << "\n";
    view.Run();
    std::cerr << "l0view: stopped\n";
    return VIEW_OK;
}
