// The flight recorder as its users meet it: level0_node recording motion_sim's faulty line, the
// recording read by tshark with the project's dissector and by l0rec, replayed into a fresh node
// by motion_sim, cut short, and written onto a disk that fills up.
#include "FlightRecorder.h"
#include "LinkFrames.h"
#include "NodeControl.h"
#include "NodeChannels.h"
#include "RecordingFormat.h"
#include "RecordingReader.h"
#include "ScratchTree.h"
#include "NodeProbe.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Where two inbound sequences (kind name, then the bytes) first part, with the entries around it
// in hex: the vectors themselves are too long for a failure message to show that far.
std::string FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Ends at the length of the common prefix; when one list is the start of the other, that is
    // the size of the shorter one.
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    std::ostringstream out;
    out << "sizes " << a.size() << " and " << b.size() << ", first difference at " << k << "\n";
    auto show = [&out](const char* name, const std::vector<std::string>& v, size_t i) {
        if (i >= v.size()) return;
        out << name << "[" << i << "] ";
        // The unary plus turns the byte into an int, which prints as a number and not as a
        // character. The kind name is shown in hex too: an entry that begins with "good" starts
        // 676f6f64.
        for (unsigned char c : v[i]) out << std::hex << std::setw(2) << std::setfill('0') << +c;
        out << std::dec << "\n";
    };
    // Shows two entries before the difference and two after it: k = 10 gives 8 to 12. For k up to
    // 2 it starts at 0, since k - 2 would wrap around in an unsigned type.
    for (size_t i = k > 2 ? k - 2 : 0; i < k + 3; ++i) {
        show("recorded", a, i);
        show("replayed", b, i);
    }
    return out.str();
}

// A newline at the end of the text adds no empty last line, so the size is the number of packets
// when the text is tshark's output.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    // getline yields no field after a final separator. Without this line "a\t" would give one
    // field and not two, and a tshark row whose last column is empty would come out too short.
    if (!line.empty() && line.back() == sep) out.push_back("");
    return out;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What a reader of the shared record finds after the node took a good frame.
