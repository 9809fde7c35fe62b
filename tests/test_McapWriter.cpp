/*
 * Checks the MCAP writer at two levels. Hand-written hex pins the bytes of the single-record
 * builders, and those builders then assemble the expected image of small whole files for
 * comparison with real writer output. Write takes a writer through Open, the caller's Adds and
 * Close, collecting its output in memory. For files with several chunks, Records and Le walk the
 * bytes by their length fields, and Inflate unpacks chunk bodies, so that indexes, CRCs and
 * statistics can be held against the messages found. The last tests cover a failing sink and
 * unknown channels.
 */
#include "McapWriter.h"

#include <gtest/gtest.h>

#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Two lower-case digits per byte, high nibble first, so 0x1d gives "1d". Packed text has to use
// the same form, because the tests compare the two as strings.
std::string Hex(const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Hex written with spaces between fields, as the records' tables list them.
std::string Packed(const std::string& spaced) {
    std::string s;
    for (char c : spaced)
        if (c != ' ') s += c;
    return s;
}

// Runs f on an empty buffer and returns the result, which lets an append-style builder stand as a
// single expression in a table initializer.
template <typename F>
Bytes Built(F f) {
    Bytes b;
    f(b);
    return b;
}

// Every record as its table lays it out: opcode, u64 content length, fields little-endian,
// strings and arrays with u32 byte lengths.
TEST(McapWriter, RecordsAreLaidOutByteForByte) {
    struct Case {
        const char* name;
        Bytes got;
        const char* want;
    };
    // The scalar fields all differ from one another, so two fields written in the wrong order
    // would change the hex.
    McapChunkIndex ci;
    ci.message_start_time = 5;
    ci.message_end_time = 6;
    ci.chunk_start_offset = 0x10;
    ci.chunk_length = 0x40;
    ci.message_index_offsets = {{1, 0x50}, {3, 0x60}};
    ci.message_index_length = 0x30;
    ci.compression = "lz4";
    ci.compressed_size = 7;
    ci.uncompressed_size = 9;
    // The schema count is a u16 among u32 counts. With two 10-byte channel entries the content
    // comes to 8+2+4*4+8+8+4+20 = 66 bytes, the 0x42 expected below.
    McapStatistics st{3, 2, 2, 0, 0, 1, 5, 6, {{1, 2}, {2, 1}}};
    const std::string hi = "hi";
    // A content length leaves out the nine bytes of opcode and length. The header has 4+0+4+5 = 13
    // bytes, 0x0d. The chunk head has 44 bytes of its own but states 94, 0x5e, because it also
    // counts the 50 bytes of records that the caller appends after it.
    const Case cases[] = {
        {"header", Built([](Bytes& b) { McapAppendHeader(b, "", "l0rec"); }),
         "01 0d00000000000000 00000000 05000000 6c30726563"},
        {"footer", Built([](Bytes& b) { McapAppendFooter(b, 0x1122, 0x3344, 0xAABBCCDD); }),
         "02 1400000000000000 2211000000000000 4433000000000000 ddccbbaa"},
        {"schema", Built([](Bytes& b) { McapAppendSchema(b, 1, "a.B", "jsonschema", "{}"); }),
         "03 1d00000000000000 0100 03000000 612e42 0a000000 6a736f6e736368656d61 02000000 7b7d"},
        {"channel", Built([](Bytes& b) { McapAppendChannel(b, 2, 1, "/x", "json", {}); }),
         "04 1600000000000000 0200 0100 02000000 2f78 04000000 6a736f6e 00000000"},
        {"channel with metadata", Built([](Bytes& b) {
             // The map is prefixed by its size in bytes, not its number of entries: 4+1+4+1 = 10,
             // 0x0a.
             McapAppendChannel(b, 2, 0, "/x", "json", {{"k", "v"}});
         }),
         "04 2000000000000000 0200 0000 02000000 2f78 04000000 6a736f6e 0a000000 01000000 6b "
         "01000000 76"},
        {"message", Built([&](Bytes& b) {
             // Eight different bytes in the time make a wrong byte order visible.
             McapAppendMessage(b, 3, 7, 0x0102030405060708ULL, 9,
                               reinterpret_cast<const uint8_t*>(hi.data()), hi.size());
         }),
         "05 1800000000000000 0300 07000000 0807060504030201 0900000000000000 6869"},
        {"chunk head",
         Built([](Bytes& b) { McapAppendChunkHead(b, 10, 20, 100, 0xDEADBEEF, "zstd", 50); }),
         "06 5e00000000000000 0a00000000000000 1400000000000000 6400000000000000 efbeadde "
         "04000000 7a737464 3200000000000000"},
        {"message index", Built([](Bytes& b) {
             // An entry is a u64 time and a u64 offset, so two entries take 32 bytes, 0x20, and
             // the content is 2+4+32 = 38, 0x26.
             McapAppendMessageIndex(b, 3, {{5, 0}, {6, 40}});
         }),
         "07 2600000000000000 0300 20000000 0500000000000000 0000000000000000 0600000000000000 "
         "2800000000000000"},
        {"empty message index", Built([](Bytes& b) { McapAppendMessageIndex(b, 9, {}); }),
         "07 0600000000000000 0900 00000000"},
        {"chunk index", Built([&](Bytes& b) { McapAppendChunkIndex(b, ci); }),
         "08 5700000000000000 0500000000000000 0600000000000000 1000000000000000 "
         "4000000000000000 14000000 0100 5000000000000000 0300 6000000000000000 "
         "3000000000000000 03000000 6c7a34 0700000000000000 0900000000000000"},
        {"statistics", Built([&](Bytes& b) { McapAppendStatistics(b, st); }),
         "0b 4200000000000000 0300000000000000 0200 02000000 00000000 00000000 01000000 "
         "0500000000000000 0600000000000000 14000000 0100 0200000000000000 0200 "
         "0100000000000000"},
        {"summary offset", Built([](Bytes& b) { McapAppendSummaryOffset(b, 0x03, 0x100, 0x20); }),
         "0e 1100000000000000 03 0001000000000000 2000000000000000"},
        {"data end", Built([](Bytes& b) { McapAppendDataEnd(b, 0x01020304); }),
         "0f 0400000000000000 04030201"},
    };
    for (const Case& c : cases) EXPECT_EQ(Hex(c.got), Packed(c.want)) << c.name;
}

TEST(McapWriter, Crc32IsTheZlibOneAndContinues) {
    const std::string check = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(check.data());
    // 0xCBF43926 is the well-known CRC-32 check value for these nine digits.
    EXPECT_EQ(McapCrc32(p, 9), 0xCBF43926u);
    // The third argument is the finished CRC of the bytes before, so "1234" followed by "56789"
    // must equal one pass over the whole string.
    EXPECT_EQ(McapCrc32(p + 4, 5, McapCrc32(p, 4)), 0xCBF43926u);
    EXPECT_EQ(McapCrc32(p, 0), 0u);
}

TEST(McapWriter, CompressionWords) {
    struct Case {
        const char* word;
        bool ok;
        McapCompression c;
        const char* chunk_word;
    };
    const Case cases[] = {
        {"none", true, MCAP_COMPRESS_None, ""},  {"zstd", true, MCAP_COMPRESS_Zstd, "zstd"},
        {"lz4", true, MCAP_COMPRESS_Lz4, "lz4"}, {"", false, MCAP_COMPRESS_None, ""},
        {"ZSTD", false, MCAP_COMPRESS_None, ""}, {"gzip", false, MCAP_COMPRESS_None, ""}};
    for (const Case& k : cases) {
        // Starts as Lz4 so that "none" and "zstd" pass only if the parser really stores its
        // result.
        McapCompression c = MCAP_COMPRESS_Lz4;
        EXPECT_EQ(ParseMcapCompression(k.word, c), k.ok) << k.word;
        // For a refused word only the return value is checked; the table's c and chunk_word are
        // fillers there.
        if (k.ok) {
            EXPECT_EQ(c, k.c);
            EXPECT_STREQ(McapCompressionName(c), k.chunk_word);
        }
    }
}

// The result of Close is handed back because ASSERT_EQ cannot be used in Write, which returns a
// value; the tests assert on it themselves.
struct Written {
    Bytes file;
    int close_rc;
};

// The schema name comes from the topic without its first character: "/a" gives "s.a". An empty
// topic would make substr throw.
McapChannelInfo ChannelOn(uint16_t id, const std::string& topic) {
    return McapChannelInfo{id, topic, "json", "s." + topic.substr(1), "jsonschema", "{}"};
}

template <typename F>
Written Write(McapCompression c, size_t chunk_bytes, const std::vector<McapChannelInfo>& ch,
              F add) {
    // Declared before the writer, whose callback appends to it by reference.
    Written w;
    McapWriter writer(
        [&](const uint8_t* p, size_t n) {
            w.file.insert(w.file.end(), p, p + n);
            return true;
        },
        c, chunk_bytes);
    EXPECT_EQ(writer.Open("lib", ch), MCAP_OK);
    add(writer);
    w.close_rc = writer.Close();
    // The writer's own byte count has to agree with what the callback received.
    EXPECT_EQ(writer.BytesWritten(), w.file.size());
    return w;
}

// Overwrites four bytes in place, low byte first: 0x01020304 becomes 04 03 02 01. The bytes must
// already exist, since nothing is resized.
void Patch32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The whole file of one message, laid out as the format's rules place every record and offset,
// built here record by record from the builders above.
TEST(McapWriter, AFileOfOneMessageIsLaidOutByTheRules) {
    const std::string text = "{\"a\":1}";
    const McapChannelInfo ch = ChannelOn(1, "/a");
    const Written w = Write(MCAP_COMPRESS_None, MCAP_DEFAULT_CHUNK_BYTES, {ch}, [&](McapWriter& m) {
        EXPECT_EQ(m.Add(1, 1000, 1000, text.data(), text.size()), MCAP_OK);
    });
    ASSERT_EQ(w.close_rc, MCAP_OK);

    Bytes want(MCAP_MAGIC, MCAP_MAGIC + 8);
    McapAppendHeader(want, "", "lib");
    McapAppendSchema(want, 1, "s.a", "jsonschema", "{}");
    McapAppendChannel(want, 1, 1, "/a", "json", {});
    Bytes records;
    // The sequence number is 0 for the first message. The record is built in its own buffer
    // because the chunk head needs its size and CRC first.
    McapAppendMessage(records, 1, 0, 1000, 1000, reinterpret_cast<const uint8_t*>(text.data()),
                      text.size());
    const uint64_t chunk_at = want.size();
    // Without compression the name is empty and both sizes are the same.
    McapAppendChunkHead(want, 1000, 1000, records.size(), McapCrc32(records.data(), records.size()),
                        "", records.size());
    want.insert(want.end(), records.begin(), records.end());
    // The chunk's length runs from its opcode to its last record byte, leaving out the message
    // indexes that follow.
    const uint64_t chunk_len = want.size() - chunk_at;
    const uint64_t index_at = want.size();
    McapAppendMessageIndex(want, 1, {{1000, 0}});  // the message at the chunk's first byte
    const uint64_t index_len = want.size() - index_at;
    // The CRC argument is computed before the record is appended, so it covers everything up to,
    // but not including, the data end record.
    McapAppendDataEnd(want, McapCrc32(want.data(), want.size()));  // from the file's first byte
    const uint64_t summary_at = want.size();
    // The summary repeats the schema and channel. The positions taken between the groups serve as
    // starts and, by subtraction, as lengths for the summary offsets.
    McapAppendSchema(want, 1, "s.a", "jsonschema", "{}");
    const uint64_t channels_at = want.size();
    McapAppendChannel(want, 1, 1, "/a", "json", {});
    const uint64_t chunk_indexes_at = want.size();
    McapAppendChunkIndex(want, McapChunkIndex{1000,
                                              1000,
                                              chunk_at,
                                              chunk_len,
                                              {{1, index_at}},
                                              index_len,
                                              "",
                                              records.size(),
                                              records.size()});
    const uint64_t stats_at = want.size();
    McapAppendStatistics(want, McapStatistics{1, 1, 1, 0, 0, 1, 1000, 1000, {{1, 1}}});
    const uint64_t offsets_at = want.size();
    McapAppendSummaryOffset(want, MCAP_OP_Schema, summary_at, channels_at - summary_at);
    McapAppendSummaryOffset(want, MCAP_OP_Channel, channels_at, chunk_indexes_at - channels_at);
    McapAppendSummaryOffset(want, MCAP_OP_ChunkIndex, chunk_indexes_at,
                            stats_at - chunk_indexes_at);
    McapAppendSummaryOffset(want, MCAP_OP_Statistics, stats_at, offsets_at - stats_at);
    // Written with a zero CRC first, because the CRC covers the footer's own opcode, length and
    // offsets. The field is the last four bytes, so it must be patched before the closing magic is
    // added.
    McapAppendFooter(want, summary_at, offsets_at, 0);
    // The summary's CRC: from its first record through the footer's two offsets.
    Patch32(want, want.size() - 4,
            McapCrc32(want.data() + summary_at, want.size() - 4 - summary_at));
    want.insert(want.end(), MCAP_MAGIC, MCAP_MAGIC + 8);
    EXPECT_EQ(Hex(w.file), Hex(want));
}

TEST(McapWriter, AFileWithoutMessagesHasNoChunkAndNoChunkIndexes) {
    const Written w = Write(MCAP_COMPRESS_Zstd, 1024, {ChannelOn(1, "/a")}, [](McapWriter&) {});
    ASSERT_EQ(w.close_rc, MCAP_OK);
    Bytes want(MCAP_MAGIC, MCAP_MAGIC + 8);
    McapAppendHeader(want, "", "lib");
    McapAppendSchema(want, 1, "s.a", "jsonschema", "{}");
    McapAppendChannel(want, 1, 1, "/a", "json", {});
    McapAppendDataEnd(want, McapCrc32(want.data(), want.size()));
    const uint64_t summary_at = want.size();
    McapAppendSchema(want, 1, "s.a", "jsonschema", "{}");
    const uint64_t channels_at = want.size();
    McapAppendChannel(want, 1, 1, "/a", "json", {});
    const uint64_t stats_at = want.size();
    // The chunk count and both times are zero, yet the channel is still listed with a count of 0.
    McapAppendStatistics(want, McapStatistics{0, 1, 1, 0, 0, 0, 0, 0, {{1, 0}}});
    const uint64_t offsets_at = want.size();
    McapAppendSummaryOffset(want, MCAP_OP_Schema, summary_at, channels_at - summary_at);
    // With no chunk indexes the channel group ends where the statistics begin, and no summary
    // offset is written for the absent group.
    McapAppendSummaryOffset(want, MCAP_OP_Channel, channels_at, stats_at - channels_at);
    McapAppendSummaryOffset(want, MCAP_OP_Statistics, stats_at, offsets_at - stats_at);
    McapAppendFooter(want, summary_at, offsets_at, 0);
    Patch32(want, want.size() - 4,
            McapCrc32(want.data() + summary_at, want.size() - 4 - summary_at));
    want.insert(want.end(), MCAP_MAGIC, MCAP_MAGIC + 8);
    EXPECT_EQ(Hex(w.file), Hex(want));
}

// Reads the records of a data section back, following the lengths.
struct Rec {
    // body is at + 9, past the opcode and the u64 length; len counts from body.
    uint8_t op;
    size_t at;  // of the opcode
    size_t body;
    uint64_t len;
};

// Reads n bytes, at most 8, from the highest down: 10 27 gives 0x27, then 0x2710. The range must
// lie inside b.
uint64_t Le(const Bytes& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

std::vector<Rec> Records(const Bytes& b, size_t from, size_t to) {
    std::vector<Rec> out;
    size_t at = from;
    // Nine bytes are the least a record can take. A length that overshoots, or a shorter leftover,
    // leaves at different from to and fails the check below.
    while (at + 9 <= to) {
        const Rec r{b[at], at, at + 9, Le(b, at + 1, 8)};
        out.push_back(r);
        at = r.body + r.len;
    }
    EXPECT_EQ(at, to);
    return out;
}

Bytes Inflate(McapCompression c, const uint8_t* p, size_t n, size_t size) {
    Bytes out(size);
    if (c == MCAP_COMPRESS_Zstd) {
        // Zstd reports errors as huge size_t values, so comparing with size catches those too.
        EXPECT_EQ(ZSTD_decompress(out.data(), size, p, n), size);
    } else if (c == MCAP_COMPRESS_Lz4) {
        LZ4F_dctx* d = nullptr;
        LZ4F_createDecompressionContext(&d, LZ4F_VERSION);
        size_t dst = size, src = n;
        // A return of 0 means the frame was decoded to its end; dst then holds the number of bytes
        // produced.
        EXPECT_EQ(LZ4F_decompress(d, out.data(), &dst, p, &src, nullptr), 0u);
        EXPECT_EQ(dst, size);
        LZ4F_freeDecompressionContext(d);
    } else {
        out.assign(p, p + n);
    }
    return out;
}

// Small chunks over three channels, one of them quiet in some chunks: each chunk is closed once
// its records pass the size, its message indexes name only the channels in it and point at
// their messages, and zstd and lz4 chunks inflate to records whose CRC the chunk states.
TEST(McapWriter, ChunksCloseAtTheirSizeAndIndexWhatTheyHold) {
    for (McapCompression c : {MCAP_COMPRESS_None, MCAP_COMPRESS_Zstd, MCAP_COMPRESS_Lz4}) {
        const std::vector<McapChannelInfo> ch = {ChannelOn(1, "/a"), ChannelOn(2, "/b"),
                                                 ChannelOn(3, "/c")};
        const std::string text(100, 'x');
        const Written w = Write(c, 1000, ch, [&](McapWriter& m) {
            for (int i = 0; i < 50; ++i) {
                // Every tenth message goes to channel 3, the others to 1 on even i and 2 on odd i,
                // which gives 25, 20 and 5 messages.
                const uint16_t id = static_cast<uint16_t>(i % 10 == 9 ? 3 : 1 + i % 2);
                // A failed ASSERT_EQ leaves only this lambda, so Write still goes on to Close.
                ASSERT_EQ(m.Add(id, 1000 + i, 1000 + i, text.data(), text.size()), MCAP_OK);
            }
        });
        ASSERT_EQ(w.close_rc, MCAP_OK);
        const Bytes& f = w.file;
        // The file ends with a 20-byte footer content (two u64 offsets and a u32 CRC) and 8 bytes
        // of magic; the first offset is the summary's start.
        const uint64_t summary_at = Le(f, f.size() - 8 - 20, 8);
        std::vector<Rec> data = Records(f, 8, summary_at);
        size_t chunks = 0, messages = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i].op != MCAP_OP_Chunk) continue;
            ++chunks;
            const Rec& r = data[i];
            // Two u64 times come first, so the unpacked size is at 16, the CRC at 24 and the
            // name's length at 28. The packed size and the records shift with the name: for "zstd"
            // they are at 36 and 44.
            const uint64_t size = Le(f, r.body + 16, 8);
            const uint32_t crc = static_cast<uint32_t>(Le(f, r.body + 24, 4));
            const uint64_t word = Le(f, r.body + 28, 4);
            const uint64_t packed = Le(f, r.body + 32 + word, 8);
            EXPECT_EQ(std::string(f.begin() + r.body + 32, f.begin() + r.body + 32 + word),
                      McapCompressionName(c));
            const Bytes recs = Inflate(c, f.data() + r.body + 40 + word, packed, size);
            EXPECT_EQ(McapCrc32(recs.data(), recs.size()), crc);
            // 1000 bytes close a chunk: it holds them and one message more at most.
            EXPECT_LT(recs.size(), 1000u + 9 + 22 + text.size());
            // Indexed by channel id, so slot 0 stays unused.
            std::vector<int> in_chunk(4, 0);
            for (const Rec& m : Records(recs, 0, recs.size())) {
                ASSERT_EQ(m.op, MCAP_OP_Message);
                ++in_chunk[Le(recs, m.body, 2)];
                ++messages;
            }
            // Its message indexes follow it, one per channel that has messages in it.
            size_t j = i + 1;
            // The indexes are expected in ascending channel order.
            for (uint16_t id = 1; id <= 3; ++id) {
                if (in_chunk[id] == 0) continue;
                ASSERT_LT(j, data.size());
                ASSERT_EQ(data[j].op, MCAP_OP_MessageIndex);
                EXPECT_EQ(Le(f, data[j].body, 2), id);
                const uint64_t n = Le(f, data[j].body + 2, 4) / 16;
                EXPECT_EQ(n, static_cast<uint64_t>(in_chunk[id]));
                for (uint64_t k = 0; k < n; ++k) {
                    const uint64_t off = Le(f, data[j].body + 6 + 16 * k + 8, 8);
                    ASSERT_LT(off + 11, recs.size());
                    EXPECT_EQ(recs[off], MCAP_OP_Message);
                    EXPECT_EQ(Le(recs, off + 9, 2), id);
                    // Offsets count from the start of the unpacked records. In a message the time
                    // follows nine bytes of opcode and length, a u16 channel and a u32 sequence:
                    // 9+2+4 = 15.
                    EXPECT_EQ(Le(recs, off + 15, 8), Le(f, data[j].body + 6 + 16 * k, 8));
                }
                ++j;
            }
            // No index may be left over for a channel absent from the chunk.
            EXPECT_TRUE(j == data.size() || data[j].op != MCAP_OP_MessageIndex);
        }
        EXPECT_EQ(messages, 50u);
        // A record takes 9+22+100 = 131 bytes, and the bound above allows at most 8 of them (1048
        // bytes), so 50 messages need at least 7 chunks.
        EXPECT_GT(chunks, 4u);
        // The statistics count every message by channel.
        const std::vector<Rec> summary = Records(f, summary_at, Le(f, f.size() - 8 - 12, 8));
        size_t stats = 0;
        for (const Rec& r : summary) {
            if (r.op != MCAP_OP_Statistics) continue;
            ++stats;
            EXPECT_EQ(Le(f, r.body, 8), 50u);
            EXPECT_EQ(Le(f, r.body + 22, 4), chunks);
            EXPECT_EQ(Le(f, r.body + 26, 8), 1000u);
            EXPECT_EQ(Le(f, r.body + 34, 8), 1049u);
            EXPECT_EQ(Le(f, r.body + 42, 4), 30u);
            // Entries are a u16 id and a u64 count; the third starts at 46+20, and its count lies
            // 2 bytes further.
            EXPECT_EQ(Le(f, r.body + 46 + 10 * 2 + 2, 8), 5u);  // /c: every tenth
        }
        EXPECT_EQ(stats, 1u);
    }
}

