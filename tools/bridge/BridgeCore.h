// The parts of l0bridge that need neither the broker nor the node: its command line, the
// checking of commands that arrive from the network, and the JSON it publishes. The process
// (l0bridge_main.cpp) only moves bytes between the broker, these functions and the node.
#ifndef BRIDGECORE_H
#define BRIDGECORE_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "NodeRecord.h"
#include "LinkRecords.h"
#include "NodeStatus.h"

// Exit codes of the program.
constexpr int BRIDGE_OK = 0;
constexpr int BRIDGE_FAIL = 1;
constexpr int BRIDGE_USAGE = 2;

// A payload on `cmd` larger than this is refused unread.
constexpr size_t BRIDGE_MAX_PAYLOAD = 4096;
constexpr size_t BRIDGE_MAX_ID = 128;
// Aims of a goto stay where the generator's 16-bit distances reach from the origin.
constexpr double BRIDGE_MAX_AIM_MM = 13244.0;
// The longest a goto from the network may take.
constexpr double BRIDGE_GOTO_TIMEOUT_S = 120.0;
// The most tries per second of a reconnect, and the longest wait between two.
constexpr double BRIDGE_RETRY_FIRST_S = 0.1;
constexpr double BRIDGE_RETRY_MAX_S = 3.0;
// The oldest a command may be when it arrives (--max-age), and how far a sender's clock may run
// ahead of the bridge's before its command counts as sent from the future.
constexpr double BRIDGE_DEFAULT_MAX_AGE_S = 2.0;
constexpr double BRIDGE_CLOCK_SKEW_S = 0.5;
// sent_at from 1970 up to the end of year 9999, in milliseconds.
constexpr int64_t BRIDGE_MAX_SENT_AT_MS = 253402300799999LL;

struct BridgeOptions {
    std::string host = "localhost";
    int port = 1883;
    std::string prefix = "robots";
    std::string robot;  // the host name when empty
    double rate_hz = 10.0;
    double max_cmd_rate = 20.0;  // commands per second, bursts of as many
    std::string tls_ca, tls_cert, tls_key;
    std::string username;
    std::string password_file;  // else the environment's L0BRIDGE_PASSWORD
    bool allow_insecure_password = false;
    double max_age_s = BRIDGE_DEFAULT_MAX_AGE_S;
};

// `l0bridge [--broker HOST[:PORT]] [--prefix P] [--robot R] [--rate HZ] [--max-cmd-rate N]
// [--max-age S] [--tls-ca F] [--tls-cert F] [--tls-key F] [--username U] [--password-file F]
// [--allow-insecure-password]`.
// BRIDGE_OK with `out` set, or BRIDGE_USAGE with `err`.
int ParseBridgeArgs(const std::vector<std::string>& args, BridgeOptions& out, std::string& err);

// Whether a password may be sent: never in clear unless the user said so. BRIDGE_USAGE with the
// reason in `message`, or BRIDGE_OK with `message` a warning to print once, or empty.
int CheckPasswordTransport(bool have_password, bool tls, bool allow_insecure, std::string& message);

// "host", "host:port", "[v6]:port". false when the port is not 1 to 65535.
bool ParseBrokerAddress(const std::string& text, std::string& host, int& port);

// A topic level from a user: no wildcards, no separators, not empty.
bool IsTopicLevel(const std::string& s);

// Topics under <prefix>/<robot>/.
struct BridgeTopics {
    std::string state, online, cmd, result;
};
BridgeTopics MakeTopics(const std::string& prefix, const std::string& robot);

enum BridgeCommandKind { BRIDGE_CMD_Move = 1, BRIDGE_CMD_Goto = 2, BRIDGE_CMD_Stop = 3 };

struct BridgeCommand {
    std::string id;
    bool has_id = false;  // the result echoes the id only when it was a string
    int kind = 0;         // BridgeCommandKind
    MCB_t move{};         // Move and Stop: the command without its serial number
    pose_t aim{};         // Goto
    bool has_sent_at = false;
    int64_t sent_at_ms = 0;  // the sender's clock, milliseconds since the epoch
};