uint64_t RecordHash(const Robot_msg_node01_t& m) {
    // Covers the raw bytes of the record, padding included. Two records are thus equal here only
    // if the bytes no field uses are equal too, which is why the records compared start out
    // zeroed.
    uint64_t h = 1469598103934665603ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(&m);
    for (size_t i = 0; i < sizeof m; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

// Works out from a recorded good frame what the node must have published for it: the frame is
// decoded into an empty record and hashed, to be compared with hashes of what readers of the
// shared record saw.
uint64_t PublishedHash(const RecordEntry& good) {
    unsigned char frame[STATUS_FRAME_LEN];
    std::memcpy(frame, good.bytes, sizeof frame);
    Robot_msg_node01_t m;
    // Padding and fields the decoder leaves alone would otherwise hold stack garbage and change
    // the hash from call to call.
    std::memset(&m, 0, sizeof m);
    DecodeStatusFrame(frame, m.RobotSensor, m.RobotState, m.RobotMotionRes);
    return RecordHash(m);
}

// Reads several recordings as one sequence and expects all of them to be whole. Failures are
// reported without ending the test, so the caller goes on with whatever was read.
std::vector<RecordEntry> ReadAll(const std::vector<std::string>& files) {
    std::vector<RecordEntry> records;
    std::vector<std::string> cut;
    std::string err;
    EXPECT_TRUE(ReadRecordings(files, records, cut, err)) << err;
    EXPECT_TRUE(cut.empty());
    return records;
}

// The run that is recorded: what the node sent and counted.
struct RecordedRun {
    std::vector<std::string> files;
    // Taken after the node has stopped, so the counters are final and cover the same span as the
    // recording.
    NodeStatus_t status;
    std::string node_out;
};

class RecorderStack : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/recorder_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        children_.SetDir(dir_);
        RemoveNodeChannels();
    }

    void TearDown() override {
        // The order matters: children first, since they still use the channels and the directory,
        // then the mounts, and the directory itself last. Deleting it with a file system still
        // mounted inside would fail.
        children_.KillAll();
        RemoveNodeChannels();
        // Newest first, so that a mount inside another goes before the one that holds it.
        // MNT_DETACH takes it out of the tree even while something still has it open.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        // Sanitizer reports of a node built with them land on its standard error. Only these two
        // names are searched, so a node started under another name would escape this check.
        for (const char* name : {"node.err", "node2.err"}) {
            const std::string err = ReadFile(dir_ + "/" + std::string(name));
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
            EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        }
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    // Starts a child in the test's directory with its output in files there. Going through
    // children_ lets TearDown kill it when a failed assertion ends the test early.
    pid_t Spawn(std::vector<std::string> args, const std::string& out, const std::string& err,
                std::function<void()> before_exec = nullptr) {
        SpawnOptions opt;
        opt.dir = dir_;
        opt.out = dir_ + "/" + out;
        opt.err = dir_ + "/" + err;
        opt.before_exec = std::move(before_exec);
        return children_.Spawn(std::move(args), opt);
    }

    pid_t StartSim(std::vector<std::string> args, const std::string& link, const std::string& out) {
        args.insert(args.begin(), {MOTION_SIM_PATH, "--link", link});
        const pid_t sim = Spawn(args, out, out + ".err");
        // The node opens this path as its port, so no node may start before the simulator has made
        // it. This is EXPECT and not ASSERT because ASSERT can only be used in functions that
        // return void.
        EXPECT_TRUE(WaitUntil([&] { return access(link.c_str(), F_OK) == 0; }, 10))
            << ReadFile(dir_ + "/" + out + ".err");
        return sim;
    }

    pid_t StartNode(std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), LEVEL0_NODE_EXE);
        const pid_t node = Spawn(args, name + ".out", name + ".err");
        EXPECT_TRUE(WaitUntil(NodeRunning, 15)) << ReadFile(dir_ + "/" + name + ".err");
        return node;
    }

    // tshark with the project's dissector, one line per packet with the fields asked for,
    // separated by tabs. Its own configuration and plugins stay out: HOME is the test's.
    std::vector<std::vector<std::string>> Tshark(const std::string& file,
                                                 const std::vector<std::string>& fields,
                                                 const std::string& filter = "",
                                                 int* status = nullptr) {
        std::vector<std::string> args = {TSHARK_EXE, "-n",          "-X", "lua_script:" LEVEL0_LUA,
                                         "-r",       file,          "-T", "fields",
                                         "-E",       "separator=/t"};
        // The order of the -e options is the order of the columns, so callers index a row as they
        // listed the fields.
        for (const std::string& f : fields) args.insert(args.end(), {"-e", f});
        if (!filter.empty()) args.insert(args.end(), {"-Y", filter});
        const std::string home = dir_;
        // HOME is set through the hook rather than in the test process, whose own environment
        // stays as it was. The output files are reused, so each call overwrites what the one
        // before left there.
        const pid_t p =
            Spawn(args, "tshark.out", "tshark.err", [home] { setenv("HOME", home.c_str(), 1); });
        const int rc = children_.Wait(p, 60);
        // Callers that pass no pointer do not learn the exit code; they judge by the rows alone.
        if (status != nullptr) *status = rc;
        const std::string err = ReadFile(dir_ + "/tshark.err");
        // An error while loading or running the dissector script is reported with the word Lua on
        // standard error, while tshark may still print rows.
        EXPECT_EQ(err.find("Lua"), std::string::npos) << err;
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : Lines(ReadFile(dir_ + "/tshark.out")))
            rows.push_back(Split(line, '\t'));
        return rows;
    }

    // motion_sim with broken frames and noise, the node recording it, commands from the queue
    // and a signal, and an orderly stop.
    void RecordRun(RecordedRun& run) {
        const std::string link = dir_ + "/tty";
        const pid_t sim = StartSim({"--rate", "100", "--corrupt", "0.05", "--noise", "0.05",
                                    "--seed", std::to_string(seed_)},
                                   link, "sim.out");
        const pid_t node = StartNode(
            {"--port", link, "--log-dir", dir_ + "/logs", "--record", dir_ + "/rec"}, "node");
        ASSERT_TRUE(WaitUntil([] { return NodeStatusNow().frames_good > 20; }, 10));
        ASSERT_TRUE(PostToNode(MotionCommand(11, CMD_MOVE_Forward, 2000, 0, 800)));
        usleep(400000);
        ASSERT_TRUE(PostToNode(MotionCommand(12, CMD_MOVE_TurnLeft, 0, 9000, 0, 900)));
        usleep(400000);
        ASSERT_TRUE(PostToNode(MotionCommand(13, CMD_MOVE_Stop, 0, 0)));
        usleep(200000);
        std::string err;
        ASSERT_TRUE(level0::SignalNode(node, SIG_CMD_MOTION_FORWARD, 40, err)) << err;
        usleep(1000000);
        ASSERT_EQ(children_.Stop(node, SIGTERM), 0);
        run.status = NodeStatusNow();
        ASSERT_EQ(run.status.link_state, LINK_Stopped);
        children_.Stop(sim, SIGTERM);
        run.files = FilesIn(dir_ + "/rec", "flight_");
        run.node_out = ReadFile(dir_ + "/node.out");
        ASSERT_EQ(run.files.size(), 1u);
    }

    std::string dir_;
    ChildProcesses children_;
    std::vector<std::string> mounts_;
    // Differs from run to run, so the broken bytes fall in different places; the replay test
    // prints it so that a failing pattern can be repeated.
    unsigned long seed_ = static_cast<unsigned long>(getpid()) * 7919u + 11u;
};

