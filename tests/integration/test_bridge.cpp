// l0bridge against a real broker: a mosquitto of the test's own on a free localhost port, the
// node on the build's serial link with either the simulator or the test as the controller,
// and mosquitto_sub/mosquitto_pub as the far side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "COM_Protocol.h"
#include "LinkFrames.h"
#include "LoopbackPort.h"
#include "ScriptedController.h"
#include "Robot_Defines_IPC.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;

// The error text of a result; empty when it has none.
std::string ErrorOf(const json& result) {
    // Looks the key up with find, which also copes with a result that is no object, and checks the
    // type before reading. A missing or odd error gives an empty string, so the caller's search
    // for a phrase fails as an expectation instead of throwing.
    const auto it = result.find("error");
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One line of the subscriber's file as Messages() splits it. The raw payload is kept beside the
// parsed body, because topics such as online are compared as text.
struct Message {
    std::string topic;
    std::string payload;
    json body;  // discarded when the payload is not JSON
};

class BridgeStack : public ::testing::Test {
protected:
    // The directory comes first, since the configuration and the output files go into it. Channels
    // and a serial path left by an earlier run are removed before anything starts: StartSim takes
    // the mere existence of that path as the sign that the simulator is ready.
    void SetUp() override {
        char tmpl[] = "/tmp/l0bridge_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The broker drops root for its own user, which must read the files made here.
        chmod(m_dir.c_str(), 0755);
        m_children.SetDir(m_dir);
        m_port = FreeLoopbackPort();
        ASSERT_GT(m_port, 0);
        RemoveNodeChannels();
        unlink(ROBOT_SERIAL_PORT);
    }

    // The children are killed before the channels are unlinked, so that none of them still works
    // on names that are going away. The bridge's output is read after that and before the
    // directory is removed; the two phrases searched for are the ones sanitizer reports carry.
    void TearDown() override {
        m_children.KillAll();
        RemoveNodeChannels();
        unlink(ROBOT_SERIAL_PORT);
        const std::string bridge = ReadFile(m_dir + "/bridge.out");
        EXPECT_EQ(bridge.find("Sanitizer"), std::string::npos) << bridge;
        EXPECT_EQ(bridge.find("runtime error"), std::string::npos) << bridge;
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    pid_t Spawn(std::vector<std::string> args, const std::string& out) {
        return m_children.Spawn(std::move(args), out);
    }

    // Exit status, 128 + signal, or -1 when it still runs after `timeout_s`.
    int Wait(pid_t pid, double timeout_s) { return m_children.Wait(pid, timeout_s); }

    // Waits for the end of the process as well, so that what follows never overlaps with it. Only
    // -1, still running after 10 s, counts as a failure; a death by the signal is fine, for
    // example 128 + 9 = 137 after SIGKILL.
    void Stop(pid_t pid, int sig = SIGTERM) {
        kill(pid, sig);
        EXPECT_NE(Wait(pid, 10), -1);
    }

    // Polls `done` until it holds.
    bool WaitFor(const std::function<bool()>& done, double timeout_s) {
        // The condition is tested first and then again after each 20 ms sleep, on the monotonic
        // clock, so a change of the wall time does not matter. A condition that is always false
        // turns this into a plain pause, which the tests use to give unwanted frames time to show
        // up.
        const double end = Now() + timeout_s;
        while (Now() < end) {
            if (done()) return true;
            usleep(20000);
        }
        return false;
    }

    pid_t StartBroker(const std::string& extra = "") {
        const std::string conf = m_dir + "/mosquitto.conf";
        // Without set_tcp_nodelay the broker holds a small message to a subscriber until the
        // one before it is acknowledged: 40 ms and more on a command's result.
        std::ofstream(conf) << "listener " << m_port << " 127.0.0.1\nset_tcp_nodelay true\n"
                            << (extra.empty() ? "allow_anonymous true\n" : extra);
        const pid_t pid = Spawn({MOSQUITTO_EXE, "-c", conf}, m_dir + "/broker.out");
        EXPECT_TRUE(WaitFor([&] { return LoopbackPortOpen(m_port); }, 10))
            << ReadFile(m_dir + "/broker.out");
        return pid;
    }

    // Returns when the serial path exists, so that a node started afterwards finds its line. This
    // works only because SetUp removed an older path.
    pid_t StartSim() {
        const pid_t pid = Spawn({MOTION_SIM_PATH}, m_dir + "/sim.out");
        EXPECT_TRUE(WaitFor(
            [] {
                struct stat st {};
                return stat(ROBOT_SERIAL_PORT, &st) == 0;
            },
            5));
        return pid;
    }

    // Does not wait for the node to be ready; tests that need it wait for a state message that
    // satisfies LinkUp.
    pid_t StartNode() { return Spawn({LEVEL0_NODE_EXE}, m_dir + "/node.out"); }

    // Always connects to 127.0.0.1. The TLS tests build their own command line, because their
    // certificate names only localhost.
    pid_t StartBridge(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {L0BRIDGE_PATH, "--broker",
                                         "127.0.0.1:" + std::to_string(m_port), "--robot", "r1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Spawn(args, m_dir + "/bridge.out");
    }

    // A subscriber to everything of robot r1, its lines in a file of its own.
    pid_t Subscribe(std::vector<std::string> extra = {}) {
        // A new file for each subscriber makes Messages() start from nothing: whatever an earlier
        // subscriber received no longer counts. Tests rely on this to tell messages after a
        // restart from those before it.
        m_sub_file = m_dir + "/sub" + std::to_string(++m_subs) + ".out";
        std::vector<std::string> args = {MOSQUITTO_SUB_EXE,      "-h", "127.0.0.1", "-p",
                                         std::to_string(m_port), "-v", "-t",        "robots/r1/#"};
        // The extra options come last, so that the -h localhost of the TLS tests overrides the
        // address given above.
        args.insert(args.end(), extra.begin(), extra.end());
        return Spawn(args, m_sub_file);
    }

    // QoS 1, so that the broker has the message when this returns; `extra`: mosquitto_pub's own
    // options (-r, MQTT 5 properties).
    void Publish(const std::string& topic, const std::string& payload,
                 std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {MOSQUITTO_PUB_EXE,
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(m_port),
                                         "-q",
                                         "1",
                                         "-t",
                                         topic,
                                         "-m",
                                         payload};
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t pid = Spawn(args, m_dir + "/pub.out");
        // A failed assertion here leaves only this helper; the calling test goes on and fails at
        // its next wait for a result.
        ASSERT_EQ(Wait(pid, 10), 0) << ReadFile(m_dir + "/pub.out");
    }
    void Command(const std::string& payload, std::vector<std::string> extra = {}) {
        Publish("robots/r1/cmd", payload, std::move(extra));
    }

    // How often the bridge said it is online: it subscribes before it says so.
    int OnlineCount() const {
        // Counts since the latest Subscribe(), not since the bridge started. With one subscriber
        // running through a bridge restart, a count of two means that the second connection is
        // ready for commands.
        int n = 0;
        for (const Message& m : Messages())
            n += m.topic == "robots/r1/online" && m.payload == "true";
        return n;
    }

    // The results of `id` so far.
    std::vector<json> ResultsOf(const std::string& id) const {
        // Gathers the whole list where Seen() stops at one match, so that a test can prove a
        // command was answered exactly once. The object check must precede value(), which throws
        // on other JSON types; a missing or null id does not equal a string.
        std::vector<json> out;
        for (const Message& m : Messages())
            if (m.topic == "robots/r1/cmd/result" && m.body.is_object() &&
                m.body.value("id", json()) == id)
                out.push_back(m.body);
        return out;
    }

    // Reads the whole file again at each call. The subscriber only appends to it, so an index into
    // one result stays valid in a later, longer one; the loop over bad commands depends on that.
    std::vector<Message> Messages() const {
        std::vector<Message> out;
        std::istringstream in(ReadFile(m_sub_file));
        std::string line;
        while (std::getline(in, line)) {
            // The subscriber prints the topic, a space and the payload. Only the first space
            // separates them, so spaces inside the payload survive; a line without one is a topic
            // with an empty payload.
            const size_t space = line.find(' ');
            Message m;
            m.topic = line.substr(0, space);
            m.payload = space == std::string::npos ? "" : line.substr(space + 1);
            // With exceptions switched off, text that is not JSON gives a discarded value, for
            // which is_object() is false. A line caught half written is handled the same way and
            // is whole at a later poll.
            m.body = json::parse(m.payload, nullptr, false);
            out.push_back(m);
        }
        return out;
    }

    // The latest message on `leaf` for which `pred` holds.
    bool Seen(const std::string& leaf, const std::function<bool(const Message&)>& pred,
              Message* found = nullptr) const {
        // Searches from the newest message back and passes over those that `pred` rejects. A match
        // therefore says that such a message arrived since the last Subscribe(), not that it is
        // the last one on the topic.
        const std::vector<Message> all = Messages();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->topic == "robots/r1/" + leaf && pred(*it)) {
                if (found) *found = *it;
                return true;
            }
        }
        return false;
    }

    // Holds as soon as one state message since the last Subscribe() fits, even an older one. To
    // wait for a new situation, subscribe again first or ask for something that older messages
    // cannot have, such as another node_pid. On a timeout `found` is left as it was.
    bool WaitState(const std::function<bool(const json&)>& pred, double timeout_s,
                   json* found = nullptr) {
        Message m;
        const bool ok = WaitFor(
            [&] {
                return Seen(
                    "state",
                    [&](const Message& x) { return !x.body.is_discarded() && pred(x.body); }, &m);
            },
            timeout_s);
        if (ok && found) *found = m.body;
        return ok;
    }

    // The first result for `id` that `is_it` accepts.
    bool WaitCmdResult(const std::string& id, const std::function<bool(const json&)>& is_it,
                       json& out, double timeout_s) {
        Message m;
        const bool ok = WaitFor(
            [&] {
                return Seen(
                    "cmd/result",
                    [&](const Message& x) {
                        return x.body.is_object() && x.body.value("id", json()) == id &&
                               is_it(x.body);
                    },
                    &m);
            },
            timeout_s);
        // Assigned even on a timeout, when it is null, so a caller that reuses one variable never
        // sees the result of an earlier command.
        out = m.body;
        return ok;
    }

    // A goto is answered twice under the same id: first whether it was taken, later how it ended.
    // The key accepted picks out the first answer and WaitDone() waits for the second.
    bool WaitResult(const std::string& id, json& result, double timeout_s = 10) {
        return WaitCmdResult(
            id, [](const json& b) { return b.contains("accepted"); }, result, timeout_s);
    }

    bool WaitDone(const std::string& id, json& done, double timeout_s) {
        return WaitCmdResult(
            id, [](const json& b) { return b.value("done", false); }, done, timeout_s);
    }

    // The defaults make a state without these keys count as down. The link is looked at only when
    // the node is alive.
    static bool LinkUp(const json& s) {
        return s.value("node_alive", false) && s.value("link", "") == "up";
    }

    std::string m_dir;
    int m_port = 0;
    ChildProcesses m_children;
    // The file of the newest subscriber, the only one that Messages() and the waits built on it
    // read.
    std::string m_sub_file;
    int m_subs = 0;
};

// The test is the controller: it feeds status frames, so that the node's link is up, and
// collects every command frame the node writes.
class BridgeOnTestLine : public BridgeStack {
protected:
    // The base class must go first, because it removes the serial path that the controller is then
    // started on. The report is set before the start, so that the status is in place from the
    // beginning.
    void SetUp() override {
        BridgeStack::SetUp();
        m_ctl.SetReport({{STAT_MOVE_STOP, 0, 0, 0}, {1000, ME_STATE_Done}});
        ASSERT_TRUE(m_ctl.Start(ROBOT_SERIAL_PORT));
    }

    // The motion frames the node wrote after the first `from`.
    std::vector<MCB_t> MotionFrames(size_t from = 0) {
        // `from` is a number of commands counted earlier with Commands().size(). Limiting it to
        // the present size keeps the iterator in range: with 3 commands, a `from` of 1 gives the
        // last two and a `from` of 5 gives none.
        const std::vector<MCB_t> all = m_ctl.Commands();
        return std::vector<MCB_t>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                  all.end());
    }

    // Lives until the fixture object is destroyed, which is after TearDown(), so the node is
    // killed while its controller is still there.
    ScriptedController m_ctl;
};

