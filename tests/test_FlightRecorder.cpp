/*
 * Checks the recording of the node's traffic layer by layer, from the bytes of one record to the
 * recorder with its own thread. Records are encoded into pcapng blocks and read back by the
 * project's reader and by libpcap, then passed through the ring, and then written to files that
 * rotate under a size cap. The recorder tests join these steps: calls push entries into the ring,
 * a writer thread drains them to a file, and the files are read after Stop, which has to come
 * first for the contents to be complete. Sequence numbers and drop counts are the common thread,
 * since they show whether a record was lost, repeated or reordered. Several tests lower the
 * process-wide file-size limit to make writes fail, and restore it before they check the results.
 */
#include "FlightRecorder.h"

#include "RecordingFormat.h"
#include "RecordingReader.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScratchTree.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fields not set here, such as seq, serial, pid and value, stay zero from the memset. The wall
// clock is a fixed whole second plus t_ns, so a record made with 20 has 20 as its nanosecond part.
// The caller must keep bytes within RECORD_MAX_BYTES, because the copy does not check it.
RecordEntry Rec(uint8_t kind, uint8_t cause, const Bytes& bytes, int64_t t_ns = 1000) {
    RecordEntry r;
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.cause = cause;
    r.monotonic_ns = t_ns;
    r.realtime_ns = 1797489508000000000LL + t_ns;
    r.len = static_cast<uint8_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(r.bytes, bytes.data(), bytes.size());
    return r;
}

// Only the first len bytes are compared, so what lies behind them in the array does not matter.
// The lengths are compared before memcmp runs, which makes a.len valid for both sides.
bool SameRecord(const RecordEntry& a, const RecordEntry& b) {
    return a.kind == b.kind && a.cause == b.cause && a.serial == b.serial && a.seq == b.seq &&
           a.monotonic_ns == b.monotonic_ns && a.realtime_ns == b.realtime_ns && a.pid == b.pid &&
           a.signum == b.signum && a.value == b.value && a.len == b.len &&
           std::memcmp(a.bytes, b.bytes, a.len) == 0;
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more would not
// fit a signed int there. The three lower bytes fit as they are.
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Block boundaries of a pcapng buffer, read by the lengths at each block's start.
std::vector<size_t> BlockEnds(const Bytes& file) {
    std::vector<size_t> ends;
    for (size_t at = 0; at + 8 <= file.size();) {
        const uint32_t len = Le32(&file[at + 4]);
        // Twelve bytes is the smallest block: type, length and the length repeated. Without this
        // check a length of 0 would leave the position where it is and the loop would never end.
        if (len < 12 || at + len > file.size()) break;
        at += len;
        ends.push_back(at);
    }
    return ends;
}

// Writes only the first n bytes, which is how the tests make a file that breaks off. The temporary
// stream closes at the end of the statement, so the file is complete on disk for a reader when the
// function returns.
void WriteAll(const std::string& path, const Bytes& bytes, size_t n) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
}

