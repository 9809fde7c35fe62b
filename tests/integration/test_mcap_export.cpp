// l0rec export as a robot engineer meets it: a real node records motion_sim's faulty line while
// it drives, loses its port and gets it back; the recording is exported to MCAP with each
// compression and read back by the MCAP project's own TypeScript reader (tests/js), whose
// verdict is checked against the recording and against what the node itself reported.
#include "COM_Protocol.h"
#include "NodeChannels.h"
#include "NodeStatus.h"
#include "RecordingFormat.h"
#include "RecordingReader.h"
#include "NodeProbe.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Pose {
    double x_mm, y_mm, heading_deg;
};

// The pose line of `l0ctl status`: "pose:          x 40.4 mm, y 0.0 mm, heading 0.00 deg".
bool StatusPose(const std::string& text, Pose& p) {
    const size_t at = text.find("\npose:");
    if (at == std::string::npos) return false;
    return std::sscanf(text.c_str() + at + 6, " x %lf mm, y %lf mm, heading %lf deg", &p.x_mm,
                       &p.y_mm, &p.heading_deg) == 3;
}

// The heading of a turn about z, in degrees.
double Heading(const json& q) {
    return 2 * std::atan2(q["z"].get<double>(), q["w"].get<double>()) * 180 / M_PI;
}

double AngleDiff(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    return d;
}

class McapExport : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mcap_export_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        children_.SetDir(dir_);
        RemoveNodeChannels();
    }

    void TearDown() override {
        children_.KillAll();
        RemoveNodeChannels();
        for (const char* name : {"node.err", "l0rec.err"}) {
            const std::string err = ReadFile(dir_ + "/" + std::string(name));
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
            EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        }
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    pid_t Spawn(std::vector<std::string> args, const std::string& out, const std::string& err) {
        SpawnOptions opt;
        opt.dir = dir_;
        opt.out = dir_ + "/" + out;
        opt.err = dir_ + "/" + err;
        return children_.Spawn(std::move(args), opt);
    }

    // Runs a program to its end; its exit code, standard output in `out`.
    int Run(std::vector<std::string> args, std::string& out, const std::string& name) {
        const pid_t p = Spawn(std::move(args), name + ".out", name + ".err");
        const int rc = children_.Wait(p, 120);
        out = ReadFile(dir_ + "/" + name + ".out");
        return rc;
    }

    // The MCAP project's reader on `mcap`: its summary of the file, or null with the reason.
    json Check(const std::string& mcap) {
        std::string out;
        const int rc = Run({NODEJS_EXE, CHECK_MCAP_JS, mcap}, out, "check");
        EXPECT_EQ(rc, 0) << ReadFile(dir_ + "/check.err");
        if (rc != 0) return json();
        return json::parse(out, nullptr, false);
    }

    std::string dir_;
    ChildProcesses children_;
};