TEST_F(BridgeOnTestLine, MoveReachesTheLineAndBadCommandsDoNot) {
    StartBroker();
    StartNode();
    Subscribe();
    // The rate is set far above what this test sends, since a refusal for too many commands would
    // replace the error texts expected below.
    StartBridge({"--max-cmd-rate", "1000"});
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");

    struct Case {
        std::string payload;
        const char* says;
    };
    // Each payload breaks one rule and names a phrase that its refusal must contain. Two are less
    // plain: 1e999 is beyond the range of a double, so the parser itself rejects it, and 0.2 mm is
    // 0.2 x 2.474 = 0.49 encoder ticks, less than the one tick a move needs.
    const std::vector<Case> bad = {
        {"forward 100", "not JSON"},
        {R"({"id":"b1","move":"fly","amount":10})", "unknown move"},
        {R"({"id":"b2","move":"forward","amount":"100"})", "amount must be a number"},
        {R"({"id":"b3","move":"forward","amount":100,"force":true})", "unknown field"},
        {R"({"id":"b4","move":"forward","amount":30000})", "out of range"},
        {R"({"id":"b5","move":"left","amount":1e999})", "not JSON"},
        {R"({"id":"b6","move":"forward","amount":0.2})", "less than one encoder tick"},
        {R"({"id":"b7","goto":{"x_mm":1,"y_mm":2}})", "heading_deg"},
        {R"({"id":"b8","stop":false})", "stop must be true"},
        {R"({"id":"b9","move":"stop","p":")" + std::string(4200, 'x') + "\"}", "over the limit"},
    };
    // Frames the node wrote while starting lie before this mark and are left out of the checks.
    const size_t line_before = m_ctl.Commands().size();
    for (const Case& c : bad) {
        SCOPED_TRACE(c.payload.substr(0, 60));
        // Counts messages of all topics, since it serves as an index into Messages(). The loop
        // below looks for a result from there on, so the refusal of the previous case cannot be
        // taken for this one.
        const size_t results_before = Messages().size();
        Command(c.payload);
        // Refusals without a usable id come back with a null id: wait for the next result.
        ASSERT_TRUE(WaitFor(
            [&] {
                const auto all = Messages();
                for (size_t i = results_before; i < all.size(); ++i)
                    if (all[i].topic == "robots/r1/cmd/result") return true;
                return false;
            },
            10));
        Message r;
        ASSERT_TRUE(Seen(
            "cmd/result", [](const Message&) { return true; }, &r));
        EXPECT_EQ(r.body["accepted"], false) << r.payload;
        EXPECT_NE(r.body.value("error", "").find(c.says), std::string::npos) << r.payload;
    }
    // Nothing of them on the line, while the line itself works.
    WaitFor([] { return false; }, 0.3);
    // The pause before this gives a wrongly accepted command time to reach the line; an immediate
    // look would prove little.
    EXPECT_TRUE(MotionFrames(line_before).empty());

    Command(R"({"id":"ok1","move":"forward","amount":100,"speed":500})");
    json result;
    ASSERT_TRUE(WaitResult("ok1", result));
    EXPECT_EQ(result["accepted"], true) << result;
    ASSERT_TRUE(WaitFor([&] { return !MotionFrames(line_before).empty(); }, 5));
    const MCB_t sent = MotionFrames(line_before).front();
    EXPECT_EQ(sent.cmd_move, CMD_MOVE_Forward);
    EXPECT_EQ(sent.SetDis, 247);  // 100 x 2.474
    EXPECT_EQ(sent.SetSpeed, 500);
}

