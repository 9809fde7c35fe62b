/*
 * Parses the command line, then runs one loop on one thread that serves the broker, sends gotos
 * that are due and redraws the table. The MQTT callbacks fill `rows` and mark gotos done; they run
 * inside mqtt.Service, so the loop reads the same locals without a lock. The callbacks hold
 * references to those locals and are set before the first Service, so that the first connection
 * already subscribes. The exit code comes from the gotos once the loop has ended.
 */
#include "FleetView.h"

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include <mosquitto.h>

#include "BridgeCore.h"
#include "MqttSession.h"
#include "NodeChannels.h"
#include "NumberText.h"

using level0::MonotonicSeconds;
using level0::NodeRecord;
using level0::NodeTakesCommands;
using level0::OpenCommandQueue;
using level0::PostCommand;

namespace {

const char* USAGE =
    "usage: l0bridge fleet [--broker HOST[:PORT]] [--prefix P] [--goto ROBOT X Y HEADING]...\n"
    "                      [--timeout S] [--interval S] [--allow-insecure-password]\n"
    "Shows every robot seen on P/+/state (default robots) as a table, every S seconds\n"
    "(--interval, default 1). Each --goto is sent to its robot once that robot is online with\n"
    "its node up; then the view ends when every goto is done (exit 0 when each reached its\n"
    "goal) or after --timeout seconds (default 120 with gotos, none without). A user comes from\n"
    "L0BRIDGE_USERNAME and its password from L0BRIDGE_PASSWORD; the view has no TLS, so the\n"
    "password is refused unless --allow-insecure-password is given.\n";

// Moves from waiting to `sent` to `done`. `done` covers a refusal as well as an end of the drive,
// so `reached` alone tells success, and `outcome` holds the text for the summary.
struct FleetGoto {
    std::string robot;
    double x, y, heading;
    std::string id;
    bool sent = false;
    bool done = false;
    bool reached = false;
    std::string outcome;
};

// Any finite number: the bridge that receives a goto checks its range.
bool ToNumber(const std::string& s, double& v) {
    return ParseReal(s, -HUGE_VAL, HUGE_VAL, v) == NUMBER_OK;
}

}  // namespace

