/*
 * Turns text, bytes and times into the decisions of a WebSocket server that speaks the Foxglove
 * protocol: its command line, the JSON and binary messages it sends, the checks on what clients
 * send back, and the bookkeeping of a client's outgoing queue. Nothing here keeps state between
 * calls or reads a clock; the queue, its counters and the times come in as arguments. A drive
 * command takes four steps: ParseClientText yields the advertised channels, TeleopChannelRefusal
 * judges one, ParseClientBinary splits a message into channel and payload, and ParseTwistJson
 * reads the speeds. Outgoing messages wait between QueuePush and QueuePop, and the drop count they
 * leave behind is what DropReport words.
 */
#include "ViewCore.h"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "NumberText.h"

using nlohmann::json;

const char* const VIEW_SUBPROTOCOLS[2] = {"foxglove.websocket.v1", "foxglove.sdk.v1"};
// TeleopChannelRefusal compares against this constant, but its later messages and the usage text
// spell the topic out, so a new name has to be changed there too.
const char* const TELEOP_TOPIC = "/cmd_vel";

// The defaults quoted here are plain text. ParseViewArgs sets none of them; they are whatever
// `opt` holds when it is passed in, so the two must be kept in step by hand.
const char* const VIEW_USAGE_TEXT =
    "usage: l0view [--listen ADDR:PORT] [--allow-teleop] [--max-clients N]\n"
    "              [--cmd-timeout S] [--max-speed M/S] [--max-turn RAD/S]\n"
    "              [--stall-timeout S] [--help] [--version]\n"
    "Serves the node of this machine to Foxglove and Lichtblick over the Foxglove WebSocket\n"
    "protocol: pose, tf, path, status, sensors, link, log and scene. With --allow-teleop a\n"
    "client may drive the robot on /cmd_vel (geometry_msgs/Twist in JSON).\n"
    "Defaults: --listen 127.0.0.1:8765, --max-clients 4, --cmd-timeout 0.5 (0: none),\n"
    "--max-speed 0.5, --max-turn 1.5, --stall-timeout 10. docs/LIVEVIEW.md has the rest.\n";

// Splits at the last colon, so that the colons of an IPv6 address stay with the host: "[::1]:8765"
// gives "::1" and 8765. The host's own spelling is not checked here, and `host` and `port` change
// only on success.
bool ParseListen(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        // Fewer than three characters means there is nothing between the brackets, as in
        // "[]:8765".
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;  // an IPv6 address goes in brackets
    }
    long p = 0;
    if (ParseWhole(text.substr(colon + 1), 1, 65535, p) != NUMBER_OK) return false;
    host = h;
    port = static_cast<uint16_t>(p);
    return true;
}

// Options apply in order, so a repeated one overrides the earlier value, and on VIEW_USAGE `opt`
// keeps what was set before the bad argument. --help and --version merely set a flag: parsing goes
// on, and a later bad argument still fails the call.
int ParseViewArgs(const std::vector<std::string>& args, ViewOptions& opt, std::string& err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            opt.help = true;
            continue;
        }
        if (a == "--version") {
            opt.version = true;
            continue;
        }
        if (a == "--allow-teleop") {
            opt.allow_teleop = true;
            continue;
        }
        if (a.rfind("--", 0) != 0) {
            err = "unexpected argument " + a;
            return VIEW_USAGE;
        }
        // The value is demanded before the name is looked up, so an unknown option at the very end
        // is reported as needing a value.
        if (i + 1 >= args.size()) {
            err = a + " needs a value";
            return VIEW_USAGE;
        }
        // Takes the next argument whatever it looks like; in "--listen --help" the second word is
        // the address, and is refused as one.
        const std::string& v = args[++i];
        double num = 0;
        long whole = 0;
        if (a == "--listen") {
            if (!ParseListen(v, opt.host, opt.port)) {
                err = "--listen " + v + ": not ADDR:PORT with a port within 1..65535";
                return VIEW_USAGE;
            }
        } else if (a == "--max-clients") {
            if (ParseWhole(v, 1, 64, whole) != NUMBER_OK) {
                err = "--max-clients " + v + ": not a whole number within 1..64";
                return VIEW_USAGE;
            }
            opt.max_clients = static_cast<int>(whole);
        } else if (a == "--cmd-timeout") {
            if (ParseReal(v, 0, 3600, num) != NUMBER_OK) {
                err = "--cmd-timeout " + v + ": not a number of seconds within 0..3600";
                return VIEW_USAGE;
            }
            opt.cmd_timeout_s = num;
        } else if (a == "--stall-timeout") {
            if (ParseReal(v, 0.1, 3600, num) != NUMBER_OK) {
                err = "--stall-timeout " + v + ": not a number of seconds within 0.1..3600";
                return VIEW_USAGE;
            }
            opt.stall_s = num;
        } else if (a == "--max-speed" || a == "--max-turn") {
            // The range given to ParseReal starts at 0, so zero, which would leave the robot
            // unable to move, is refused by the separate test.
            if (ParseReal(v, 0, 10, num) != NUMBER_OK || num <= 0) {
                err = a + " " + v + ": not a positive number up to 10";
                return VIEW_USAGE;
            }
            (a == "--max-speed" ? opt.max_speed : opt.max_turn) = num;
        } else {
            err = "unknown option " + a;
            return VIEW_USAGE;
        }
    }
    return VIEW_OK;
}