// A directory that cannot be opened gives an empty list. The sort is needed because readdir
// promises no order; with a fixed-width time in the names, sorting by name puts the oldest first.
std::vector<std::string> RecordingFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (IsRecordingFileName(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A missing file counts as 0 bytes, the same as an empty one.
uint64_t FileSize(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
}

// A sample of every kind, as the node makes them.
std::vector<RecordEntry> Sample() {
    std::vector<RecordEntry> v;
    Bytes status(30, 0x11);
    v.push_back(Rec(REC_PortOpened, REC_CAUSE_None, {}, 10));
    v.push_back(Rec(REC_FrameSent, REC_CAUSE_None,
                    {0x42, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x74}, 20));
    v.back().value = 16;
    v.push_back(Rec(REC_Noise, REC_CAUSE_Head, {0xAA, 0x55, 0x00}, 30));
    v.push_back(Rec(REC_FrameGood, REC_CAUSE_None, status, 40));
    v.push_back(Rec(REC_FrameBroken, REC_CAUSE_Crc, status, 50));
    v.push_back(Rec(REC_QueueCommand, REC_CAUSE_None, Bytes(12, 7), 60));
    v.back().value = 12;
    v.back().serial = 0x0707;
    v.push_back(Rec(REC_SignalCommand, REC_CAUSE_None, {}, 70));
    v.back().pid = 4242;
    v.back().signum = 39;
    // The smallest 32-bit value, written as a subtraction because 2147483648 by itself does not
    // fit an int. It checks that the sign survives the encoding.
    v.back().value = -2147483647 - 1;
    v.push_back(Rec(REC_FrameBroken, REC_CAUSE_Length, Bytes(29, 0x11), 80));
    v.push_back(Rec(REC_PortClosed, REC_CAUSE_None, {}, 90));
    v.back().value = 5;
    v.push_back(Rec(REC_QueueCommand, REC_CAUSE_None, Bytes(RECORD_MAX_BYTES, 0xEE), 95));
    // The value is larger than the bytes kept, so a reader must take the two from separate fields
    // and not derive one from the other.
    v.back().value = 8192;
    // Numbered last, when all records are in place, so that seq equals the index.
    for (size_t i = 0; i < v.size(); ++i) v[i].seq = static_cast<uint32_t>(i);
    return v;
}

// The order is fixed by pcapng: the section header opens the file, and the interface has to be
// described before a packet refers to it.
Bytes FileOf(const std::vector<RecordEntry>& records) {
    Bytes out;
    AppendSectionHeader(out, "level0_node test");
    AppendInterfaceDescription(out, "/dev/ttyTEST");
    for (const RecordEntry& r : records) AppendRecordPacket(out, r);
    return out;
}

// ---- Format

TEST(RecordingFormat, PayloadKeepsEveryFieldAndRefusesWhatIsNotOurs) {
    for (const RecordEntry& r : Sample()) {
        SCOPED_TRACE(RecordKindName(r.kind));
        uint8_t payload[RECORD_HEADER_LEN + RECORD_MAX_BYTES];
        const size_t n = EncodeRecordPayload(r, payload);
        ASSERT_EQ(n, RECORD_HEADER_LEN + r.len);
        RecordEntry back;
        ASSERT_TRUE(DecodeRecordPayload(payload, n, back));
        EXPECT_TRUE(SameRecord(r, back));
    }
    // The good frame with 30 bytes. Each case below changes one byte of its valid payload, or only
    // the length, so a refusal can come from that one change. In the last case the byte at 38 gets
    // the 30 it already had, and just the length is too short.
    const RecordEntry r = Sample()[3];
    uint8_t p[RECORD_HEADER_LEN + RECORD_MAX_BYTES];
    const size_t n = EncodeRecordPayload(r, p);
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        size_t len;
    };
    const Case refused[] = {
        {"another version", 0, 2, n},
        {"another header length", 3, 48, n},
        {"more bytes than a record holds", 38, RECORD_MAX_BYTES + 1, n},
        {"a count that disagrees with the payload", 38, 29, n},
        {"a payload shorter than a header", 38, 30, RECORD_HEADER_LEN - 1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        uint8_t bad[sizeof p];
        std::memcpy(bad, p, sizeof p);
        bad[c.at] = c.value;
        RecordEntry out;
        EXPECT_FALSE(DecodeRecordPayload(bad, c.len, out));
    }
}

TEST(RecordingFormat, BlocksAreWholeLittleEndianAndCarryTheDirection) {
    Bytes file;
    AppendSectionHeader(file, "level0_node 0.1.0");
    // Section header: type, the byte-order magic in little-endian, version 1.0, length unknown.
    const Bytes shb_start = {0x0A, 0x0D, 0x0D, 0x0A};
    // A section header without options takes 28 bytes. The assertion also keeps the fixed indexes
    // below inside the buffer.
    ASSERT_GE(file.size(), 28u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), shb_start);
    EXPECT_EQ(Le32(&file[8]), 0x1A2B3C4Du);
    EXPECT_EQ(file[12], 1);
    EXPECT_EQ(file[14], 0);
    EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 24), Bytes(8, 0xFF));
    const size_t shb = file.size();
    AppendInterfaceDescription(file, "/dev/ttySAC1");
    EXPECT_EQ(Le32(&file[shb]), 1u);
    EXPECT_EQ(file[shb + 8] | (file[shb + 9] << 8), RECORDING_LINKTYPE);

    struct Case {
        uint8_t kind;
        uint32_t direction;  // 0: no flags option
    };
    const Case cases[] = {{REC_FrameGood, 1},  {REC_FrameBroken, 1},  {REC_Noise, 1},
                          {REC_FrameSent, 2},  {REC_QueueCommand, 0}, {REC_SignalCommand, 0},
                          {REC_PortOpened, 0}, {REC_PortClosed, 0},   {REC_Note, 0}};
    for (const Case& c : cases) {
        // The lengths 0, 1, 3 and 30 leave the remainders 0, 1, 3 and 2 when divided by four, so
        // every amount of padding occurs, whatever the header length is.
        for (size_t len :
             {size_t{0}, size_t{1}, size_t{3}, size_t{16}, size_t{30}, RECORD_MAX_BYTES}) {
            SCOPED_TRACE(RecordKindName(c.kind) + " " + std::to_string(len));
            const size_t at = file.size();
            RecordEntry r = Rec(c.kind, 0, Bytes(len, 0x5A), 123);
            // The two halves differ, so swapped words would show. The low half also has its top
            // bit set, which would expose a sign extension.
            r.realtime_ns = 0x0123456789ABCDEFLL;
            AppendRecordPacket(file, r);
            const size_t block = file.size() - at;
            EXPECT_EQ(block, RecordPacketSize(c.kind, len));
            EXPECT_EQ(block % 4, 0u);
            EXPECT_EQ(Le32(&file[at]), 6u);
            EXPECT_EQ(Le32(&file[at + 4]), block);
            // A pcapng block repeats its total length at the end, which lets a reader walk
            // backwards. Both copies must agree.
            EXPECT_EQ(Le32(&file[file.size() - 4]), block);
            // Nanoseconds of the wall clock, high word first.
            EXPECT_EQ(Le32(&file[at + 12]), 0x01234567u);
            EXPECT_EQ(Le32(&file[at + 16]), 0x89ABCDEFu);
            // The captured length counts the payload without its padding; a reader needs that to
            // find the true end of the data.
            EXPECT_EQ(Le32(&file[at + 20]), RECORD_HEADER_LEN + len);
            // The packet block has 28 bytes before its data, and the data is padded to a multiple
            // of four. A payload of 41 bytes gives (41 + 3) & ~3 = 44, so the options would start
            // 72 bytes into the block.
            const size_t options = at + 28 + ((RECORD_HEADER_LEN + len + 3) & ~size_t{3});
            if (c.direction == 0) {
                // With no options, only the repeated length of four bytes follows the data.
                EXPECT_EQ(options, file.size() - 4);
            } else {
                EXPECT_EQ(file[options] | (file[options + 1] << 8), 2);  // epb_flags
                EXPECT_EQ(Le32(&file[options + 4]), c.direction);
                EXPECT_EQ(Le32(&file[options + 8]), 0u);  // end of options
            }
        }
    }
}