// The dissector's fields on frames of known content, both status layouts, every frame's CRC
// checked, the words of commands from the line, the queue and signals.
TEST_F(RecorderStack, TheDissectorNamesEveryFieldOfKnownFrames) {
    std::vector<RecordEntry> records;
    // Returns a pointer into the vector, which the next add may invalidate by reallocating. Set
    // further fields through it before adding another record.
    auto add = [&](uint8_t kind, uint8_t cause, const Bytes& bytes) {
        RecordEntry r;
        std::memset(&r, 0, sizeof r);
        r.kind = kind;
        r.cause = cause;
        r.seq = static_cast<uint32_t>(records.size());
        r.monotonic_ns = 1000 + r.seq;
        r.realtime_ns = 1797489508000000000LL + r.seq;
        r.len = static_cast<uint8_t>(bytes.size());
        // The signal record has no bytes, and data() of an empty vector may be null, which memcpy
        // does not allow even for length 0.
        if (!bytes.empty()) std::memcpy(r.bytes, bytes.data(), bytes.size());
        records.push_back(r);
        return &records.back();
    };
    // The values show a wrong width or byte order: 0x1234 must read 4660, and the serial 258 is
    // 0x0102, which would read 513 with its bytes swapped.
    sensor_info s{-2.0f, 1.5f, 0x1234, 500, 0x31, 0x07, 65536, 7, 0, 0};
    unsigned char status[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, MotionStat_t{STAT_MOVE_TURNRIGHT, 0, 0, 0},
                      MotionRes_t{258, ME_STATE_Done}, status);
    add(REC_FrameGood, REC_CAUSE_None, Bytes(status, status + sizeof status));
    Bytes bad(status, status + sizeof status);
    // Flips one bit in the high byte of the angle, held in hundredths: -2.00 is -200 or 0xFF38,
    // which becomes 0xFE38, -456, so the row shows -4.56. The CRC is left as it was and no longer
    // matches.
    bad[16] ^= 0x01;
    add(REC_FrameBroken, REC_CAUSE_Crc, bad);
    // Too short to be decoded: the row has its cause and a failed CRC, but none of the frame's
    // fields.
    add(REC_FrameBroken, REC_CAUSE_Length, Bytes(status, status + 11));
    add(REC_Noise, REC_CAUSE_Head, {0x00, 0xFF, 0x42});
    unsigned char cmd[CMD_FRAME_LEN];
    BuildMotionFrame({258, 0, CMD_MOVE_Forward, 800, 1000, 800, 0}, cmd);
    add(REC_FrameSent, REC_CAUSE_None, Bytes(cmd, cmd + sizeof cmd))->value = 16;
    BuildSystemFrame(CMD_SYS_Init, cmd);
    // A copy, so that the next record can damage the same frame without touching the one just
    // added.
    Bytes init(cmd, cmd + sizeof cmd);
    add(REC_FrameSent, REC_CAUSE_None, init)->value = 16;
    // The damaged frame must fail its CRC and still show the command word init, together with the
    // cause of a failed write.
    init[15] ^= 0xFF;
    add(REC_FrameSent, REC_CAUSE_WriteFailed, init)->value = -5;
    // A queue record holds the raw MCB_t and not a frame, so its row has no CRC result but does
    // have the priority, 9.
    const MCB_t queued = {77, 9, CMD_MOVE_TurnRight, 0, 0, 900, 4500};
    add(REC_QueueCommand, REC_CAUSE_None,
        Bytes(reinterpret_cast<const unsigned char*>(&queued),
              reinterpret_cast<const unsigned char*>(&queued) + sizeof queued))
        ->value = sizeof queued;
    // Has no bytes at all; the command word follows from signum and value. Here the negative value
    // makes it turnright.
    RecordEntry* sig = add(REC_SignalCommand, REC_CAUSE_None, {});
    sig->signum = 40;
    sig->value = -90;
    sig->pid = 4321;
    Bytes file;
    // pcapng needs the section header first and the interface description before the packets that
    // refer to it.
    AppendSectionHeader(file, "test");
    AppendInterfaceDescription(file, "/dev/ttyTEST");
    for (const RecordEntry& r : records) AppendRecordPacket(file, r);
    const std::string path = dir_ + "/known.pcapng";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before tshark opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    // These are the columns of the table below, in the same order; an empty string there means
    // that the packet lacks the field.
    const std::vector<std::string> fields = {
        "level0.kind_name", "level0.cause_name",    "level0.crc_ok",       "level0.cmd",
        "level0.serial",    "level0.hall_left",     "level0.dist_left",    "level0.sen1.suspend",
        "level0.angle",     "level0.angle_rate",    "level0.motion_state", "level0.exec_state",
        "level0.set_dis",   "level0.set_angle_deg", "level0.priority",     "level0.pid"};
    const std::vector<std::vector<std::string>> want = {
        {"good", "none", "1", "", "258", "65536", "4660", "0x03", "-2", "1.5", "0x10", "0xf3", "",
         "", "", ""},
        {"broken", "crc", "0", "", "258", "65536", "4660", "0x03", "-4.56", "1.5", "0x10", "0xf3",
         "", "", "", ""},
        {"broken", "length", "0", "", "", "", "", "", "", "", "", "", "", "", "", ""},
        {"noise", "head", "", "", "", "", "", "", "", "", "", "", "", "", "", ""},
        {"sent", "none", "1", "forward", "258", "", "", "", "", "", "", "", "1000", "0", "", ""},
        {"sent", "none", "1", "init", "", "", "", "", "", "", "", "", "", "", "", ""},
        {"sent", "write", "0", "init", "", "", "", "", "", "", "", "", "", "", "", ""},
        {"queue", "none", "", "turnright", "77", "", "", "", "", "", "", "", "0", "", "9", ""},
        {"signal", "none", "", "turnright", "", "", "", "", "", "", "", "", "", "", "", "4321"},
    };
    const auto rows = Tshark(path, fields);
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t k = 0; k < fields.size(); ++k)
            EXPECT_EQ(k < rows[i].size() ? rows[i][k] : "", want[i][k]) << i << " " << fields[k];
    }

    // The earlier layout, by preference: its angles are unsigned hundredths at other places.
    std::vector<std::string> args = {TSHARK_EXE, "-n",
                                     "-X",       "lua_script:" LEVEL0_LUA,
                                     "-o",       "level0.layout:Earlier layout",
                                     "-r",       path,
                                     "-c",       "1",
                                     "-T",       "fields",
                                     "-e",       "level0.earlier.yaw",
                                     "-e",       "level0.earlier.cnt_left",
                                     "-e",       "level0.serial"};
    // Run directly, because Tshark() takes no preferences. Only the first packet is read, the good
    // frame, whose 0x1234 is 4660 hundredths in this layout and prints as 46.6.
    const pid_t p = Spawn(args, "earlier.out", "earlier.err");
    ASSERT_EQ(children_.Wait(p, 30), 0) << ReadFile(dir_ + "/earlier.err");
    // Bytes 9 and 10 hold 0x12 0x34 here (the left distance sensor of the current layout).
    EXPECT_EQ(ReadFile(dir_ + "/earlier.out"),
              "46.6\t1\t" + std::to_string(status[24] << 8 | status[25]) + "\n");
}

