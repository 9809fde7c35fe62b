/*
 * Builds MCAP records in byte vectors and streams a file made of them to a sink. Open writes the
 * head and sets up the per-channel tables, Add gathers messages in m_chunk, and FlushChunk
 * compresses a full chunk and sends it with its message indexes. Close flushes the rest and writes
 * the summary from the chunk indexes and counts kept in memory until then. File bytes leave
 * through Emit, which moves m_offset; the file offsets stored in records are worked out from it,
 * so they must be taken at the right moment between emits.
 */
#include "McapWriter.h"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

namespace {

// zstd's own default: a 1 MB chunk of JSON takes about 3 ms and shrinks about tenfold.
constexpr int ZSTD_LEVEL = 3;

void U8(std::vector<uint8_t>& out, uint8_t v) {
    out.push_back(v);
}

// Low byte first: 0x0102 goes out as 02 01. The shifts give this order whatever the host's own
// byte order.
void U16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void U32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void U64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Bytes(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
}

void String(std::vector<uint8_t>& out, const std::string& s) {
    U32(out, static_cast<uint32_t>(s.size()));
    Bytes(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The prefix counts bytes, not entries: three entries of 2 + 8 bytes give 30.
void IdMap(std::vector<uint8_t>& out, const McapIdMap& m) {
    U32(out, static_cast<uint32_t>(m.size() * (2 + 8)));
    for (const auto& e : m) {
        U16(out, e.first);
        U64(out, e.second);
    }
}

// Opens a record whose length is patched by EndRecord once its content is in.
size_t BeginRecord(std::vector<uint8_t>& out, uint8_t op) {
    U8(out, op);
    const size_t at = out.size();
    // Eight zero bytes hold the place of the length; the returned position is where EndRecord
    // writes it.
    U64(out, 0);
    return at;
}

// Neither the opcode, which lies before `at`, nor the 8 length bytes count. For a footer that
// starts an empty buffer, `at` is 1 and the size ends at 29, so the length is 29 - 1 - 8 = 20.
// Nothing may be appended after the content before this call, or it would be counted too.
void EndRecord(std::vector<uint8_t>& out, size_t at) {
    const uint64_t len = out.size() - at - 8;
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(len >> (8 * i));
}

// Each channel has a schema of its own, under the channel's id.
void AppendChannelSchema(std::vector<uint8_t>& out, const McapChannelInfo& c) {
    McapAppendSchema(out, c.id, c.schema_name, c.schema_encoding, c.schema);
}

void AppendChannel(std::vector<uint8_t>& out, const McapChannelInfo& c) {
    McapAppendChannel(out, c.id, c.id, c.topic, c.message_encoding, {});
}

// Widens [start, end] to take in `t`; the first time of a range (`first`) is both its ends.
void TakeTime(uint64_t t, bool first, uint64_t& start, uint64_t& end) {
    if (first || t < start) start = t;
    if (first || t > end) end = t;
}

}  // namespace

// A result can be passed back in as `crc`, so data that comes in pieces gives the same value as in
// one run; Emit relies on this for the data section. Empty input returns `crc` unchanged.
uint32_t McapCrc32(const uint8_t* data, size_t len, uint32_t crc) {
    // zlib takes at most a uInt at a time.
    while (len > 0) {
        const uInt n = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
        crc = static_cast<uint32_t>(crc32(crc, data, n));
        data += n;
        len -= n;
    }
    return crc;
}

void McapAppendHeader(std::vector<uint8_t>& out, const std::string& profile,
                      const std::string& library) {
    const size_t at = BeginRecord(out, MCAP_OP_Header);
    String(out, profile);
    String(out, library);
    EndRecord(out, at);
}

// The CRC has to stay the last field: Close finds it as the final four bytes of this record and
// patches it there.
void McapAppendFooter(std::vector<uint8_t>& out, uint64_t summary_start,
                      uint64_t summary_offset_start, uint32_t summary_crc) {
    const size_t at = BeginRecord(out, MCAP_OP_Footer);
    U64(out, summary_start);
    U64(out, summary_offset_start);
    U32(out, summary_crc);
    EndRecord(out, at);
}

void McapAppendSchema(std::vector<uint8_t>& out, uint16_t id, const std::string& name,
                      const std::string& encoding, const std::string& data) {
    const size_t at = BeginRecord(out, MCAP_OP_Schema);
    U16(out, id);
    String(out, name);
    String(out, encoding);
    String(out, data);
    EndRecord(out, at);
}

void McapAppendChannel(std::vector<uint8_t>& out, uint16_t id, uint16_t schema_id,
                       const std::string& topic, const std::string& message_encoding,
                       const std::vector<std::pair<std::string, std::string>>& metadata) {
    const size_t at = BeginRecord(out, MCAP_OP_Channel);
    U16(out, id);
    U16(out, schema_id);
    String(out, topic);
    String(out, message_encoding);
    // The map is prefixed with its size in bytes, which must be known before the pairs are
    // written. Each string adds 4 for its own length: the pair "a", "bc" takes 4 + 1 + 4 + 2 = 11.
    size_t map_len = 0;
    for (const auto& kv : metadata) map_len += 4 + kv.first.size() + 4 + kv.second.size();
    U32(out, static_cast<uint32_t>(map_len));
    for (const auto& kv : metadata) {
        String(out, kv.first);
        String(out, kv.second);
    }
    EndRecord(out, at);
}

void McapAppendMessage(std::vector<uint8_t>& out, uint16_t channel_id, uint32_t sequence,
                       uint64_t log_time, uint64_t publish_time, const uint8_t* data, size_t len) {
    U8(out, MCAP_OP_Message);
    // The size is known beforehand, so no patching is needed: 22 fixed bytes plus the payload. A
    // payload of 100 bytes gives a length of 122 and a record of 131 bytes with opcode and length.
    U64(out, 2 + 4 + 8 + 8 + len);
    U16(out, channel_id);
    U32(out, sequence);
    U64(out, log_time);
    U64(out, publish_time);
    Bytes(out, data, len);
}

void McapAppendChunkHead(std::vector<uint8_t>& out, uint64_t message_start_time,
                         uint64_t message_end_time, uint64_t uncompressed_size,
                         uint32_t uncompressed_crc, const std::string& compression,
                         uint64_t records_len) {
    U8(out, MCAP_OP_Chunk);
    // The length counts the records although they are not in `out`, which is why EndRecord cannot
    // be used here. With "zstd" the fixed part is 44 bytes, so 1000 bytes of records give 1044.
    U64(out, 8 + 8 + 8 + 4 + 4 + compression.size() + 8 + records_len);
    U64(out, message_start_time);
    U64(out, message_end_time);
    U64(out, uncompressed_size);
    U32(out, uncompressed_crc);
    String(out, compression);
    U64(out, records_len);
}

void McapAppendMessageIndex(std::vector<uint8_t>& out, uint16_t channel_id,
                            const McapIndexEntries& entries) {
    const size_t at = BeginRecord(out, MCAP_OP_MessageIndex);
    U16(out, channel_id);
    // The array's size in bytes: each entry is a time and an offset of 8 bytes each.
    U32(out, static_cast<uint32_t>(entries.size() * 16));
    for (const auto& e : entries) {
        U64(out, e.first);
        U64(out, e.second);
    }
    EndRecord(out, at);
}

void McapAppendChunkIndex(std::vector<uint8_t>& out, const McapChunkIndex& c) {
    const size_t at = BeginRecord(out, MCAP_OP_ChunkIndex);
    U64(out, c.message_start_time);
    U64(out, c.message_end_time);
    U64(out, c.chunk_start_offset);
    U64(out, c.chunk_length);
    IdMap(out, c.message_index_offsets);
    U64(out, c.message_index_length);
    String(out, c.compression);
    U64(out, c.compressed_size);
    U64(out, c.uncompressed_size);
    EndRecord(out, at);
}

void McapAppendStatistics(std::vector<uint8_t>& out, const McapStatistics& s) {
    const size_t at = BeginRecord(out, MCAP_OP_Statistics);
    U64(out, s.message_count);
    U16(out, s.schema_count);
    U32(out, s.channel_count);
    U32(out, s.attachment_count);
    U32(out, s.metadata_count);
    U32(out, s.chunk_count);
    U64(out, s.message_start_time);
    U64(out, s.message_end_time);
    IdMap(out, s.channel_message_counts);
    EndRecord(out, at);
}

void McapAppendSummaryOffset(std::vector<uint8_t>& out, uint8_t group_opcode, uint64_t group_start,
                             uint64_t group_length) {
    const size_t at = BeginRecord(out, MCAP_OP_SummaryOffset);
    U8(out, group_opcode);
    U64(out, group_start);
    U64(out, group_length);
    EndRecord(out, at);
}

void McapAppendDataEnd(std::vector<uint8_t>& out, uint32_t data_section_crc) {
    const size_t at = BeginRecord(out, MCAP_OP_DataEnd);
    U32(out, data_section_crc);
    EndRecord(out, at);
}

const char* McapCompressionName(McapCompression c) {
    switch (c) {
        case MCAP_COMPRESS_Zstd:
            return "zstd";
        case MCAP_COMPRESS_Lz4:
            return "lz4";
        default:
            return "";
    }
}

// `out` is changed only when the word is known, so a caller's default survives a false return.
bool ParseMcapCompression(const std::string& word, McapCompression& out) {
    if (word == "none") {
        out = MCAP_COMPRESS_None;
    } else if (word == "zstd") {
        out = MCAP_COMPRESS_Zstd;
    } else if (word == "lz4") {
        out = MCAP_COMPRESS_Lz4;
    } else {
        return false;
    }
    return true;
}

McapWriter::McapWriter(Sink sink, McapCompression compression, size_t chunk_bytes)
    : m_sink(std::move(sink)),
      m_compression(compression),
      m_chunk_bytes(chunk_bytes),
      m_failed(false),
      m_offset(0),
      m_data_crc(0),
      m_chunk_start_time(0),
      m_chunk_end_time(0),
      m_chunk_has_messages(false),
      m_stats(),
      m_zstd(nullptr) {
    if (m_compression == MCAP_COMPRESS_Zstd) m_zstd = ZSTD_createCCtx();
    // A chunk is closed only after the message that reaches the limit, so it usually runs a little
    // over. The extra room spares a reallocation for messages of modest size; larger ones still
    // make the vector grow.
    m_chunk.reserve(chunk_bytes + 4096);
}

McapWriter::~McapWriter() {
    if (m_zstd != nullptr) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(m_zstd));
}

// The offset and the CRC advance only once the sink has taken the bytes. The first failure is
// latched in m_failed, and the sink is not called again after it. An empty run does not reach the
// sink at all.
int McapWriter::Emit(const uint8_t* p, size_t n, bool in_data_section) {
    if (m_failed) return MCAP_ERR_Write;
    if (n == 0) return MCAP_OK;
    if (!m_sink(p, n)) {
        m_failed = true;
        return MCAP_ERR_Write;
    }
    if (in_data_section) m_data_crc = McapCrc32(p, n, m_data_crc);
    m_offset += n;
    return MCAP_OK;
}

int McapWriter::Open(const std::string& library, const std::vector<McapChannelInfo>& channels) {
    m_channels = channels;
    uint16_t max_id = 0;
    for (const McapChannelInfo& c : channels) {
        if (c.id == 0) return MCAP_ERR_Channel;  // schema id 0 means "no schema"
        if (c.id > max_id) max_id = c.id;
    }
    // The tables are indexed directly by channel id, so they need one slot more than the largest
    // id. Ids 1 and 5 make six slots, of which 0, 2, 3 and 4 stay unknown and are refused by Add.
    m_sequence.assign(max_id + 1u, 0);
    m_known.assign(max_id + 1u, false);
    for (const McapChannelInfo& c : channels) m_known[c.id] = true;
    m_chunk_index.assign(max_id + 1u, McapIndexEntries());
    std::vector<uint8_t> head(MCAP_MAGIC, MCAP_MAGIC + sizeof MCAP_MAGIC);
    McapAppendHeader(head, "", library);
    for (const McapChannelInfo& c : channels) {
        AppendChannelSchema(head, c);
        AppendChannel(head, c);
    }
    m_stats.schema_count = static_cast<uint16_t>(channels.size());
    m_stats.channel_count = static_cast<uint32_t>(channels.size());
    return Emit(head.data(), head.size(), true);
}

int McapWriter::Add(uint16_t channel_id, uint64_t log_time, uint64_t publish_time, const char* data,
                    size_t len) {
    if (m_failed) return MCAP_ERR_Write;
    // Before Open the table is empty, so every id is refused here rather than read out of range.
    if (channel_id >= m_known.size() || !m_known[channel_id]) return MCAP_ERR_Channel;
    // Taken before the message is appended, so the offset is that of its opcode within the
    // uncompressed chunk. The first message is at 0; if it carries 100 bytes, the next is at 131.
    m_chunk_index[channel_id].emplace_back(log_time, m_chunk.size());
    // Sequences start at 0 and run on across chunks, so the counter is also the number of messages
    // of the channel, which Close puts into the statistics.
    McapAppendMessage(m_chunk, channel_id, m_sequence[channel_id]++, log_time, publish_time,
                      reinterpret_cast<const uint8_t*>(data), len);
    // The flag must still be false for a chunk's first message, so it is set only afterwards; the
    // message count below follows the same order. Times need not ascend, as both ends of the range
    // are compared.
    TakeTime(log_time, !m_chunk_has_messages, m_chunk_start_time, m_chunk_end_time);
    m_chunk_has_messages = true;
    TakeTime(log_time, m_stats.message_count == 0, m_stats.message_start_time,
             m_stats.message_end_time);
    ++m_stats.message_count;
    // Tested after the append, so a message is never split: one larger than the limit simply makes
    // a larger chunk.
    if (m_chunk.size() >= m_chunk_bytes) return FlushChunk();
    return MCAP_OK;
}

// Writes the chunk, then one message index for each channel that has messages in it, then
// remembers where all of it lies. If compression fails, nothing has been sent and the open chunk
// is kept.
int McapWriter::FlushChunk() {
    if (m_chunk.empty()) return MCAP_OK;
    // Computed over the plain records, before compression, so it checks what a reader gets after
    // unpacking.
    const uint32_t crc = McapCrc32(m_chunk.data(), m_chunk.size());
    // Points into m_chunk or m_packed without a copy, so neither may be changed until the records
    // have been emitted.
    const uint8_t* records = m_chunk.data();
    size_t records_len = m_chunk.size();
    if (m_compression == MCAP_COMPRESS_Zstd) {
        // Room for the worst case. m_packed keeps this size afterwards, so the real length is n,
        // not m_packed.size().
        m_packed.resize(ZSTD_compressBound(m_chunk.size()));
        const size_t n =
            ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(m_zstd), m_packed.data(), m_packed.size(),
                              m_chunk.data(), m_chunk.size(), ZSTD_LEVEL);
        if (ZSTD_isError(n)) return MCAP_ERR_Compress;
        records = m_packed.data();
        records_len = n;
    } else if (m_compression == MCAP_COMPRESS_Lz4) {
        LZ4F_preferences_t prefs;
        // Zeroed preferences select the library's defaults; the content size set next is stored in
        // the frame's header.
        std::memset(&prefs, 0, sizeof prefs);
        prefs.frameInfo.contentSize = m_chunk.size();
        m_packed.resize(LZ4F_compressFrameBound(m_chunk.size(), &prefs));
        const size_t n = LZ4F_compressFrame(m_packed.data(), m_packed.size(), m_chunk.data(),
                                            m_chunk.size(), &prefs);
        if (LZ4F_isError(n)) return MCAP_ERR_Compress;
        records = m_packed.data();
        records_len = n;
    }
    McapChunkIndex ci;
    ci.message_start_time = m_chunk_has_messages ? m_chunk_start_time : 0;
    ci.message_end_time = m_chunk_has_messages ? m_chunk_end_time : 0;
    // Read before the head is emitted, so it is the position of the chunk's opcode.
    ci.chunk_start_offset = m_offset;
    ci.compression = McapCompressionName(m_compression);
    ci.compressed_size = records_len;
    ci.uncompressed_size = m_chunk.size();
    m_scratch.clear();
    McapAppendChunkHead(m_scratch, ci.message_start_time, ci.message_end_time, m_chunk.size(), crc,
                        ci.compression, records_len);
    // The head already holds opcode and length: with "zstd" it is 53 bytes, so 1000 compressed
    // bytes make a chunk of 1053.
    ci.chunk_length = m_scratch.size() + records_len;
    int rc = Emit(m_scratch.data(), m_scratch.size(), true);
    if (rc == MCAP_OK) rc = Emit(records, records_len, true);
    if (rc != MCAP_OK) return rc;
    m_scratch.clear();
    // The chunk is out and the indexes are not, so m_offset is where the first index will begin
    // and the scratch size is the distance from there. If m_offset is 5000 and the first index
    // holds two entries, it takes 9 + 2 + 4 + 32 = 47 bytes and the next is noted at 5047.
    for (size_t id = 1; id < m_chunk_index.size(); ++id) {
        if (m_chunk_index[id].empty()) continue;
        ci.message_index_offsets.emplace_back(static_cast<uint16_t>(id),
                                              m_offset + m_scratch.size());
        McapAppendMessageIndex(m_scratch, static_cast<uint16_t>(id), m_chunk_index[id]);
        m_chunk_index[id].clear();
    }
    ci.message_index_length = m_scratch.size();
    rc = Emit(m_scratch.data(), m_scratch.size(), true);
    if (rc != MCAP_OK) return rc;
    // Recorded only once the chunk and its indexes have all been accepted, so the summary does not
    // point at a chunk that was cut off.
    m_chunk_indexes.push_back(ci);
    ++m_stats.chunk_count;
    m_chunk.clear();
    m_chunk_has_messages = false;
    return MCAP_OK;
}