// The sender's clock as sent_at, in milliseconds.
std::string SentAtNow() {
    // Wall time, unlike Now(), because the value travels as a timestamp. The nanoseconds are cut
    // to whole milliseconds: 12 s and 345678901 ns become 12000 + 345 = 12345.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::to_string(ts.tv_sec * 1000LL + ts.tv_nsec / 1000000);
}

// A retained command would run at every connect: published before the bridge starts, and
// while it runs, it is refused each time, cleared, and never seen again.
TEST_F(BridgeOnTestLine, RetainedCommandsNeverRunAndAreCleared) {
    StartBroker();
    StartNode();
    Command(R"({"id":"retained1","move":"forward","amount":1000})", {"-r"});
    Subscribe();
    pid_t bridge = StartBridge();
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");
    const size_t line_before = m_ctl.Commands().size();
    json r;
    ASSERT_TRUE(WaitResult("retained1", r)) << ReadFile(m_sub_file);
    EXPECT_EQ(r["accepted"], false) << r;
    EXPECT_NE(ErrorOf(r).find("retained"), std::string::npos) << r;
    EXPECT_NE(ErrorOf(r).find("cleared"), std::string::npos) << r;

    // Carries a fresh sent_at and arrives while the bridge is running, so its age is no ground for
    // a refusal; the text has to name the retained flag.
    Command(R"({"id":"retained2","move":"left","amount":90,"sent_at":)" + SentAtNow() + "}",
            {"-r"});
    ASSERT_TRUE(WaitResult("retained2", r));
    EXPECT_EQ(r["accepted"], false) << r;
    EXPECT_NE(ErrorOf(r).find("retained"), std::string::npos) << r;

    // A new start of the bridge finds nothing retained any more.
    Stop(bridge);
    bridge = StartBridge();
    ASSERT_TRUE(WaitFor([&] { return OnlineCount() >= 2; }, 10)) << ReadFile(m_dir + "/bridge.out");
    Command(R"({"id":"after","move":"forward","amount":100,"sent_at":)" + SentAtNow() + "}");
    ASSERT_TRUE(WaitResult("after", r));
    EXPECT_EQ(r["accepted"], true) << r;
    ASSERT_TRUE(WaitFor([&] { return !MotionFrames(line_before).empty(); }, 5));
    WaitFor([] { return false; }, 0.3);
    // A command the broker still held would have been delivered to the second bridge and answered
    // again. Exactly one result for each shows that it was gone by then.
    EXPECT_EQ(ResultsOf("retained1").size(), 1u) << ReadFile(m_sub_file);
    EXPECT_EQ(ResultsOf("retained2").size(), 1u) << ReadFile(m_sub_file);
    // The only motion on the line is the last command's: 100 mm, not 1000 or a turn.
    const std::vector<MCB_t> frames = MotionFrames(line_before);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd_move, CMD_MOVE_Forward);
    EXPECT_EQ(frames[0].SetDis, 247);
}

