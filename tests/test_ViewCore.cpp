// l0view's pure half: options, the protocol's messages both ways, a client's queue and the
// rules for clients that fall behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "ViewCore.h"

namespace {

using nlohmann::json;

// Parses one command line that sets each option away from its default, then checks the untouched
// defaults, then a table of refused command lines. Parsing writes through the first output
// argument and reports through the second.
TEST(ViewOptions, ParsesEveryOptionAndRefusesBadValues) {
    ViewOptions o;
    std::string err;
    // Zero is a legal value for --cmd-timeout, though --stall-timeout 0 and --max-speed 0 are
    // refused in the table below. The parser therefore can't share one "above zero" check between
    // them.
    ASSERT_EQ(ParseViewArgs({"--listen", "0.0.0.0:9000", "--allow-teleop", "--max-clients", "2",
                             "--cmd-timeout", "0", "--max-speed", "0.2", "--max-turn", "1",
                             "--stall-timeout", "3"},
                            o, err),
              VIEW_OK)
        << err;
    EXPECT_EQ(o.host, "0.0.0.0");
    EXPECT_EQ(o.port, 9000);
    EXPECT_TRUE(o.allow_teleop);
    EXPECT_EQ(o.max_clients, 2);
    EXPECT_EQ(o.cmd_timeout_s, 0);
    // Exact comparison of doubles holds here because the option's text and the literal round to
    // the same value.
    EXPECT_EQ(o.max_speed, 0.2);
    EXPECT_EQ(o.max_turn, 1);
    EXPECT_EQ(o.stall_s, 3);

    // An unparsed ViewOptions must already be usable. Its defaults are the cautious ones: it
    // listens on loopback, and teleop stays off until asked for.
    const ViewOptions d;
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, 8765);
    EXPECT_FALSE(d.allow_teleop);
    EXPECT_EQ(d.max_clients, 4);

    // Each err is the start of the expected message, so an entry may leave off the tail. The
    // values sit just past a limit where there is one: port 0 and 65536 on either side of
    // 1..65535, and 0 clients below 1..64.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } bad[] = {
        {{"--listen", "8765"}, "--listen 8765: not ADDR:PORT"},
        {{"--listen", "127.0.0.1:0"}, "--listen 127.0.0.1:0: not ADDR:PORT"},
        {{"--listen", "127.0.0.1:65536"}, "--listen 127.0.0.1:65536"},
        {{"--listen", "::1:8765"}, "--listen ::1:8765"},
        {{"--max-clients", "0"}, "--max-clients 0: not a whole number within 1..64"},
        {{"--max-clients", "2.5"}, "--max-clients 2.5"},
        {{"--cmd-timeout", "-1"}, "--cmd-timeout -1"},
        {{"--max-speed", "0"}, "--max-speed 0: not a positive number up to 10"},
        {{"--max-turn", "nan"}, "--max-turn nan"},
        {{"--stall-timeout", "0"}, "--stall-timeout 0"},
        {{"--max-clients"}, "--max-clients needs a value"},
        {{"--bogus", "1"}, "unknown option --bogus"},
        {{"extra"}, "unexpected argument extra"},
    };
    // Options and error text are fresh for each case, so a message left over from the case before
    // can't satisfy the check.
    for (const auto& b : bad) {
        ViewOptions x;
        std::string e;
        EXPECT_EQ(ParseViewArgs(b.args, x, e), VIEW_USAGE) << b.err;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // Printing the message on failure shows what came instead.
        EXPECT_EQ(e.rfind(b.err, 0), 0u) << e;
    }
}