int RunFleet(const std::vector<std::string>& args, volatile sig_atomic_t* stop) {
    std::string host = "localhost", prefix = "robots";
    int port = 1883;
    double timeout_s = -1, interval_s = 1.0;
    std::vector<FleetGoto> gotos;
    bool allow_insecure = false;
    auto usage = [&](const std::string& msg) {
        std::cerr << "l0bridge fleet: " << msg << "\n" << USAGE;
        return BRIDGE_USAGE;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return std::cout << USAGE, BRIDGE_OK;
        if (a == "--allow-insecure-password") {
            allow_insecure = true;
            continue;
        }
        const size_t need = a == "--goto" ? 4 : 1;
        // The last value sits at i + need, which must be a valid index: `--goto r1 1 2 90` has 5
        // arguments, and 0 + 4 < 5 passes; without the heading there are 4, and 0 + 4 >= 4 is
        // refused.
        if (i + need >= args.size())
            return usage(a + " needs " + std::to_string(need) + " value(s)");
        if (a == "--broker") {
            if (!ParseBrokerAddress(args[++i], host, port)) return usage("bad --broker " + args[i]);
        } else if (a == "--prefix") {
            if (!IsTopicLevel(args[++i])) return usage("bad --prefix " + args[i]);
            prefix = args[i];
        } else if (a == "--timeout" || a == "--interval") {
            double v = 0;
            if (!ToNumber(args[++i], v) || v <= 0) return usage(a + " needs a positive number");
            (a == "--timeout" ? timeout_s : interval_s) = v;
        } else if (a == "--goto") {
            FleetGoto g;
            g.robot = args[++i];
            // Here i stands on the robot name, so the three numbers follow at i + 1 to i + 3. The
            // name must be a single topic level because it becomes one in the command topic.
            if (!IsTopicLevel(g.robot) || !ToNumber(args[i + 1], g.x) ||
                !ToNumber(args[i + 2], g.y) || !ToNumber(args[i + 3], g.heading))
                return usage("--goto needs ROBOT X Y HEADING");
            i += 3;
            g.id = "fleet-" + g.robot + "-" + std::to_string(getpid());
            gotos.push_back(g);
        } else {
            return usage("unknown argument " + a);
        }
    }
    // -1 means not given, which no user value can be, since those must be positive. Without gotos
    // it stays -1, and the timeout test in the loop never fires.
    if (timeout_s < 0 && !gotos.empty()) timeout_s = 120;

    std::map<std::string, FleetRow> rows;
    MqttSettings settings;
    settings.host = host;
    settings.port = port;
    settings.client_id = "l0bridge-fleet-" + std::to_string(getpid());
    settings.log_name = "l0bridge fleet";
    std::string err;
    // With an empty file name ReadPassword looks only at the environment and returns true, with an
    // empty password when the variable is unset.
    if (!ReadPassword("", settings.password, err)) return BRIDGE_FAIL;
    if (const char* user = std::getenv("L0BRIDGE_USERNAME")) settings.username = user;
    // A password without a user is never sent, so it is dropped before the transport check and
    // cannot make the view refuse to start.
    if (settings.username.empty()) settings.password.clear();
    std::string warning;
    if (CheckPasswordTransport(!settings.password.empty(), false, allow_insecure, warning) !=
        BRIDGE_OK) {
        std::cerr << "l0bridge fleet: " << warning << "\n";
        return BRIDGE_USAGE;
    }
    if (!warning.empty()) std::cerr << "l0bridge fleet: " << warning << "\n";
    MqttSession mqtt;
    // Runs at every connection, not just the first: the subscriptions end with the session. `rows`
    // is not cleared, so the table keeps the last known values through an outage.
    mqtt.on_connected = [&] {
        mqtt.Subscribe(prefix + "/+/state", 0);
        mqtt.Subscribe(prefix + "/+/online", 1);
        mqtt.Subscribe(prefix + "/+/cmd/result", 1);
    };
    mqtt.on_message = [&](const mosquitto_message& m, const MqttReceived&) {
        const std::string topic = m.topic;
        const std::string payload(static_cast<const char*>(m.payload),
                                  static_cast<size_t>(m.payloadlen));
        std::string robot;
        if (!(robot = RobotOfTopic(prefix, topic, "state")).empty()) {
            // The row may have been created just now by the lookup, so its name is filled in each
            // time.
            rows[robot].robot = robot;
            FleetApplyState(rows[robot], payload);
        } else if (!(robot = RobotOfTopic(prefix, topic, "online")).empty()) {
            rows[robot].robot = robot;
            // Only the exact text "true" counts as online; any other payload, an empty one
            // included, means offline.
            rows[robot].online = payload == "true";
        } else if (!(robot = RobotOfTopic(prefix, topic, "cmd/result")).empty()) {
            for (FleetGoto& g : gotos) {
                if (g.robot != robot || g.done) continue;
                FleetGotoResult r;
                // The topic also carries answers to commands from other senders, so a payload that
                // does not parse as a result for this id is passed over.
                if (!FleetParseResult(payload, g.id, r)) continue;
                // An answer that is neither a refusal nor an end leaves the goto open, and the
                // loop goes on waiting for a later one.
                if (r.refused || r.done) {
                    g.done = true;
                    g.reached = r.reached;
                    g.outcome = r.text;
                    std::cout << "goto " << g.robot << ": " << r.text << "\n";
                }
            }
        }
    };
    if (!mqtt.Setup(settings, err)) {
        std::cerr << "l0bridge fleet: " << err << "\n";
        return BRIDGE_FAIL;
    }
    const bool tty = isatty(STDOUT_FILENO);
    const double start = MonotonicSeconds();
    // Makes the first table appear on the first turn, even while no robot has been seen.
    double next_table = start;
    int rc = BRIDGE_OK;
    while (!*stop) {
        mqtt.Service(20);
        const double now = MonotonicSeconds();
        for (FleetGoto& g : gotos) {
            const auto it = rows.find(g.robot);
            // A goto waits here, turn after turn, until all the conditions hold together. Once
            // sent it is never sent again, even if the robot goes offline afterwards.
            if (g.sent || it == rows.end() || !it->second.online || !it->second.node_alive ||
                it->second.link != "up" || !mqtt.Connected())
                continue;
            // Stamped now rather than when the arguments were read, so the wait for the robot does
            // not age the command; the division turns nanoseconds into milliseconds. Not retained,
            // or the broker would hand the goto to later subscribers too. A failed publish leaves
            // `sent` false, and the next turn tries again.
            g.sent = mqtt.Publish(
                prefix + "/" + g.robot + "/cmd",
                BuildGotoCommandJson(g.id, g.x, g.y, g.heading, RealtimeNs() / 1000000), 1, false);
            if (g.sent)
                std::cout << "goto " << g.robot << " (" << g.x << ", " << g.y << ", " << g.heading
                          << ") sent\n";
        }
        if (now >= next_table) {
            std::vector<FleetRow> list;
            for (const auto& r : rows) list.push_back(r.second);
            // Cursor home and clear screen, so the table redraws in place; a file or pipe gets a
            // blank line between tables instead.
            if (tty) std::cout << "\033[H\033[2J";
            WriteFleetTable(std::cout, list, RealtimeNs());
            if (!tty) std::cout << "\n";
            std::cout.flush();
            // Counted from this turn, not from the planned time, so a delay does not cause a burst
            // of tables: due at 10.0 and drawn at 10.3 with a 1 s interval, the next is due at
            // 11.3.
            next_table = now + interval_s;
        }
        // Starts false without gotos; otherwise the empty list would count as all done and end a
        // plain view on its first turn.
        bool all_done = !gotos.empty();
        for (const FleetGoto& g : gotos) all_done = all_done && g.done;
        if (all_done) break;
        if (timeout_s > 0 && now - start > timeout_s) {
            // For a plain view the timeout is a normal end and the code stays BRIDGE_OK.
            if (!gotos.empty()) {
                std::cout << "fleet: timed out after " << timeout_s << " s\n";
                rc = BRIDGE_FAIL;
            }
            break;
        }
    }
    std::vector<FleetRow> list;
    for (const auto& r : rows) list.push_back(r.second);
    WriteFleetTable(std::cout, list, RealtimeNs());
    for (const FleetGoto& g : gotos) {
        std::cout << "goto " << g.robot << " (" << g.x << ", " << g.y << ", " << g.heading
                  << "): " << (g.done ? g.outcome : "no result") << "\n";
        // Also catches gotos that were refused, never sent or still open when `stop` ended the
        // loop.
        if (!g.reached) rc = BRIDGE_FAIL;
    }
    mqtt.Disconnect();
    return rc;
}