// Through tshark and the dissector: exactly the node's good and broken frames, each broken one
// with its cause, every frame's CRC checked both ways, the commands by word and serial.
TEST_F(RecorderStack, TsharkShowsTheNodesFramesCausesAndCommands) {
    RecordedRun run;
    ASSERT_NO_FATAL_FAILURE(RecordRun(run));
    EXPECT_NE(run.node_out.find(", recording in " + dir_ + "/rec (at most 16 MB)\n"),
              std::string::npos)
        << run.node_out;

    const auto rows =
        Tshark(run.files[0], {"level0.kind_name", "level0.cause_name", "level0.crc_ok",
                              "level0.cmd", "level0.serial", "level0.signal", "level0.byte_count"});
    uint32_t good = 0, broken = 0, noise = 0, cut = 0;
    uint64_t noise_bytes = 0;
    std::vector<std::string> sent, queued, signalled;
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 7u);
        const std::string& kind = r[0];
        // Part of a frame the node held when it stopped ends the line's records.
        if (kind == "good" || kind == "broken" || kind == "noise") {
            EXPECT_EQ(cut, 0u) << kind;
        }
        if (kind == "good") {
            ++good;
            EXPECT_EQ(r[2], "1");
            EXPECT_EQ(r[1], "none");
        } else if (kind == "broken" && r[1] == "length") {
            ++cut;
            EXPECT_LT(std::stoul(r[6]), STATUS_FRAME_LEN);
        } else if (kind == "broken") {
            ++broken;
            // A frame due that failed by its head (the line's start, damage) or its CRC.
            EXPECT_TRUE(r[1] == "crc" || r[1] == "head") << r[1];
            EXPECT_EQ(r[2], "0");
        } else if (kind == "noise") {
            ++noise;
            EXPECT_EQ(r[1], "head");
            noise_bytes += std::stoull(r[6]);
        } else if (kind == "sent") {
            EXPECT_EQ(r[2], "1");
            sent.push_back(r[3] + " " + r[4]);
        } else if (kind == "queue") {
            queued.push_back(r[3] + " " + r[4]);
        } else if (kind == "signal") {
            signalled.push_back(r[3] + " " + r[5]);
        }
    }
    EXPECT_EQ(good, run.status.frames_good);
    // Broken frames and noise apart, as the node counts them.
    EXPECT_EQ(broken, run.status.frames_broken);
    EXPECT_EQ(noise_bytes, run.status.noise_bytes);
    EXPECT_GT(broken, 0u);
    EXPECT_GT(noise, 0u);
    EXPECT_EQ(sent, (std::vector<std::string>{"init ", "forward 11", "turnleft 12", "stop 13",
                                              "forward 1001", "stop 0"}));
    EXPECT_EQ(queued, (std::vector<std::string>{"forward 11", "turnleft 12", "stop 13"}));
    EXPECT_EQ(signalled, (std::vector<std::string>{"forward 39"}));

    // A display filter on the command word: the queue message, the signal and the two frames.
    EXPECT_EQ(Tshark(run.files[0], {"level0.kind_name"}, "level0.cmd == \"forward\"").size(), 4u);

    // l0rec agrees, through libpcap.
    const pid_t l0rec = Spawn({L0REC_PATH, "--json", run.files[0]}, "l0rec.out", "l0rec.err");
    ASSERT_EQ(children_.Wait(l0rec, 30), 0) << ReadFile(dir_ + "/l0rec.err");
    const std::string json = ReadFile(dir_ + "/l0rec.out");
    EXPECT_NE(json.find("\"frames\":{\"good\":" + std::to_string(good) + ",\"broken\":" +
                        std::to_string(broken + cut) + ",\"noise\":" + std::to_string(noise) + ","),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"by_sender\":{\"pid " + std::to_string(getpid()) + "\":1,\"queue\":3}"),
              std::string::npos)
        << json;
}