// Commands published while the bridge is stopped wait in its socket. Whatever time they
// carry, or none, they are refused once it runs again, and the line stays quiet.
TEST_F(BridgeOnTestLine, CommandsQueuedWhileTheBridgeIsStoppedNeverRun) {
    StartBroker();
    StartNode();
    Subscribe();
    const pid_t bridge = StartBridge();
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");
    const size_t line_before = m_ctl.Commands().size();

    // The stopped process keeps its connection, so the broker goes on delivering into the socket
    // while nothing reads it.
    ASSERT_EQ(kill(bridge, SIGSTOP), 0);
    const double stopped = Now();
    Command(R"({"id":"untimed","move":"forward","amount":200})");
    Command(R"({"id":"timed","move":"forward","amount":200,"sent_at":)" + SentAtNow() + "}");
    // Message expiry is a property of MQTT 5, hence the -V option.
    Command(R"({"id":"expiring","move":"forward","amount":200})",
            {"-V", "5", "-D", "publish", "message-expiry-interval", "3"});
    // Measured from the stop, so the time spent publishing is part of the 5 s. That leaves the
    // last command older than its 3 s expiry: if publishing took 1 s, it is about 4 s old. The
    // limit of 6 s is only an upper bound.
    WaitFor([&] { return Now() - stopped >= 5.0; }, 6);
    ASSERT_EQ(kill(bridge, SIGCONT), 0);

    struct Case {
        const char* id;
        const char* says;
    };
    const Case cases[] = {
        {"untimed", "neither sent_at nor a message expiry"},
        {"timed", "stale: sent"},
        {"expiring", "message expiry of 3 s ran out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        json r;
        ASSERT_TRUE(WaitResult(c.id, r)) << ReadFile(m_sub_file) << ReadFile(m_dir + "/bridge.out");
        EXPECT_EQ(r["accepted"], false) << r;
        EXPECT_NE(ErrorOf(r).find(c.says), std::string::npos) << r;
    }
    WaitFor([] { return false; }, 0.5);
    EXPECT_TRUE(MotionFrames(line_before).empty());

    // The bridge connected afresh, and takes fresh commands, timed or not. It subscribes before
    // it says online, so the second `true` means the new subscription is in place.
    ASSERT_TRUE(WaitFor([&] { return OnlineCount() >= 2; }, 10)) << ReadFile(m_dir + "/bridge.out");
    EXPECT_NE(ReadFile(m_dir + "/bridge.out").find("connecting afresh"), std::string::npos);
    Command(R"({"id":"fresh1","move":"left","amount":10,"sent_at":)" + SentAtNow() + "}");
    // Has no time either, like the refused "untimed". It is accepted here, so a missing time alone
    // is no reason for refusal; it counts only after a pause.
    Command(R"({"id":"fresh2","move":"left","amount":20})");
    for (const char* id : {"fresh1", "fresh2"}) {
        json r;
        ASSERT_TRUE(WaitResult(id, r)) << id;
        EXPECT_EQ(r["accepted"], true) << r;
    }
    ASSERT_TRUE(WaitFor([&] { return MotionFrames(line_before).size() >= 2; }, 5));
    // The queued commands were all forward moves, so a frame that is not a left turn would betray
    // one of them.
    for (const MCB_t& f : MotionFrames(line_before)) EXPECT_EQ(f.cmd_move, CMD_MOVE_TurnLeft);
}

TEST_F(BridgeOnTestLine, CommandsBeyondTheRateAreRefusedButStopPasses) {
    StartBroker();
    StartNode();
    Subscribe();
    // Half a command a second is one in two seconds. The second command goes out as soon as the
    // first is answered, well within that time.
    StartBridge({"--max-cmd-rate", "0.5"});
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");
    const size_t line_before = m_ctl.Commands().size();
    json r;
    Command(R"({"id":"r1","move":"left","amount":10})");
    ASSERT_TRUE(WaitResult("r1", r));
    EXPECT_EQ(r["accepted"], true) << r;
    Command(R"({"id":"r2","move":"left","amount":10})");
    ASSERT_TRUE(WaitResult("r2", r));
    EXPECT_EQ(r["accepted"], false) << r;
    EXPECT_NE(ErrorOf(r).find("too many commands"), std::string::npos) << r;
    Command(R"({"id":"r3","stop":true})");
    ASSERT_TRUE(WaitResult("r3", r));
    EXPECT_EQ(r["accepted"], true) << r;
    ASSERT_TRUE(WaitFor([&] { return MotionFrames(line_before).size() >= 2; }, 5));
    WaitFor([] { return false; }, 0.3);
    const std::vector<MCB_t> frames = MotionFrames(line_before);
    // Exactly two frames, the turn and the stop: the refused command in between left none, and the
    // pause above gave a third one time to appear.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].cmd_move, CMD_MOVE_TurnLeft);
    EXPECT_EQ(frames[1].cmd_move, CMD_MOVE_Stop);
}

// An estop on the command topic latches the node's emergency stop: one stop on the line, every
// move refused with who latched it, the state says so; a release lets moves through again.
TEST_F(BridgeOnTestLine, EstopLatchesAndReleaseLetsMovesThrough) {
    StartBroker();
    StartNode();
    Subscribe();
    StartBridge();
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");
    json r, s;
    Command(R"({"id":"m1","move":"forward","amount":100})");
    ASSERT_TRUE(WaitResult("m1", r));
    EXPECT_EQ(r["accepted"], true) << r;
    ASSERT_TRUE(WaitState(
        [](const json& x) { return x["driver"].is_object() && x["driver"]["name"] == "l0bridge"; },
        5, &s))
        << s;
    EXPECT_EQ(s["driver"]["class"], "autonomy");
    const size_t line_before = m_ctl.Commands().size();
    Command(R"({"id":"e1","estop":true})");
    ASSERT_TRUE(WaitResult("e1", r));
    EXPECT_EQ(r["accepted"], true) << r;
    ASSERT_TRUE(WaitFor([&] { return MotionFrames(line_before).size() >= 1; }, 5));
    EXPECT_EQ(MotionFrames(line_before)[0].cmd_move, CMD_MOVE_Stop);
    Command(R"({"id":"m2","move":"forward","amount":100})");
    ASSERT_TRUE(WaitResult("m2", r));
    EXPECT_EQ(r["accepted"], false) << r;
    EXPECT_EQ(ErrorOf(r).rfind("emergency stop latched by ", 0), 0u) << r;
    ASSERT_TRUE(WaitState(
        [](const json& x) { return x["estop"].is_object() && x["estop"]["latched"] == true; }, 5,
        &s));
    EXPECT_EQ(s["estop"]["by"]["name"], "l0bridge") << s;
    EXPECT_EQ(MotionFrames(line_before).size(), 1u) << "nothing after the latch's stop";
    Command(R"({"id":"r1","release":true})");
    ASSERT_TRUE(WaitResult("r1", r));
    EXPECT_EQ(r["accepted"], true) << r;
    Command(R"({"id":"m3","move":"left","amount":10})");
    ASSERT_TRUE(WaitResult("m3", r));
    EXPECT_EQ(r["accepted"], true) << r;
    ASSERT_TRUE(WaitFor([&] { return MotionFrames(line_before).size() >= 2; }, 5));
    EXPECT_EQ(MotionFrames(line_before)[1].cmd_move, CMD_MOVE_TurnLeft);
}

TEST_F(BridgeStack, StateHasTheDocumentedKeysAndThePoseFollowsAMove) {
    StartBroker();
    StartSim();
    StartNode();
    Subscribe();
    StartBridge();
    json s;
    ASSERT_TRUE(WaitState(LinkUp, 15, &s)) << ReadFile(m_dir + "/bridge.out");
    EXPECT_EQ(s["robot"], "r1");
    EXPECT_TRUE(s["seq"].is_number_unsigned());
    EXPECT_EQ(s["time"].get<std::string>().size(), 24u);  // 2024-05-01T12:34:56.789Z
    EXPECT_EQ(s["time"].get<std::string>().back(), 'Z');
    for (const char* k : {"x_mm", "y_mm", "heading_deg"}) EXPECT_TRUE(s["pose"][k].is_number());
    for (const char* k : {"state", "serial", "exec"}) EXPECT_TRUE(s["motion"].contains(k)) << k;
    for (const char* k :
         {"gyro_angle_deg", "gyro_rate_deg_s", "ir_left_raw", "ir_right_raw", "ir_left_cm",
          "ir_right_cm", "hall_left_ticks", "hall_right_ticks", "drop", "suspend", "compact"})
        EXPECT_TRUE(s["sensors"].contains(k)) << k;
    EXPECT_TRUE(s["sensors"]["conditions"].is_array());
    EXPECT_TRUE(Seen("online", [](const Message& m) { return m.payload == "true"; }));

    Command(R"({"id":"m1","move":"forward","amount":200})");
    json r;
    ASSERT_TRUE(WaitResult("m1", r));
    EXPECT_EQ(r["accepted"], true) << r;
    // The run ends on the simulated robot, 200 mm ahead.
    ASSERT_TRUE(WaitState(
        [](const json& x) {
            return x["motion"].is_object() && x["motion"]["exec"] == "ME_STATE_Done" &&
                   x["motion"]["state"] == "STAT_MOVE_STOP" && x["pose"].is_object() &&
                   x["pose"]["x_mm"].get<double>() > 190;
        },
        15, &s));
    EXPECT_NEAR(s["pose"]["x_mm"].get<double>(), 200.0, 2.0) << s;
    EXPECT_NEAR(s["pose"]["y_mm"].get<double>(), 0.0, 1.0) << s;
}

// The closed loop of `l0ctl goto` behind the broker: the goal is reached on the simulated
// robot; a stop ends a goto early, and nothing else is taken while one runs.
TEST_F(BridgeStack, GotoReportsDoneAndReachedAndStopCancelsIt) {
    StartBroker();
    StartSim();
    StartNode();
    Subscribe();
    StartBridge();
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");

    Command(R"({"id":"g1","goto":{"x_mm":300,"y_mm":-200,"heading_deg":45}})");
    json r;
    ASSERT_TRUE(WaitResult("g1", r));
    EXPECT_EQ(r["accepted"], true) << r;
    // Sent while g1 is still driving; the refusal must name the goto that blocks it.
    Command(R"({"id":"during","move":"forward","amount":10})");
    ASSERT_TRUE(WaitResult("during", r));
    EXPECT_EQ(r["accepted"], false) << ReadFile(m_sub_file);
    EXPECT_NE(ErrorOf(r).find("goto g1 is running"), std::string::npos) << r;
    EXPECT_TRUE(WaitState([](const json& x) { return x["goto"] == "g1"; }, 5));
    json done;
    ASSERT_TRUE(WaitDone("g1", done, 60)) << ReadFile(m_dir + "/bridge.out");
    EXPECT_EQ(done["reached"], true) << done;
    EXPECT_NEAR(done["pose"]["x_mm"].get<double>(), 300.0, 10.0) << done;
    EXPECT_NEAR(done["pose"]["y_mm"].get<double>(), -200.0, 10.0) << done;
    EXPECT_NEAR(done["pose"]["heading_deg"].get<double>(), 45.0, 1.0) << done;

    // The goal lies 2700 mm beyond the last one, which leaves time to stop the run on its way.
    Command(R"({"id":"g2","goto":{"x_mm":3000,"y_mm":-200,"heading_deg":0}})");
    ASSERT_TRUE(WaitResult("g2", r));
    EXPECT_EQ(r["accepted"], true) << r;
    ASSERT_TRUE(WaitState(
        [](const json& x) {
            return x["motion"].is_object() && x["motion"]["state"] == "STAT_MOVE_FORWARD";
        },
        20));
    Command(R"({"id":"halt","stop":true})");
    ASSERT_TRUE(WaitResult("halt", r));
    EXPECT_EQ(r["accepted"], true) << r;
    // The stop is answered under its own id, while the goto it ended still reports under g2, as
    // done but not reached.
    ASSERT_TRUE(WaitDone("g2", done, 10));
    EXPECT_EQ(done["reached"], false) << done;
    EXPECT_NE(ErrorOf(done).find("cancelled"), std::string::npos) << done;
    EXPECT_TRUE(WaitState(
        [](const json& x) {
            return x["goto"].is_null() && x["motion"].is_object() &&
                   x["motion"]["state"] == "STAT_MOVE_STOP";
        },
        10));
}

TEST_F(BridgeStack, OnlineTurnsFalseOnAStopAndOnAKill) {
    StartBroker();
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        // A new subscriber in each pass begins with an empty file, so the "true" of the first
        // bridge cannot stand in for the second.
        const pid_t sub = Subscribe();
        const pid_t bridge = StartBridge();
        ASSERT_TRUE(WaitFor(
            [&] { return Seen("online", [](const Message& m) { return m.payload == "true"; }); },
            10))
            << ReadFile(m_dir + "/bridge.out");
        kill(bridge, sig);
        EXPECT_NE(Wait(bridge, 10), -1);
        // SIGKILL: the broker sends the will when it notices the closed connection.
        EXPECT_TRUE(WaitFor(
            [&] { return Seen("online", [](const Message& m) { return m.payload == "false"; }); },
            10));
        Stop(sub);
    }
}

