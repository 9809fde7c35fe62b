// The desk tools on recordings that no node wrote: l0rec and motion_sim --replay fed crafted
// files, as a user who opens whatever file came their way would.
#include "RecordingFormat.h"
#include "ScratchTree.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as an empty string, so a tool that wrote nothing and a
// missing output file look the same to the checks.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RecordEntry Record(uint8_t kind, int64_t monotonic_ns, const Bytes& bytes = {}) {
    RecordEntry r;
    // Clears the unused tail of the byte array and any padding too, so the crafted file holds no
    // stray memory.
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.monotonic_ns = monotonic_ns;
    // Only the part below one second is added, so the wall clock does not follow the monotonic
    // one: records at 0 and 8e17 ns carry the same realtime stamp.
    r.realtime_ns = 1797489508000000000LL + monotonic_ns % 1000000000LL;
    r.len = static_cast<uint8_t>(bytes.size());
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    // Callers keep within r.bytes; the longest frame used here is 30 bytes.
    if (!bytes.empty()) std::memcpy(r.bytes, bytes.data(), bytes.size());
    return r;
}

struct ToolRun {
    int status;  // exit code, 128 + N after signal N, -1 when it did not end in time
    double seconds;
    long max_rss_kb;
    std::string out, err;
};

// Runs a tool to its end (at most `timeout_s`), with what it cost.
ToolRun RunTool(const std::string& dir, std::vector<std::string> args, double timeout_s = 10) {
    SpawnOptions opt;
    opt.dir = dir;
    opt.out = dir + "/out";
    opt.err = dir + "/err";
    const double start = Now();
    const pid_t pid = SpawnProcess(std::move(args), opt);
    ToolRun r{-1, 0, 0, "", ""};
    // A tool that could not be started gives the same -1 as one that ran out of time, but with
    // zero seconds and no output.
    if (pid < 0) return r;
    int status = 0;
    rusage ru{};
    // wait4 returns 0 while the child still runs, and on its end fills in the resource usage of
    // this child alone, not of all children so far.
    while (wait4(pid, &status, WNOHANG, &ru) == 0) {
        if (Now() - start > timeout_s) {
            kill(pid, SIGKILL);
            // Waits without WNOHANG, so the killed child is reaped and its usage is known before
            // the function goes on.
            wait4(pid, &status, 0, &ru);
            break;
        }
        usleep(5000);
    }
    r.seconds = Now() - start;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A run killed at the limit first reads as 128 + 9 = 137; this turns it into -1.
    if (r.seconds > timeout_s) r.status = -1;
    r.max_rss_kb = ru.ru_maxrss;
    r.out = ReadFile(dir + "/out");
    r.err = ReadFile(dir + "/err");
    return r;
}

// A recording of `records`; `patch` may change each packet's record bytes afterwards.
std::string WriteRecording(const std::string& path, const std::vector<RecordEntry>& records,
                           void (*patch)(uint8_t* payload) = nullptr) {
    Bytes file;
    AppendSectionHeader(file, "crafted");
    AppendInterfaceDescription(file, "/dev/ttyTEST");
    for (const RecordEntry& r : records) {
        // An offset, not a pointer: appending the packet may move the vector's storage.
        const size_t at = file.size();
        AppendRecordPacket(file, r);
        // The enhanced packet block's payload follows its 28 bytes of header.
        if (patch != nullptr) patch(&file[at + 28]);
    }
    // The unnamed stream closes at the end of this statement, so the file is complete before a
    // tool opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    return path;
}

const int64_t kYearsApart = 800000000000000000LL;  // 8e17 ns: 25 years between records

}  // namespace

// Five records span 4 * 8e17 ns, or 3.2 billion seconds. Work or memory spent on each second of
// that span would break the limits of 3 s and 200 MB.
TEST(DeskTools, L0recCostFollowsTheRecordsNotTheirSpan) {
    ScratchDir dir;
    const Bytes frame(30, 0x11);
    std::vector<RecordEntry> records;
    for (int i = 0; i < 5; ++i) records.push_back(Record(REC_FrameGood, i * kYearsApart, frame));
    const std::string path = WriteRecording(dir / "years.pcapng", records);
    for (const char* form : {"--json", "--gap-ms"}) {
        std::vector<std::string> args = {L0REC_PATH, form};
        if (std::string(form) == "--gap-ms") args.push_back("100");
        args.push_back(path);
        const ToolRun r = RunTool(dir.path(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_LT(r.seconds, 3.0) << form;
        EXPECT_LT(r.max_rss_kb, 200 * 1024) << form;
        EXPECT_NE(r.out.find(std::string(form) == "--json" ? "\"per_second\":null" : "records: 5"),
                  std::string::npos)
            << r.out;
    }
}

TEST(DeskTools, L0recCountsMalformedRecordsSaysSoAndFails) {
    ScratchDir dir;
    std::vector<RecordEntry> records;
    const Bytes frame(30, 0x11);
    records.push_back(Record(REC_FrameGood, 1000, frame));
    for (int i = 0; i < 2000; ++i) records.push_back(Record(REC_Noise, 2000 + i, Bytes{0x00}));
    struct Case {
        const char* name;
        void (*patch)(uint8_t*);
    } cases[] = {
        {"a byte count of 255",
         [](uint8_t* p) {
             // Patched after the packet is built, so only the record's own count is wrong while
             // the packet's lengths still fit. The good record keeps its count.
             if (p[1] == REC_Noise) p[38] = 255;
         }},
        {"an unknown kind 99",
         [](uint8_t* p) {
             if (p[1] == REC_Noise) p[1] = 99;
         }},
    };
    for (const Case& c : cases) {
        const std::string path = WriteRecording(dir / "bad.pcapng", records, c.patch);
        const ToolRun r = RunTool(dir.path(), {L0REC_PATH, path});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.out.find("records: 1,"), std::string::npos) << c.name << ": " << r.out;
        // Compares the whole error stream: 2000 bad packets must give one summary line, not a line
        // each.
        EXPECT_EQ(r.err, "l0rec: " + path +
                             ": 2000 packets are no records of the node (a byte count past 32, "
                             "an unknown kind or another layout), left out\n")
            << c.name;
    }
}

TEST(DeskTools, ReplayRefusesAtOnceWhatItCouldOnlyWaitFor) {
    ScratchDir dir;
    const Bytes init = {0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x74};
    const Bytes frame(30, 0x11);
    struct Case {
        const char* name;
        std::vector<RecordEntry> records;
        std::string says;
    } cases[] = {
        {"no records", {}, "motion_sim: replay: the recording holds nothing to play"},
        {"records 25 years apart",
         {Record(REC_FrameSent, 0, init), Record(REC_FrameGood, 1000, frame),
          Record(REC_FrameGood, kYearsApart, frame)},
         "motion_sim: replay: the recording spans 800000000 s (9259.3 days) from the node's "
         "first frame; a replay longer than 7 days is refused\n"},
    };
    for (const Case& c : cases) {
        const std::string path = WriteRecording(dir / "r.pcapng", c.records);
        // The 5 s limit lies above the 2 s asked for below, so a replay that starts waiting is
        // killed and fails on its status as well.
        const ToolRun r =
            RunTool(dir.path(), {MOTION_SIM_PATH, "--link", dir / "tty", "--replay", path}, 5);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.out << r.err;
        EXPECT_LT(r.seconds, 2.0) << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(access((dir / "tty").c_str(), F_OK), -1) << c.name << ": no line was made";
    }
}