std::string ServerInfoJson(const std::string& name, bool allow_teleop, const std::string& session) {
    json j;
    j["op"] = "serverInfo";
    j["name"] = name;
    j["capabilities"] =
        allow_teleop ? json::array({"time", "clientPublish"}) : json::array({"time"});
    // Only a server that takes client messages names their encodings.
    if (allow_teleop) j["supportedEncodings"] = json::array({"json"});
    j["sessionId"] = session;
    return j.dump();
}

std::string AdvertiseJson(const std::vector<ViewChannel>& channels) {
    // An explicit array keeps an empty channel list as [] in the message; a default-constructed
    // json would be written as null.
    json list = json::array();
    for (const ViewChannel& c : channels)
        list.push_back({{"id", c.id},
                        {"topic", c.topic},
                        {"encoding", "json"},
                        {"schemaName", c.schema_name},
                        {"schema", c.schema},
                        {"schemaEncoding", "jsonschema"}});
    return json{{"op", "advertise"}, {"channels", list}}.dump();
}

std::string StatusJson(int level, const std::string& message) {
    return json{{"op", "status"}, {"level", level}, {"message", message}}.dump();
}

namespace {

// Writes the lowest byte first whatever the machine's own byte order: 0x1234 in 4 bytes becomes 34
// 12 00 00.
void PutLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The counterpart of PutLe for 4 bytes, starting from the highest. The caller must make sure that
// `at` + 4 does not pass the end of `s`. The cast to unsigned char keeps a byte of 0x80 or more
// from being sign-extended over the others.
uint32_t GetLe32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// A JSON value that is a whole number fitting 32 bits unsigned.
bool GetU32(const json& j, const char* key, uint32_t& out) {
    const auto it = j.find(key);
    // is_number_integer holds for signed and unsigned values but not for floating ones, so 3.0 is
    // refused although it is whole.
    if (it == j.end() || !it->is_number_integer()) return false;
    // The parser stores non-negative integers as unsigned. They are compared as uint64_t, since a
    // value above the int64_t range would come out negative from the signed path below.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > 0xFFFFFFFFu) return false;
        out = static_cast<uint32_t>(v);
        return true;
    }
    const int64_t v = it->get<int64_t>();
    if (v < 0 || v > 0xFFFFFFFFll) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool GetString(const json& j, const char* key, std::string& out) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

ClientOp Malformed(const std::string& op, const std::string& why) {
    ClientOp r{};
    r.kind = OP_Malformed;
    r.op = op;
    r.why = why;
    return r;
}

}  // namespace

// The header is 13 bytes: opcode 1, the subscription id in 4 and the time stamp in 8. A payload of
// 2 bytes thus makes a frame of 15. The id is the one the client chose when subscribing, not the
// channel's.
std::string MessageDataFrame(uint32_t subscription, uint64_t stamp_ns, const std::string& payload) {
    std::string out;
    out.reserve(13 + payload.size());
    out += '\x01';
    PutLe(out, subscription, 4);
    PutLe(out, stamp_ns, 8);
    out += payload;
    return out;
}