TEST_F(BridgeStack, BrokerRestartOnTheSamePortSubscribesAgain) {
    pid_t broker = StartBroker();
    StartSim();
    StartNode();
    StartBridge();
    Subscribe();
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");

    Stop(broker, SIGKILL);
    usleep(500000);
    broker = StartBroker();
    const double restarted = Now();
    Subscribe();
    // Reads the new subscriber's file, so this state was received after the restart. The wait
    // allows more than the 5 s demanded below, so a slow reconnect fails with its time shown.
    ASSERT_TRUE(WaitState(LinkUp, 10)) << ReadFile(m_dir + "/bridge.out");
    EXPECT_LT(Now() - restarted, 5.0);
    EXPECT_TRUE(Seen("online", [](const Message& m) { return m.payload == "true"; }));

    // State messages only show that the bridge can publish again. An answered command shows that
    // its own subscription is back too.
    Command(R"({"id":"after","move":"left","amount":45})");
    json r;
    ASSERT_TRUE(WaitResult("after", r)) << ReadFile(m_dir + "/bridge.out");
    EXPECT_EQ(r["accepted"], true) << r;
    json s;
    EXPECT_TRUE(WaitState(
        [](const json& x) {
            return x["pose"].is_object() && x["pose"]["heading_deg"].get<double>() > 44;
        },
        10, &s));
    const std::string log = ReadFile(m_dir + "/bridge.out");
    EXPECT_NE(log.find("connected again"), std::string::npos) << log;
}