TEST_F(McapExport, TheMcapProjectsReaderFindsEveryFrameAndTheNodesLastPose) {
    const std::string link = dir_ + "/tty";
    // Broken frames, noise, and the controller unplugged for half a second after a first run:
    // the node reckons afresh from the origin when it comes back, and so must the export.
    const pid_t sim = Spawn(
        {MOTION_SIM_PATH, "--link", link, "--rate", "100", "--corrupt", "0.03", "--noise", "0.03",
         "--unplug-at", "4", "--unplug-for", "0.5", "--seed", std::to_string(getpid())},
        "sim.out", "sim.err");
    ASSERT_TRUE(WaitUntil([&] { return access(link.c_str(), F_OK) == 0; }, 10))
        << ReadFile(dir_ + "/sim.err");
    const pid_t node = Spawn(
        {LEVEL0_NODE_EXE, "--port", link, "--log-dir", dir_ + "/logs", "--record", dir_ + "/rec"},
        "node.out", "node.err");
    ASSERT_TRUE(WaitUntil(NodeRunning, 15)) << ReadFile(dir_ + "/node.err");
    ASSERT_TRUE(WaitUntil([] { return NodeStatusNow().frames_good > 20; }, 10));
    ASSERT_TRUE(PostToNode(MotionCommand(11, CMD_MOVE_Forward, 742, 0, 800)));  // 300 mm in 0.9 s
    ASSERT_TRUE(WaitUntil([] { return NodeStatusNow().pose_x_mm > 290; }, 10));
    ASSERT_EQ(NodeStatusNow().reconnections, 0u) << "the run before the loss took too long";
    ASSERT_TRUE(WaitUntil(
        [] { return NodeStatusNow().reconnections == 1 && NodeStatusNow().pose_x_mm == 0; }, 10));
    ASSERT_TRUE(PostToNode(MotionCommand(12, CMD_MOVE_TurnLeft, 0, 6000, 0, 900)));  // 60 degrees
    ASSERT_TRUE(WaitUntil([] { return NodeStatusNow().pose_heading_deg > 59; }, 10));
    std::string err;
    ASSERT_TRUE(level0::SignalNode(node, SIG_CMD_MOTION_FORWARD, 200, err)) << err;  // 202 mm
    // The robot at rest: the pose the node reports stays what it is.
    NodeStatus_t before = NodeStatusNow();
    ASSERT_TRUE(WaitUntil(
        [&] {
            usleep(300000);
            const NodeStatus_t now = NodeStatusNow();
            const bool still = now.pose_x_mm == before.pose_x_mm &&
                               now.pose_y_mm == before.pose_y_mm &&
                               now.pose_heading_deg == before.pose_heading_deg &&
                               now.cmds_sent_queue == 2 && now.cmds_sent_signal == 1;
            before = now;
            return still;
        },
        20));
    std::string status_text;
    ASSERT_EQ(Run({L0CTL_EXE, "status"}, status_text, "l0ctl"), 0) << ReadFile(dir_ + "/l0ctl.err");
    Pose reported{};
    ASSERT_TRUE(StatusPose(status_text, reported)) << status_text;
    ASSERT_EQ(children_.Stop(node, SIGTERM), 0);
    const NodeStatus_t final_status = NodeStatusNow();
    children_.Stop(sim, SIGTERM);
    // The run after the loss went somewhere: a pose near the origin, or the one the first run
    // left, would not tell the node's reckoning from another.
    EXPECT_NEAR(std::hypot(reported.x_mm, reported.y_mm), 202, 20) << status_text;

    const std::vector<std::string> files = FilesIn(dir_ + "/rec", "flight_");
    ASSERT_EQ(files.size(), 1u);
    std::vector<RecordEntry> records;
    std::vector<std::string> cut;
    ASSERT_TRUE(ReadRecordings(files, records, cut, err)) << err;
    size_t good = 0, sent = 0;
    for (const RecordEntry& r : records) {
        good += r.kind == REC_FrameGood;
        sent += r.kind == REC_FrameSent;
    }
    ASSERT_EQ(good, final_status.frames_good);

    struct Case {
        const char* option;  // nullptr: the default
        const char* chunk_word;
    };
    const Case cases[] = {{nullptr, "zstd"}, {"lz4", "lz4"}, {"none", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option != nullptr ? c.option : "default");
        const std::string mcap = dir_ + "/run-" + (c.option ? c.option : "default") + ".mcap";
        std::vector<std::string> args = {L0REC_PATH, "export", "--mcap", mcap};
        if (c.option != nullptr) args.insert(args.end(), {"--compression", c.option});
        args.push_back(files[0]);
        std::string out;
        ASSERT_EQ(Run(args, out, "l0rec"), 0) << ReadFile(dir_ + "/l0rec.err");
        EXPECT_NE(out.find(" messages in "), std::string::npos) << out;
        const json r = Check(mcap);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["compression"], json::array({c.chunk_word}));
        EXPECT_GE(r["chunks"].get<int>(), 1);
        const json& topics = r["topics"];
        for (const char* t : {"/pose", "/tf", "/status", "/sensors"})
            EXPECT_EQ(topics[t].get<size_t>(), good) << t;
        EXPECT_EQ(topics["/commands"].get<size_t>(), sent);
        EXPECT_EQ(topics["/scene"], 1);
        EXPECT_GE(topics["/path"].get<int>(), 2);
        EXPECT_GE(topics["/link"].get<int>(), 3);
        EXPECT_GE(topics["/log"].get<int>(), 3);  // the start, the port lost and back at least

        // The last pose is the node's.
        const json& pose = r["last"]["/pose"]["pose"];
        EXPECT_NEAR(pose["position"]["x"].get<double>() * 1000, reported.x_mm, 1.0);
        EXPECT_NEAR(pose["position"]["y"].get<double>() * 1000, reported.y_mm, 1.0);
        EXPECT_NEAR(AngleDiff(Heading(pose["orientation"]), reported.heading_deg), 0, 0.1);
        // And so are the link's counters.
        const json& link = r["last"]["/link"];
        EXPECT_EQ(link["frames_good"], final_status.frames_good);
        EXPECT_EQ(link["frames_broken"], final_status.frames_broken);
        EXPECT_EQ(link["noise_bytes"], final_status.noise_bytes);
        EXPECT_EQ(link["reconnections"], final_status.reconnections);
        // The last command is the stop the node sends as it ends.
        EXPECT_EQ(r["last"]["/commands"]["kind"], "stop");
        EXPECT_EQ(r["last"]["/commands"]["sent_by"], "node");
    }

    // With the world the run is drawn in: its walls, box and table's edge in /scene beside the
    // robot.
    {
        std::string out;
        const std::string mcap = dir_ + "/world.mcap";
        ASSERT_EQ(Run({L0REC_PATH, "export", "--mcap", mcap, "--world", WORLD_FILE, files[0]}, out,
                      "l0rec"),
                  0)
            << ReadFile(dir_ + "/l0rec.err");
        const json r = Check(mcap);
        ASSERT_TRUE(r.is_object());
        const json& entities = r["last"]["/scene"]["entities"];
        ASSERT_EQ(entities.size(), 2u);
        EXPECT_EQ(entities[1]["id"], "world");
        EXPECT_EQ(entities[1]["lines"][0]["points"].size(), 2u * (4 + 4 + 4));
    }

    // Cut in the middle of a packet, as a node that dies while writing leaves it: exported up
    // to the last whole record, and said so on standard error and in /log.
    const std::string whole = ReadFile(files[0]);
    const std::string cut_path = dir_ + "/cut.pcapng";
    std::ofstream(cut_path, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3 + 5);
    std::string out;
    ASSERT_EQ(Run({L0REC_PATH, "export", "--mcap", dir_ + "/cut.mcap", cut_path}, out, "l0rec"), 0)
        << ReadFile(dir_ + "/l0rec.err");
    EXPECT_NE(ReadFile(dir_ + "/l0rec.err").find("ends inside a block"), std::string::npos);
    const json r = Check(dir_ + "/cut.mcap");
    ASSERT_TRUE(r.is_object());
    EXPECT_NE(r["last"]["/log"]["message"].get<std::string>().find("ends inside a block"),
              std::string::npos)
        << r["last"]["/log"];
    EXPECT_LT(r["topics"]["/pose"].get<size_t>(), good);
    EXPECT_GT(r["topics"]["/pose"].get<size_t>(), good / 2);
}

