/*
 * Builds a pcapng stream in memory, appending to the caller's vector, and converts a RecordEntry
 * to and from the payload carried in each packet block. A stream needs the section header first,
 * then the interface description, then the packets, which refer to that interface as number 0.
 * Each appender opens a block, adds its fields and options, and closes it, which fills in the
 * length. Encoding and decoding of the payload share one fixed byte layout, so both must change
 * together.
 */
#include "RecordingFormat.h"

#include <cstring>

namespace {

// Reads the same in either byte order, so a reader can recognise this block before
// BYTE_ORDER_MAGIC tells it how to read the rest.
constexpr uint32_t BLOCK_SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t BLOCK_INTERFACE = 0x00000001;
constexpr uint32_t BLOCK_ENHANCED_PACKET = 0x00000006;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;

// Option codes are scoped to their block type: 2 names an interface in one block and holds packet
// flags in another. The end code is common to all.
constexpr uint16_t OPT_END = 0;
constexpr uint16_t OPT_SHB_USERAPPL = 4;
constexpr uint16_t OPT_IF_NAME = 2;
constexpr uint16_t OPT_IF_DESCRIPTION = 3;
constexpr uint16_t OPT_IF_TSRESOL = 9;
constexpr uint16_t OPT_EPB_FLAGS = 2;

// Room for any record: our header and the longest byte run, with room to spare.
constexpr uint32_t SNAPLEN = 256;

// Fixed size of an enhanced packet block without its data and options.
constexpr size_t EPB_FIXED = 32;

// Rounds up to a multiple of 4, as pcapng blocks and options require: 41 gives 44, 44 stays 44.
size_t Pad4(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Shifts put the low byte first whatever the host's byte order, so BYTE_ORDER_MAGIC goes out as 4D
// 3C 2B 1A and declares the stream little-endian.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

void Put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

void PutAt32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

void PutAt64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// `n` is the unpadded length of the item just appended, not the size of `out`.
void PutPadding(std::vector<uint8_t>& out, size_t n) {
    out.insert(out.end(), Pad4(n) - n, 0);
}

// The length field excludes the padding: a 1-byte value stores length 1 but takes 4 + 1 + 3 = 8
// bytes. `len` must fit in 16 bits.
void PutOption(std::vector<uint8_t>& out, uint16_t code, const void* data, size_t len) {
    Put16(out, code);
    Put16(out, static_cast<uint16_t>(len));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + len);
    PutPadding(out, len);
}

void PutText(std::vector<uint8_t>& out, uint16_t code, const std::string& text) {
    // An option holds at most 65535 bytes; a longer text is cut.
    PutOption(out, code, text.data(), text.size() < 0xFFF0 ? text.size() : 0xFFF0);
}

// Opens a block at the end of `out`; CloseBlock writes its length at both ends.
size_t OpenBlock(std::vector<uint8_t>& out, uint32_t type) {
    // An index rather than a pointer, since the vector may move its bytes as the block grows.
    const size_t start = out.size();
    Put32(out, type);
    Put32(out, 0);
    return start;
}

void CloseBlock(std::vector<uint8_t>& out, size_t start) {
    // The extra 4 counts the trailing length, not yet appended at this point.
    const uint32_t total = static_cast<uint32_t>(out.size() - start + 4);
    PutAt32(&out[start + 4], total);
    Put32(out, total);
}

}  // namespace

// The values are the direction bits of the pcapng packet flags: 1 is inbound, 2 outbound. 0 makes
// AppendRecordPacket leave the option out.
uint32_t RecordDirection(uint8_t kind) {
    switch (kind) {
        case REC_FrameGood:
        case REC_FrameBroken:
        case REC_Noise:
            return 1;
        case REC_FrameSent:
            return 2;
        default:
            return 0;
    }
}

std::string RecordKindName(uint8_t kind) {
    switch (kind) {
        case REC_FrameGood:
            return "good";
        case REC_FrameBroken:
            return "broken";
        case REC_Noise:
            return "noise";
        case REC_FrameSent:
            return "sent";
        case REC_QueueCommand:
            return "queue";
        case REC_SignalCommand:
            return "signal";
        case REC_PortOpened:
            return "opened";
        case REC_PortClosed:
            return "closed";
        case REC_Note:
            return "note";
        default:
            return "kind " + std::to_string(kind);
    }
}

std::string RecordCauseName(uint8_t cause) {
    switch (cause) {
        case REC_CAUSE_None:
            return "";
        case REC_CAUSE_Head:
            return "head";
        case REC_CAUSE_Crc:
            return "crc";
        case REC_CAUSE_Length:
            return "length";
        case REC_CAUSE_WriteFailed:
            return "write";
        case REC_CAUSE_Start:
            return "start";
        case REC_CAUSE_Dropped:
            return "dropped";
        case REC_CAUSE_Continued:
            return "continued";
        default:
            return "cause " + std::to_string(cause);
    }
}

void AppendSectionHeader(std::vector<uint8_t>& out, const std::string& application) {
    const size_t start = OpenBlock(out, BLOCK_SECTION_HEADER);
    Put32(out, BYTE_ORDER_MAGIC);
    Put16(out, 1);  // version 1.0
    Put16(out, 0);
    // Unknown: the section grows for as long as the file is written.
    Put64(out, ~static_cast<uint64_t>(0));
    PutText(out, OPT_SHB_USERAPPL, application);
    PutOption(out, OPT_END, nullptr, 0);
    CloseBlock(out, start);
}