TEST_F(BridgeStack, WaitsForABrokerThatIsNotUpYetAndSaysSoOnce) {
    StartBridge();
    usleep(2500000);  // several tries
    StartBroker();
    const double up = Now();
    Subscribe();
    // No node runs in this test, so the content does not matter: one state message proves that the
    // bridge has connected.
    ASSERT_TRUE(WaitState([](const json&) { return true; }, 10));
    EXPECT_LT(Now() - up, 5.0);
    const std::string log = ReadFile(m_dir + "/bridge.out");
    size_t count = 0;
    // Goes on one character after each hit, so repeated lines are counted and a message printed at
    // every try would fail the test.
    for (size_t at = log.find("not reachable"); at != std::string::npos;
         at = log.find("not reachable", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << log;
}

TEST_F(BridgeStack, NodeRestartShowsInTheStateAndCommandsWaitForIt) {
    StartBroker();
    StartSim();
    pid_t node = StartNode();
    Subscribe();
    StartBridge();
    json s;
    ASSERT_TRUE(WaitState(LinkUp, 15, &s)) << ReadFile(m_dir + "/bridge.out");
    const int first_pid = s["node_pid"];

    // SIGKILL gives the node no chance to tidy up or announce its end, so the bridge has to find
    // out by itself that it is gone.
    Stop(node, SIGKILL);
    // The default is true here, so that a state without the key is not taken for a dead node.
    ASSERT_TRUE(WaitState([](const json& x) { return !x.value("node_alive", true); }, 10, &s));
    EXPECT_TRUE(s["node_reason"].is_string()) << s;
    EXPECT_TRUE(s["motion"].is_null()) << s;
    Command(R"({"id":"while_down","move":"forward","amount":50})");
    json r;
    ASSERT_TRUE(WaitResult("while_down", r));
    EXPECT_EQ(r["accepted"], false);
    EXPECT_NE(ErrorOf(r).find("the node is not running"), std::string::npos) << r;

    node = StartNode();
    // The same subscriber file still holds states of the first node with its link up. Only the
    // different pid makes this wait for the new one.
    ASSERT_TRUE(WaitState(
        [&](const json& x) { return LinkUp(x) && x["node_pid"].get<int>() != first_pid; }, 15));
    Command(R"({"id":"back","move":"forward","amount":50})");
    ASSERT_TRUE(WaitResult("back", r));
    EXPECT_EQ(r["accepted"], true) << r;
}

// With nothing to do the bridge sleeps: no frames from a silent line, no message from the
// broker. It wakes for its state period and its look at the node (10 a second each, one
// wake-up for both), not on a polling clock; the loop that looked every 2 ms woke some 470
// times a second.
TEST_F(BridgeStack, ASilentNodeAndAQuietBrokerLeaveTheBridgeAsleep) {
    StartBroker();
    const pid_t sim = StartSim();
    StartNode();
    Subscribe();
    const pid_t bridge = StartBridge();
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");
    struct Phase {
        const char* what;
        bool line_silent;
        double seconds;
    };
    for (const Phase& p :
         {Phase{"frames at 50 a second", false, 2.0}, Phase{"a silent line", true, 5.0}}) {
        SCOPED_TRACE(p.what);
        if (p.line_silent) {
            kill(sim, SIGSTOP);
            // The node calls the line silent after a while: news, once.
            ASSERT_TRUE(
                WaitState([](const json& x) { return x.value("link", "") == "silent"; }, 5));
        }
        const long before = ProcVoluntarySwitches(bridge);
        const double t0 = Now();
        usleep(static_cast<useconds_t>(p.seconds * 1e6));
        const double per_s = (ProcVoluntarySwitches(bridge) - before) / (Now() - t0);
        ASSERT_GE(before, 0);
        EXPECT_LT(per_s, 40.0);
        EXPECT_GT(per_s, 5.0) << "the state period's wake-ups";
    }
    kill(sim, SIGCONT);
}

// A client of the test's own on the broker, for times the command-line clients cannot give:
// it stamps each command as it publishes it and each result as it arrives.
class TimingClient {
public:
    explicit TimingClient(int port) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        // Its own small-packet delay would be part of every round trip.
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(m_mosq,
                                       [](mosquitto*, void* self, const mosquitto_message* m) {
                                           static_cast<TimingClient*>(self)->OnMessage(*m);
                                       });
        m_ok =
            mosquitto_connect(m_mosq, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS &&
            mosquitto_subscribe(m_mosq, nullptr, "robots/r1/cmd/result", 1) == MOSQ_ERR_SUCCESS &&
            mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    ~TimingClient() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
        mosquitto_lib_cleanup();
    }
    bool ok() const { return m_ok; }

    // Seconds from publishing `payload` to its result with `id`; -1 when none within 5 s.
    double RoundTrip(const std::string& id, const std::string& payload) {
        const double sent = Now();
        mosquitto_publish(m_mosq, nullptr, "robots/r1/cmd", static_cast<int>(payload.size()),
                          payload.data(), 1, false);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_arrived.count(id); }))
            return -1;
        return m_arrived[id] - sent;
    }

