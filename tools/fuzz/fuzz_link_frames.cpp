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

using Bytes = std::vector<unsigned char>;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "fuzz_link_frames: %s\n", what);
    std::abort();
}

// CRC-16/CCITT-FALSE bit by bit: no table shared with the code under test.
uint16_t ReferenceCrc(const unsigned char* data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

bool GoodFrame(const unsigned char* f, size_t len, unsigned char head) {
    return f[0] == head && ReferenceCrc(f, len - 2) == ((f[len - 2] << 8) | f[len - 1]);
}

// What the assembler promises, written plainly: look at the next len bytes; a frame is taken
// whole, otherwise the search goes on at the next head byte inside them.
std::vector<Bytes> ModelFrames(const Bytes& stream, size_t len, unsigned char head) {
    std::vector<Bytes> frames;
    size_t at = 0;
    while (stream.size() - at >= len) {
        const unsigned char* window = stream.data() + at;
        if (GoodFrame(window, len, head)) {
            frames.emplace_back(window, window + len);
            at += len;
            continue;
        }
        size_t next = 1;
        while (next < len && window[next] != head) ++next;
        at += next;
    }
    return frames;
}

// Offers the stream to the assembler in pieces of the given sizes, cycled, as a reader that
// takes at most the bytes still missing. The buffer is exactly len bytes long, so that ASan
// sees any access outside it.
std::vector<Bytes> Assemble(const Bytes& stream, size_t len, unsigned char head,
                            const Bytes& pieces) {
    std::vector<Bytes> frames;
    std::vector<unsigned char> buf(len, 0);
    size_t count = 0;
    size_t pos = 0;
    size_t empty_polls = 0;
    for (size_t step = 0; pos < stream.size(); ++step) {
        size_t got = pieces[step % pieces.size()];
        if (got > len - count) got = len - count;
        if (got > stream.size() - pos) got = stream.size() - pos;
        // Pieces of all zeros would never end the stream.
        if (got == 0 && ++empty_polls > pieces.size()) got = 1;
        if (got > 0) empty_polls = 0;
        std::memcpy(buf.data() + count, stream.data() + pos, got);
        pos += got;
        const int res = AssembleFrame(buf.data(), len, head, count, got);
        if (count >= len) Broken("the count of kept bytes reached the frame length");
        if (res == 0) {
            if (std::memcmp(buf.data(), stream.data() + pos - len, len) != 0)
                Broken("an accepted frame is not the last bytes read");
            frames.push_back(buf);
        } else if (res != 1 && res != -1) {
            Broken("a result outside -1, 0, 1");
        }
        // The bytes kept are always the latest ones read, in order.
        if (count > pos || std::memcmp(buf.data(), stream.data() + pos - count, count) != 0)
            Broken("the kept bytes are not the stream's latest");
    }
    return frames;
}

void CheckStatusFrame(const Bytes& f) {
    unsigned char frame[STATUS_FRAME_LEN];
    std::memcpy(frame, f.data(), sizeof frame);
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

void CheckCommandFrame(const Bytes& f) {
    unsigned char frame[CMD_FRAME_LEN];
    std::memcpy(frame, f.data(), sizeof frame);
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
    const std::vector<Bytes> expected = ModelFrames(stream, len, head);
    // Whole windows, one byte at a time, the input's own split, and odd pieces with gaps.
    const Bytes splits[] = {Bytes{static_cast<unsigned char>(len)}, Bytes{1}, split,
                            Bytes{7, 0, 3, 1, 0, 29, 2}};
    for (const Bytes& pieces : splits) {
        if (Assemble(stream, len, head, pieces) != expected)
            Broken("the frames depend on how the stream was split");
    }
    for (const Bytes& f : expected) {
        if (!GoodFrame(f.data(), len, head)) Broken("a frame with a bad CRC was accepted");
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
    Bytes split(data + 1, data + 1 + n);
    if (split.empty()) split.push_back(STATUS_FRAME_LEN);
    const Bytes stream(data + 1 + n, data + size);
    return LinkFuzzFrames{CheckLength(stream, split, STATUS_FRAME_LEN, Frame_Head_STM2ARM),
                          CheckLength(stream, split, CMD_FRAME_LEN, Frame_Head_ARM2STM)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunLinkFuzzInput(data, size);
    return 0;
}