TEST(McapWriter, AFailedWriteFailsEveryCallAfterIt) {
    int calls = 0;
    // The sink accepts the first call, made by Open, and refuses the second. The limit of 10 bytes
    // makes the first Add close its chunk and write at once.
    McapWriter writer([&](const uint8_t*, size_t) { return ++calls < 2; }, MCAP_COMPRESS_None, 10);
    EXPECT_EQ(writer.Open("lib", {ChannelOn(1, "/a")}), MCAP_OK);
    EXPECT_EQ(writer.Add(1, 1, 1, "0123456789", 10), MCAP_ERR_Write);  // the chunk's write fails
    EXPECT_EQ(writer.Add(1, 2, 2, "x", 1), MCAP_ERR_Write);
    EXPECT_EQ(writer.Close(), MCAP_ERR_Write);
    // Once a write has failed, the later Add and Close report the error without calling the sink
    // again.
    EXPECT_EQ(calls, 2);
}

TEST(McapWriter, ChannelsNeedAnIdAndMessagesAKnownChannel) {
    McapWriter zero([](const uint8_t*, size_t) { return true; }, MCAP_COMPRESS_None);
    EXPECT_EQ(zero.Open("lib", {ChannelOn(0, "/a")}), MCAP_ERR_Channel);
    McapWriter w([](const uint8_t*, size_t) { return true; }, MCAP_COMPRESS_None);
    ASSERT_EQ(w.Open("lib", {ChannelOn(2, "/a")}), MCAP_OK);
    EXPECT_EQ(w.Add(3, 1, 1, "x", 1), MCAP_ERR_Channel);
    EXPECT_EQ(w.Add(0, 1, 1, "x", 1), MCAP_ERR_Channel);
    // A refused channel does not stick as a failed write does: the next valid Add succeeds, and
    // the refused ones are not counted.
    EXPECT_EQ(w.Add(2, 1, 1, "x", 1), MCAP_OK);
    EXPECT_EQ(w.Close(), MCAP_OK);
    EXPECT_EQ(w.Statistics().message_count, 1u);
}

}  // namespace