// An IPv6 address has colons of its own, so the brackets mark where it ends and the port begins;
// the bare ::1:8765 is refused in the table above. The host comes back without its brackets, and
// an empty host is refused in either form.
TEST(ViewOptions, ListenTakesBracketedIpv6) {
    std::string host;
    uint16_t port = 0;
    ASSERT_TRUE(ParseListen("[::1]:8765", host, port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 8765);
    EXPECT_FALSE(ParseListen("[]:8765", host, port));
    EXPECT_FALSE(ParseListen(":8765", host, port));
}

// A client learns from the capabilities whether it may publish. Without teleop neither
// clientPublish nor the list of encodings may appear; with it both must.
TEST(ViewProtocol, ServerInfoOffersClientPublishOnlyWithTeleop) {
    const json plain = json::parse(ServerInfoJson("l0view", false, "s1"));
    EXPECT_EQ(plain["op"], "serverInfo");
    EXPECT_EQ(plain["name"], "l0view");
    EXPECT_EQ(plain["capabilities"], json::array({"time"}));
    EXPECT_FALSE(plain.contains("supportedEncodings"));
    EXPECT_EQ(plain["sessionId"], "s1");
    const json teleop = json::parse(ServerInfoJson("l0view", true, "s1"));
    EXPECT_EQ(teleop["capabilities"], json::array({"time", "clientPublish"}));
    EXPECT_EQ(teleop["supportedEncodings"], json::array({"json"}));
}

TEST(ViewProtocol, AdvertiseAndStatusCarryTheirFields) {
    // The schema goes in as JSON text and must come out as a string holding that text, not as a
    // nested object. Its inner quotes therefore have to be escaped.
    const json a =
        json::parse(AdvertiseJson({{3, "/pose", "foxglove.PoseInFrame", "{\"a\":1}", true}}));
    EXPECT_EQ(a["op"], "advertise");
    ASSERT_EQ(a["channels"].size(), 1u);
    const json& c = a["channels"][0];
    EXPECT_EQ(c["id"], 3);
    EXPECT_EQ(c["topic"], "/pose");
    EXPECT_EQ(c["encoding"], "json");
    EXPECT_EQ(c["schemaName"], "foxglove.PoseInFrame");
    EXPECT_EQ(c["schema"], "{\"a\":1}");
    EXPECT_EQ(c["schemaEncoding"], "jsonschema");
    // Quotes and control characters in a status text stay valid JSON.
    const json s = json::parse(StatusJson(VIEW_WARNING, "a \"b\"\n"));
    EXPECT_EQ(s["op"], "status");
    EXPECT_EQ(s["level"], 1);
    EXPECT_EQ(s["message"], "a \"b\"\n");
}

TEST(ViewProtocol, BinaryFramesAreLittleEndian) {
    // The arguments have a different value in each byte, so a swapped or misplaced byte shows up.
    // The 15 bytes are 1 for the opcode, 4 for the subscription id, 8 for the time and 2 for the
    // payload.
    const std::string m = MessageDataFrame(0x01020304u, 0x1122334455667788ull, "{}");
    const std::string want_m("\x01\x04\x03\x02\x01\x88\x77\x66\x55\x44\x33\x22\x11{}", 15);
    EXPECT_EQ(m, want_m);
    const std::string t = TimeFrame(0x0102030405060708ull);
    EXPECT_EQ(t, std::string("\x02\x08\x07\x06\x05\x04\x03\x02\x01", 9));
}

TEST(ViewProtocol, ClientTextOperations) {
    // A subscription's id is chosen by the client and is separate from the channel it names: here
    // id 7 stands for channel 1. The fatal ASSERTs on kind and size come before indexing, so a
    // failed parse can't read past the vector.
    const ClientOp sub = ParseClientText(
        R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":3},{"id":7,"channelId":1}]})");
    ASSERT_EQ(sub.kind, OP_Subscribe) << sub.why;
    ASSERT_EQ(sub.subscribe.size(), 2u);
    EXPECT_EQ(sub.subscribe[1].id, 7u);
    EXPECT_EQ(sub.subscribe[1].channel, 1u);

    const ClientOp uns = ParseClientText(R"({"op":"unsubscribe","subscriptionIds":[0,7]})");
    ASSERT_EQ(uns.kind, OP_Unsubscribe);
    EXPECT_EQ(uns.ids, (std::vector<uint32_t>{0, 7}));

    const ClientOp adv = ParseClientText(
        R"({"op":"advertise","channels":[{"id":2,"topic":"/cmd_vel","encoding":"json",)"
        R"("schemaName":"geometry_msgs/Twist"}]})");
    ASSERT_EQ(adv.kind, OP_Advertise) << adv.why;
    ASSERT_EQ(adv.advertise.size(), 1u);
    EXPECT_EQ(adv.advertise[0].id, 2u);
    EXPECT_EQ(adv.advertise[0].topic, "/cmd_vel");

    EXPECT_EQ(ParseClientText(R"({"op":"unadvertise","channelIds":[2]})").kind, OP_Unadvertise);
    // A well-formed operation that isn't handled here gives OP_Other, not OP_Malformed, so the
    // caller can tell an unsupported request from a broken one.
    EXPECT_EQ(ParseClientText(R"({"op":"getParameters","parameterNames":[]})").kind, OP_Other);

    // Ids must be whole numbers that fit uint32_t: 4294967296 is 2^32, one above the largest, and
    // must not wrap to 0. The last entry lacks only its schemaName.
    const char* malformed[] = {
        "not json",
        "[1]",
        R"({"subscriptions":[]})",
        R"({"op":"subscribe"})",
        R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":0}]})",
        R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":0}]})",
        R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":0}]})",
        R"({"op":"subscribe","subscriptions":[{"id":1}]})",
        R"({"op":"unsubscribe","subscriptionIds":["a"]})",
        R"({"op":"advertise","channels":[{"id":1,"topic":"/cmd_vel","encoding":"json"}]})",
    };
    for (const char* m : malformed) {
        const ClientOp r = ParseClientText(m);
        EXPECT_EQ(r.kind, OP_Malformed) << m;
        EXPECT_FALSE(r.why.empty()) << m;
    }
}

TEST(ViewProtocol, ClientBinaryMessageData) {
    uint32_t ch = 0;
    std::string payload, why;
    // The length is given because the frame holds zero bytes; built from the literal alone, the
    // string would end after \x05. The id bytes 05 00 00 01 read little-endian as 0x01000005.
    ASSERT_TRUE(ParseClientBinary(std::string("\x01\x05\x00\x00\x01{}", 7), ch, payload, why));
    EXPECT_EQ(ch, 0x01000005u);
    EXPECT_EQ(payload, "{}");
    // Five bytes, the opcode and the channel id, are the shortest valid frame, and an empty
    // payload is no error. The three refusals after it are a cut-off id, another opcode and no
    // bytes at all.
    EXPECT_TRUE(ParseClientBinary(std::string("\x01\x00\x00\x00\x00", 5), ch, payload, why));
    EXPECT_EQ(payload, "");
    EXPECT_FALSE(ParseClientBinary(std::string("\x01\x00\x00", 3), ch, payload, why));
    EXPECT_FALSE(ParseClientBinary(std::string("\x02\x00\x00\x00\x00{}", 7), ch, payload, why));
    EXPECT_FALSE(ParseClientBinary("", ch, payload, why));
}

TEST(ViewProtocol, TwistJson) {
    double l[3], a[3];
    std::string why;
    ASSERT_TRUE(ParseTwistJson(
        R"({"linear":{"x":0.25,"y":0,"z":0},"angular":{"x":0,"y":0,"z":-1e-1}})", l, a, why));
    EXPECT_EQ(l[0], 0.25);
    EXPECT_EQ(a[2], -0.1);
    // All six components must be present and be JSON numbers. Nothing is filled in with zero or
    // converted from a string or a boolean, so a damaged twist can't pass for a different motion.
    const char* bad[] = {
        "",
        "{",
        R"({"linear":{"x":0,"y":0,"z":0}})",
        R"({"linear":{"x":null,"y":0,"z":0},"angular":{"x":0,"y":0,"z":0}})",
        R"({"linear":{"x":"NaN","y":0,"z":0},"angular":{"x":0,"y":0,"z":0}})",
        R"({"linear":{"x":0,"y":0},"angular":{"x":0,"y":0,"z":0}})",
        R"({"linear":[0,0,0],"angular":{"x":0,"y":0,"z":0}})",
        R"({"linear":{"x":true,"y":0,"z":0},"angular":{"x":0,"y":0,"z":0}})",
        // What a sender's NaN or Infinity becomes on the way: null above, or out of range.
        R"({"linear":{"x":1e999,"y":0,"z":0},"angular":{"x":0,"y":0,"z":0}})",
    };
    for (const char* b : bad) {
        EXPECT_FALSE(ParseTwistJson(b, l, a, why)) << b;
        EXPECT_FALSE(why.empty()) << b;
    }
}

TEST(ViewProtocol, TeleopChannelMustBeCmdVelTwistInJson) {
    // An empty string means the channel is accepted; otherwise the text is the reason for refusal.
    // Both spellings of the Twist type pass, but TwistStamped doesn't, even though its name begins
    // the same way.
    EXPECT_EQ(TeleopChannelRefusal({1, "/cmd_vel", "json", "geometry_msgs/Twist"}), "");
    EXPECT_EQ(TeleopChannelRefusal({1, "/cmd_vel", "json", "geometry_msgs/msg/Twist"}), "");
    EXPECT_NE(TeleopChannelRefusal({1, "/other", "json", "geometry_msgs/Twist"}), "");
    EXPECT_NE(TeleopChannelRefusal({1, "/cmd_vel", "cdr", "geometry_msgs/msg/Twist"}), "");
    EXPECT_NE(TeleopChannelRefusal({1, "/cmd_vel", "json", "geometry_msgs/TwistStamped"}), "");
}

// Leaves the third field false, as for ordinary messages; the drop-report test below sets it and
// builds its messages directly.
QueuedMessage Msg(uint32_t key, bool latest, const std::string& data) {
    return QueuedMessage{key, latest, false, data};
}

// Empties the queue through the reference, so whatever a test wants to know of the queued items
// must be read before this call.
std::vector<std::string> Drain(ClientQueue& q) {
    std::vector<std::string> out;
    QueuedMessage m;
    while (QueuePop(q, m)) out.push_back(m.data);
    return out;
}

TEST(ViewQueue, StateChannelsKeepOnlyTheirLatestInPlace) {
    ClientQueue q;
    // The two log messages share key 9 yet both stay, because the latest flag, not the key alone,
    // decides whether a message replaces another. Only pose1 is lost, which gives the one drop.
    QueuePush(q, Msg(1, true, "pose1"));
    QueuePush(q, Msg(9, false, "log1"));
    QueuePush(q, Msg(2, true, "status1"));
    QueuePush(q, Msg(1, true, "pose2"));
    QueuePush(q, Msg(9, false, "log2"));
    EXPECT_EQ(q.dropped, 1u);
    EXPECT_EQ(q.bytes, std::string("pose2log1status1log2").size());
    // The newer pose takes the older one's place, so order across channels is kept.
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"pose2", "log1", "status1", "log2"}));
    EXPECT_EQ(q.bytes, 0u);
}