private:
    void OnMessage(const mosquitto_message& m) {
        const json j =
            json::parse(static_cast<const char*>(m.payload),
                        static_cast<const char*>(m.payload) + m.payloadlen, nullptr, false);
        if (!j.is_object() || !j.contains("accepted") || !j["id"].is_string()) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_arrived.emplace(j["id"].get<std::string>(), Now());
        m_cv.notify_all();
    }

    mosquitto* m_mosq = nullptr;
    bool m_ok = false;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, double> m_arrived;
};

// A command's result goes out as soon as the command is decided, without waiting for the
// acknowledgement of the bridge's state before it (the small-packet delay, which cost 40 ms
// or more on a quarter to two thirds of the commands).
TEST_F(BridgeStack, ACommandsResultComesBackInMilliseconds) {
    StartBroker();
    StartSim();
    StartNode();
    Subscribe();
    StartBridge();
    ASSERT_TRUE(WaitState(LinkUp, 15)) << ReadFile(m_dir + "/bridge.out");
    TimingClient client(m_port);
    ASSERT_TRUE(client.ok());
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
        const std::string id = "t" + std::to_string(i);
        // A turn to and fro by 5 degrees, in step with the state messages around it.
        const double t =
            client.RoundTrip(id, R"({"id":")" + id + R"(","move":")" + (i % 2 ? "right" : "left") +
                                     R"(","amount":5,"sent_at":)" + SentAtNow() + "}");
        ASSERT_GE(t, 0) << id << " had no result: " << ReadFile(m_dir + "/bridge.out");
        ms.push_back(t * 1000);
        usleep(70000);
    }
    std::sort(ms.begin(), ms.end());
    const long slow = std::count_if(ms.begin(), ms.end(), [](double x) { return x > 30; });
    EXPECT_LE(slow, 3) << "median " << ms[ms.size() / 2] << " ms, max " << ms.back() << " ms";
    EXPECT_LT(ms[ms.size() / 2], 15.0);
}

// A CA of the test's own, a broker certificate for the name localhost (and no address) signed
// by it, a second CA that signed nothing, and a password file with the user bot.
void MakeCertificates(const std::string& dir) {
    const std::string make_certs =
        "cd '" + dir +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
        "-subj /CN=other-ca -keyout other.key -out other.pem && openssl req -newkey rsa:2048 "
        "-nodes -subj /CN=localhost -keyout server.key -out server.csr && printf "
        "'subjectAltName=DNS:localhost' > ext && openssl x509 -req -in server.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -days 2 -extfile ext -out server.pem && chmod 644 *.key "
        "&& " MOSQUITTO_PASSWD_EXE " -b -c passwd bot s3cret";
    // The steps are joined with &&, so the first failure ends them and becomes the exit status.
    // The parentheses send the output of all of them to certs.out, which is shown on failure. The
    // keys are made readable because the broker gives up root.
    ASSERT_EQ(std::system(("(" + make_certs + ") >'" + dir + "/certs.out' 2>&1").c_str()), 0)
        << ReadFile(dir + "/certs.out");
}

// TLS with a CA of the test's own, and a user whose password the bridge reads from the
// environment; a wrong password is refused by the broker and publishes nothing.
TEST_F(BridgeStack, TlsWithUserAndPassword) {
    const std::string d = m_dir + "/";
    MakeCertificates(m_dir);
    StartBroker("allow_anonymous false\npassword_file " + d + "passwd\ncafile " + d +
                "ca.pem\ncertfile " + d + "server.pem\nkeyfile " + d + "server.key\n");

    for (const char* password : {"wrong", "s3cret"}) {
        SCOPED_TRACE(password);
        // The bridge inherits the variable when it is spawned; it is removed right after that, so
        // the subscriber and the next pass do not see it.
        setenv("L0BRIDGE_PASSWORD", password, 1);
        std::vector<std::string> tls = {"--tls-ca", d + "ca.pem", "--username", "bot"};
        // Built by hand since the host must be localhost, the only name in the broker's
        // certificate.
        std::vector<std::string> args = {L0BRIDGE_PATH, "--broker",
                                         "localhost:" + std::to_string(m_port), "--robot", "r1"};
        args.insert(args.end(), tls.begin(), tls.end());
        const pid_t bridge = Spawn(args, m_dir + "/bridge.out");
        unsetenv("L0BRIDGE_PASSWORD");
        // Logs in with the right password in both passes, so silence in the first one is due to
        // the bridge alone.
        const pid_t sub =
            Subscribe({"-h", "localhost", "--cafile", d + "ca.pem", "-u", "bot", "-P", "s3cret"});
        const bool good = std::string(password) == "s3cret";
        // Where nothing may arrive, the whole time is always spent, so it is kept to 3 s; a
        // connection that should work gets 10 s.
        const bool got = WaitState([](const json&) { return true; }, good ? 10 : 3);
        EXPECT_EQ(got, good) << ReadFile(m_dir + "/bridge.out");
        if (!good) {
            EXPECT_NE(ReadFile(m_dir + "/bridge.out").find("refused"), std::string::npos)
                << ReadFile(m_dir + "/bridge.out");
        }
        Stop(bridge);
        Stop(sub);
    }
}

