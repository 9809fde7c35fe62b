// MCAP files, written by us: the records on byte buffers (pure, each one whole), and a
// streaming writer that puts messages into compressed chunks and ends the file with the indexes
// a viewer seeks by (chunk indexes, message indexes, statistics, summary offsets, CRCs).
//
// The writer holds one chunk at a time: its memory is bounded by the chunk size, not by the
// file. All integers are little-endian; strings and byte runs carry a u32 length.
#ifndef MCAPWRITER_H
#define MCAPWRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

enum McapOpcode : uint8_t {
    MCAP_OP_Header = 0x01,
    MCAP_OP_Footer = 0x02,
    MCAP_OP_Schema = 0x03,
    MCAP_OP_Channel = 0x04,
    MCAP_OP_Message = 0x05,
    MCAP_OP_Chunk = 0x06,
    MCAP_OP_MessageIndex = 0x07,
    MCAP_OP_ChunkIndex = 0x08,
    MCAP_OP_Statistics = 0x0B,
    MCAP_OP_SummaryOffset = 0x0E,
    MCAP_OP_DataEnd = 0x0F,
};

// At the start and at the end of every file; the byte after "MCAP" is the major version, '0'.
constexpr uint8_t MCAP_MAGIC[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

// CRC-32 (the zlib one), continued from `crc` (0 to begin).
uint32_t McapCrc32(const uint8_t* data, size_t len, uint32_t crc = 0);

typedef std::vector<std::pair<uint16_t, uint64_t>> McapIdMap;  // Map<uint16, uint64>, in order

struct McapChunkIndex {
    uint64_t message_start_time;
    uint64_t message_end_time;
    uint64_t chunk_start_offset;
    uint64_t chunk_length;  // the whole record, opcode and length included
    McapIdMap message_index_offsets;
    uint64_t message_index_length;
    std::string compression;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
};

struct McapStatistics {
    uint64_t message_count;
    uint16_t schema_count;
    uint32_t channel_count;
    uint32_t attachment_count;
    uint32_t metadata_count;
    uint32_t chunk_count;
    uint64_t message_start_time;
    uint64_t message_end_time;
    McapIdMap channel_message_counts;
};

typedef std::vector<std::pair<uint64_t, uint64_t>> McapIndexEntries;  // (log_time, offset)

// Record builders: each appends one whole record (opcode, u64 length, content) to `out`.
void McapAppendHeader(std::vector<uint8_t>& out, const std::string& profile,
                      const std::string& library);
void McapAppendFooter(std::vector<uint8_t>& out, uint64_t summary_start,
                      uint64_t summary_offset_start, uint32_t summary_crc);
void McapAppendSchema(std::vector<uint8_t>& out, uint16_t id, const std::string& name,
                      const std::string& encoding, const std::string& data);
void McapAppendChannel(std::vector<uint8_t>& out, uint16_t id, uint16_t schema_id,
                       const std::string& topic, const std::string& message_encoding,
                       const std::vector<std::pair<std::string, std::string>>& metadata);
void McapAppendMessage(std::vector<uint8_t>& out, uint16_t channel_id, uint32_t sequence,
                       uint64_t log_time, uint64_t publish_time, const uint8_t* data, size_t len);
// The chunk's fixed fields and the u64 length of `records`, without the records themselves:
// the writer sends the (compressed) records after it without copying them.
void McapAppendChunkHead(std::vector<uint8_t>& out, uint64_t message_start_time,
                         uint64_t message_end_time, uint64_t uncompressed_size,
                         uint32_t uncompressed_crc, const std::string& compression,
                         uint64_t records_len);
void McapAppendMessageIndex(std::vector<uint8_t>& out, uint16_t channel_id,
                            const McapIndexEntries& entries);
void McapAppendChunkIndex(std::vector<uint8_t>& out, const McapChunkIndex& c);
void McapAppendStatistics(std::vector<uint8_t>& out, const McapStatistics& s);
void McapAppendSummaryOffset(std::vector<uint8_t>& out, uint8_t group_opcode, uint64_t group_start,
                             uint64_t group_length);
void McapAppendDataEnd(std::vector<uint8_t>& out, uint32_t data_section_crc);

enum McapCompression : int { MCAP_COMPRESS_None = 0, MCAP_COMPRESS_Zstd, MCAP_COMPRESS_Lz4 };

// "" , "zstd", "lz4": the chunk's word for it.
const char* McapCompressionName(McapCompression c);
// "none", "zstd", "lz4" as a command line gives them; false for another word.
bool ParseMcapCompression(const std::string& word, McapCompression& out);

// Records in a chunk before it is closed, uncompressed: a viewer reads a chunk whole to show a
// moment, and a chunk of this size compresses well while it takes a few milliseconds to read.
constexpr size_t MCAP_DEFAULT_CHUNK_BYTES = 1u << 20;

// A channel and its own schema (schema id = channel id, so ids start at 1).
struct McapChannelInfo {
    uint16_t id;
    std::string topic;
    std::string message_encoding;
    std::string schema_name;
    std::string schema_encoding;
    std::string schema;
};

// Results of the writer's calls.
enum { MCAP_OK = 0, MCAP_ERR_Write = -1, MCAP_ERR_Compress = -2, MCAP_ERR_Channel = -3 };

// The streaming writer. `sink` takes every byte of the file in order and is false when it could
// not write them; from then on every call fails with MCAP_ERR_Write.
class McapWriter {
public:
    typedef std::function<bool(const uint8_t*, size_t)> Sink;
    McapWriter(Sink sink, McapCompression compression,
               size_t chunk_bytes = MCAP_DEFAULT_CHUNK_BYTES);
    ~McapWriter();
    McapWriter(const McapWriter&) = delete;
    McapWriter& operator=(const McapWriter&) = delete;

    // Magic, header, and a Schema and a Channel record for each channel.
    int Open(const std::string& library, const std::vector<McapChannelInfo>& channels);
    // One message; log_time and publish_time in ns. Its sequence is the channel's count.
    int Add(uint16_t channel_id, uint64_t log_time, uint64_t publish_time, const char* data,
            size_t len);
    // The last chunk, the data end, the summary, its offsets, the footer and the magic.
    int Close();

    const McapStatistics& Statistics() const { return m_stats; }
    uint64_t BytesWritten() const { return m_offset; }

private:
    int Emit(const uint8_t* p, size_t n, bool in_data_section);
    int FlushChunk();

    Sink m_sink;
    McapCompression m_compression;
    size_t m_chunk_bytes;
    bool m_failed;
    uint64_t m_offset;    // bytes sent to the sink
    uint32_t m_data_crc;  // from the start of the file up to the data end
    std::vector<McapChannelInfo> m_channels;
    std::vector<uint32_t> m_sequence;             // by channel id
    std::vector<bool> m_known;                    // by channel id: opened with the file
    std::vector<uint8_t> m_chunk;                 // the open chunk's records
    std::vector<McapIndexEntries> m_chunk_index;  // by channel id, for the open chunk
    uint64_t m_chunk_start_time, m_chunk_end_time;
    bool m_chunk_has_messages;
    std::vector<uint8_t> m_packed;  // a compressed chunk, and scratch for record heads
    std::vector<uint8_t> m_scratch;
    std::vector<McapChunkIndex> m_chunk_indexes;
    McapStatistics m_stats;
    void* m_zstd;  // ZSTD_CCtx, kept across chunks
};

#endif