TEST(ViewQueue, OtherMessagesAreBoundedOldestFirst) {
    ClientQueue q;
    const std::string k(100, 'x');
    QueuePush(q, Msg(1, true, "pose"), 250);
    // A leading digit makes each message 101 bytes: two take 202, a third would make 303. So 2, 3
    // and 4 each push out the oldest, and 3 and 4 remain.
    for (int i = 0; i < 5; ++i) QueuePush(q, Msg(9, false, std::to_string(i) + k), 250);
    // Two of the 101-byte log messages fit in 250; the state message never counts against it.
    EXPECT_EQ(q.dropped, 3u);
    const std::vector<std::string> got = Drain(q);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "pose");
    EXPECT_EQ(got[1], "3" + k);
    EXPECT_EQ(got[2], "4" + k);
}

TEST(ViewQueue, AStalledClientsQueueStaysBounded) {
    ClientQueue q;
    // A minute of every channel at 50 Hz plus log lines, none taken.
    for (int i = 0; i < 3000; ++i) {
        // Each round pushes ten messages: eight states, one log line and one time. The nine with
        // the latest flag replace their predecessors, so only the log lines can pile up.
        for (uint32_t ch = 0; ch < 8; ++ch) QueuePush(q, Msg(ch, true, std::string(300, 'p')));
        QueuePush(q, Msg(100, false, std::string(200, 'l')));
        QueuePush(q, Msg(VIEW_KEY_TIME, true, TimeFrame(i)));
    }
    // The limit covers the log lines; the nine latest-only messages come on top, at no more than
    // 300 bytes each. The item count follows the same way, with 200 bytes to a log line.
    EXPECT_LE(q.bytes, VIEW_QUEUE_BYTES + 9 * 300);
    EXPECT_LE(q.items.size(), VIEW_QUEUE_BYTES / 200 + 9);
    // Every message pushed was either sent on or counted.
    EXPECT_EQ(q.dropped, 3000u * 10 - q.items.size());
}