// The same file goes through two readers. The project's own reader checks every field of the
// record; libpcap, which knows nothing of the payload, checks that the container is valid pcapng
// with the right times and lengths.
TEST(RecordingFormat, LibpcapReadsBackEveryRecordWithItsTimeAndDirection) {
    ScratchDir dir;
    const std::vector<RecordEntry> records = Sample();
    const Bytes file = FileOf(records);
    WriteAll(dir / "f.pcapng", file, file.size());

    RecordingFile read;
    std::string err;
    ASSERT_EQ(ReadRecording(dir / "f.pcapng", read, err), 0) << err;
    EXPECT_FALSE(read.cut);
    EXPECT_EQ(read.foreign, 0u);
    ASSERT_EQ(read.records.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_TRUE(SameRecord(read.records[i], records[i])) << i;

    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline_with_tstamp_precision((dir / "f.pcapng").c_str(),
                                                        PCAP_TSTAMP_PRECISION_NANO, errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    EXPECT_EQ(pcap_datalink(p), 147);
    pcap_pkthdr* h;
    const u_char* data;
    for (const RecordEntry& r : records) {
        ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
        // For the record made at 20 ns the stamp is 1797489508000000020, which splits into
        // 1797489508 seconds and 20 in tv_usec.
        EXPECT_EQ(h->ts.tv_sec, r.realtime_ns / 1000000000);
        EXPECT_EQ(h->ts.tv_usec, r.realtime_ns % 1000000000);  // nanoseconds in this precision
        EXPECT_EQ(h->caplen, RECORD_HEADER_LEN + r.len);
    }
    // libpcap's result for the end of a saved file, so no further packet follows the last record.
    EXPECT_EQ(pcap_next_ex(p, &h, &data), PCAP_ERROR_BREAK);
    pcap_close(p);
}

// A writer that dies in the middle of a write leaves a file cut anywhere after its headers: it
// reads up to its last whole packet, and says that it is cut unless it ends on a block.
TEST(RecordingFormat, AFileCutAtAnyByteReadsUpToItsLastWholePacket) {
    ScratchDir dir;
    std::vector<RecordEntry> records;
    for (int i = 0; i < 12; ++i) {
        const std::vector<RecordEntry> s = Sample();
        // Sample has ten records, so the last two of the twelve repeat the first two. The new seq
        // below keeps them distinguishable.
        records.push_back(s[static_cast<size_t>(i) % s.size()]);
        records.back().seq = static_cast<uint32_t>(i);
    }
    const Bytes file = FileOf(records);
    const std::vector<size_t> ends = BlockEnds(file);
    // Two more than the records, for the section header and the interface description. The
    // arithmetic below relies on these being the first two ends.
    ASSERT_EQ(ends.size(), records.size() + 2);
    ASSERT_EQ(ends.back(), file.size());
    // Every cut from the end of the interface description on.
    for (size_t cut = ends[1]; cut <= file.size(); ++cut) {
        SCOPED_TRACE(cut);
        WriteAll(dir / "cut.pcapng", file, cut);
        // Counts the packet ends at or before the cut, skipping the two header blocks. A cut
        // exactly at ends[2] gives 1, and one byte less gives 0.
        const size_t whole = static_cast<size_t>(
            std::upper_bound(ends.begin() + 2, ends.end(), cut) - (ends.begin() + 2));
        RecordingFile read;
        std::string err;
        ASSERT_EQ(ReadRecording(dir / "cut.pcapng", read, err), 0) << err;
        ASSERT_EQ(read.records.size(), whole);
        for (size_t i = 0; i < whole; ++i) ASSERT_TRUE(SameRecord(read.records[i], records[i]));
        // A cut on a block boundary cannot be told from a file that was ended there, so the reader
        // must not call it cut.
        EXPECT_EQ(read.cut, std::find(ends.begin(), ends.end(), cut) == ends.end());
    }
}

// ---- Ring

TEST(RecordRing, KeepsOrderRefusesWhenFullAndWrapsAround) {
    RecordRing ring(8);
    RecordEntry r = Rec(REC_FrameGood, 0, {1, 2, 3});
    RecordEntry out;
    EXPECT_FALSE(ring.Pop(out));
    uint32_t pushed = 0, popped = 0;
    for (int round = 0; round < 50; ++round) {
        // Fill it, one more is refused, then take a few: the ring goes round many times.
        while (ring.Push(r)) ++pushed;
        EXPECT_FALSE(ring.Push(r));
        // Takes 3 to 8 entries depending on the round, so the ring is refilled from different
        // positions, and every sixth round asks for all eight.
        for (int k = 0; k < 3 + round % 6; ++k) {
            ASSERT_TRUE(ring.Pop(out));
            // The entry pushed has seq 0 throughout, so the number read back is the ring's own. It
            // must run without gaps, which means that a refused push uses up no number.
            EXPECT_EQ(out.seq, popped);
            EXPECT_EQ(out.len, 3);
            ++popped;
        }
    }
    while (ring.Pop(out)) EXPECT_EQ(out.seq, popped++);
    EXPECT_EQ(popped, pushed);
    // Each of the 50 rounds has two refused pushes, the one that ends the fill loop and the one
    // expected to fail, which makes 100.
    EXPECT_EQ(ring.Dropped(), 100u);
}

// Four producers race into a ring far smaller than their output while this thread drains it. What
// each thread was told was kept must come out complete and in that thread's order, and everything
// else must be in the drop count.
TEST(RecordRing, ProducersOnManyThreadsLoseNothingTheyWereToldWasKept) {
    RecordRing ring(256);
    const int kThreads = 4, kEach = 20000;
    std::atomic<int> done{0};
    std::vector<std::vector<int32_t>> kept(kThreads);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                RecordEntry r = Rec(REC_SignalCommand, 0, {});
                r.pid = t;
                r.value = i;
                // Each producer appends only to its own vector, so no lock is needed. The
                // comparison below reads these after the joins.
                if (ring.Push(r)) kept[static_cast<size_t>(t)].push_back(i);
            }
            done.fetch_add(1);
        });
    }
    std::vector<std::vector<int32_t>> got(kThreads);
    uint32_t next_seq = 0;
    RecordEntry out;
    for (;;) {
        // Read before the drain, not after it. If the flag were read afterwards, a producer could
        // push its last entry between the final Pop and the check, and the loop would leave that
        // entry behind.
        const bool finished = done.load() == kThreads;
        bool any = false;
        while (ring.Pop(out)) {
            any = true;
            ASSERT_EQ(out.seq, next_seq++);
            got[static_cast<size_t>(out.pid)].push_back(out.value);
        }
        if (finished && !any) break;
    }
    for (std::thread& p : producers) p.join();
    uint64_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(got[static_cast<size_t>(t)], kept[static_cast<size_t>(t)]) << t;
        total += got[static_cast<size_t>(t)].size();
    }
    EXPECT_EQ(total + ring.Dropped(), static_cast<uint64_t>(kThreads) * kEach);
}