// The tail is built whole in memory and sent by one Emit. Until then m_offset stands still, so
// m_offset plus a position in the tail is the final place in the file.
int McapWriter::Close() {
    int rc = FlushChunk();
    if (rc != MCAP_OK) return rc;
    std::vector<uint8_t> tail;
    // The last chunk must be out by now, because this fixes the CRC of everything emitted so far.
    McapAppendDataEnd(tail, m_data_crc);
    // The data end record takes 13 bytes, so with m_offset at 10000 the summary starts at 10013.
    const uint64_t summary_start = m_offset + tail.size();
    struct Group {
        uint8_t op;
        uint64_t start, length;
    };
    std::vector<Group> groups;
    // A group is what `tail` gained since `at`.
    const auto group = [&](uint8_t op, size_t at) {
        groups.push_back({op, m_offset + at, tail.size() - at});
    };
    size_t at = tail.size();
    for (const McapChannelInfo& c : m_channels) AppendChannelSchema(tail, c);
    group(MCAP_OP_Schema, at);
    at = tail.size();
    for (const McapChannelInfo& c : m_channels) AppendChannel(tail, c);
    group(MCAP_OP_Channel, at);
    // Without messages there are no chunks, and both this group and its summary offset are left
    // out.
    if (!m_chunk_indexes.empty()) {
        at = tail.size();
        for (const McapChunkIndex& ci : m_chunk_indexes) McapAppendChunkIndex(tail, ci);
        group(MCAP_OP_ChunkIndex, at);
    }
    m_stats.channel_message_counts.clear();
    // The next sequence number equals the count: messages 0, 1 and 2 leave 3. A channel without
    // messages is listed with 0.
    for (const McapChannelInfo& c : m_channels)
        m_stats.channel_message_counts.emplace_back(c.id, m_sequence[c.id]);
    at = tail.size();
    McapAppendStatistics(tail, m_stats);
    group(MCAP_OP_Statistics, at);
    const uint64_t summary_offset_start = m_offset + tail.size();
    for (const Group& g : groups) McapAppendSummaryOffset(tail, g.op, g.start, g.length);
    // The summary's CRC runs from its first record through the footer's offsets.
    const size_t summary_at = static_cast<size_t>(summary_start - m_offset);
    // The CRC also covers the footer's opcode, length and two offsets, so the footer is appended
    // first with a zero in its place.
    McapAppendFooter(tail, summary_start, summary_offset_start, 0);
    // The CRC field is the last four bytes at this point; the closing magic may be added only
    // after it has been filled in.
    const size_t crc_end = tail.size() - 4;
    const uint32_t summary_crc = McapCrc32(tail.data() + summary_at, crc_end - summary_at);
    for (int i = 0; i < 4; ++i) tail[crc_end + i] = static_cast<uint8_t>(summary_crc >> (8 * i));
    tail.insert(tail.end(), MCAP_MAGIC, MCAP_MAGIC + sizeof MCAP_MAGIC);
    // Not counted as data section: the data CRC is already written inside this very tail.
    return Emit(tail.data(), tail.size(), false);
}
