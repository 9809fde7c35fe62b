// Commands that arrive from the network: their checking, their age and their rate.
#ifndef BRIDGECOMMAND_H
#define BRIDGECOMMAND_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "NodeRecord.h"
#include "LinkRecords.h"

// A payload on `cmd` larger than this is refused unread.
constexpr size_t BRIDGE_MAX_PAYLOAD = 4096;
constexpr size_t BRIDGE_MAX_ID = 128;
// Aims of a goto stay where the generator's 16-bit distances reach from the origin.
constexpr double BRIDGE_MAX_AIM_MM = 13244.0;
// The longest a goto from the network may take.
constexpr double BRIDGE_GOTO_TIMEOUT_S = 120.0;
// The oldest a command may be when it arrives (--max-age), and how far a sender's clock may run
// ahead of the bridge's before its command counts as sent from the future.
constexpr double BRIDGE_DEFAULT_MAX_AGE_S = 2.0;
constexpr double BRIDGE_CLOCK_SKEW_S = 0.5;
// sent_at from 1970 up to the end of year 9999, in milliseconds.
constexpr int64_t BRIDGE_MAX_SENT_AT_MS = 253402300799999LL;

// Estop latches the node's emergency stop; Release releases it, as an operator does.
enum BridgeCommandKind {
    BRIDGE_CMD_Move = 1,
    BRIDGE_CMD_Goto = 2,
    BRIDGE_CMD_Stop = 3,
    BRIDGE_CMD_Estop = 4,
    BRIDGE_CMD_Release = 5,
};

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

#endif
