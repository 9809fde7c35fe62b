// l0view's pure half: its options, the Foxglove WebSocket protocol's messages both ways, each
// client's bounded queue and the rules for a client that falls behind or stops reading. No
// sockets, no channels.
#ifndef VIEWCORE_H
#define VIEWCORE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Results of l0view and its parsers.
enum { VIEW_OK = 0, VIEW_FAIL = 1, VIEW_USAGE = 2 };

// The subprotocol names l0view answers, the first preferred.
extern const char* const VIEW_SUBPROTOCOLS[2];

struct ViewOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 8765;
    bool allow_teleop = false;
    int max_clients = 4;
    double cmd_timeout_s = 0.5;  // 0: no timeout
    double max_speed = 0.5;      // m/s
    double max_turn = 1.5;       // rad/s
    double stall_s = 10;         // a client that accepts nothing for this long is dropped
    bool help = false;
    bool version = false;
};

extern const char* const VIEW_USAGE_TEXT;

// VIEW_OK, or VIEW_USAGE with `err`.
int ParseViewArgs(const std::vector<std::string>& args, ViewOptions& opt, std::string& err);

// "ADDR:PORT" or "[ADDR]:PORT" into its parts; false when it is neither.
bool ParseListen(const std::string& text, std::string& host, uint16_t& port);

// ---- Server to client.

struct ViewChannel {
    uint32_t id;
    std::string topic;
    std::string schema_name;
    std::string schema;  // JSON Schema text
    // A state channel: a newer message replaces one not yet sent. Others (the log) queue.
    bool keep_latest;
};

std::string ServerInfoJson(const std::string& name, bool allow_teleop, const std::string& session);
std::string AdvertiseJson(const std::vector<ViewChannel>& channels);

// Status levels.
enum { VIEW_INFO = 0, VIEW_WARNING = 1, VIEW_ERROR = 2 };
std::string StatusJson(int level, const std::string& message);

// The binary messages: message data (opcode 1) and time (opcode 2), integers little-endian.
std::string MessageDataFrame(uint32_t subscription, uint64_t stamp_ns, const std::string& payload);
std::string TimeFrame(uint64_t stamp_ns);

// ---- Client to server.

enum ClientOpKind {
    OP_Subscribe = 0,
    OP_Unsubscribe,
    OP_Advertise,
    OP_Unadvertise,
    OP_Other,      // a valid message of an operation l0view does not offer
    OP_Malformed,  // `why`
};

struct Subscription {
    uint32_t id;
    uint32_t channel;
};
struct ClientChannel {
    uint32_t id;
    std::string topic;
    std::string encoding;
    std::string schema_name;
};

struct ClientOp {
    int kind;  // ClientOpKind
    std::string op;
    std::vector<Subscription> subscribe;
    std::vector<uint32_t> ids;  // unsubscribe: subscriptions; unadvertise: client channels
    std::vector<ClientChannel> advertise;
    std::string why;
};
ClientOp ParseClientText(const std::string& text);

// Client message data: opcode 1, the client channel, the payload. false with `why`.
bool ParseClientBinary(const std::string& data, uint32_t& channel, std::string& payload,
                       std::string& why);

// A geometry_msgs/Twist in JSON: {"linear": {x, y, z}, "angular": {x, y, z}}, every value a
// number; false with `why` for anything else.
bool ParseTwistJson(const std::string& payload, double linear[3], double angular[3],
                    std::string& why);

// What a client's teleop channel must be; "" when `c` is one, else why not.
std::string TeleopChannelRefusal(const ClientChannel& c);
extern const char* const TELEOP_TOPIC;

// ---- A client's queue.

// Bytes a client may have in the WebSocket library's buffer before its messages wait in its
// own queue instead: enough for a burst of every channel, small enough that what waits can
// still be replaced by something newer.
constexpr size_t VIEW_INFLIGHT_BYTES = 64 * 1024;
// The send buffer asked of the kernel for each client's socket (it doubles it).
constexpr size_t VIEW_SOCKET_SNDBUF = 64 * 1024;
// What a client's queue holds at most, in bytes of messages that are not replaced (the log).
constexpr size_t VIEW_QUEUE_BYTES = 256 * 1024;
// Drops are told to a client at most this often.
constexpr double VIEW_DROP_REPORT_S = 1.0;

// Queue keys besides the channel ids: time, and the drop report, keep only their latest too.
constexpr uint32_t VIEW_KEY_TIME = 0xFFFFFFF0u;
constexpr uint32_t VIEW_KEY_DROPS = 0xFFFFFFF1u;
// Status messages of their own (refusals, the node's absence): queued, never replaced.
constexpr uint32_t VIEW_KEY_STATUS = 0xFFFFFFF2u;

struct QueuedMessage {
    uint32_t key;  // channel id or VIEW_KEY_
    bool keep_latest;
    bool text;  // a JSON message; binary otherwise
    std::string data;
};

struct ClientQueue {
    std::deque<QueuedMessage> items;
    size_t bytes = 0;      // of every item
    uint64_t dropped = 0;  // messages never sent: replaced or pushed out
};

// Adds `m`: a keep-latest message takes the place of a waiting one with the same key; any
// other is appended, and while the others exceed `max_bytes` the oldest of them is dropped.
void QueuePush(ClientQueue& q, QueuedMessage m, size_t max_bytes = VIEW_QUEUE_BYTES);
// The next message in order; false when empty.
bool QueuePop(ClientQueue& q, QueuedMessage& out);

// The status text for `dropped` messages of which `reported` were told already; "" when
// there is nothing new or the last report was less than VIEW_DROP_REPORT_S before `now_s`.
std::string DropReport(uint64_t dropped, uint64_t reported, double last_report_s, double now_s);

// Whether a client has accepted nothing for `bound_s`: the last time its library buffer was
// seen below VIEW_INFLIGHT_BYTES is `last_drained_s`.
bool ClientStalled(double last_drained_s, double now_s, double bound_s);

// Whether a status `text` to a client is sent now: not when it is the text sent last, less than
// VIEW_DROP_REPORT_S ago (a teleop panel repeats a refused twist many times a second).
bool StatusDue(const std::string& last_text, double last_s, const std::string& text, double now_s);

// The text of the close and status that refuse a client beyond `max_clients`.
std::string TooManyClientsText(int max_clients);

#endif
