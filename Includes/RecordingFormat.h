// The flight recorder's file format on byte buffers: pcapng blocks (section header, interface
// description, enhanced packet) and the small header of ours that starts every packet. No
// descriptors and no clocks: the recorder's writer, the readers and the tests share it.
//
// A file is a section header, one interface of link type LINKTYPE_USER0 and one packet per
// record. Every block is whole in itself and none is ever rewritten (the section's length is
// left unknown), so a file cut after any byte still reads up to its last whole packet.
#ifndef RECORDINGFORMAT_H
#define RECORDINGFORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t RECORDING_LINKTYPE = 147;  // LINKTYPE_USER0
constexpr uint8_t RECORD_VERSION = 1;
constexpr size_t RECORD_HEADER_LEN = 40;
// The longest byte run one record carries: a whole rejected status frame is 30 bytes, a
// queue message is kept up to this many.
constexpr size_t RECORD_MAX_BYTES = 32;

// What a record is. The first three are the bytes the node read, as its receive path sorted
// them; every byte read lands in exactly one of them, in the order read.
enum RecordKind : uint8_t {
    REC_FrameGood = 1,      // a status frame that passed its checks
    REC_FrameBroken = 2,    // bytes from a frame head up to the next, that failed a check
    REC_Noise = 3,          // bytes before the next frame head
    REC_FrameSent = 4,      // a command frame written to the port (value: write's result)
    REC_QueueCommand = 5,   // a message taken from the command queue (value: its length)
    REC_SignalCommand = 6,  // a motion signal taken (pid, signal, value)
    REC_PortOpened = 7,
    REC_PortClosed = 8,  // value: errno of the failed read or write that lost it, else 0
    REC_Note = 9,        // the recorder's own; its cause says which
};

enum RecordCause : uint8_t {
    REC_CAUSE_None = 0,
    REC_CAUSE_Head = 1,         // noise, or a frame due whose byte 0 was not the frame head
    REC_CAUSE_Crc = 2,          // the head was right, the CRC was not
    REC_CAUSE_Length = 3,       // the port closed with only part of a frame received
    REC_CAUSE_WriteFailed = 4,  // a command frame not written whole
    REC_CAUSE_Start = 16,       // first packet of a run (pid: the node's)
    REC_CAUSE_Dropped = 17,     // value: records lost to a full buffer since the last note
    REC_CAUSE_Continued = 18,   // first packet of a file that follows one that rotated
};

// One record: the header of its packet and its bytes. Times are nanoseconds; the packet's own
// timestamp is the wall clock.
struct RecordEntry {
    uint8_t kind;     // RecordKind
    uint8_t cause;    // RecordCause
    uint16_t serial;  // command serial number where the record knows it, else 0
    uint32_t seq;     // number of the record in its run; a gap is a record dropped
    int64_t monotonic_ns;
    int64_t realtime_ns;
    int32_t pid;     // sender of a signal; the node's on a start note
    int32_t signum;  // signal number of a signal command
    int32_t value;   // the signal's value, a length, a write's result, an errno, a count
    uint8_t len;     // bytes used
    unsigned char bytes[RECORD_MAX_BYTES];
};

// Direction of the record on the serial line, as the packet's flags say it:
// 0 none, 1 inbound (read from the port), 2 outbound (written to it).
uint32_t RecordDirection(uint8_t kind);

// "good", "broken", "noise", "sent", "queue", "signal", "opened", "closed", "note"; "kind N".
std::string RecordKindName(uint8_t kind);
// "", "head", "crc", "length", "write", "start", "dropped", "continued"; "cause N".
std::string RecordCauseName(uint8_t cause);

// Block builders; each appends one whole block to `out`. All multi-byte values are written
// little-endian whatever the host, and the section header says so.
void AppendSectionHeader(std::vector<uint8_t>& out, const std::string& application);
void AppendInterfaceDescription(std::vector<uint8_t>& out, const std::string& port);
void AppendRecordPacket(std::vector<uint8_t>& out, const RecordEntry& r);

// Bytes AppendRecordPacket adds for a record of this kind with `len` bytes.
size_t RecordPacketSize(uint8_t kind, size_t len);

// Our packet payload: the header followed by the record's bytes. EncodeRecordPayload writes
// RECORD_HEADER_LEN + r.len bytes; DecodeRecordPayload is false for a payload that is not a
// record of a version it knows, or whose bytes exceed RECORD_MAX_BYTES.
size_t EncodeRecordPayload(const RecordEntry& r, uint8_t* out);
bool DecodeRecordPayload(const uint8_t* p, size_t len, RecordEntry& out);

#endif