// The recorded line played into a fresh node: it publishes the same records in the same order
// (hash per record), counts the same, sends the same frames for the same commands, and records
// the same bytes sorted the same way.
TEST_F(RecorderStack, ReplayIntoAFreshNodeRepeatsItsRecordsCountersAndFrames) {
    RecordedRun run;
    ASSERT_NO_FATAL_FAILURE(RecordRun(run));
    RemoveNodeChannels();

    const std::string link = dir_ + "/tty2";
    const pid_t sim = StartSim({"--replay", run.files[0]}, link, "replay.out");
    const pid_t node = StartNode(
        {"--port", link, "--log-dir", dir_ + "/logs2", "--record", dir_ + "/rec2"}, "node2");
    // Whatever the shared record shows meanwhile, in the order it shows it.
    std::atomic<bool> sampling{true};
    std::vector<uint64_t> sampled;
    std::thread sampler([&] {
        level0::NodeRecord rec;
        std::string err;
        if (!rec.Open(err)) return;
        const uint64_t zero = RecordHash(Robot_msg_node01_t{});
        while (sampling.load()) {
            Robot_msg_node01_t m;
            if (rec.Read(m, 200)) {
                const uint64_t h = RecordHash(m);
                if (h != zero && (sampled.empty() || sampled.back() != h)) sampled.push_back(h);
            }
            usleep(500);
        }
    });
    const bool played = WaitUntil(
        [&] {
            return ReadFile(dir_ + "/replay.out").find("motion_sim: replay played\n") !=
                   std::string::npos;
        },
        30);
    const bool counted = WaitUntil(
        [&] {
            const NodeStatus_t st = NodeStatusNow();
            return st.frames_good == run.status.frames_good &&
                   st.frames_broken == run.status.frames_broken;
        },
        5);
    sampling = false;
    sampler.join();
    ASSERT_TRUE(played) << ReadFile(dir_ + "/replay.out");
    EXPECT_TRUE(counted) << NodeStatusNow().frames_good << " good, "
                         << NodeStatusNow().frames_broken << " broken; recorded "
                         << run.status.frames_good << ", " << run.status.frames_broken
                         << " (simulator seed " << seed_ << ")";
    ASSERT_EQ(children_.Stop(node, SIGTERM), 0);
    const NodeStatus_t st = NodeStatusNow();
    EXPECT_EQ(st.frames_good, run.status.frames_good);
    EXPECT_EQ(st.frames_broken, run.status.frames_broken);
    usleep(100000);  // the simulator takes the node's last frame
    ASSERT_EQ(children_.Stop(sim, SIGTERM), 0);
    const std::string report = ReadFile(dir_ + "/replay.out");
    EXPECT_NE(report.find("motion_sim: replay: the node's 6 command frames match the recording\n"),
              std::string::npos)
        << report;

    const std::vector<RecordEntry> first = ReadAll(run.files);
    const std::vector<RecordEntry> second = ReadAll(FilesIn(dir_ + "/rec2", "flight_"));
    std::vector<uint64_t> expected, replayed;
    std::vector<std::string> first_in, second_in;
    // Noise is recorded as it was read: where one read ended inside a run differs between two
    // runs of the same bytes, so consecutive noise records count as one.
    auto add_inbound = [](std::vector<std::string>& in, const RecordEntry& r) {
        if (RecordDirection(r.kind) != 1) return;
        const std::string bytes(r.bytes, r.bytes + r.len);
        if (r.kind == REC_Noise && !in.empty() && in.back().rfind("noise", 0) == 0) {
            in.back() += bytes;
            return;
        }
        const bool cut = r.kind == REC_FrameBroken && r.cause == REC_CAUSE_Length;
        in.push_back((cut ? std::string("cut") : RecordKindName(r.kind)) + bytes);
    };
    for (const RecordEntry& r : first) {
        if (r.kind == REC_FrameGood) expected.push_back(PublishedHash(r));
        add_inbound(first_in, r);
    }
    for (const RecordEntry& r : second) {
        if (r.kind == REC_FrameGood) replayed.push_back(PublishedHash(r));
        add_inbound(second_in, r);
    }
    // The part of a frame a node held when it stopped is recorded last; whether the replaying
    // node had read it when it was stopped is a matter of moments.
    for (std::vector<std::string>* in : {&first_in, &second_in})
        if (!in->empty() && in->back().rfind("cut", 0) == 0) in->pop_back();
    EXPECT_EQ(expected.size(), run.status.frames_good);
    EXPECT_EQ(replayed, expected);
    EXPECT_TRUE(second_in == first_in) << FirstDifference(first_in, second_in);
    // What a reader saw is the recorded sequence, with some records passed over at most.
    ASSERT_FALSE(sampled.empty());
    size_t at = 0;
    for (uint64_t h : sampled) {
        while (at < expected.size() && expected[at] != h) ++at;
        ASSERT_LT(at, expected.size()) << "a record the recorded node never published";
    }
}