// The broker's certificate is checked: one from another CA, or one that does not name the host
// connected to (127.0.0.1 for a certificate of localhost), gets no connection and so no
// password, and the bridge says which and ends rather than try the same certificate again; a
// port without TLS is named as such and tried again; the right CA and name connect.
TEST_F(BridgeStack, TlsChecksTheBrokersCertificateAndName) {
    const std::string d = m_dir + "/";
    MakeCertificates(m_dir);
    const int plain_port = FreeLoopbackPort();
    ASSERT_GT(plain_port, 0);
    StartBroker("allow_anonymous false\npassword_file " + d + "passwd\ncafile " + d +
                "ca.pem\ncertfile " + d + "server.pem\nkeyfile " + d + "server.key\nlistener " +
                std::to_string(plain_port) + " 127.0.0.1\n");
    struct Case {
        const char* host;
        const char* ca;
        bool plain;        // the broker's port without TLS
        const char* says;  // on standard error
        int exit;          // -1: still trying (or connected) after the wait
    };
    const Case cases[] = {
        {"localhost", "other.pem", false,
         "TLS: the broker's certificate is not signed by the CA in ", 3},
        {"127.0.0.1", "ca.pem", false,
         "TLS: the broker's certificate does not name 127.0.0.1 (name mismatch)", 3},
        {"localhost", "ca.pem", true, "TLS: the broker does not speak TLS on this port", -1},
        {"localhost", "ca.pem", false, "connected to localhost:", -1},
    };
    setenv("L0BRIDGE_PASSWORD", "s3cret", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.ca + (c.plain ? " plain" : ""));
        const int port = c.plain ? plain_port : m_port;
        const pid_t bridge =
            Spawn({L0BRIDGE_PATH, "--broker", std::string(c.host) + ":" + std::to_string(port),
                   "--robot", "r1", "--tls-ca", d + c.ca, "--username", "bot"},
                  m_dir + "/bridge.out");
        const pid_t sub =
            Subscribe({"-h", "localhost", "--cafile", d + "ca.pem", "-u", "bot", "-P", "s3cret"});
        const bool connects = c.exit == -1 && !c.plain;
        const bool got = WaitState([](const json&) { return true; }, connects ? 10 : 3);
        EXPECT_EQ(got, connects) << ReadFile(m_dir + "/bridge.out");
        EXPECT_EQ(Wait(bridge, c.exit == -1 ? 0.5 : 10), c.exit);
        const std::string log = ReadFile(m_dir + "/bridge.out");
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        EXPECT_EQ(log.find("A TLS error occurred"), std::string::npos) << log;
        // Said once, however often it was tried.
        EXPECT_EQ(log.find("TLS:"), log.rfind("TLS:")) << log;
        if (c.exit == -1) Stop(bridge);
        Stop(sub);
    }
    unsetenv("L0BRIDGE_PASSWORD");
}

// Without TLS a password is refused before anything is sent, from the file and from the
// environment, by the bridge and by the fleet view; when allowed, it is said once.
TEST_F(BridgeStack, APasswordWithoutTlsIsRefusedUnlessAllowed) {
    const std::string d = m_dir + "/";
    // Needed only for the password file it also makes; this broker runs without TLS.
    MakeCertificates(m_dir);
    // The file ends in a newline but the broker's entry does not, so the allowed bridge below can
    // log in only if that newline is not taken as part of the password.
    std::ofstream(d + "pw") << "s3cret\n";
    StartBroker("allow_anonymous false\npassword_file " + d + "passwd\n");
    const std::string broker = "127.0.0.1:" + std::to_string(m_port);
    struct Case {
        std::vector<std::string> args;
        bool env;  // the password from L0BRIDGE_PASSWORD, the user from L0BRIDGE_USERNAME
    };
    // Covers the password from a file, the password from the environment, and the fleet command,
    // which gets both user and password from the environment.
    const Case refused[] = {
        {{L0BRIDGE_PATH, "--broker", broker, "--username", "bot", "--password-file", d + "pw"},
         false},
        {{L0BRIDGE_PATH, "--broker", broker, "--username", "bot"}, true},
        {{L0BRIDGE_PATH, "fleet", "--broker", broker, "--timeout", "5"}, true},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args[1]);
        if (c.env) {
            setenv("L0BRIDGE_PASSWORD", "s3cret", 1);
            setenv("L0BRIDGE_USERNAME", "bot", 1);
        }
        const pid_t pid = Spawn(c.args, d + "refused.out");
        unsetenv("L0BRIDGE_PASSWORD");
        unsetenv("L0BRIDGE_USERNAME");
        // The process must end by itself with status 2; a bridge that kept trying to connect would
        // give -1 after 10 s.
        EXPECT_EQ(Wait(pid, 10), 2);
        const std::string out = ReadFile(d + "refused.out");
        EXPECT_NE(out.find("refusing to send the password in clear text"), std::string::npos)
            << out;
        EXPECT_NE(out.find("--tls-ca"), std::string::npos) << out;
        EXPECT_NE(out.find("--allow-insecure-password"), std::string::npos) << out;
        EXPECT_EQ(out.find("connected"), std::string::npos) << out;
    }
    // Must stay ahead of the Subscribe() below, which logs in as bot itself and so puts that name
    // into the broker's output.
    EXPECT_EQ(ReadFile(d + "broker.out").find("u'bot'"), std::string::npos)
        << "a refused bridge reached the broker: " << ReadFile(d + "broker.out");

    Subscribe({"-u", "bot", "-P", "s3cret"});
    const pid_t bridge = StartBridge(
        {"--username", "bot", "--password-file", d + "pw", "--allow-insecure-password"});
    ASSERT_TRUE(WaitState([](const json&) { return true; }, 10)) << ReadFile(d + "bridge.out");
    const std::string log = ReadFile(d + "bridge.out");
    // The first and the last occurrence are at the same place when the text appears once, but also
    // when it is absent, as both are then npos. The next check asks for a warning to be there.
    EXPECT_EQ(log.find("warning: the password goes to the broker in clear"),
              log.rfind("warning: the password goes to the broker in clear"))
        << log;
    EXPECT_NE(log.find("warning"), std::string::npos) << log;
    // The broker names the users that connect: the check above could see a refused bridge.
    EXPECT_NE(ReadFile(d + "broker.out").find("u'bot'"), std::string::npos)
        << ReadFile(d + "broker.out");
    Stop(bridge);
}

}  // namespace