std::string TimeFrame(uint64_t stamp_ns) {
    std::string out;
    out += '\x02';
    PutLe(out, stamp_ns, 8);
    return out;
}

// One bad entry refuses the whole message: Malformed builds a fresh ClientOp, so entries already
// collected in `r` are not returned. Empty arrays are accepted and give empty lists, and repeated
// ids are kept as sent.
ClientOp ParseClientText(const std::string& text) {
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw, which
    // the next line tests.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Malformed("", "not a JSON object");
    std::string op;
    if (!GetString(j, "op", op)) return Malformed("", "no \"op\"");
    ClientOp r{};
    r.op = op;
    if (op == "subscribe") {
        const auto it = j.find("subscriptions");
        if (it == j.end() || !it->is_array()) return Malformed(op, "no \"subscriptions\" array");
        for (const json& s : *it) {
            Subscription sub{};
            if (!s.is_object() || !GetU32(s, "id", sub.id) || !GetU32(s, "channelId", sub.channel))
                return Malformed(op, "a subscription without a whole \"id\" and \"channelId\"");
            r.subscribe.push_back(sub);
        }
        r.kind = OP_Subscribe;
    } else if (op == "unsubscribe" || op == "unadvertise") {
        const char* key = op == "unsubscribe" ? "subscriptionIds" : "channelIds";
        const auto it = j.find(key);
        if (it == j.end() || !it->is_array())
            return Malformed(op, std::string("no \"") + key + "\" array");
        for (const json& v : *it) {
            uint32_t id = 0;
            // GetU32 looks a value up by key, so the bare array element is wrapped in a one-key
            // object to get the same range check as the other ids.
            if (!GetU32(json{{"id", v}}, "id", id))
                return Malformed(op, std::string("\"") + key + "\" holds something not an id");
            r.ids.push_back(id);
        }
        r.kind = op == "unsubscribe" ? OP_Unsubscribe : OP_Unadvertise;
    } else if (op == "advertise") {
        const auto it = j.find("channels");
        if (it == j.end() || !it->is_array()) return Malformed(op, "no \"channels\" array");
        for (const json& c : *it) {
            ClientChannel ch{};
            if (!c.is_object() || !GetU32(c, "id", ch.id) || !GetString(c, "topic", ch.topic) ||
                !GetString(c, "encoding", ch.encoding) ||
                !GetString(c, "schemaName", ch.schema_name))
                return Malformed(op,
                                 "a channel without \"id\", \"topic\", \"encoding\" and "
                                 "\"schemaName\"");
            r.advertise.push_back(ch);
        }
        r.kind = OP_Advertise;
    } else {
        // An operation not handled above is not malformed; its name stays in `op` for the caller
        // to decide.
        r.kind = OP_Other;
    }
    return r;
}

bool ParseClientBinary(const std::string& data, uint32_t& channel, std::string& payload,
                       std::string& why) {
    if (data.empty() || data[0] != '\x01') {
        why = "binary message with an opcode other than client message data (1)";
        return false;
    }
    // One opcode byte and four of channel id. A message of exactly 5 bytes passes, with an empty
    // payload.
    if (data.size() < 5) {
        why = "client message data shorter than its 5-byte header";
        return false;
    }
    channel = GetLe32(data, 1);
    payload = data.substr(5);
    return true;
}

// Needs both vectors with all three axes; whole numbers count as numbers, and other keys are
// ignored. Speeds are not limited here.
bool ParseTwistJson(const std::string& payload, double linear[3], double angular[3],
                    std::string& why) {
    // Non-finite numbers are not JSON: a sender's NaN or Infinity comes as null, a string or a
    // number beyond a double, each refused here.
    const json j = json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "twist that is not a JSON object";
        return false;
    }
    const char* parts[2] = {"linear", "angular"};
    double* out[2] = {linear, angular};
    const char* axes[3] = {"x", "y", "z"};
    for (int p = 0; p < 2; ++p) {
        const auto it = j.find(parts[p]);
        if (it == j.end() || !it->is_object()) {
            why = std::string("twist without \"") + parts[p] + "\" {x, y, z}";
            return false;
        }
        for (int a = 0; a < 3; ++a) {
            const auto v = it->find(axes[a]);
            if (v == it->end() || !v->is_number()) {
                why = std::string("twist whose ") + parts[p] + "." + axes[a] + " is not a number";
                return false;
            }
            // Values are stored as they are checked, so after a failure the arrays may be partly
            // filled and must not be used.
            out[p][a] = v->get<double>();
        }
    }
    return true;
}