// A replay without its commands: the report names the first frame the node did not send.
TEST_F(RecorderStack, ReplayOfTheLineAloneSaysWhereTheFramesFirstDiffer) {
    RecordedRun run;
    ASSERT_NO_FATAL_FAILURE(RecordRun(run));
    RemoveNodeChannels();
    const std::string link = dir_ + "/tty2";
    // Only the inbound bytes are played, four times as fast; the recorded queue commands and
    // signal are not repeated.
    const pid_t sim = StartSim({"--replay", run.files[0], "--replay-line-only", "--speed", "4"},
                               link, "replay.out");
    const pid_t node =
        StartNode({"--port", link, "--log-dir", dir_ + "/logs2", "--no-record"}, "node2");
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ReadFile(dir_ + "/replay.out").find("motion_sim: replay played\n") !=
                   std::string::npos;
        },
        30));
    ASSERT_EQ(children_.Stop(node, SIGTERM), 0);
    usleep(100000);
    ASSERT_EQ(children_.Stop(sim, SIGTERM), 0);
    const std::string report = ReadFile(dir_ + "/replay.out");
    // Frame 1, init, is sent without any command and matches. The second recorded frame is forward
    // 11, which a node that was given no command cannot send.
    EXPECT_NE(report.find("motion_sim: replay: the node's command frames differ from the "
                          "recording at frame 2 of 6 recorded (recorded at "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("(forward serial 11), sent 42 00 ff 00 00 00"), std::string::npos)
        << report;
    EXPECT_EQ(FilesIn(dir_ + "/logs2", "").size(), 2u);
    // Holds both for an empty directory and for one that was never made, since FilesIn returns an
    // empty list for either.
    EXPECT_TRUE(FilesIn(dir_ + "/logs2/recordings", "").empty());
}

// A node stopped while it holds part of a frame still records those bytes: here the rest of a
// broken frame after a head byte inside it, without which a replay never breaks that frame.
TEST_F(RecorderStack, ANodeStoppedInsideAFrameRecordsEveryByteItRead) {
    std::vector<RecordEntry> records;
    auto add = [&](uint8_t kind, int64_t t_ms, const Bytes& bytes) {
        RecordEntry r;
        std::memset(&r, 0, sizeof r);
        r.kind = kind;
        r.seq = static_cast<uint32_t>(records.size());
        r.monotonic_ns = t_ms * 1000000;
        r.len = static_cast<uint8_t>(bytes.size());
        std::memcpy(r.bytes, bytes.data(), bytes.size());
        records.push_back(r);
    };
    unsigned char cmd[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, cmd);
    add(REC_FrameSent, 0, Bytes(cmd, cmd + sizeof cmd));
    sensor_info s{};
    unsigned char frame[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, MotionStat_t{}, MotionRes_t{}, frame);
    const Bytes good(frame, frame + sizeof frame);
    s.Hall_Left_Total = 0x1100;  // a head byte at offset 3
    EncodeStatusFrame(s, MotionStat_t{}, MotionRes_t{}, frame);
    frame[STATUS_FRAME_LEN - 1] ^= 0xFF;
    const Bytes broken(frame, frame + sizeof frame);
    ASSERT_EQ(broken[3], Frame_Head_STM2ARM);
    add(REC_FrameGood, 50, good);
    add(REC_FrameBroken, 100, broken);
    Bytes file;
    AppendSectionHeader(file, "test");
    AppendInterfaceDescription(file, "/dev/ttyTEST");
    for (const RecordEntry& r : records) AppendRecordPacket(file, r);
    const std::string path = dir_ + "/made.pcapng";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    // A fresh node given `file` on its line must count the good and the broken frame.
    auto replay = [&](const std::string& file, const std::string& tag,
                      std::vector<std::string> node_args) {
        RemoveNodeChannels();
        const std::string link = dir_ + "/tty" + tag;
        const pid_t sim = StartSim({"--replay", file}, link, "replay" + tag + ".out");
        node_args.insert(node_args.begin(), {"--port", link, "--log-dir", dir_ + "/logs" + tag});
        const pid_t node = StartNode(node_args, "node" + tag);
        EXPECT_TRUE(WaitUntil(
            [] {
                const NodeStatus_t st = NodeStatusNow();
                return st.frames_good == 1 && st.frames_broken == 1;
            },
            15))
            << NodeStatusNow().frames_good << " good, " << NodeStatusNow().frames_broken
            << " broken";
        EXPECT_EQ(children_.Stop(node, SIGTERM), 0);
        EXPECT_EQ(children_.Stop(sim, SIGTERM), 0);
    };
    replay(path, "", {"--record", dir_ + "/rec"});

    const std::vector<RecordEntry> recorded = ReadAll(FilesIn(dir_ + "/rec", "flight_"));
    Bytes inbound, played = good;
    played.insert(played.end(), broken.begin(), broken.end());
    const RecordEntry* last = nullptr;
    for (const RecordEntry& r : recorded) {
        if (RecordDirection(r.kind) != 1) continue;
        inbound.insert(inbound.end(), r.bytes, r.bytes + r.len);
        last = &r;
    }
    EXPECT_EQ(inbound, played);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->kind, REC_FrameBroken);
    EXPECT_EQ(last->cause, REC_CAUSE_Length);
    EXPECT_EQ(last->len, STATUS_FRAME_LEN - 3);

    // Played again, the recording breaks that frame again.
    replay(FilesIn(dir_ + "/rec", "flight_")[0], "2", {"--no-record"});
}