TEST(ViewQueue, ADropReportReplacedByANewerOneIsNoDrop) {
    ClientQueue q;
    // Without this exception a replaced report would raise the drop count, and that would call for
    // another report.
    QueuePush(q, QueuedMessage{VIEW_KEY_DROPS, true, true, "a"});
    QueuePush(q, QueuedMessage{VIEW_KEY_DROPS, true, true, "b"});
    EXPECT_EQ(q.dropped, 0u);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"b"}));
}

TEST(ViewRules, DropReportsAreNewAndSpaced) {
    // A last of -1e9 stands for no report so far. A report needs drops beyond those already
    // reported and at least a second since the last one: 0.5 s is too soon, 1.0 s is enough. The
    // text gives the new drops first, 12 - 5 = 7, then the total.
    const struct {
        uint64_t dropped, reported;
        double last, now;
        const char* want;  // nullptr: no report
    } cases[] = {
        {0, 0, -1e9, 10, nullptr},
        {5, 5, -1e9, 10, nullptr},
        {5, 0, 9.5, 10, nullptr},
        {5, 0, 9.0, 10,
         "this client reads slower than the robot publishes: 5 messages dropped for it (5 since "
         "it connected)"},
        {12, 5, 8.0, 10,
         "this client reads slower than the robot publishes: 7 messages dropped for it (12 since "
         "it connected)"},
    };
    for (const auto& c : cases) {
        const std::string r = DropReport(c.dropped, c.reported, c.last, c.now);
        // DropReport signals "nothing to say" with an empty string, so nullptr is turned into one;
        // comparing a std::string with a null pointer is undefined.
        EXPECT_EQ(r, c.want ? c.want : "") << c.dropped << " " << c.reported << " " << c.last;
    }
}

TEST(ViewRules, ARepeatedStatusWaitsASecond) {
    // The arguments are the last text and its time, then the new text and the present time. Only
    // an identical text is held back, and at exactly one second it is due again.
    EXPECT_TRUE(StatusDue("", -1e9, "a", 0));
    EXPECT_FALSE(StatusDue("a", 10, "a", 10.5));
    EXPECT_TRUE(StatusDue("a", 10, "b", 10.5));
    EXPECT_TRUE(StatusDue("a", 10, "a", 11));
}

TEST(ViewRules, StallAfterTheBound) {
    // The bound is inclusive: 9.9 s without progress is not yet a stall, 10 s is.
    EXPECT_FALSE(ClientStalled(10, 19.9, 10));
    EXPECT_TRUE(ClientStalled(10, 20, 10));
    EXPECT_EQ(TooManyClientsText(4),
              "too many clients: l0view serves at most 4 at once (--max-clients)");
}

}  // namespace