// Returns the reason for the client, or an empty string when the channel is accepted.
std::string TeleopChannelRefusal(const ClientChannel& c) {
    if (c.topic != TELEOP_TOPIC) return "l0view takes only " + std::string(TELEOP_TOPIC);
    if (c.encoding != "json") return "/cmd_vel in encoding \"" + c.encoding + "\": only json";
    // The viewers' teleop panels name the type in ROS 1's or ROS 2's way.
    if (c.schema_name != "geometry_msgs/Twist" && c.schema_name != "geometry_msgs/msg/Twist")
        return "/cmd_vel of schema \"" + c.schema_name + "\": only geometry_msgs/Twist";
    return "";
}

// Adds a message and keeps the ordinary ones within `max_bytes`, dropping the oldest first. With a
// bound of 100 and 60 and 30 bytes waiting, a push of 40 makes 130, so the 60 goes and 70 remain.
// A message larger than the bound pushes out the ordinary ones before it and then itself.
void QueuePush(ClientQueue& q, QueuedMessage m, size_t max_bytes) {
    if (m.keep_latest) {
        for (QueuedMessage& old : q.items) {
            if (old.keep_latest && old.key == m.key) {
                // Both sizes must be read before the move below empties `m`. The replacement takes
                // the old message's place in the queue, so frequent updates do not push it back.
                q.bytes = q.bytes - old.data.size() + m.data.size();
                // A newer drop report loses nothing that the one it replaces said.
                if (m.key != VIEW_KEY_DROPS) ++q.dropped;
                old = std::move(m);
                return;
            }
        }
    }
    q.bytes += m.data.size();
    q.items.push_back(std::move(m));
    // Only the others count against the bound: kept-latest ones are one per key at most.
    size_t others = 0;
    for (const QueuedMessage& i : q.items)
        if (!i.keep_latest) others += i.data.size();
    // Ends at the latest when no ordinary message is left, because `others` is then 0.
    while (others > max_bytes) {
        for (auto it = q.items.begin(); it != q.items.end(); ++it) {
            if (it->keep_latest) continue;
            others -= it->data.size();
            q.bytes -= it->data.size();
            // Erasing may invalidate `it`, hence the break and a new search from the front; the
            // sizes are subtracted first, while the item still exists.
            q.items.erase(it);
            ++q.dropped;
            break;
        }
    }
}

bool QueuePop(ClientQueue& q, QueuedMessage& out) {
    if (q.items.empty()) return false;
    out = std::move(q.items.front());
    q.items.pop_front();
    // The item has left the queue by now, so its size is taken from `out`.
    q.bytes -= out.data.size();
    return true;
}

// Empty while there is nothing new to tell or the last report is too recent. With 12 dropped and 5
// reported it speaks of 7 messages, 12 since connecting. The caller has to store the new count and
// time after sending, or the same drops are reported again.
std::string DropReport(uint64_t dropped, uint64_t reported, double last_report_s, double now_s) {
    if (dropped <= reported || now_s - last_report_s < VIEW_DROP_REPORT_S) return "";
    return "this client reads slower than the robot publishes: " +
           std::to_string(dropped - reported) + " messages dropped for it (" +
           std::to_string(dropped) + " since it connected)";
}

// Reaching the bound already counts: last drained at 15 s with a bound of 10 s, the client is
// stalled from 25 s on.
bool ClientStalled(double last_drained_s, double now_s, double bound_s) {
    return now_s - last_drained_s >= bound_s;
}

// A changed text is due at once, while an unchanged one is repeated at the interval that also
// spaces drop reports.
bool StatusDue(const std::string& last_text, double last_s, const std::string& text, double now_s) {
    return text != last_text || now_s - last_s >= VIEW_DROP_REPORT_S;
}

std::string TooManyClientsText(int max_clients) {
    return "too many clients: l0view serves at most " + std::to_string(max_clients) +
           " at once (--max-clients)";
}