// A node that dies while it writes leaves a file cut anywhere: tshark and libpcap read it up to
// its last whole packet.
TEST_F(RecorderStack, ARecordingCutAtRandomBytesOpensUpToItsLastWholePacket) {
    RecordedRun run;
    ASSERT_NO_FATAL_FAILURE(RecordRun(run));
    const std::string whole = ReadFile(run.files[0]);
    RecordingFile full;
    std::string err;
    ASSERT_EQ(ReadRecording(run.files[0], full, err), 0) << err;
    // Block ends, from the lengths that open each block.
    std::vector<size_t> ends;
    // A pcapng block opens with a 4-byte type and a 4-byte total length that covers the whole
    // block, so adding it leads to the next one: a length of 100 at offset 200 ends at 300.
    for (size_t at = 0; at + 8 <= whole.size();) {
        uint32_t len;
        std::memcpy(&len, whole.data() + at + 4, 4);
        at += len;
        ends.push_back(at);
    }
    ASSERT_EQ(ends.back(), whole.size());
    // The two extra blocks are the section header and the interface description.
    ASSERT_EQ(ends.size(), full.records.size() + 2);
    std::mt19937 rng(static_cast<uint32_t>(seed_));
    for (int trial = 0; trial < 4; ++trial) {
        // ends[1] is the end of the interface description, so the file's headers always survive.
        // The remainder keeps the cut below the full size: with ends[1] = 80 and 500 bytes it lies
        // from 80 to 499.
        const size_t cut = ends[1] + rng() % (whole.size() - ends[1]);
        SCOPED_TRACE(cut);
        const std::string path = dir_ + "/cut.pcapng";
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(whole.data(), cut);
        // Counts the packets that end at or before the cut. With ends 48, 80, 180, 300 and a cut
        // at 200, upper_bound points at index 3, and 3 - 2 leaves one packet; a cut at exactly 180
        // gives one too.
        const size_t packets =
            static_cast<size_t>(std::upper_bound(ends.begin() + 2, ends.end(), cut) -
                                ends.begin()) -
            2;
        // A cut that falls on a block end leaves a valid, shorter file, so neither reader may
        // complain about it.
        const bool on_block = std::find(ends.begin(), ends.end(), cut) != ends.end();
        int status = 0;
        EXPECT_EQ(Tshark(path, {"level0.seq"}, "", &status).size(), packets);
        EXPECT_EQ(CountOf(ReadFile(dir_ + "/tshark.err"), "cut short in the middle of a packet"),
                  on_block ? 0u : 1u);
        RecordingFile read;
        // A cut file is not an error for ReadRecording: it returns 0 with the whole packets and
        // reports the rest through read.cut.
        ASSERT_EQ(ReadRecording(path, read, err), 0) << err;
        EXPECT_EQ(read.records.size(), packets);
        EXPECT_EQ(read.cut, !on_block);
    }
}

// A recording directory that fills up, or that cannot be made: one line on standard error, one
// in the log, and the node runs on, taking frames and commands.
// A disk that filled up and has room again: the writer tries a new file at its period, records
// again and says so; what it missed meanwhile is counted.
TEST_F(RecorderStack, AFullDiskIsTriedAgainAndTheRecordingGoesOn) {
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no mount namespace of our own";
    const std::string full = dir_ + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    ASSERT_EQ(mount("recorder-test", full.c_str(), "tmpfs", 0, "size=64k"), 0);
    mounts_.push_back(full);
    const std::string filler = full + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        const std::string block(1024, 'x');
        for (int i = 0; i < 200 && f; ++i) f << block << std::flush;
    }
    RecorderSettings settings{full + "/rec", 1 << 20, "test", "/dev/ttyTEST"};
    settings.retry_s = 0.3;
    FlightRecorder recorder;
    ASSERT_EQ(recorder.Start(settings), 0);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        const unsigned char frame[STATUS_FRAME_LEN] = {0x11};
        while (feeding.load()) {
            recorder.Traffic(PortTraffic{TRAFFIC_Good, frame, sizeof frame, 0});
            usleep(2000);
        }
    });
    std::string text;
    bool is_error = false;
    ASSERT_TRUE(WaitUntil([&] { return recorder.TakeFailure(text, &is_error); }, 5));
    EXPECT_TRUE(is_error);
    EXPECT_NE(text.find("Cannot write the recording " + full + "/rec/flight_"), std::string::npos)
        << text;
    EXPECT_NE(text.find(": No space left on device; the node runs on without recording, trying "
                        "again every 0.3 s"),
              std::string::npos)
        << text;
    const RecorderStatus stopped = recorder.Status();
    EXPECT_EQ(stopped.state, static_cast<uint32_t>(RECORDER_Stopped));
    EXPECT_EQ(stopped.err, ENOSPC);
    // Still full at the next tries: nothing more is said.
    usleep(800000);
    EXPECT_FALSE(recorder.TakeFailure(text)) << text;
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return recorder.TakeFailure(text, &is_error); }, 5));
    EXPECT_FALSE(is_error);
    EXPECT_EQ(text.rfind("Recording again to " + full + "/rec/flight_", 0), 0u) << text;
    EXPECT_NE(text.find(" records lost meanwhile"), std::string::npos) << text;
    const uint64_t bytes = recorder.BytesWritten();
    ASSERT_TRUE(WaitUntil([&] { return recorder.BytesWritten() > bytes + 1000; }, 5));
    const RecorderStatus again = recorder.Status();
    EXPECT_EQ(again.state, static_cast<uint32_t>(RECORDER_Recording));
    EXPECT_EQ(again.err, 0);
    EXPECT_NE(again.file, stopped.file);
    EXPECT_EQ(text.find(again.file), std::string("Recording again to ").size()) << text;
    EXPECT_GT(again.bytes, 0u);
    feeding = false;
    feeder.join();
    recorder.Stop();
    // The file begun after the failure is whole.
    const std::vector<std::string> files = FilesIn(full + "/rec", "flight_");
    ASSERT_FALSE(files.empty());
    RecordingFile read;
    std::string err;
    ASSERT_EQ(ReadRecording(files.back(), read, err), 0) << err;
    EXPECT_FALSE(read.cut);
    EXPECT_GT(read.records.size(), 10u);
}

