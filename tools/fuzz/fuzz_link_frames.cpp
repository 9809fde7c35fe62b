// Built as a libFuzzer program (make fuzz) and as a library whose entry the tests run over the
// seed corpus. The same stream goes through the assembler in several splits, which must all
// give the frames of a plain model of the resynchronisation; each frame must carry a good CRC
// by a bitwise reference and must decode and encode back to itself.
#include "LinkFuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "COM_Protocol.h"
#include "LinkFrames.h"

namespace {

// Bytes of the input, read in place.
struct Bytes {
    const unsigned char* p;
    size_t n;
    const unsigned char* data() const { return p; }
    size_t size() const { return n; }
    unsigned char operator[](size_t i) const { return p[i]; }
};

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "fuzz_link_frames: %s\n", what);
    std::abort();
}

// CRC-16/CCITT-FALSE from its definition, bit by bit, into a table of its own: nothing is
// shared with the code under test.
struct CrcTable {
    uint16_t entry[256];
    CrcTable() {
        for (int byte = 0; byte < 256; ++byte) {
            uint16_t crc = static_cast<uint16_t>(byte << 8);
            for (int b = 0; b < 8; ++b) {
                crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                          : static_cast<uint16_t>(crc << 1);
            }
            entry[byte] = crc;
        }
    }
};