// Checks one payload from `cmd`. true with `out` set, or false with `error` saying why in a
// short sentence; `out.id` is set whenever the payload carried a usable id.
bool ParseCommand(const uint8_t* data, size_t size, BridgeCommand& out, std::string& error);

// "2024-05-01T12:34:56.789Z", "2024-05-01T14:34:56+02:00": RFC 3339 with a seconds field, an
// optional fraction (cut to milliseconds) and a zone. false for anything else.
bool ParseRfc3339Ms(const std::string& text, int64_t& epoch_ms);

// What the bridge knows of a command's age besides its sent_at.
struct CommandTiming {
    int64_t now_ms;     // the bridge's clock, milliseconds since the epoch
    double max_age_s;   // --max-age
    bool has_expiry;    // the message carried an MQTT 5 message-expiry interval
    uint32_t expiry_s;  // what was left of it when the broker sent the message
    double unread_s;    // the longest the message may have waited unread at the bridge
};
// Whether the command is recent enough to run. By sent_at when it has one; else by the
// expiry interval less the time it may have waited unread; else only when it cannot have
// waited unread longer than the age limit. false with `error`.
bool CommandIsFresh(const BridgeCommand& cmd, const CommandTiming& t, std::string& error);

// A token bucket: `rate` tokens per second, at most `burst` held.
struct RateLimiter {
    double rate;
    double burst;
    double tokens;
    int64_t last_ns;
};
RateLimiter MakeRateLimiter(double rate, double burst, int64_t now_ns);
bool RateAllow(RateLimiter& r, int64_t now_ns);

// "2024-05-01T12:34:56.789Z" for nanoseconds since the epoch.
std::string Rfc3339Ms(int64_t realtime_ns);

// What one state message says.
struct StateInput {
    std::string robot;
    uint64_t seq;
    int64_t realtime_ns;
    bool node_alive;
    std::string node_reason;  // why not alive
    bool have_status;         // `status` was read
    NodeStatus_t status;
    bool have_record;  // `record` holds a frame's data
    Robot_msg_node01_t record;
    std::string goto_id;  // the goto running, if any
};
std::string BuildStateJson(const StateInput& in);

// `{"id":..,"accepted":..,"error":..}`; the id is null when the command had none.
std::string BuildResultJson(const BridgeCommand& cmd, bool accepted, const std::string& error);
// The end of a goto.
std::string BuildGotoDoneJson(const std::string& id, bool reached, const pose_t& pose,
                              const std::string& error);

// One robot as the fleet view knows it, from its retained messages.
struct FleetRow {
    std::string robot;
    bool online = false;
    bool have_state = false;
    std::string link;
    bool node_alive = false;
    double x_mm = 0, y_mm = 0, heading_deg = 0;
    std::string motion;  // motion state / execution state
    int64_t state_realtime_ns = 0;
};
// Robot id of a topic <prefix>/<robot>/<leaf>, or empty when `topic` is not such a topic.
std::string RobotOfTopic(const std::string& prefix, const std::string& topic,
                         const std::string& leaf);
// Updates `row` from a state payload; false when it is not a state message.
bool FleetApplyState(FleetRow& row, const std::string& payload);
// A goto command as the fleet view sends it, stamped with the sender's clock.
std::string BuildGotoCommandJson(const std::string& id, double x_mm, double y_mm,
                                 double heading_deg, int64_t sent_at_ms);
// What a cmd/result payload says about the command `id`.
struct FleetGotoResult {
    bool refused = false;
    bool done = false;
    bool reached = false;
    std::string text;  // "refused: ...", "reached at (x, y, heading)", "not reached: ..."
};
// false when the payload is not a result of `id`, or only says that it was accepted.
bool FleetParseResult(const std::string& payload, const std::string& id, FleetGotoResult& out);
// The table, one line per robot in the order given; age from the state's time to `now_ns`.
void WriteFleetTable(std::ostream& os, const std::vector<FleetRow>& rows, int64_t now_ns);

#endif