TEST_F(RecorderStack, AFullDiskOrABadDirectoryCostsOneLineAndTheNodeRunsOn) {
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no mount namespace of our own";
    const std::string full = dir_ + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    ASSERT_EQ(mount("recorder-test", full.c_str(), "tmpfs", 0, "size=24k"), 0);
    mounts_.push_back(full);
    std::ofstream(dir_ + "/plain") << "not a directory";
    ASSERT_EQ(symlink("gone", (dir_ + "/dangling").c_str()), 0);
    struct Case {
        std::string dir;
        std::string said;  // the start of the line on standard error
        int err;           // why, as the control object tells it
    };
    const Case cases[] = {
        {full + "/rec", "Error-Level-0: Cannot write the recording " + full + "/rec/flight_",
         ENOSPC},
        {dir_ + "/plain/rec",
         "Error-Level-0: Cannot create the recording directory " + dir_ + "/plain/rec: ", ENOTDIR},
        {dir_ + "/dangling",
         "Error-Level-0: Cannot create the recording directory " + dir_ +
             "/dangling: it is a symbolic link to gone, which does not exist; the node runs on "
             "without recording\n",
         ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        RemoveNodeChannels();
        unlink((dir_ + "/node.err").c_str());
        std::system(("rm -rf '" + dir_ + "/logs'").c_str());
        const std::string link = dir_ + "/tty";
        const pid_t sim = StartSim({"--rate", "200", "--noise", "0.05"}, link, "sim.out");
        const pid_t node =
            StartNode({"--port", link, "--log-dir", dir_ + "/logs", "--record", c.dir}, "node");
        // Two hundred frames a second fill 24 kB within about a second.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return ReadFile(dir_ + "/node.err").find("without recording") != std::string::npos;
            },
            15))
            << ReadFile(dir_ + "/node.err");
        const uint32_t good = NodeStatusNow().frames_good;
        ASSERT_TRUE(WaitUntil([&] { return NodeStatusNow().frames_good > good + 100; }, 10));
        NodeControl_t ctl{};
        std::string why;
        ASSERT_TRUE(WaitUntil(
            [&] {
                return NodeControl_Read(shm_control01, ctl, why) == NODE_STATUS_Ok &&
                       ctl.recorder_state == RECORDER_Stopped;
            },
            5))
            << why << " state " << ctl.recorder_state;
        EXPECT_EQ(ctl.recorder_errno, c.err);
        ASSERT_TRUE(PostToNode(MotionCommand(21, CMD_MOVE_Forward, 500, 0, 800)));
        ASSERT_TRUE(WaitUntil([] { return NodeStatusNow().cmds_sent_queue == 1; }, 5));
        EXPECT_TRUE(NodeRunning());
        const std::string said = ReadFile(dir_ + "/node.err");
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        EXPECT_EQ(CountOf(said, "\n"), 1u) << said;
        std::string line = said.substr(std::string("Error-Level-0: ").size());
        line.pop_back();
        const std::vector<std::string> logs = FilesIn(dir_ + "/logs", "COM_UART");
        ASSERT_EQ(logs.size(), 1u);
        ASSERT_TRUE(
            WaitUntil([&] { return ReadFile(logs[0]).find(line) != std::string::npos; }, 5));
        EXPECT_EQ(CountOf(ReadFile(logs[0]), "without recording"), 1u) << ReadFile(logs[0]);
        EXPECT_EQ(CountOf(ReadFile(logs[0]), "ERROR: " + line + "\n"), 1u);
        ASSERT_EQ(children_.Stop(node, SIGTERM), 0);
        children_.Stop(sim, SIGTERM);
        // What did fit stays readable, whole blocks only.
        for (const std::string& f : FilesIn(c.dir, "flight_")) {
            RecordingFile read;
            std::string err;
            ASSERT_EQ(ReadRecording(f, read, err), 0) << err;
            EXPECT_FALSE(read.cut);
            EXPECT_GT(read.records.size(), 10u);
        }
    }
}

}  // namespace