// ---- Files

TEST(RecordingFiles, NamesAndTheOldestGoFirst) {
    struct NameCase {
        const char* name;
        bool ours;
    };
    const NameCase names[] = {
        {"flight_20261216-135936.123456.pcapng", true},
        {"flight_20261216-135936.123456.pcap", false},
        {"flight_2026121-135936.1234567.pcapng", false},
        {"COM_UART_20261216-135936.123456", false},
        {"xflight_20261216-135936.123456.pcapng", false},
        {"flight_20261216-135936.12345a.pcapng", false},
    };
    for (const NameCase& c : names) EXPECT_EQ(IsRecordingFileName(c.name), c.ours) << c.name;
    EXPECT_TRUE(IsRecordingFileName(RecordingFileName("_20261216-135936.123456")));

    // Out of order on purpose: the removal must go by name and not by position in the list.
    const std::vector<RecordingFileInfo> files = {
        {"flight_20261216-000003.000000.pcapng", 300},
        {"flight_20261216-000001.000000.pcapng", 100},
        {"flight_20261216-000002.000000.pcapng", 200},
    };
    struct Case {
        uint64_t cap, reserve;
        std::vector<std::string> removed;
    };
    // Files are removed until what remains plus the reserve fits the cap. The three hold 600, so
    // with a reserve of 100 a cap of 700 just fits. At 699 the oldest goes, leaving 500 + 100. At
    // 550 that is still too much, so the second goes too, leaving 300 + 100.
    const Case cases[] = {
        {1000, 100, {}},
        {700, 100, {}},
        {699, 100, {"flight_20261216-000001.000000.pcapng"}},
        {550,
         100,
         {"flight_20261216-000001.000000.pcapng", "flight_20261216-000002.000000.pcapng"}},
        // Even all of them gone leaves no room: all go, the new file is written anyway.
        {99,
         100,
         {"flight_20261216-000001.000000.pcapng", "flight_20261216-000002.000000.pcapng",
          "flight_20261216-000003.000000.pcapng"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecordingFilesToRemove(files, c.cap, c.reserve), c.removed) << c.cap;
}

TEST(RecordingWriter, RotatesUnderTheCapOldestFirstAndLeavesOtherFilesAlone) {
    ScratchDir dir;
    // An earlier run's file counts against the cap; a stranger's file does not and stays.
    const std::string earlier = dir / "flight_20000101-000000.000000.pcapng";
    WriteAll(earlier, Bytes(1500, 0), 1500);
    WriteAll(dir / "notes.txt", Bytes(5000, 'x'), 5000);

    const uint64_t cap = 16 * 1024;
    RecordingWriter w({dir.path(), cap, "level0_node test", "/dev/ttyTEST"});
    std::vector<RecordEntry> all;
    for (uint32_t i = 0; i < 600; ++i) {
        RecordEntry r = Rec(REC_FrameGood, 0, Bytes(30, static_cast<uint8_t>(i)), 1000 + i);
        r.seq = i;
        all.push_back(r);
    }
    uint64_t worst = 0;
    // Writes 24 batches of 25 and adds up the recording files after each one, so going over the
    // cap between batches is noticed and not only at the end. Files with other names are not in
    // the sum.
    for (size_t at = 0; at < all.size(); at += 25) {
        ASSERT_TRUE(w.Write(std::vector<RecordEntry>(all.begin() + static_cast<long>(at),
                                                     all.begin() + static_cast<long>(at + 25))))
            << w.Error();
        uint64_t total = 0;
        for (const std::string& f : RecordingFiles(dir.path())) total += FileSize(dir / f);
        worst = std::max(worst, total);
    }
    EXPECT_LE(worst, cap);
    EXPECT_FALSE(std::ifstream(earlier).good());
    EXPECT_EQ(FileSize(dir / "notes.txt"), 5000u);

    // The files left hold the newest records, each file after a note, in order and whole.
    const std::vector<std::string> files = RecordingFiles(dir.path());
    ASSERT_GE(files.size(), 5u);
    std::vector<RecordEntry> kept;
    for (size_t i = 0; i < files.size(); ++i) {
        RecordingFile f;
        std::string err;
        ASSERT_EQ(ReadRecording(dir / files[i], f, err), 0) << err;
        EXPECT_FALSE(f.cut);
        ASSERT_GE(f.records.size(), 2u);
        EXPECT_EQ(f.records[0].kind, REC_Note);
        // By now the file that held the start note has been rotated away, so each file left opens
        // with a continuation note. The note borrows the seq and times of the record behind it and
        // so uses up no number of its own.
        EXPECT_EQ(f.records[0].cause, REC_CAUSE_Continued) << files[i];
        EXPECT_EQ(f.records[0].seq, f.records[1].seq);
        EXPECT_EQ(f.records[0].monotonic_ns, f.records[1].monotonic_ns);
        EXPECT_LE(FileSize(dir / files[i]), RecordingFileShare(cap));
        kept.insert(kept.end(), f.records.begin() + 1, f.records.end());
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().seq, 599u);
    // The kept records must be an unbroken tail of what was written. If 400 were left, kept[0]
    // would have to equal all[200].
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(SameRecord(kept[i], all[all.size() - kept.size() + i])) << i;
}

TEST(RecordingWriter, FirstFileOpensWithAStartNoteOfThisProcess) {
    ScratchDir dir;
    RecordingWriter w({dir.path(), 1 << 20, "level0_node test", "/dev/ttyTEST"});
    // Creating the writer opens no file; the path is empty until the first write.
    EXPECT_EQ(w.Path(), "");
    std::vector<RecordEntry> records = Sample();
    ASSERT_TRUE(w.Write(records)) << w.Error();
    RecordingFile f;
    std::string err;
    ASSERT_EQ(ReadRecording(w.Path(), f, err), 0) << err;
    ASSERT_EQ(f.records.size(), records.size() + 1);
    EXPECT_EQ(f.records[0].kind, REC_Note);
    EXPECT_EQ(f.records[0].cause, REC_CAUSE_Start);
    EXPECT_EQ(f.records[0].pid, getpid());
    EXPECT_EQ(f.records[0].realtime_ns, records[0].realtime_ns);
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_TRUE(SameRecord(f.records[i + 1], records[i]));
    // The count includes the headers and the note, not just the records passed in.
    EXPECT_EQ(w.BytesWritten(), FileSize(w.Path()));
}

// A file-size limit stands in for a full disk: the write that does not fit fails or comes up
// short, the file is cut back to its last whole block, and the writer writes nothing after.
TEST(RecordingWriter, AWriteThatDoesNotFitLeavesOnlyWholeBlocksAndEndsTheRecording) {
    ScratchDir dir;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {
    }, old_action{};
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write return an error that the writer can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);

    RecordingWriter w({dir.path(), 1 << 20, "level0_node test", "/dev/ttyTEST"});
    std::vector<RecordEntry> batch(20, Rec(REC_FrameGood, 0, Bytes(30, 0x11)));
    ASSERT_TRUE(w.Write(batch)) << w.Error();
    const uint64_t before = FileSize(w.Path());
    struct rlimit small = old;
    small.rlim_cur = before + 1000;  // room for a part of the next batch only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The results are only collected while the limit is in force and are checked after it is
    // lifted, because the limit applies to every file this process writes. The error text is
    // copied before the third write, so it belongs to the first failure.
    const bool second = w.Write(batch);
    const std::string error = w.Error();
    const bool third = w.Write(batch);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_FALSE(second);
    EXPECT_FALSE(third);
    EXPECT_NE(error.find("Cannot write the recording " + w.Path() + ": "), std::string::npos)
        << error;
    EXPECT_EQ(FileSize(w.Path()), before);
    RecordingFile f;
    std::string err;
    ASSERT_EQ(ReadRecording(w.Path(), f, err), 0) << err;
    EXPECT_FALSE(f.cut);
    EXPECT_EQ(f.records.size(), batch.size() + 1);
}

TEST(RecordingWriter, ADirectoryThatCannotTakeFilesFailsTheFirstWrite) {
    ScratchDir dir;
    WriteAll(dir / "plain", Bytes(1, 0), 1);
    RecordingWriter w({dir / "plain", 1 << 20, "x", "y"});
    EXPECT_FALSE(w.Write({Rec(REC_PortOpened, 0, {})}));
    // The slash binds tighter than the plus, so this is the path of the plain file with /flight_
    // appended as text.
    EXPECT_NE(w.Error().find("Cannot create the recording " + dir / "plain" + "/flight_"),
              std::string::npos)
        << w.Error();
    EXPECT_NE(w.Error().find("Not a directory"), std::string::npos) << w.Error();
}

// ---- The recorder with its thread

TEST(FlightRecorder, RecordsTrafficAndCommandsInTheOrderSeen) {
    ScratchDir dir;
    FlightRecorder rec;
    // Neither rec nor sub exists yet, so Start has to create both levels.
    ASSERT_EQ(rec.Start({dir / "rec/sub", 1 << 20, "level0_node test", "/dev/ttyTEST"}), 0);
    const unsigned char status[30] = {0x11, 1, 2, 3};
    const unsigned char motion[16] = {0x42, 0, 0x80, 0, 0x01, 0x02};
    // Noise read in one go is longer than a record holds: it goes in pieces, none lost.
    unsigned char noise[70];
    // The bytes run from 200 down to 131, all different, so a lost, doubled or swapped piece would
    // show when the pieces are joined again. The 70 bytes are expected as 32, 32 and 6.
    for (size_t i = 0; i < sizeof noise; ++i) noise[i] = static_cast<unsigned char>(200 - i);
    rec.Traffic({TRAFFIC_Opened, nullptr, 0, 0});
    rec.Traffic({TRAFFIC_Noise, noise, sizeof noise, 0});
    rec.Traffic({TRAFFIC_Good, status, sizeof status, 0});
    rec.Traffic({TRAFFIC_Broken, status, 12, 0});
    MCB_t cmd = {258, 3, CMD_MOVE_Forward, 800, 1000, 0, 0};
    rec.QueueCommand(reinterpret_cast<const char*>(&cmd), sizeof cmd);
    rec.Traffic({TRAFFIC_Written, motion, sizeof motion, 16});
    rec.SignalCommand(40, 777, -90);
    rec.Traffic({TRAFFIC_Written, motion, sizeof motion, -5});
    rec.Traffic({TRAFFIC_Cut, status, 7, 0});
    rec.Traffic({TRAFFIC_Closed, nullptr, 0, 5});
    rec.Stop();
    EXPECT_FALSE(rec.On());
    rec.Traffic({TRAFFIC_Good, status, sizeof status, 0});  // after the stop: not kept

    const std::vector<std::string> files = RecordingFiles(dir / "rec/sub");
    ASSERT_EQ(files.size(), 1u);
    RecordingFile f;
    std::string err;
    ASSERT_EQ(ReadRecording(dir / "rec/sub" + "/" + files[0], f, err), 0) << err;
    struct Want {
        uint8_t kind, cause, len;
        uint16_t serial;
        int32_t value;
    };
    // The serial of a sent frame comes from its bytes 4 and 5, high byte first: 0x01 and 0x02 give
    // 0x0102. A failed write keeps the frame's bytes and puts the negative result into value. A
    // broken frame gets the CRC cause and a cut one the length cause.
    const Want want[] = {
        {REC_Note, REC_CAUSE_Start, 0, 0, 0},
        {REC_PortOpened, REC_CAUSE_None, 0, 0, 0},
        {REC_Noise, REC_CAUSE_Head, 32, 0, 0},
        {REC_Noise, REC_CAUSE_Head, 32, 0, 0},
        {REC_Noise, REC_CAUSE_Head, 6, 0, 0},
        {REC_FrameGood, REC_CAUSE_None, 30, 0, 0},
        {REC_FrameBroken, REC_CAUSE_Crc, 12, 0, 0},
        {REC_QueueCommand, REC_CAUSE_None, 12, 258, 12},
        {REC_FrameSent, REC_CAUSE_None, 16, 0x0102, 16},
        {REC_SignalCommand, REC_CAUSE_None, 0, 0, -90},
        {REC_FrameSent, REC_CAUSE_WriteFailed, 16, 0x0102, -5},
        {REC_FrameBroken, REC_CAUSE_Length, 7, 0, 0},
        {REC_PortClosed, REC_CAUSE_None, 0, 0, 5},
    };
    ASSERT_EQ(f.records.size(), std::size(want));
    std::vector<unsigned char> noise_kept;
    for (const RecordEntry& r : f.records)
        if (r.kind == REC_Noise) noise_kept.insert(noise_kept.end(), r.bytes, r.bytes + r.len);
    EXPECT_EQ(noise_kept, std::vector<unsigned char>(noise, noise + sizeof noise));
    int64_t last = 0;
    for (size_t i = 0; i < f.records.size(); ++i) {
        SCOPED_TRACE(i);
        const RecordEntry& r = f.records[i];
        EXPECT_EQ(r.kind, want[i].kind);
        EXPECT_EQ(r.cause, want[i].cause);
        EXPECT_EQ(r.len, want[i].len);
        EXPECT_EQ(r.serial, want[i].serial);
        EXPECT_EQ(r.value, want[i].value);
        EXPECT_GE(r.monotonic_ns, last);
        last = r.monotonic_ns;
        if (i > 0) {
            // The start note shares seq 0 with the first real record, so from there on each number
            // is one less than the index.
            EXPECT_EQ(r.seq, i - 1);
        }
    }
    EXPECT_EQ(std::memcmp(f.records[5].bytes, status, 30), 0);
    EXPECT_EQ(std::memcmp(f.records[7].bytes, &cmd, sizeof cmd), 0);
    EXPECT_EQ(f.records[9].pid, 777);
    EXPECT_EQ(f.records[9].signum, 40);
    std::string failure;
    EXPECT_FALSE(rec.TakeFailure(failure));
    EXPECT_EQ(rec.BytesWritten(), FileSize(dir / "rec/sub" + "/" + files[0]));
}

// Voluntary context switches of the recorder's writer thread; -1 when it is not found.
long WriterSwitches() {
    // Stays -1 if no thread has the recorder's name, which the caller checks before it compares
    // two readings.
    long switches = -1;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name != RECORDER_THREAD_NAME) continue;
        std::ifstream in(task + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches = std::stol(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return switches;
}

// A quiet line costs the writer no wake-ups of its clock, and the next record still reaches the
// file at once rather than at the end of the writer's sleep.
TEST(FlightRecorder, AQuietWriterSleepsUntilTheNextRecord) {
    ScratchDir dir;
    FlightRecorder rec;
    ASSERT_EQ(rec.Start({dir.path(), 1 << 20, "level0_node test", "/dev/ttyTEST"}), 0);
    const unsigned char status[30] = {0x11};
    // Counted from before the push: the writer may be done before the pusher looks.
    auto written_within = [&rec](uint64_t before, int ms) {
        for (int i = 0; i < ms; ++i) {
            if (rec.BytesWritten() > before) return true;
            usleep(1000);
        }
        return false;
    };
    uint64_t before = rec.BytesWritten();
    rec.Traffic({TRAFFIC_Opened, nullptr, 0, 0});
    ASSERT_TRUE(written_within(before, 2000));
    // Taken once the first record is in the file, so the switches spent on writing it mostly fall
    // before the quiet period.
    const long switches = WriterSwitches();
    ASSERT_GE(switches, 0);
    usleep(600000);
    // One drain that finds the ring empty, then sleep; a writer on its 50 ms clock makes 12.
    EXPECT_LE(WriterSwitches() - switches, 3);
    before = rec.BytesWritten();
    rec.Traffic({TRAFFIC_Good, status, sizeof status, 0});
    EXPECT_TRUE(written_within(before, 200));
    rec.Stop();
}

TEST(FlightRecorder, ARingOverrunIsCountedAndNotedInTheFile) {
    ScratchDir dir;
    FlightRecorder rec;
    // The cap is generous because rotation would delete frames that were written, and the sum at
    // the end would no longer add up.
    ASSERT_EQ(rec.Start({dir.path(), 64 << 20, "level0_node test", "/dev/ttyTEST"}), 0);
    const unsigned char status[30] = {0x11};
    // Far more than the ring holds, faster than any drain.
    const int kPushed = 5 * static_cast<int>(RECORDER_RING_SLOTS);
    for (int i = 0; i < kPushed; ++i) rec.Traffic({TRAFFIC_Good, status, sizeof status, 0});
    // Stop comes before the counts are read, so the writer has emptied the ring and noted the last
    // drops.
    rec.Stop();
    EXPECT_GT(rec.Dropped(), 0u);
    std::vector<RecordEntry> all;
    std::vector<std::string> cut;
    std::string err;
    std::vector<std::string> paths;
    for (const std::string& f : RecordingFiles(dir.path())) paths.push_back(dir / f);
    ASSERT_TRUE(ReadRecordings(paths, all, cut, err)) << err;
    uint64_t frames = 0, noted = 0;
    for (const RecordEntry& r : all) {
        if (r.kind == REC_FrameGood) ++frames;
        if (r.kind == REC_Note && r.cause == REC_CAUSE_Dropped)
            noted += static_cast<uint64_t>(r.value);
    }
    EXPECT_EQ(noted, rec.Dropped());
    // Every push must end up either as a frame in a file or in the count of a drop note, with none
    // missing and none counted twice.
    EXPECT_EQ(frames + noted, static_cast<uint64_t>(kPushed));
}

TEST(FlightRecorder, AFailureIsSaidOnceAndTheRecorderStops) {
    ScratchDir dir;
    WriteAll(dir / "plain", Bytes(1, 0), 1);
    {
        FlightRecorder rec;
        testing::internal::CaptureStderr();
        EXPECT_EQ(rec.Start({dir / "plain/rec", 1 << 20, "x", "y"}), -1);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "Error-Level-0: Cannot create the recording directory " +
                            dir / "plain/rec" +
                            ": Not a directory; the node runs on without recording\n");
        EXPECT_FALSE(rec.On());
        std::string text;
        ASSERT_TRUE(rec.TakeFailure(text));
        EXPECT_EQ("Error-Level-0: " + text + "\n", said);
        // TakeFailure hands the text over once; the second call finds nothing.
        EXPECT_FALSE(rec.TakeFailure(text));
    }
    // A write that fails later: the same, from the writer's thread.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    FlightRecorder rec;
    testing::internal::CaptureStderr();
    // Start runs before the limit is lowered, so creating the directory succeeds and the failure
    // comes from the writer's first write.
    ASSERT_EQ(rec.Start({dir / "rec", 1 << 20, "x", "y"}), 0);
    // Less than a file's first write, more than the line said on the captured standard error.
    struct rlimit tiny = old;
    tiny.rlim_cur = 400;
    setrlimit(RLIMIT_FSIZE, &tiny);
    const unsigned char status[30] = {0x11};
    for (int i = 0; i < 3; ++i) rec.Traffic({TRAFFIC_Good, status, sizeof status, 0});
    // Stopping first lets the writer meet the failure and print its line while the limit and the
    // capture are still in place.
    rec.Stop();
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &old_action, nullptr);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("Error-Level-0: Cannot write the recording " + dir / "rec/flight_", 0), 0u)
        << said;
    EXPECT_NE(said.find(": File too large; the node runs on without recording, trying again every "
                        "10 s\n"),
              std::string::npos)
        << said;
    // Three frames were pushed, yet one line is printed: the failure is reported per outage and
    // not per record.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
    EXPECT_FALSE(rec.On());
    std::string text;
    EXPECT_TRUE(rec.TakeFailure(text));
    EXPECT_FALSE(rec.TakeFailure(text));
    // The file that could not take its first blocks is not left behind empty.
    EXPECT_TRUE(RecordingFiles(dir / "rec").empty());
}

}  // namespace