// A packet that is no record of the node (here of an unknown kind) is left out and said so, on
// standard error, in /log and in the exit code; the rest is exported.
TEST_F(McapExport, PacketsThatAreNoRecordsAreToldAndMakeItExitOne) {
    std::vector<uint8_t> file;
    AppendSectionHeader(file, "test");
    AppendInterfaceDescription(file, "/dev/ttySAC1");
    RecordEntry r;
    std::memset(&r, 0, sizeof r);
    r.realtime_ns = 1797489508000000000LL;
    r.kind = REC_Note;
    r.cause = REC_CAUSE_Start;
    AppendRecordPacket(file, r);
    r.kind = 99;
    AppendRecordPacket(file, r);
    const std::string path = dir_ + "/foreign.pcapng";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    std::string out;
    const std::string mcap = dir_ + "/foreign.mcap";
    EXPECT_EQ(Run({L0REC_PATH, "export", "--mcap", mcap, path}, out, "l0rec"), 1);
    EXPECT_NE(ReadFile(dir_ + "/l0rec.err").find("1 packet is no records of the node"),
              std::string::npos)
        << ReadFile(dir_ + "/l0rec.err");
    const json c = Check(mcap);
    ASSERT_TRUE(c.is_object());
    EXPECT_NE(c["last"]["/log"]["message"].get<std::string>().find("no records of the node"),
              std::string::npos);
}

TEST_F(McapExport, BadCommandLinesAndUnreadableFilesFailWithoutAFile) {
    const std::string not_pcap = dir_ + "/not.pcapng";
    std::ofstream(not_pcap) << "no recording\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* says;
    };
    const std::string out_path = dir_ + "/out.mcap";
    const Case cases[] = {
        {{"--mcap", out_path}, 2, "usage"},
        {{not_pcap}, 2, "usage"},
        {{"--mcap", out_path, "--compression", "gzip", not_pcap}, 2, "zstd, lz4 or none"},
        {{"--mcap", out_path, "--bogus", not_pcap}, 2, "unknown option"},
        {{"--mcap", out_path, not_pcap}, 1, not_pcap.c_str()},
        {{"--mcap", dir_ + "/no/such/dir/out.mcap", not_pcap}, 1, "cannot write"},
        {{"--mcap", out_path, "--world", dir_ + "/no.world", not_pcap}, 1, "no.world"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {L0REC_PATH, "export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(Run(args, out, "l0rec"), c.rc) << c.says;
        EXPECT_NE(ReadFile(dir_ + "/l0rec.err").find(c.says), std::string::npos)
            << ReadFile(dir_ + "/l0rec.err");
        EXPECT_NE(access(out_path.c_str(), F_OK), 0) << "a failed export left " << out_path;
    }
}

}  // namespace