void AppendInterfaceDescription(std::vector<uint8_t>& out, const std::string& port) {
    const size_t start = OpenBlock(out, BLOCK_INTERFACE);
    Put16(out, RECORDING_LINKTYPE);
    Put16(out, 0);
    Put32(out, SNAPLEN);
    PutText(out, OPT_IF_NAME, "serial");
    PutText(out, OPT_IF_DESCRIPTION, port);
    // A power of ten: units of 10^-9 s. Without this option readers assume microseconds and would
    // take the nanosecond stamps as 1000 times too large.
    const uint8_t nanoseconds = 9;
    PutOption(out, OPT_IF_TSRESOL, &nanoseconds, 1);
    PutOption(out, OPT_END, nullptr, 0);
    CloseBlock(out, start);
}

// Must agree with what AppendRecordPacket emits, so a change to its fields or options belongs here
// too. `len` is not cut here, so the two match for lengths up to RECORD_MAX_BYTES.
size_t RecordPacketSize(uint8_t kind, size_t len) {
    // Records of the line carry their direction in a flags option, closed by an end marker.
    const size_t options = RecordDirection(kind) != 0 ? 12 : 0;
    // The 12 bytes are a flags option of 4 + 4 and an end marker of 4. EPB_FIXED already includes
    // the trailing length.
    return EPB_FIXED + Pad4(RECORD_HEADER_LEN + len) + options;
}

void AppendRecordPacket(std::vector<uint8_t>& out, const RecordEntry& r) {
    const size_t len = r.len <= RECORD_MAX_BYTES ? r.len : RECORD_MAX_BYTES;
    const size_t start = OpenBlock(out, BLOCK_ENHANCED_PACKET);
    Put32(out, 0);  // the one interface
    const uint64_t ts = static_cast<uint64_t>(r.realtime_ns);
    // The format wants the high half first, each half little-endian; Put64 would put the low half
    // first.
    Put32(out, static_cast<uint32_t>(ts >> 32));
    Put32(out, static_cast<uint32_t>(ts & 0xFFFFFFFFu));
    const uint32_t captured = static_cast<uint32_t>(RECORD_HEADER_LEN + len);
    Put32(out, captured);
    Put32(out, captured);
    const size_t payload_at = out.size();
    // Room is made before the address is taken, and EncodeRecordPayload applies the same cut to
    // the length, so it fills exactly this space.
    out.resize(payload_at + RECORD_HEADER_LEN + len);
    EncodeRecordPayload(r, &out[payload_at]);
    PutPadding(out, captured);
    const uint32_t direction = RecordDirection(r.kind);
    if (direction != 0) {
        uint8_t flags[4];
        PutAt32(flags, direction);
        PutOption(out, OPT_EPB_FLAGS, flags, sizeof flags);
        PutOption(out, OPT_END, nullptr, 0);
    }
    CloseBlock(out, start);
}

// The caller provides room for the header plus the cut length; the result is that size, without
// padding. Signed fields travel as their bit patterns, so -1 becomes FF FF FF FF.
size_t EncodeRecordPayload(const RecordEntry& r, uint8_t* out) {
    const size_t len = r.len <= RECORD_MAX_BYTES ? r.len : RECORD_MAX_BYTES;
    out[0] = RECORD_VERSION;
    out[1] = r.kind;
    out[2] = r.cause;
    out[3] = static_cast<uint8_t>(RECORD_HEADER_LEN);
    PutAt32(out + 4, r.seq);
    PutAt64(out + 8, static_cast<uint64_t>(r.monotonic_ns));
    PutAt64(out + 16, static_cast<uint64_t>(r.realtime_ns));
    PutAt32(out + 24, static_cast<uint32_t>(r.pid));
    PutAt32(out + 28, static_cast<uint32_t>(r.signum));
    PutAt32(out + 32, static_cast<uint32_t>(r.value));
    out[36] = static_cast<uint8_t>(r.serial & 0xFF);
    out[37] = static_cast<uint8_t>(r.serial >> 8);
    out[38] = static_cast<uint8_t>(len);
    out[39] = 0;
    std::memcpy(out + RECORD_HEADER_LEN, r.bytes, len);
    return RECORD_HEADER_LEN + len;
}

// `len` must be the exact payload length without block padding. Every check comes before the first
// write to `out`, so a refused payload leaves it untouched. An unknown cause is accepted, and
// RecordCauseName shows it as a number.
bool DecodeRecordPayload(const uint8_t* p, size_t len, RecordEntry& out) {
    // The length is tested first, so a short buffer is refused before its bytes are read.
    if (len < RECORD_HEADER_LEN || p[0] != RECORD_VERSION || p[3] != RECORD_HEADER_LEN)
        return false;
    const size_t n = p[38];
    if (n > RECORD_MAX_BYTES || RECORD_HEADER_LEN + n != len) return false;
    // A range check: a new kind numbered after REC_Note is refused until this bound moves.
    if (p[1] < REC_FrameGood || p[1] > REC_Note) return false;  // a kind no recorder writes
    // Also clears the part of `bytes` beyond the `n` copied below.
    std::memset(&out, 0, sizeof out);
    out.kind = p[1];
    out.cause = p[2];
    out.seq = Get32(p + 4);
    out.monotonic_ns = static_cast<int64_t>(Get64(p + 8));
    out.realtime_ns = static_cast<int64_t>(Get64(p + 16));
    out.pid = static_cast<int32_t>(Get32(p + 24));
    out.signum = static_cast<int32_t>(Get32(p + 28));
    out.value = static_cast<int32_t>(Get32(p + 32));
    out.serial = static_cast<uint16_t>(p[36] | (p[37] << 8));
    out.len = static_cast<uint8_t>(n);
    std::memcpy(out.bytes, p + RECORD_HEADER_LEN, n);
    return true;
}