uint16_t ReferenceCrc(const unsigned char* data, size_t len) {
    static const CrcTable table;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ table.entry[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

bool GoodFrame(const unsigned char* f, size_t len, unsigned char head) {
    return f[0] == head && ReferenceCrc(f, len - 2) == ((f[len - 2] << 8) | f[len - 1]);
}

// What the assembler promises, written plainly: look at the next len bytes; a frame is taken
// whole, otherwise the search goes on at the next head byte inside them. Gives the offsets
// of the frames in the stream.
void ModelFrames(const Bytes& stream, size_t len, unsigned char head, std::vector<size_t>& at) {
    at.clear();
    size_t from = 0;
    while (stream.size() - from >= len) {
        const unsigned char* window = stream.data() + from;
        if (GoodFrame(window, len, head)) {
            at.push_back(from);
            from += len;
            continue;
        }
        size_t next = 1;
        while (next < len && window[next] != head) ++next;
        from += next;
    }
}

// Offers the stream to the assembler in pieces of the given sizes, cycled, as a reader that
// takes at most the bytes still missing, and checks that it accepts the frames at `expected`
// and no others. buf is exactly len bytes long, so that ASan sees any access outside it.
void Assemble(const Bytes& stream, unsigned char* buf, size_t len, unsigned char head,
              const Bytes& pieces, const std::vector<size_t>& expected) {
    std::memset(buf, 0, len);
    size_t count = 0;
    size_t pos = 0;
    size_t found = 0;
    size_t empty_polls = 0;
    for (size_t step = 0; pos < stream.size(); ++step) {
        size_t got = pieces[step % pieces.size()];
        if (got > len - count) got = len - count;
        if (got > stream.size() - pos) got = stream.size() - pos;
        // Pieces of all zeros would never end the stream.
        if (got == 0 && ++empty_polls > pieces.size()) got = 1;
        if (got > 0) empty_polls = 0;
        std::memcpy(buf + count, stream.data() + pos, got);
        pos += got;
        const int res = AssembleFrame(buf, len, head, count, got);
        if (count >= len) Broken("the count of kept bytes reached the frame length");
        if (res == 0) {
            if (std::memcmp(buf, stream.data() + pos - len, len) != 0)
                Broken("an accepted frame is not the last bytes read");
            if (found == expected.size() || expected[found] != pos - len)
                Broken("the frames depend on how the stream was split");
            ++found;
        } else if (res != 1 && res != -1) {
            Broken("a result outside -1, 0, 1");
        }
        // The bytes kept are always the latest ones read, in order.
        if (count > pos || std::memcmp(buf, stream.data() + pos - count, count) != 0)
            Broken("the kept bytes are not the stream's latest");
    }
    if (found != expected.size()) Broken("the frames depend on how the stream was split");
}

void CheckStatusFrame(const unsigned char* f) {
    unsigned char frame[STATUS_FRAME_LEN];
    std::memcpy(frame, f, sizeof frame);
    sensor_info sensor{};
    MotionStat_t stat{};
    MotionRes_t res{};
    DecodeStatusFrame(frame, sensor, stat, res);
    unsigned char again[STATUS_FRAME_LEN];
    EncodeStatusFrame(sensor, stat, res, again);
    if (!GoodFrame(again, STATUS_FRAME_LEN, Frame_Head_STM2ARM))
        Broken("an encoded status frame has a bad CRC");
    // Bytes 20 to 24 carry nothing in this layout.
    if (std::memcmp(again, frame, 20) != 0 || std::memcmp(again + 25, frame + 25, 3) != 0)
        Broken("a status frame does not decode and encode back to itself");

    Hall_t hall{};
    MPU_t mpu{};
    unsigned char sen1 = 0;
    unsigned char sen2 = 0;
    Dis_t dis{};
    DecodeEarlierStatusFrame(frame, hall, mpu, sen1, sen2, dis, stat, res);
}

void CheckCommandFrame(const unsigned char* f) {
    unsigned char frame[CMD_FRAME_LEN];
    std::memcpy(frame, f, sizeof frame);
    CommandFrame cmd{};
    DecodeCommandFrame(frame, cmd);
    unsigned char again[CMD_FRAME_LEN];
    bool rebuilt = false;
    if (cmd.cmd_sys == 0 && frame[3] == 0) {
        BuildMotionFrame(cmd.cmd_motion, again);
        rebuilt = true;
    } else {
        bool rest_zero = true;
        for (size_t i = 2; i < CMD_FRAME_LEN - 2; ++i) rest_zero = rest_zero && frame[i] == 0;
        if (rest_zero) {
            BuildSystemFrame(cmd.cmd_sys, again);
            rebuilt = true;
        }
    }
    if (rebuilt && std::memcmp(again, frame, sizeof frame) != 0)
        Broken("a command frame does not decode and build back to itself");
}

size_t CheckLength(const Bytes& stream, const Bytes& split, size_t len, unsigned char head) {
    // Kept between inputs: the fuzzer runs millions of them, and ASan makes each allocation
    // dear. The buffer is allocated with exactly len bytes.
    static std::vector<size_t> expected;
    static std::vector<unsigned char> status_buf(STATUS_FRAME_LEN);
    static std::vector<unsigned char> command_buf(CMD_FRAME_LEN);
    unsigned char* buf = len == STATUS_FRAME_LEN ? status_buf.data() : command_buf.data();
    ModelFrames(stream, len, head, expected);
    // Whole windows, one byte at a time, the input's own split, and odd pieces with gaps.
    static const unsigned char one[] = {1};
    static const unsigned char odd[] = {7, 0, 3, 1, 0, 29, 2};
    const unsigned char whole[] = {static_cast<unsigned char>(len)};
    for (const Bytes& pieces : {Bytes{whole, 1}, Bytes{one, 1}, split, Bytes{odd, sizeof odd}}) {
        Assemble(stream, buf, len, head, pieces, expected);
    }
    for (const size_t at : expected) {
        const unsigned char* f = stream.data() + at;
        if (!GoodFrame(f, len, head)) Broken("a frame with a bad CRC was accepted");
        if (len == STATUS_FRAME_LEN) CheckStatusFrame(f);
        if (len == CMD_FRAME_LEN) CheckCommandFrame(f);
    }
    return expected.size();
}

}  // namespace

LinkFuzzFrames RunLinkFuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) return LinkFuzzFrames{0, 0};
    const size_t n = data[0] & 0x0F;
    if (size < 1 + n) return LinkFuzzFrames{0, 0};
    static const unsigned char whole_status[] = {STATUS_FRAME_LEN};
    const Bytes split = n > 0 ? Bytes{data + 1, n} : Bytes{whole_status, 1};
    const Bytes stream{data + 1 + n, size - 1 - n};
    return LinkFuzzFrames{CheckLength(stream, split, STATUS_FRAME_LEN, Frame_Head_STM2ARM),
                          CheckLength(stream, split, CMD_FRAME_LEN, Frame_Head_ARM2STM)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunLinkFuzzInput(data, size);
    return 0;
}
